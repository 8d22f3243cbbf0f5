// Death points of an operation, tried one by one from the same starting folder.
#include "tests/support/write_death.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/os/os.h"
#include "tests/support/child_process.h"

namespace vaskor::test {

// Reads only the folder's direct entries, keyed by bare file name. The map keeps them sorted,
// which also orders the result of LeftOverFiles.
TFolderImage Snapshot(const std::string& folder) {
  TFolderImage files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()].assign(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

void PutBack(const std::string& folder, const TFolderImage& files) {
  // Everything goes first, so a file that only the killed run created does not survive into the
  // next one.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove(entry.path());
  for (const auto& [name, bytes] : files) {
    std::ofstream out(std::filesystem::path(folder) / name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

namespace {

// How one kind of death point is counted and armed.
struct TDeathKind {
  // Plain function pointers, so the lambdas given for Arm may not capture anything.
  void (*Count)(bool on);
  int64_t (*Counted)();
  void (*Arm)(int k);
  const char* Name;
};

void KillAtEvery(const TDeathKind& kind, const std::string& folder, const TFolderImage& start,
                 const std::function<void(const TArm& arm)>& operation, const std::function<int()>& check,
                 int maxPoints) {
  PutBack(folder, start);
  // The counting run is a child too, which keeps its counters out of the test process; the capped
  // count comes back as the child's result.
  TChildProcess counter([&](TChildProcess&) {
    operation([&kind] { kind.Count(true); });
    return static_cast<int>(std::min<int64_t>(kind.Counted(), maxPoints));
  });
  const int points = counter.Finish();
  // An operation that never reaches a death point fails here instead of passing with nothing
  // tried.
  ASSERT_GT(points, 0);
  for (int k = 0; k < points; ++k) {
    PutBack(folder, start);
    TChildProcess worker([&](TChildProcess&) {
      operation([&kind, k] { kind.Arm(k); });
      return 0;
    });
    // The result is not looked at, as dying is what the worker is for. The checker alone decides,
    // from what is left on disk.
    worker.Finish();
    TChildProcess checker([&](TChildProcess&) { return check(); });
    EXPECT_EQ(checker.Finish(), 0) << "after " << kind.Name << " " << k << " of " << points;
  }
}

}  // namespace

void KillAtEveryWrite(const std::string& folder, const TFolderImage& start,
                      const std::function<void(const TArm& arm)>& operation, const std::function<int()>& check,
                      int maxWrites) {
  // The second argument is false at k = 0 and true at k = 1, so whole and torn writes alternate.
  const TDeathKind writes{CountWrites, WritesCounted, [](int k) { SetWriteDeath(k, k % 2 == 1); }, "write"};
  KillAtEvery(writes, folder, start, operation, check, maxWrites);
}

void KillAtEveryRename(const std::string& folder, const TFolderImage& start,
                       const std::function<void(const TArm& arm)>& operation, const std::function<int()>& check,
                       int maxRenames) {
  const TDeathKind renames{CountNameChanges, NameChangesCounted, [](int k) { SetNameChangeDeath(k); },
                           "rename or delete"};
  KillAtEvery(renames, folder, start, operation, check, maxRenames);
}

std::vector<std::string> LeftOverFiles(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : Snapshot(folder)) {
    // The length test means a file named just ".swp" does not count, while "a.swp" does.
    const bool record = name.size() > 4 && name.compare(name.size() - 4, 4, ".swp") == 0;
    // The cast is needed because isdigit is undefined for negative char values.
    if (record || name[0] == '~' || std::isdigit(static_cast<unsigned char>(name[0])) != 0) names.push_back(name);
  }
  return names;
}

}  // namespace vaskor::test
