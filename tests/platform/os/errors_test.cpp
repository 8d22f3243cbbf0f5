// The last error of the thread and its mapping: errno to Windows numbers to engine codes.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/os/os.h"

namespace vaskor {
namespace {

// Checks the thread's last error as a pair of numbers, a Windows one and the native errno, and the
// engine code derived from the Windows one. Tests set the pair from an errno or directly and read
// it back through the getters. The pair is kept per thread, so setting and reading have to happen
// on the same one.
struct TErrnoCase {
  int native;
  uint32_t windows;
  uint16_t engine;
};

TEST(OsErrorsTest, ErrnoMapsToWindowsNumbersAndEngineCodes) {
  // Several errnos may share a row's result: ENOENT and ENOTDIR differ as Windows numbers 2 and 3,
  // yet both become engine code 11010.
  const TErrnoCase cases[] = {
      {ENOENT, 2, 11010},  {ENOTDIR, 3, 11010},      {EMFILE, 4, 11012}, {ENFILE, 4, 11012},
      {EACCES, 5, 11013},  {EPERM, 5, 11013},        {EROFS, 5, 11013},  {EBADF, 6, 11014},
      {ENOMEM, 8, 11016},  {EEXIST, 183, 11013},     {EXDEV, 17, 11025}, {ENOSPC, 112, 11047},
      {EAGAIN, 33, 11047}, {EWOULDBLOCK, 33, 11047}, {EIO, 1117, 11047}, {EINVAL, 87, 11047},
      {ENODEV, 15, 11023}, {ETXTBSY, 32, 11013},
  };
  for (const TErrnoCase& c : cases) {
    SCOPED_TRACE(c.native);
    SetLastOSErrorFromErrno(c.native);
    EXPECT_EQ(GetLastOSError(), c.windows);
    EXPECT_EQ(GetLastNativeError(), c.native);
    EXPECT_EQ(LastOSErrorToEngineError(), c.engine);
  }
}

TEST(OsErrorsTest, UnknownErrnoKeepsTheNativeNumberAndIsReportedAsUnknown) {
  const int unknown = 4000;  // no errno has this number
  SetLastOSErrorFromErrno(unknown);
  EXPECT_EQ(GetLastNativeError(), unknown);
  EXPECT_NE(GetLastOSError(), 0u);
  EXPECT_EQ(LastOSErrorToEngineError(), 11047);
  // Distinct errnos stay distinct, and none collides with a mapped Windows number.
  EXPECT_NE(WindowsErrorFromErrno(4000), WindowsErrorFromErrno(4001));
  // Zero stays zero, so success is not mistaken for an unknown error.
  EXPECT_EQ(WindowsErrorFromErrno(0), 0u);
}

TEST(OsErrorsTest, WindowsNumbersMapToEngineCodes) {
  const struct {
    uint32_t windows;
    uint16_t engine;
  } cases[] = {
      {0, 11047},  {2, 11010},   {3, 11010},   {4, 11012},    {5, 11013},          {32, 11013},
      {65, 11013}, {183, 11013}, {6, 11014},   {8, 11016},    {14, 11016},         {15, 11023},
      {17, 11025}, {33, 11047},  {158, 11047}, {1450, 11047}, {0xFFFFFFFF, 11047},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsErrorToEngineError(c.windows), c.engine) << c.windows;
    SetLastOSError(c.windows);
    EXPECT_EQ(LastOSErrorToEngineError(), c.engine) << c.windows;
    // Setting only a Windows number has to clear the native one, or a stale errno would appear to
    // belong to the new error.
    EXPECT_EQ(GetLastNativeError(), 0);
  }
}

TEST(OsErrorsTest, LastErrorBelongsToTheThread) {
  SetLastOSError(ERROR_SHARING_VIOLATION, EAGAIN);
  // Starting at 1 shows that the new thread really read 0, and not the value set by this thread.
  uint32_t seen = 1;
  std::thread other([&seen] {
    seen = GetLastOSError();
    SetLastOSError(ERROR_FILE_NOT_FOUND, ENOENT);
  });
  other.join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(GetLastNativeError(), EAGAIN);
}

}  // namespace
}  // namespace vaskor
