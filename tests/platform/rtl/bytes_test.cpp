// Tests of the little-endian helpers, the short-string slots and the bounds-checked reader and writer:
// byte order, sign handling, cut texts, damaged length bytes and every way of running past the end.
#include "platform/rtl/bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace vaskor {
namespace {

TEST(Bytes, FixedWidthValuesAreLittleEndian) {
  uint8_t b[8] = {};
  PutUInt16LE(b, 0x1234);
  EXPECT_EQ(b[0], 0x34);
  EXPECT_EQ(b[1], 0x12);
  // -2 is 0xFFFFFFFE in two's complement, so the low byte 0xFE comes first. The same four bytes
  // then read as -2 signed and as 0xFFFFFFFE unsigned.
  PutInt32LE(b, -2);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(GetInt32LE(b), -2);
  EXPECT_EQ(GetUInt32LE(b), 0xFFFFFFFEu);
  PutInt64LE(b, 0x0102030405060708);
  EXPECT_EQ(b[0], 0x08);
  EXPECT_EQ(b[7], 0x01);
  EXPECT_EQ(GetInt64LE(b), 0x0102030405060708);
  // The minimum has just the top bit set, so it catches a sign lost while the bytes are put
  // together.
  PutInt64LE(b, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(GetInt64LE(b), std::numeric_limits<int64_t>::min());
  PutInt16LE(b, -32768);
  EXPECT_EQ(GetInt16LE(b), -32768);
  EXPECT_EQ(GetUInt16LE(b), 0x8000);
}

TEST(Bytes, DoublesKeepTheirBitPattern) {
  uint8_t b[8] = {};
  PutDoubleLE(b, 1.0);  // 0x3FF0000000000000
  EXPECT_EQ(b[7], 0x3F);
  EXPECT_EQ(b[6], 0xF0);
  EXPECT_EQ(b[0], 0x00);
  for (double value : {-657068.0, 0.1, -0.0, 1e300, std::numeric_limits<double>::denorm_min()}) {
    PutDoubleLE(b, value);
    const double back = GetDoubleLE(b);
    // Bytes are compared, not values, because -0.0 == 0.0 would hide a lost sign. The smallest
    // denormal has a single bit set and would vanish if it were flushed to zero.
    EXPECT_EQ(std::memcmp(&back, &value, sizeof value), 0) << value;
  }
  PutDoubleLE(b, std::nan(""));
  // A NaN compares unequal to itself, so isnan is the check that can work here.
  EXPECT_TRUE(std::isnan(GetDoubleLE(b)));
}

TEST(Bytes, ShortStringSlot) {
  // A slot of capacity 5 takes six bytes, the length byte and five characters. The 0xAA fill shows
  // that the unused tail is cleared, so no old bytes stay behind a short text.
  uint8_t slot[6];
  std::memset(slot, 0xAA, sizeof slot);
  PutShortString(slot, 5, "ab");
  EXPECT_EQ(std::vector<uint8_t>(slot, slot + 6), (std::vector<uint8_t>{2, 'a', 'b', 0, 0, 0}));
  EXPECT_EQ(GetShortString(slot, 5), "ab");

  PutShortString(slot, 5, "abcdefgh");  // cut to the capacity
  EXPECT_EQ(slot[0], 5);
  EXPECT_EQ(GetShortString(slot, 5), "abcde");

  slot[0] = 200;  // a damaged length byte reads no further than the slot
  // The length used is the smaller of the stored 200 and the capacity 5, so all five characters
  // come back and nothing behind the slot is read.
  EXPECT_EQ(GetShortString(slot, 5), "abcde");

  PutShortString(slot, 5, "");
  EXPECT_EQ(std::vector<uint8_t>(slot, slot + 6), (std::vector<uint8_t>(6, 0)));
}

TEST(Bytes, ShortStringKeepsBinaryCharacters) {
  uint8_t slot[5] = {};
  // The count of 3 is needed: built from the bare literal, the view would end at the embedded
  // zero. The slot keeps that zero because its length byte, not a terminator, marks the end.
  PutShortString(slot, 4, std::string_view("a\0b", 3));
  EXPECT_EQ(GetShortString(slot, 4), std::string("a\0b", 3));
}

TEST(ByteReader, ReadsInOrder) {
  // The layout is one byte, a 16-bit 0x1234, a 32-bit -2, then a short string of capacity 3:
  // length 2, "hi" and one padding byte. The 9 is left for the span.
  std::vector<uint8_t> bytes = {7, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 2, 'h', 'i', 0, 9};
  TByteReader reader(bytes);
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  std::string text;
  EXPECT_TRUE(reader.ReadUInt8(u8));
  EXPECT_TRUE(reader.ReadUInt16(u16));
  EXPECT_TRUE(reader.ReadInt32(i32));
  EXPECT_TRUE(reader.ReadShortString(3, text));
  EXPECT_EQ(u8, 7);
  EXPECT_EQ(u16, 0x1234);
  EXPECT_EQ(i32, -2);
  EXPECT_EQ(text, "hi");
  // 1 + 2 + 4 + 4 = 11: the short string consumes its whole slot, padding included, whatever its
  // length byte says.
  EXPECT_EQ(reader.Position(), 11u);
  EXPECT_EQ(reader.Remaining(), 1u);
  std::span<const uint8_t> rest;
  EXPECT_TRUE(reader.ReadSpan(1, rest));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0], 9);
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_FALSE(reader.Failed());
}

TEST(ByteReader, ShortReadFailsWithoutMovingAndStaysFailed) {
  std::vector<uint8_t> bytes = {1, 2, 3};
  TByteReader reader(bytes);
  // The start value of 99 shows that a failed read sets its output to zero instead of leaving it
  // alone.
  int32_t value = 99;
  EXPECT_FALSE(reader.ReadInt32(value));
  EXPECT_EQ(value, 0);
  EXPECT_EQ(reader.Position(), 0u);
  EXPECT_TRUE(reader.Failed());
  uint8_t small = 5;
  // Three bytes are still unread, so this read would fit. It fails because the first failure
  // sticks, which lets a caller run a series of reads and check once at the end.
  EXPECT_FALSE(reader.ReadUInt8(small)) << "a failed reader keeps failing";
  EXPECT_EQ(small, 0);
}

TEST(ByteReader, EveryReadChecksTheBounds) {
  // Each read asks for one byte more than is there.
  struct Case {
    const char* name;
    size_t available;
    // The lambdas capture nothing, so they convert to a plain function pointer and one table can
    // hold reads of different types.
    bool (*read)(TByteReader&);
  };
  // The short string of capacity 4 needs five bytes even though its length byte is 0 here. A seek
  // to 5 fails with four bytes but passes with five, since the position just past the last byte is
  // a valid one.
  const Case cases[] = {
      {"u8", 0,
       [](TByteReader& r) {
         uint8_t v;
         return r.ReadUInt8(v);
       }},
      {"u16", 1,
       [](TByteReader& r) {
         uint16_t v;
         return r.ReadUInt16(v);
       }},
      {"i16", 1,
       [](TByteReader& r) {
         int16_t v;
         return r.ReadInt16(v);
       }},
      {"u32", 3,
       [](TByteReader& r) {
         uint32_t v;
         return r.ReadUInt32(v);
       }},
      {"u64", 7,
       [](TByteReader& r) {
         uint64_t v;
         return r.ReadUInt64(v);
       }},
      {"i64", 7,
       [](TByteReader& r) {
         int64_t v;
         return r.ReadInt64(v);
       }},
      {"double", 7,
       [](TByteReader& r) {
         double v;
         return r.ReadDouble(v);
       }},
      {"bytes", 4,
       [](TByteReader& r) {
         uint8_t v[5];
         return r.ReadBytes(v, 5);
       }},
      {"span", 4,
       [](TByteReader& r) {
         std::span<const uint8_t> v;
         return r.ReadSpan(5, v);
       }},
      {"short string", 4,
       [](TByteReader& r) {
         std::string v;
         return r.ReadShortString(4, v);
       }},
      {"skip", 4, [](TByteReader& r) { return r.Skip(5); }},
      {"seek", 4, [](TByteReader& r) { return r.Seek(5); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(c.available, 0);
    TByteReader reader(bytes);
    EXPECT_FALSE(c.read(reader)) << c.name;
    EXPECT_TRUE(reader.Failed()) << c.name;
    // The same read on one byte more must succeed, which pins the limit exactly and catches a
    // check that is too strict by one.
    std::vector<uint8_t> enough(c.available + 1, 0);
    TByteReader whole(enough);
    EXPECT_TRUE(c.read(whole)) << c.name;
  }
  std::vector<uint8_t> four(4, 0);
  TByteReader reader(four);
  EXPECT_FALSE(reader.Skip(SIZE_MAX)) << "a count near the top of size_t does not wrap the check";
}

TEST(ByteReader, ShortHandlerThrowsTheCallersError) {
  std::vector<uint8_t> bytes = {1};
  // The handler runs when a read falls short, and its exception leaves through the read call, so
  // code using such a reader need not test each result.
  TByteReader reader(bytes, [] { throw std::runtime_error("malformed"); });
  uint16_t value = 0;
  EXPECT_THROW(reader.ReadUInt16(value), std::runtime_error);
  TByteReader empty(nullptr, 10);  // no bytes behind a null pointer
  EXPECT_EQ(empty.Size(), 0u);
}

TEST(ByteWriter, FixedSpanRefusesToOverrun) {
  uint8_t bytes[6];
  std::memset(bytes, 0xEE, sizeof bytes);
  // The span covers five of the six bytes; the last one stays outside as a guard and must still be
  // 0xEE at the end.
  TByteWriter writer(std::span<uint8_t>(bytes, 5));
  EXPECT_TRUE(writer.WriteUInt16(0xBEEF));
  EXPECT_TRUE(writer.WriteUInt8(1));
  // Three bytes are used and two are left, so a four-byte value does not fit. The bounds are
  // checked before the first byte is stored, hence no partial value.
  EXPECT_FALSE(writer.WriteInt32(-1));
  EXPECT_TRUE(writer.Failed());
  EXPECT_FALSE(writer.WriteUInt8(2)) << "a failed writer keeps failing";
  EXPECT_EQ(bytes[0], 0xEF);
  EXPECT_EQ(bytes[1], 0xBE);
  EXPECT_EQ(bytes[2], 1);
  EXPECT_EQ(bytes[3], 0xEE) << "nothing of the refused value is written";
  EXPECT_EQ(bytes[5], 0xEE);

  TByteWriter throwing(std::span<uint8_t>(bytes, 2), [] { throw std::runtime_error("full"); });
  EXPECT_THROW(throwing.WriteInt32(0), std::runtime_error);
}

TEST(ByteWriter, VectorGrowsAndRoundTripsWithTheReader) {
  std::vector<uint8_t> out = {0xAB};  // appends after what is there
  TByteWriter writer(out);
  EXPECT_TRUE(writer.WriteInt16(-3));
  EXPECT_TRUE(writer.WriteUInt32(0xDEADBEEF));
  EXPECT_TRUE(writer.WriteInt64(-5));
  EXPECT_TRUE(writer.WriteDouble(2.5));
  // A capacity of 4 cuts the text to "abcd" and takes five bytes in the buffer, which is the 5 in
  // the sum below.
  EXPECT_TRUE(writer.WriteShortString(4, "abcdef"));
  EXPECT_TRUE(writer.WriteZeros(2));
  EXPECT_TRUE(writer.WriteBytes("xy", 2));
  EXPECT_EQ(out.size(), 1u + 2 + 4 + 8 + 8 + 5 + 2 + 2);

  // Reading starts at offset 0, so the first byte is the 0xAB that was there before the writer.
  // The reads must then follow the order of the writes, as the bytes carry no type marks.
  TByteReader reader(out);
  uint8_t first = 0;
  int16_t i16 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  double d = 0;
  std::string text;
  EXPECT_TRUE(reader.ReadUInt8(first));
  EXPECT_TRUE(reader.ReadInt16(i16));
  EXPECT_TRUE(reader.ReadUInt32(u32));
  EXPECT_TRUE(reader.ReadInt64(i64));
  EXPECT_TRUE(reader.ReadDouble(d));
  EXPECT_TRUE(reader.ReadShortString(4, text));
  EXPECT_TRUE(reader.Skip(2));
  char tail[2];
  EXPECT_TRUE(reader.ReadBytes(tail, 2));
  EXPECT_EQ(first, 0xAB);
  EXPECT_EQ(i16, -3);
  EXPECT_EQ(u32, 0xDEADBEEFu);
  EXPECT_EQ(i64, -5);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(text, "abcd");
  EXPECT_EQ(std::string(tail, 2), "xy");
  EXPECT_TRUE(reader.AtEnd());
}

TEST(ByteWriter, SeekBackOverwritesAndSeekForwardZeroFills) {
  std::vector<uint8_t> out;
  TByteWriter writer(out);
  // In a growing vector a seek past the end extends it with zeros at once, before anything is
  // written there.
  EXPECT_TRUE(writer.Seek(4));
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(writer.WriteUInt8(9));
  EXPECT_TRUE(writer.Seek(0));
  EXPECT_TRUE(writer.WriteUInt16(0x0102));
  // Going back replaces two bytes in place, 0x0102 as 2 then 1, and does not cut the vector: the 9
  // at offset 4 survives.
  EXPECT_EQ(out, (std::vector<uint8_t>{2, 1, 0, 0, 9}));

  uint8_t fixed[2];
  TByteWriter bounded(std::span<uint8_t>(fixed, 2));
  // The end of a fixed span is a valid position, though nothing can be written there. One further
  // fails, because this buffer cannot grow.
  EXPECT_TRUE(bounded.Seek(2));
  EXPECT_FALSE(bounded.Seek(3));
}

}  // namespace
}  // namespace vaskor
