// Little-endian encoders and decoders of the engine's file and wire formats, a bounds-checked reader and
// a writer. Invariant: nothing here reads or writes a byte outside the span it was given; no struct is
// ever cast onto a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vaskor {

// ---- Fixed-width values at a position the caller has checked.

uint16_t GetUInt16LE(const uint8_t* p);
int16_t GetInt16LE(const uint8_t* p);
uint32_t GetUInt32LE(const uint8_t* p);
int32_t GetInt32LE(const uint8_t* p);
uint64_t GetUInt64LE(const uint8_t* p);
int64_t GetInt64LE(const uint8_t* p);
double GetDoubleLE(const uint8_t* p);

void PutUInt16LE(uint8_t* p, uint16_t value);
void PutInt16LE(uint8_t* p, int16_t value);
void PutUInt32LE(uint8_t* p, uint32_t value);
void PutInt32LE(uint8_t* p, int32_t value);
void PutUInt64LE(uint8_t* p, uint64_t value);
void PutInt64LE(uint8_t* p, int64_t value);
void PutDoubleLE(uint8_t* p, double value);

// ---- Short strings: a length byte and a slot of `capacity` characters, capacity + 1 bytes in all.

// The text of a slot; a damaged length byte above the capacity reads as the capacity.
std::string GetShortString(const uint8_t* slot, size_t capacity);
// Writes at most `capacity` characters (the rest is cut) and zeroes the slot after the text.
void PutShortString(uint8_t* slot, size_t capacity, std::string_view text);

// Reads values from a span, advancing a position. A read that would pass the end calls the short-read
// handler when one is set (it is expected to throw, say an engine error of the caller's choice); when
// there is none or it returns, the read gives false, yields a zero value, leaves the position and marks
// the reader failed. Every later read of a failed reader fails too, so a decoder may read a run of
// fields and test `Failed` once.
class TByteReader {
 public:
  using TShortHandler = std::function<void()>;

  TByteReader() = default;
  explicit TByteReader(std::span<const uint8_t> bytes, TShortHandler onShort = {});
  TByteReader(const void* bytes, size_t size, TShortHandler onShort = {});

  void SetShortHandler(TShortHandler onShort) { onShort_ = std::move(onShort); }

  size_t Size() const { return bytes_.size(); }
  size_t Position() const { return position_; }
  size_t Remaining() const { return bytes_.size() - position_; }
  bool AtEnd() const { return position_ == bytes_.size(); }
  bool Failed() const { return failed_; }
  // Positions beyond the end fail like a short read.
  bool Seek(size_t position);
  bool Skip(size_t count);

  bool ReadUInt8(uint8_t& value);
  bool ReadUInt16(uint16_t& value);
  bool ReadInt16(int16_t& value);
  bool ReadUInt32(uint32_t& value);
  bool ReadInt32(int32_t& value);
  bool ReadUInt64(uint64_t& value);
  bool ReadInt64(int64_t& value);
  bool ReadDouble(double& value);
  // Copies `count` bytes out.
  bool ReadBytes(void* out, size_t count);
  // A view of the next `count` bytes, valid as long as the underlying bytes.
  bool ReadSpan(size_t count, std::span<const uint8_t>& out);
  // A fixed slot of capacity + 1 bytes (see GetShortString).
  bool ReadShortString(size_t capacity, std::string& text);

 private:
  // True when `count` more bytes are there; otherwise the failure path.
  bool Need(size_t count);

  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
  bool failed_ = false;
  TShortHandler onShort_;
};

// Writes values, either into a fixed span (bounds-checked like the reader, with the same failure rule)
// or appended to a vector that grows.
class TByteWriter {
 public:
  using TShortHandler = TByteReader::TShortHandler;

  explicit TByteWriter(std::span<uint8_t> bytes, TShortHandler onShort = {});
  explicit TByteWriter(std::vector<uint8_t>& out);

  size_t Position() const { return position_; }
  bool Failed() const { return failed_; }
  // Fixed span: positions beyond the end fail. Vector: the vector grows (zero-filled) to the position.
  bool Seek(size_t position);

  bool WriteUInt8(uint8_t value);
  bool WriteUInt16(uint16_t value);
  bool WriteInt16(int16_t value);
  bool WriteUInt32(uint32_t value);
  bool WriteInt32(int32_t value);
  bool WriteUInt64(uint64_t value);
  bool WriteInt64(int64_t value);
  bool WriteDouble(double value);
  bool WriteBytes(const void* bytes, size_t count);
  bool WriteZeros(size_t count);
  // A fixed slot of capacity + 1 bytes (see PutShortString).
  bool WriteShortString(size_t capacity, std::string_view text);

 private:
  // The place of `count` more bytes, or null after the failure path.
  uint8_t* Room(size_t count);

  std::span<uint8_t> bytes_;
  std::vector<uint8_t>* out_ = nullptr;
  size_t position_ = 0;
  bool failed_ = false;
  TShortHandler onShort_;
};

}  // namespace vaskor
