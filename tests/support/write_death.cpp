// Death points of an operation, tried one by one from the same starting folder.
#include "tests/support/write_death.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/os/os.h"
#include "tests/support/child_process.h"

namespace vaskor::test {

TFolderImage Snapshot(const std::string& folder) {
  TFolderImage files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()].assign(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

void PutBack(const std::string& folder, const TFolderImage& files) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove(entry.path());
  for (const auto& [name, bytes] : files) {
    std::ofstream out(std::filesystem::path(folder) / name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

void KillAtEveryWrite(const std::string& folder, const TFolderImage& start,
                      const std::function<void(const TArm& arm)>& operation, const std::function<int()>& check,
                      int maxWrites) {
  PutBack(folder, start);
  TChildProcess counter([&](TChildProcess&) {
    operation([] { CountWrites(true); });
    return static_cast<int>(std::min<int64_t>(WritesCounted(), maxWrites));
  });
  const int writes = counter.Finish();
  ASSERT_GT(writes, 0);
  for (int k = 0; k < writes; ++k) {
    PutBack(folder, start);
    TChildProcess worker([&](TChildProcess&) {
      operation([k] { SetWriteDeath(k, k % 2 == 1); });
      return 0;
    });
    worker.Finish();
    TChildProcess checker([&](TChildProcess&) { return check(); });
    EXPECT_EQ(checker.Finish(), 0) << "after write " << k << " of " << writes;
  }
}

}  // namespace vaskor::test
