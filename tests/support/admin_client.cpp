// The administration client of the tests: connect, reconnect and login frames and the item layouts of
// events and settings.
#include "tests/support/admin_client.h"

#include <array>

#include "engine/runtime/md5.h"
#include "engine/storage/sharing/remotesession.h"
#include "engine/storage/sharing/requests.h"

namespace vaskor::test {
namespace {

// Packs the flags into one parameter of N bytes, each 0 or 1, so the layout does not depend on how
// bool is stored in memory.
template <size_t N>
void WriteFlagItem(TFrameWriter& writer, const std::array<bool, N>& flags) {
  std::array<uint8_t, N> bytes{};
  for (size_t i = 0; i < N; ++i) bytes[i] = flags[i] ? 1 : 0;
  writer.WriteParam(bytes.data(), bytes.size());
}

// Accepts a parameter of any length: missing bytes read as false, bytes beyond N are ignored, and
// any nonzero byte counts as true. No flag keeps its old value.
template <size_t N>
void ReadFlagItem(TFrameReader& reader, std::array<bool, N>& flags) {
  const std::span<const uint8_t> bytes = reader.ReadParamSpan();
  for (size_t i = 0; i < N; ++i) flags[i] = i < bytes.size() && bytes[i] != 0;
}

}  // namespace

TAdminClient::TAdminClient(TDataEngine& engine) : engine_(engine), raw_(engine) {
  // The key is the 16-byte MD5 digest of the default password. The cipher is prepared once here
  // and stays idle until a connect or reconnect succeeds with encryption.
  const TMD5Digest key = MD5DigestString(kDefaultEncryptionPassword);
  cipher_ = engine_.CryptoInit(key.data(), key.size());
}

TAdminClient::~TAdminClient() = default;

// Returns the reply code, or 0xFFFF when the connection or the reply fails. The connect frame and
// its reply go without the cipher, since this exchange is what agrees on encryption.
uint16_t TAdminClient::Open(int32_t port, int64_t version, bool encrypted) {
  if (!raw_.Connect(port)) return 0xFFFF;
  version_ = version;
  // Cleared first, so a client opened again after an encrypted session does not encrypt later
  // calls when this attempt fails.
  encrypted_ = false;
  raw_.Send(
      REQUEST_CONNECTPARAMS,
      [&](TFrameWriter& w) {
        w.WriteInt64(version);
        w.WriteBool(encrypted);
        w.WriteStringParam(ClientIdentity());
        w.WriteParam(kClientTag.data(), kClientTag.size());
      },
      version);
  if (!raw_.Receive()) return 0xFFFF;
  const uint16_t code = raw_.Reply().Code();
  // The session number is read from the reply on code 0 alone. Encryption starts with the next
  // call, after this unencrypted reply has been received.
  if (code == 0) {
    sessionId_ = raw_.Reply().ReadUInt32();
    encrypted_ = encrypted;
  }
  return code;
}

// Joins an existing session over a new connection. It sends the version kept by Open, so Open has
// to come first. Encryption is requested unconditionally here, and from a reply of 0 onwards Call
// and Send use the cipher, whatever the earlier connection did.
uint16_t TAdminClient::Reopen(int32_t port, uint32_t sessionId) {
  if (!raw_.Connect(port)) return 0xFFFF;
  encrypted_ = false;
  raw_.Send(
      REQUEST_RECONNECT,
      [&](TFrameWriter& w) {
        w.WriteInt64(version_);
        w.WriteUInt32(sessionId);
        w.WriteBool(true);
        w.WriteStringParam(ClientIdentity());
        w.WriteParam(kClientTag.data(), kClientTag.size());
      },
      version_);
  if (!raw_.Receive()) return 0xFFFF;
  const uint16_t code = raw_.Reply().Code();
  if (code == 0) {
    // The number is the caller's own and is not read from the reply. After a refusal the previous
    // one stays.
    sessionId_ = sessionId;
    encrypted_ = true;
  }
  return code;
}

bool TAdminClient::OpenAs(int32_t port, const std::string& user, const std::string& password) {
  // The && keeps the login from being sent on a connection that was refused.
  return Open(port) == 0 && Login(user, password) == 0;
}

int32_t TAdminClient::Login(const std::string& user, const std::string& password) {
  const std::vector<uint8_t> block = LoginBlock(engine_, user, password);
  return Call(REQUEST_LOGIN, [&](TFrameWriter& w) {
    // The length goes out as an item of its own ahead of the block, so the order of these two
    // writes matters.
    w.WriteInt32(static_cast<int32_t>(block.size()));
    w.WriteParam(block.data(), block.size());
  });
}

// One request and its reply, both using the cipher or both without it. A transport failure gives
// -1, which no reply code can equal because codes are unsigned 16-bit values; that is why the
// result is wider than the code.
int32_t TAdminClient::Call(uint16_t code, const std::function<void(TFrameWriter&)>& items) {
  TCipherContext* cipher = encrypted_ ? cipher_.get() : nullptr;
  if (!raw_.Send(code, items, version_, cipher)) return -1;
  if (!raw_.Receive(cipher)) return -1;
  return raw_.Reply().Code();
}

// Sends a request without items and does not wait for the reply, so the result tells about the
// sending alone. A reply, if one comes, stays unread and would be taken by the next receive.
bool TAdminClient::Send(uint16_t code) {
  return raw_.Send(code, {}, version_, encrypted_ ? cipher_.get() : nullptr);
}

// Closes the socket without sending a request first. The session number and version stay in the
// client, so a test can go on with Reopen.
void TAdminClient::Drop() {
  raw_.Socket().Close();
}

// The order and width of the items are the layout. ReadEventItems takes them in the same sequence,
// so a change here needs the same change there, or the items after it are misread.
void WriteEventItems(TFrameWriter& writer, const TConfigEvent& event) {
  writer.WriteUInt8(event.RunKind);
  writer.WriteDouble(event.StartDate);
  writer.WriteDouble(event.EndDate);
  writer.WriteDouble(event.StartTime);
  writer.WriteDouble(event.EndTime);
  writer.WriteUInt16(event.Interval);
  WriteFlagItem(writer, event.Days);
  writer.WriteUInt8(event.DaySelector);
  writer.WriteUInt8(event.Weekday);
  WriteFlagItem(writer, event.Months);
}

void ReadEventItems(TFrameReader& reader, TConfigEvent& event) {
  event.RunKind = reader.ReadUInt8();
  event.StartDate = reader.ReadDouble();
  event.EndDate = reader.ReadDouble();
  event.StartTime = reader.ReadDouble();
  event.EndTime = reader.ReadDouble();
  event.Interval = reader.ReadUInt16();
  ReadFlagItem(reader, event.Days);
  event.DaySelector = reader.ReadUInt8();
  event.Weekday = reader.ReadUInt8();
  ReadFlagItem(reader, event.Months);
}

void WriteSettingsItems(TFrameWriter& writer, const TConfigSettings& settings) {
  writer.WriteBool(settings.LoginsBlocked);
  writer.WriteUInt16(settings.ConnectionLimit);
  writer.WriteUInt16(settings.IdleTimeout);
  writer.WriteUInt16(settings.SweepInterval);
  writer.WriteUInt16(settings.DeadSessionLifetime);
  writer.WriteUInt16(settings.DeadSessionLimit);
  writer.WriteStringParam(settings.SessionTempDirectory);
  // Each address list is its count followed by that many strings. The count lets the reader find
  // where the first list ends and the second begins.
  writer.WriteInt32(static_cast<int32_t>(settings.AllowedAddresses.size()));
  for (const std::string& pattern : settings.AllowedAddresses) writer.WriteStringParam(pattern);
  writer.WriteInt32(static_cast<int32_t>(settings.BlockedAddresses.size()));
  for (const std::string& pattern : settings.BlockedAddresses) writer.WriteStringParam(pattern);
}

// Replaces the old contents, so a reused vector does not collect names from two replies. A count
// of zero or below leaves it empty.
void ReadNameList(TFrameReader& reader, std::vector<std::string>& names) {
  names.clear();
  const int32_t count = reader.ReadInt32();
  for (int32_t i = 0; i < count; ++i) names.push_back(reader.ReadString());
}

// Mirrors WriteSettingsItems item by item. The two lists look alike in the frame, so nothing but
// their order, allowed before blocked, tells them apart.
void ReadSettingsItems(TFrameReader& reader, TConfigSettings& settings) {
  settings.LoginsBlocked = reader.ReadBool();
  settings.ConnectionLimit = reader.ReadUInt16();
  settings.IdleTimeout = reader.ReadUInt16();
  settings.SweepInterval = reader.ReadUInt16();
  settings.DeadSessionLifetime = reader.ReadUInt16();
  settings.DeadSessionLimit = reader.ReadUInt16();
  settings.SessionTempDirectory = reader.ReadString();
  ReadNameList(reader, settings.AllowedAddresses);
  ReadNameList(reader, settings.BlockedAddresses);
}

}  // namespace vaskor::test
