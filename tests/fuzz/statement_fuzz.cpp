// libFuzzer entry for SQL statement texts: the input alone, and the input spliced into a seed
// statement that its first byte picks, run through the statement parser and the script splitter.
// Any finding (an exception other than error 11949, a wrong tree) aborts with its description.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "tests/engine/sql/statement_exercise.h"

namespace {

// One engine with its in-memory database for the whole run; it stays reachable until the process ends.
vaskor::TDataDirectory& Database() {
  static vaskor::TDataDirectory* database = [] {
    auto* engine = new vaskor::TDataEngine;
    engine->SetEngineSignature("VASKOR_FUZZ");
    engine->Start("vaskor.lck", vaskor::TServerSettings{});
    vaskor::TDataSession* session = engine->CreateSession();
    return dynamic_cast<vaskor::TDataDirectory*>(session->OpenDatabase("Memory", "", false, false, false));
  }();
  return *database;
}

void Check(std::string_view text) {
  const std::string broken = vaskor::test::ExerciseStatementText(Database(), text);
  if (!broken.empty()) {
    std::fprintf(stderr, "finding: %s\n", broken.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Check(input);
  if (size == 0) return 0;
  const std::string seed = vaskor::test::kStatementSeeds[data[0] % std::size(vaskor::test::kStatementSeeds)];
  const size_t at = size > 1 ? data[1] % (seed.size() + 1) : seed.size();
  Check(seed.substr(0, at) + std::string(input.substr(std::min<size_t>(size, 2))) + seed.substr(at));
  return 0;
}
