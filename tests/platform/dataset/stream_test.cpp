// Tests of the memory stream: reads and writes at and beyond the end, seeking, and resizing.
#include "platform/dataset/stream.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/rtl/exception.h"

namespace vaskor {
namespace {

TEST(MemoryStream, ReadsWritesSeeksAndResizes) {
  TMemoryStream stream;
  EXPECT_EQ(stream.Write("abc", 3), 3);
  // Seeking past the end is allowed: 3 + 2 = 5. The write there then leaves offsets 3 and 4 as the
  // gap.
  EXPECT_EQ(stream.Seek(2, soEnd), 5);
  EXPECT_EQ(stream.Write("z", 1), 1);
  EXPECT_EQ(stream.Bytes(), (std::vector<uint8_t>{'a', 'b', 'c', 0, 0, 'z'})) << "a gap is filled with zeros";

  char text[8] = {};
  stream.SetPosition(1);
  // From position 1 of 6 bytes only 5 remain.
  EXPECT_EQ(stream.Read(text, 8), 5) << "a read stops at the end";
  EXPECT_EQ(stream.Read(text, 8), 0);
  EXPECT_EQ(stream.Read(text, -1), 0);
  // The position is 6, so -7 would land at -1.
  EXPECT_THROW(stream.Seek(-7, soCurrent), Exception);
  EXPECT_EQ(stream.Position(), 6) << "a refused seek keeps the position";

  stream.SetSize(2);
  EXPECT_EQ(stream.Position(), 2) << "cutting the stream pulls the position back";
  EXPECT_EQ(stream.Write("d", 1), 1);
  EXPECT_EQ(stream.Bytes(), (std::vector<uint8_t>{'a', 'b', 'd'}));
  // A negative size is taken as 0 and does not raise.
  stream.SetSize(-1);
  EXPECT_EQ(stream.Size(), 0);
}

}  // namespace
}  // namespace vaskor
