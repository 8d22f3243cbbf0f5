// The configuration reader exercise: decode, and when that succeeds, write back and compare.
#include "tests/support/config_exercise.h"

#include <exception>

#include "engine/runtime/md5.h"
#include "engine/server/config/serverconfig.h"
#include "engine/storage/engine.h"

namespace vaskor::test {
namespace {

// Makes a fresh cipher context keyed with the MD5 digest of kExercisePassword.
// SampleConfigurationFile encodes and ReadConfigurationBytes decodes through this same key; if the
// two differed, the whole-file seeds would no longer decode.
std::unique_ptr<TCipherContext> Cipher() {
  const TMD5Digest digest = MD5DigestString(kExercisePassword);
  return Engine().CryptoInit(digest.data(), digest.size());
}

TConfigurationData SampleData() {
  TConfigurationData data;
  data.Settings.AllowedAddresses = {"*", "10.0.*"};
  data.Settings.BlockedAddresses = {"10.0.0.1"};
  data.Settings.SessionTempDirectory = "/tmp/sessions";
  data.Users["Admin"] = {"Server Administrator", "secret", "first", true, 5, 0};
  data.Users["bob"] = {"", "pw", "", false, 100, 0};
  TConfigDatabase& db = data.Databases["Shop"];
  db.Description = "the shop";
  db.Path = "data\\shop";
  db.Users["*"].Rights = 1;
  db.Users["a*"].Rights = 0x7FF;
  data.Procedures["Close"].Users["*"].Rights = 1;
  TConfigEvent& event = data.Events["Nightly"];
  event.RunKind = 3;
  event.Interval = 2;
  event.Days = {true, true, false, false, false, false, true};
  event.Months[0] = true;
  event.LastRun = 45000.5;
  return data;
}

// Reads `bytes` one way; a coded engine error is an answer, any other exception a finding.
std::string Attempt(const char* what, const auto& read) {
  // One try covers reading, writing back and reading again, so a coded engine error from any of
  // the three steps ends the attempt with an empty result.
  try {
    TConfigurationData data;
    read(data);
    // What was read must write back to a body that reads to the same body again.
    std::vector<uint8_t> first;
    // The comparison is between two written bodies, not with the input: the input may be a whole
    // file or a body of an older version, while the body written here is read back as
    // kConfigFileVersion.
    SerializeConfiguration(data, first);
    TConfigurationData again;
    ParseConfiguration(first, kConfigFileVersion, again);
    std::vector<uint8_t> second;
    SerializeConfiguration(again, second);
    if (first != second) return std::string(what) + ": the configuration read does not write back the same";
  } catch (const std::exception& error) {
    if (TDataEngine::GetErrorCode(error) == VASKOR_OSUNKNOWN) {
      return std::string(what) + ": uncoded exception: " + error.what();
    }
  }
  return {};
}

}  // namespace

std::string ReadConfigurationBytes(std::span<const uint8_t> bytes) {
  const std::unique_ptr<TCipherContext> cipher = Cipher();
  std::string broken =
      Attempt("file", [&](TConfigurationData& data) { DecodeConfigurationFile(bytes, *cipher, data); });
  // The same bytes are tried as a plain body under each version. The check at the head of the loop
  // also covers the file attempt before it, so the first finding is the one returned.
  for (const int64_t version : {int64_t{40400}, int64_t{42200}, kConfigFileVersion}) {
    if (!broken.empty()) break;
    broken = Attempt("body", [&](TConfigurationData& data) { ParseConfiguration(bytes, version, data); });
  }
  return broken;
}

std::vector<uint8_t> SampleConfigurationBody() {
  std::vector<uint8_t> body;
  SerializeConfiguration(SampleData(), body);
  return body;
}

std::vector<uint8_t> SampleConfigurationFile() {
  return EncodeConfigurationFile(SampleData(), *Cipher());
}

}  // namespace vaskor::test
