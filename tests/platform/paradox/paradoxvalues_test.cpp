// Field values decoded from raw record bytes, and the .MB reader against damaged files.
#include "platform/paradox/paradoxvalues.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/datetime.h"
#include "tests/support/paradox/paradoxfixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor {

namespace {

std::vector<unsigned char> Hex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

using test::DescribeParadoxValue;

struct FixedCase {
  TParadoxFieldType Type;
  std::string Bytes;
  int Scale;
  std::string Expected;
};

TEST(ParadoxValues, FixedFieldsDecodeFromTheirStoredBytes) {
  using T = TParadoxFieldType;
  const std::vector<FixedCase> cases = {
      {T::Alpha, "41420043000000", 0, std::string("str:AB\0C", 8)},  // inner zero kept, trailing cut
      {T::Alpha, "00000000", 0, "NULL"},
      {T::Short, "8000", 0, "int:0"},
      {T::Short, "7fff", 0, "int:-1"},
      {T::Short, "ffff", 0, "int:32767"},
      {T::Short, "0001", 0, "int:-32767"},
      {T::Short, "0000", 0, "NULL"},
      {T::Long, "80000000", 0, "int:0"},  // zero is no NULL
      {T::Long, "00000000", 0, "NULL"},
      {T::Long, "7ffffffb", 0, "int:-5"},
      {T::Long, "ffffffff", 0, "int:2147483647"},
      {T::Long, "00000001", 0, "int:-2147483647"},
      {T::AutoInc, "80000001", 0, "int:1"},
      {T::Number, "8000000000000000", 0, "float:0"},
      {T::Number, "3ffbffffffffffff", 0, "float:-2.5"},
      {T::Currency, "c05edd2f1a9fbe77", 0, "float:123.456"},
      {T::Number, "0000000000000000", 0, "NULL"},
      {T::Logical, "80", 0, "bool:False"},
      {T::Logical, "81", 0, "bool:True"},
      {T::Logical, "00", 0, "NULL"},
      {T::Date, "800b3db7", 0, "date:2018-01-01 00:00:00"},
      {T::Date, "800a955a", 0, "date:1899-12-30 00:00:00"},
      {T::Date, "80000001", 0, "date:0001-01-01 00:00:00"},
      {T::Date, "00000000", 0, "NULL"},
      {T::Time, "80000000", 0, "date:1899-12-30 00:00:00"},  // midnight is no NULL
      {T::Time, "8036f268", 0, "date:1899-12-30 01:00:01"},
      {T::Time, "85265bff", 0, "date:1899-12-30 23:59:59.999"},
      {T::Time, "00000000", 0, "NULL"},
      {T::Timestamp, "c2ccf98acb193400", 0, "date:2020-02-01 01:00:01"},
      {T::Timestamp, "0000000000000000", 0, "NULL"},
      {T::BCD, "c200000000000000000000000000000123", 2, "str:1.23"},
      {T::BCD, "42fffffffffffffffffffffffffffffedc", 2, "str:-1.23"},
      {T::BCD, "c000000000000000000000000001234500", 0, "str:1234500"},
      {T::BCD, "c400000000000000000000000123450000", 4, "str:12345.0000"},
      {T::BCD, "c200000000000000000000000000000000", 2, "str:0.00"},
      {T::BCD, "42ffffffffffffffffffffffffffffffff", 2, "str:0.00"},  // negative zero has no sign
      {T::BCD, "e099990000000000000000000000000000", 32, "str:0.99990000000000000000000000000000"},
      // Digits past a stray nibble above 9 are noise of the writer and read as 0.
      {T::BCD, "e01229b999999999999999999999999999", 32, "str:0.12290000000000000000000000000000"},
      {T::BCD, "c000000000000000000000000000000000", 0, "str:0"},
      {T::BCD, "0000000000000000000000000000000000", 0, "NULL"},
      {T::Bytes, "3100320033000000", 0, std::string("str:1\0" "2\0" "3\0\0\0", 12)},  // all bytes kept
      {T::Bytes, "00000000", 0, "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bytes);
    auto bytes = Hex(c.Bytes);
    EXPECT_EQ(
        DescribeParadoxValue(DecodeFixedValue(c.Type, bytes.data(), static_cast<int>(bytes.size()), c.Scale)),
        c.Expected);
  }
}

TEST(ParadoxValues, ValuesOutOfTheirRangeAreRefused) {
  using T = TParadoxFieldType;
  const std::vector<std::pair<TParadoxFieldType, std::string>> cases = {
      {T::Time, "85265c00"},          // 24:00:00
      {T::Time, "7fffffff"},          // negative milliseconds
      {T::Timestamp, "fff8000000000000"},  // NaN
      {T::Timestamp, "3ff0000000000000"},  // negative
      {T::Timestamp, "c4f0000000000000"},  // past the year 9999
  };
  for (const auto& [type, hex] : cases) {
    SCOPED_TRACE(hex);
    auto bytes = Hex(hex);
    EXPECT_THROW(DecodeFixedValue(type, bytes.data(), static_cast<int>(bytes.size()), 0), EParadoxError);
  }
}

// A .MB file of a header block, one shared block (slot 0 holds "hello" at offset 0x150) and one
// whole block holding `wholeLength` bytes of 'w'.
class BlobFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string file(3 * 4096, '\0');
    file[4096] = 3;
    file[4097] = 1;
    const unsigned char slot[5] = {0x15, 1, 1, 0, 5};
    file.replace(4096 + 12, 5, reinterpret_cast<const char*>(slot), 5);
    file.replace(4096 + 0x150, 5, "hello");
    file[8192] = 2;
    file[8193] = 1;
    file[8195] = static_cast<char>(kWhole & 0xFF);
    file[8196] = static_cast<char>(kWhole >> 8);
    file.replace(8192 + 9, kWhole, std::string(kWhole, 'w'));
    path_ = dir_ / "t.mb";
    ASSERT_TRUE(test::WriteWholeFile(path_, file));
    blobs_.SetPath(path_);
  }

  // The 10-byte leader of a field without an in-record part.
  static std::vector<unsigned char> Leader(uint32_t offset, uint32_t length) {
    std::vector<unsigned char> bytes(10, 0);
    for (int i = 0; i < 4; ++i) {
      bytes[i] = static_cast<unsigned char>(offset >> (8 * i));
      bytes[4 + i] = static_cast<unsigned char>(length >> (8 * i));
    }
    return bytes;
  }

  TVariant Read(uint32_t offset, uint32_t length) {
    auto leader = Leader(offset, length);
    return blobs_.Value(leader.data(), 10);
  }

  static constexpr int kWhole = 3000;
  test::TempDir dir_;
  std::string path_;
  TParadoxBlobFile blobs_;
};

TEST_F(BlobFileTest, ReadsSharedAndWholeBlocks) {
  EXPECT_EQ(Read(0x1000, 5).AsString(), "hello");
  EXPECT_EQ(Read(0x20FF, kWhole).AsString(), std::string(kWhole, 'w'));
  EXPECT_TRUE(Read(0x1000, 0).IsNull());
}

TEST_F(BlobFileTest, ValuesInTheRecordNeedNoFile) {
  TParadoxBlobFile none;
  none.SetPath(dir_ / "missing.mb");
  std::vector<unsigned char> field = {'a', 'b', 'c', 0, 0};
  auto leader = Leader(0, 3);
  field.insert(field.end(), leader.begin(), leader.end());
  EXPECT_EQ(none.Value(field.data(), static_cast<int>(field.size())).AsString(), "abc");
  auto tooLong = Leader(0, 6);
  std::copy(tooLong.begin(), tooLong.end(), field.begin() + 5);
  EXPECT_THROW(none.Value(field.data(), static_cast<int>(field.size())), EParadoxError);
  EXPECT_THROW(none.Value(Leader(0x1000, 5).data(), 10), EParadoxError);  // no .MB file
}

TEST_F(BlobFileTest, PointersThatDoNotMatchTheFileAreRefused) {
  const std::vector<std::pair<uint32_t, uint32_t>> cases = {
      {0x1000, 17},          // longer than the slot's room
      {0x1001, 5},           // an empty slot
      {0x1040, 5},           // slot 64 does not exist
      {0x20FF, kWhole + 1},  // longer than the whole block says
      {0x20FF, 4096},        // past the block's end and the file's
      {0x10FF, 5},           // a shared block read as a whole one
      {0x2000, 5},           // a whole block read as a shared one
      {0x9000, 5},           // beyond the end of the file
      {0x90FF, 5},
      {0x0800, 5},           // not on a block boundary
      {0x00FF, 5},           // the header block
  };
  for (const auto& [offset, length] : cases) {
    SCOPED_TRACE(offset);
    EXPECT_THROW(Read(offset, length), EParadoxError);
  }
}

TEST_F(BlobFileTest, ATruncatedFileIsRefused) {
  std::string bytes = test::ReadWholeFile(path_);
  ASSERT_TRUE(test::WriteWholeFile(path_, bytes.substr(0, 8192 + 100)));
  EXPECT_THROW(Read(0x20FF, kWhole), EParadoxError);
  EXPECT_EQ(Read(0x1000, 5).AsString(), "hello");
}

}  // namespace

}  // namespace vaskor
