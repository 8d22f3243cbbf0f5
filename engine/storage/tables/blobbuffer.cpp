// Open BLOB values and the cursor's table of them (see blobbuffer.h).
// Invariant: the value is replaced only after the engine's compression or decompression succeeded.
#include "engine/storage/tables/blobbuffer.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "engine/runtime/errors.h"
#include "engine/runtime/fielddesc.h"
#include "engine/storage/engine.h"

namespace vaskor {

TBlobBuffer::TBlobBuffer(TDataCursor* cursor, TDataEngine& engine) : cursor_(cursor), engine_(engine) {}

TBlobBuffer::~TBlobBuffer() = default;

void TBlobBuffer::SetSize(int32_t size) {
  size = std::max(size, 0);
  if (size == Size()) return;
  modified_ = true;
  data_.resize(static_cast<size_t>(size));
}

void TBlobBuffer::SaveOriginal() {
  original_ = data_;
}

void TBlobBuffer::AddRef() {
  if (openCount_ < INT16_MAX) ++openCount_;
}

void TBlobBuffer::Release() {
  if (openCount_ > 0) --openCount_;
}

uint8_t TBlobBuffer::CompressionLevel() const {
  return field_ != nullptr ? field_->CompressionLevel : 0;
}

void TBlobBuffer::Compress() {
  const uint8_t level = CompressionLevel();
  if (level == 0 || data_.empty()) return;
  std::vector<uint8_t> packed;
  engine_.Compress(data_.data(), data_.size(), packed, level);
  // The value's size is 32-bit on disk and on the wire.
  if (packed.size() > static_cast<size_t>(INT32_MAX)) engine_.RaiseError(VASKOR_COMPRESS);
  data_ = std::move(packed);
}

void TBlobBuffer::Uncompress() {
  if (CompressionLevel() == 0 || data_.empty()) return;
  std::vector<uint8_t> plain;
  engine_.Decompress(data_.data(), data_.size(), plain);
  if (plain.size() > static_cast<size_t>(INT32_MAX)) engine_.RaiseError(VASKOR_UNCOMPRESS);
  data_ = std::move(plain);
}

// ---- The cursor's table of open values

int32_t TBlobBufferTable::NextId() {
  // Ids run up to INT32_MAX and wrap to 1, skipping those in use; at most kMaxOpenBlobs are.
  while (true) {
    lastId_ = lastId_ == INT32_MAX ? 1 : lastId_ + 1;
    const bool used = std::any_of(entries_.begin(), entries_.end(),
                                  [this](const TEntry& entry) { return entry.Id == lastId_; });
    if (!used) return lastId_;
  }
}

int32_t TBlobBufferTable::Add(std::unique_ptr<TBlobBuffer> buffer) {
  if (buffer == nullptr || Count() >= kMaxOpenBlobs) return 0;
  const int32_t id = NextId();
  entries_.push_back({id, std::move(buffer)});
  return -id;
}

TBlobBuffer* TBlobBufferTable::Find(int32_t handle) const {
  if (handle >= 0 || handle == INT32_MIN) return nullptr;
  // The table owns its values, so one it lists is alive: no signature probe (a system call) is needed.
  for (const TEntry& entry : entries_) {
    if (entry.Id == -handle) return entry.Buffer.get();
  }
  return nullptr;
}

int32_t TBlobBufferTable::HandleOf(const TBlobBuffer* buffer) const {
  for (const TEntry& entry : entries_) {
    if (entry.Buffer.get() == buffer && buffer != nullptr) return -entry.Id;
  }
  return 0;
}

int32_t TBlobBufferTable::IndexOf(const TBlobBuffer* buffer) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].Buffer.get() == buffer && buffer != nullptr) return static_cast<int32_t>(i);
  }
  return -1;
}

TBlobBuffer* TBlobBufferTable::At(int32_t index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return entries_[static_cast<size_t>(index)].Buffer.get();
}

std::unique_ptr<TBlobBuffer> TBlobBufferTable::Remove(int32_t handle) {
  if (handle >= 0 || handle == INT32_MIN) return nullptr;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->Id == -handle) {
      std::unique_ptr<TBlobBuffer> buffer = std::move(it->Buffer);
      entries_.erase(it);
      return buffer;
    }
  }
  return nullptr;
}

void TBlobBufferTable::Free(int32_t handle) {
  const std::unique_ptr<TBlobBuffer> freed = Remove(handle);
  if (freed == nullptr) return;
  std::vector<uint8_t>& bytes = freed->Data();
  // The larger room is kept; one past the bound goes back at once.
  if (bytes.capacity() > kKeptRoom || bytes.capacity() <= room_.capacity()) return;
  bytes.clear();
  room_ = std::move(bytes);
}

}  // namespace vaskor
