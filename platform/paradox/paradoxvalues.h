// Decoding of Paradox field values from raw record bytes, and the reader of memo and BLOB data in
// a table's .MB file.
// Invariant: a decoder reads only the bytes it is given and the .MB reader only what the file holds;
// every length and offset taken from a file is checked first, a violation raises EParadoxError.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/dataset/variant.h"
#include "platform/paradox/paradoxreader.h"

namespace vaskor {

constexpr int kBcdFieldBytes = 17;  // a sign-and-scale byte, then 32 digits of 4 bits
constexpr int kBcdDigits = 32;
constexpr int kBlobLeaderBytes = 10;  // the last bytes of a memo or BLOB field in the record
constexpr int64_t kBlobBlockSize = 4096;

// Little-endian integers of the files' heads and pointers.
inline uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The value of a field of fixed size (every type but the memo and BLOB kinds); a field of all zero
// bytes is NULL.
TVariant DecodeFixedValue(TParadoxFieldType type, const unsigned char* bytes, int size, int scale);
// The decimal text of a BCD field: the last `scale` of the 32 digits after the point.
std::string DecodeBcd(const unsigned char* bytes, int scale);

// The .MB file of one table, opened at the first value that lives there.
class TParadoxBlobFile {
 public:
  void SetPath(std::string path) { path_ = std::move(path); }
  // The .MB file of an encrypted table is encrypted too, and no decryption of it is at hand: its
  // values are refused rather than read; those kept in the record are read all the same.
  void SetEncrypted(bool encrypted) { encrypted_ = encrypted; }
  // The value of a memo or BLOB field of `size` bytes: its first size - 10 bytes may hold a short
  // value; the last 10 are the leader (offset, length, modification number).
  TVariant Value(const unsigned char* field, int size);

 private:
  struct Closer {
    void operator()(FILE* file) const { std::fclose(file); }
  };
  void Ensure();
  void ReadAt(int64_t position, void* buffer, size_t count);
  [[noreturn]] void Damaged(const std::string& what) const;

  std::string path_;
  std::unique_ptr<FILE, Closer> file_;
  int64_t size_ = 0;
  bool encrypted_ = false;
};

}  // namespace vaskor
