// Little-endian helpers, the byte reader and the byte writer (see bytes.h).
// Invariant: every access is checked against the span before any byte moves.
#include "platform/rtl/bytes.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vaskor {

uint16_t GetUInt16LE(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

int16_t GetInt16LE(const uint8_t* p) {
  return static_cast<int16_t>(GetUInt16LE(p));
}

uint32_t GetUInt32LE(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int32_t GetInt32LE(const uint8_t* p) {
  return static_cast<int32_t>(GetUInt32LE(p));
}

uint64_t GetUInt64LE(const uint8_t* p) {
  return static_cast<uint64_t>(GetUInt32LE(p)) | (static_cast<uint64_t>(GetUInt32LE(p + 4)) << 32);
}

int64_t GetInt64LE(const uint8_t* p) {
  return static_cast<int64_t>(GetUInt64LE(p));
}

double GetDoubleLE(const uint8_t* p) {
  return std::bit_cast<double>(GetUInt64LE(p));
}

void PutUInt16LE(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

void PutInt16LE(uint8_t* p, int16_t value) {
  PutUInt16LE(p, static_cast<uint16_t>(value));
}

void PutUInt32LE(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutInt32LE(uint8_t* p, int32_t value) {
  PutUInt32LE(p, static_cast<uint32_t>(value));
}

void PutUInt64LE(uint8_t* p, uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutInt64LE(uint8_t* p, int64_t value) {
  PutUInt64LE(p, static_cast<uint64_t>(value));
}

void PutDoubleLE(uint8_t* p, double value) {
  PutUInt64LE(p, std::bit_cast<uint64_t>(value));
}

std::string GetShortString(const uint8_t* slot, size_t capacity) {
  const size_t length = std::min<size_t>(slot[0], capacity);
  return std::string(reinterpret_cast<const char*>(slot + 1), length);
}

void PutShortString(uint8_t* slot, size_t capacity, std::string_view text) {
  const size_t length = std::min({text.size(), capacity, size_t{255}});
  slot[0] = static_cast<uint8_t>(length);
  if (length > 0) std::memcpy(slot + 1, text.data(), length);
  if (capacity > length) std::memset(slot + 1 + length, 0, capacity - length);
}

// ---- TByteReader

TByteReader::TByteReader(std::span<const uint8_t> bytes, TShortHandler onShort)
    : bytes_(bytes), onShort_(std::move(onShort)) {}

TByteReader::TByteReader(const void* bytes, size_t size, TShortHandler onShort)
    : bytes_(static_cast<const uint8_t*>(bytes), bytes == nullptr ? 0 : size), onShort_(std::move(onShort)) {}

bool TByteReader::Need(size_t count) {
  if (!failed_ && count <= bytes_.size() - position_) return true;
  failed_ = true;
  if (onShort_) onShort_();
  return false;
}

bool TByteReader::Seek(size_t position) {
  if (failed_ || position > bytes_.size()) {
    failed_ = true;
    if (onShort_) onShort_();
    return false;
  }
  position_ = position;
  return true;
}

bool TByteReader::Skip(size_t count) {
  if (!Need(count)) return false;
  position_ += count;
  return true;
}

bool TByteReader::ReadUInt8(uint8_t& value) {
  value = 0;
  if (!Need(1)) return false;
  value = bytes_[position_++];
  return true;
}

bool TByteReader::ReadUInt16(uint16_t& value) {
  value = 0;
  if (!Need(2)) return false;
  value = GetUInt16LE(bytes_.data() + position_);
  position_ += 2;
  return true;
}

bool TByteReader::ReadInt16(int16_t& value) {
  uint16_t raw = 0;
  const bool ok = ReadUInt16(raw);
  value = static_cast<int16_t>(raw);
  return ok;
}

bool TByteReader::ReadUInt32(uint32_t& value) {
  value = 0;
  if (!Need(4)) return false;
  value = GetUInt32LE(bytes_.data() + position_);
  position_ += 4;
  return true;
}

bool TByteReader::ReadInt32(int32_t& value) {
  uint32_t raw = 0;
  const bool ok = ReadUInt32(raw);
  value = static_cast<int32_t>(raw);
  return ok;
}

bool TByteReader::ReadUInt64(uint64_t& value) {
  value = 0;
  if (!Need(8)) return false;
  value = GetUInt64LE(bytes_.data() + position_);
  position_ += 8;
  return true;
}

bool TByteReader::ReadInt64(int64_t& value) {
  uint64_t raw = 0;
  const bool ok = ReadUInt64(raw);
  value = static_cast<int64_t>(raw);
  return ok;
}

bool TByteReader::ReadDouble(double& value) {
  uint64_t raw = 0;
  const bool ok = ReadUInt64(raw);
  value = std::bit_cast<double>(raw);
  return ok;
}

bool TByteReader::ReadBytes(void* out, size_t count) {
  if (!Need(count)) return false;
  if (count > 0) std::memcpy(out, bytes_.data() + position_, count);
  position_ += count;
  return true;
}

bool TByteReader::ReadSpan(size_t count, std::span<const uint8_t>& out) {
  out = {};
  if (!Need(count)) return false;
  out = bytes_.subspan(position_, count);
  position_ += count;
  return true;
}

bool TByteReader::ReadShortString(size_t capacity, std::string& text) {
  text.clear();
  if (capacity == SIZE_MAX || !Need(capacity + 1)) return false;
  text = GetShortString(bytes_.data() + position_, capacity);
  position_ += capacity + 1;
  return true;
}

// ---- TByteWriter

TByteWriter::TByteWriter(std::span<uint8_t> bytes, TShortHandler onShort)
    : bytes_(bytes), onShort_(std::move(onShort)) {}

TByteWriter::TByteWriter(std::vector<uint8_t>& out) : out_(&out), position_(out.size()) {}

uint8_t* TByteWriter::Room(size_t count) {
  if (failed_) return nullptr;
  if (out_ != nullptr) {
    if (count > out_->max_size() - position_) {
      failed_ = true;
      return nullptr;
    }
    if (out_->size() < position_ + count) out_->resize(position_ + count);
    uint8_t* place = out_->data() + position_;
    position_ += count;
    return place;
  }
  if (count <= bytes_.size() - position_) {
    uint8_t* place = bytes_.data() + position_;
    position_ += count;
    return place;
  }
  failed_ = true;
  if (onShort_) onShort_();
  return nullptr;
}

bool TByteWriter::Seek(size_t position) {
  if (failed_) return false;
  if (out_ != nullptr) {
    if (out_->size() < position) out_->resize(position);
  } else if (position > bytes_.size()) {
    failed_ = true;
    if (onShort_) onShort_();
    return false;
  }
  position_ = position;
  return true;
}

bool TByteWriter::WriteUInt8(uint8_t value) {
  uint8_t* p = Room(1);
  if (p != nullptr) *p = value;
  return p != nullptr;
}

bool TByteWriter::WriteUInt16(uint16_t value) {
  uint8_t* p = Room(2);
  if (p != nullptr) PutUInt16LE(p, value);
  return p != nullptr;
}

bool TByteWriter::WriteInt16(int16_t value) {
  return WriteUInt16(static_cast<uint16_t>(value));
}

bool TByteWriter::WriteUInt32(uint32_t value) {
  uint8_t* p = Room(4);
  if (p != nullptr) PutUInt32LE(p, value);
  return p != nullptr;
}

bool TByteWriter::WriteInt32(int32_t value) {
  return WriteUInt32(static_cast<uint32_t>(value));
}

bool TByteWriter::WriteUInt64(uint64_t value) {
  uint8_t* p = Room(8);
  if (p != nullptr) PutUInt64LE(p, value);
  return p != nullptr;
}

bool TByteWriter::WriteInt64(int64_t value) {
  return WriteUInt64(static_cast<uint64_t>(value));
}

bool TByteWriter::WriteDouble(double value) {
  return WriteUInt64(std::bit_cast<uint64_t>(value));
}

bool TByteWriter::WriteBytes(const void* bytes, size_t count) {
  uint8_t* p = Room(count);
  if (p != nullptr && count > 0) std::memcpy(p, bytes, count);
  return p != nullptr;
}

bool TByteWriter::WriteZeros(size_t count) {
  uint8_t* p = Room(count);
  if (p != nullptr && count > 0) std::memset(p, 0, count);
  return p != nullptr;
}

bool TByteWriter::WriteShortString(size_t capacity, std::string_view text) {
  if (capacity == SIZE_MAX) return false;
  uint8_t* p = Room(capacity + 1);
  if (p != nullptr) PutShortString(p, capacity, text);
  return p != nullptr;
}

}  // namespace vaskor
