// Field values of Paradox records and the .MB file's memo and BLOB blocks.
// Invariant: numbers are stored big-endian with the sign bit flipped (negative numbers of the
// floating kinds with every bit flipped), so all-zero bytes are free to mean NULL.
#include "platform/paradox/paradoxvalues.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "platform/rtl/datetime.h"

namespace vaskor {

namespace {

[[noreturn]] void Fail(const std::string& message) { throw EParadoxError(message); }

bool AllZero(const unsigned char* bytes, int size) {
  for (int i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

uint64_t Be(const unsigned char* bytes, int size) {
  uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = (value << 8) | bytes[i];
  return value;
}


// Short, Long, AutoInc, Date and Time: two's complement with the top bit flipped.
int64_t DecodeInteger(const unsigned char* bytes, int size) {
  uint64_t raw = Be(bytes, size) ^ (uint64_t{1} << (size * 8 - 1));
  return size == 2 ? static_cast<int16_t>(raw) : static_cast<int32_t>(raw);
}

double DecodeDouble(const unsigned char* bytes) {
  uint64_t raw = Be(bytes, 8);
  raw = (raw & (uint64_t{1} << 63)) != 0 ? raw ^ (uint64_t{1} << 63) : ~raw;
  return std::bit_cast<double>(raw);
}

// Milliseconds since the start of day 1 (1 January 0001), the way timestamps count.
TDateTime DecodeTimestamp(const unsigned char* bytes) {
  double ms = DecodeDouble(bytes);
  constexpr double kLast = 3652060.0 * kMSecsPerDay;  // the end of 31 December 9999
  if (!std::isfinite(ms) || ms < 0 || ms >= kLast) Fail("A Paradox timestamp is out of range");
  auto whole = static_cast<int64_t>(std::llround(ms));
  return TimeStampToDateTime({static_cast<int32_t>(whole / kMSecsPerDay), static_cast<int32_t>(whole % kMSecsPerDay)});
}

}  // namespace

std::string DecodeBcd(const unsigned char* bytes, int scale) {
  bool negative = (bytes[0] & 0x80) == 0;
  unsigned char flip = negative ? 0xFF : 0x00;
  char digits[kBcdDigits];
  // Digits past the precision the writer kept may hold stray nibbles above 9: the first of them
  // ends the significant digits, and they and the rest read as 0.
  bool valid = true;
  for (int i = 0; i < kBcdDigits; ++i) {
    unsigned char byte = bytes[1 + i / 2] ^ flip;
    int nibble = i % 2 == 0 ? byte >> 4 : byte & 0x0F;
    if (nibble > 9) valid = false;
    digits[i] = static_cast<char>('0' + (valid ? nibble : 0));
  }
  int whole = kBcdDigits - scale;
  int first = 0;
  while (first < whole - 1 && digits[first] == '0') ++first;
  std::string text;
  text.reserve(kBcdDigits + 3);
  bool zero = std::all_of(digits, digits + kBcdDigits, [](char c) { return c == '0'; });
  if (negative && !zero) text += '-';
  if (whole > 0) {
    text.append(digits + first, digits + whole);
  } else {
    text += '0';
  }
  if (scale > 0) {
    text += '.';
    text.append(digits + whole, digits + kBcdDigits);
  }
  return text;
}

TVariant DecodeFixedValue(TParadoxFieldType type, const unsigned char* bytes, int size, int scale) {
  if (AllZero(bytes, size)) return TVariant();
  switch (type) {
    case TParadoxFieldType::Alpha: {
      int length = size;
      while (length > 0 && bytes[length - 1] == 0) --length;
      return TVariant(std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
    }
    case TParadoxFieldType::Bytes:
      return TVariant(std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size)));
    case TParadoxFieldType::Short:
    case TParadoxFieldType::Long:
    case TParadoxFieldType::AutoInc: return TVariant(DecodeInteger(bytes, size));
    case TParadoxFieldType::Date:
      return TVariant::FromDateTime(TimeStampToDateTime({static_cast<int32_t>(DecodeInteger(bytes, 4)), 0}));
    case TParadoxFieldType::Time: {
      int64_t ms = DecodeInteger(bytes, 4);
      if (ms < 0 || ms >= kMSecsPerDay) Fail("A Paradox time is out of range");
      return TVariant::FromDateTime(static_cast<TDateTime>(ms) / kMSecsPerDay);
    }
    case TParadoxFieldType::Timestamp: return TVariant::FromDateTime(DecodeTimestamp(bytes));
    case TParadoxFieldType::Number:
    case TParadoxFieldType::Currency: return TVariant(DecodeDouble(bytes));
    case TParadoxFieldType::Logical: return TVariant((bytes[0] & 0x7F) != 0);
    case TParadoxFieldType::BCD: return TVariant(DecodeBcd(bytes, scale));
    default: Fail("A Paradox memo or BLOB field has no fixed value");
  }
}

// ---------------------------------------------------------------------------------------------
// The .MB file: blocks of 4096 bytes; block 0 is the header. The leader in the record:
//   +0 u32 LE  offset: block position in the high 24 bits, slot in the low 8 (0xFF: a whole block)
//   +4 u32 LE  length of the value        +8 u16 LE  modification number
// A value whose offset is 0 lives in the record's first size - 10 bytes.
// Whole block (type 2):   +0 u8 type 2, +1 u16 blocks, +3 u32 length, +7 u16 modification, +9 data.
// Shared block (type 3):  +0 u8 type 3, +1 u16 blocks (1), +12 64 slots of 5 bytes:
//   u8 data offset / 16, u8 length / 16 rounded up, u16 modification, u8 length % 16.

namespace {

constexpr int kWholeHeader = 9;
constexpr int kSlotTable = 12;
constexpr int kSlotCount = 64;
constexpr int kSlotBytes = 5;

}  // namespace

void TParadoxBlobFile::Damaged(const std::string& what) const {
  Fail("The Paradox BLOB file " + path_ + " is damaged: " + what);
}

void TParadoxBlobFile::Ensure() {
  if (file_) return;
  file_.reset(std::fopen(path_.c_str(), "rb"));
  if (!file_) Fail("The Paradox BLOB file " + path_ + " cannot be opened");
  if (fseeko(file_.get(), 0, SEEK_END) != 0 || (size_ = ftello(file_.get())) < 0) {
    file_.reset();
    Fail("The Paradox BLOB file " + path_ + " cannot be read");
  }
}

void TParadoxBlobFile::ReadAt(int64_t position, void* buffer, size_t count) {
  if (position < 0 || position > size_ || static_cast<int64_t>(count) > size_ - position) {
    Damaged("a value reaches past its end");
  }
  if (fseeko(file_.get(), position, SEEK_SET) != 0 || std::fread(buffer, 1, count, file_.get()) != count) {
    Fail("The Paradox BLOB file " + path_ + " cannot be read");
  }
}

TVariant TParadoxBlobFile::Value(const unsigned char* field, int size) {
  int inRecord = size - kBlobLeaderBytes;
  const unsigned char* leader = field + inRecord;
  uint32_t offset = Le32(leader);
  uint32_t length = Le32(leader + 4);
  if (length == 0) return TVariant();
  if (offset == 0) {
    if (length > static_cast<uint32_t>(inRecord)) {
      Fail("A Paradox memo or BLOB value is longer than its field says it holds");
    }
    return TVariant(std::string(reinterpret_cast<const char*>(field), length));
  }
  // Encrypted bytes can pass every check below by chance, and would then be taken for the value.
  if (encrypted_) {
    Fail("The Paradox BLOB file " + path_ +
         " cannot be read: its table is encrypted, and memo and BLOB values outside the record are not "
         "decrypted");
  }
  Ensure();
  int64_t block = offset & 0xFFFFFF00u;
  unsigned slot = offset & 0xFFu;
  if (block == 0 || block % kBlobBlockSize != 0) Damaged("a value points outside its blocks");
  std::string value;
  if (slot == 0xFF) {
    unsigned char head[kWholeHeader];
    ReadAt(block, head, sizeof head);
    uint32_t blocks = Le16(head + 1);
    if (head[0] != 2 || Le32(head + 3) != length || int64_t{length} + kWholeHeader > blocks * kBlobBlockSize) {
      Damaged("a value's block does not match its record");
    }
    value.resize(length);
    ReadAt(block + kWholeHeader, value.data(), length);
    return TVariant(std::move(value));
  }
  if (slot >= kSlotCount) Damaged("a value names a slot that does not exist");
  unsigned char type = 0;
  ReadAt(block, &type, 1);
  unsigned char entry[kSlotBytes];
  ReadAt(block + kSlotTable + slot * kSlotBytes, entry, sizeof entry);
  int64_t start = int64_t{entry[0]} * 16;
  int64_t room = int64_t{entry[1]} * 16;
  if (type != 3 || start < kSlotTable + kSlotCount * kSlotBytes || length > room ||
      start + length > kBlobBlockSize) {
    Damaged("a value's slot does not match its record");
  }
  value.resize(length);
  ReadAt(block + start, value.data(), length);
  return TVariant(std::move(value));
}

}  // namespace vaskor
