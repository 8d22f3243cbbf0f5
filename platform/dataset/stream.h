// Byte streams of the framework: the abstract stream that datasets save into and load from, and a
// stream held in memory.
// Invariant: a memory stream's position may lie beyond its size; a write there fills the gap with zeros.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/os/os.h"

namespace vaskor {

class TStream {
 public:
  virtual ~TStream() = default;
  // The bytes read (at most `count`), or written (all of them).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Origins soBeginning, soCurrent, soEnd (platform/os/os.h); the new position. A position before the
  // beginning is refused.
  virtual int64_t Seek(int64_t offset, int origin) = 0;
  virtual int64_t Size() = 0;
  virtual void SetSize(int64_t size) = 0;
  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t value) { Seek(value, soBeginning); }
};

class TMemoryStream : public TStream {
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, int origin) override;
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
  void SetSize(int64_t size) override;
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  int64_t position_ = 0;
};

// An object that writes itself into a stream and reads itself back, such as a picture.
class IStreamPersist {
 public:
  virtual ~IStreamPersist() = default;
  virtual void LoadFromStream(TStream& stream) = 0;
  virtual void SaveToStream(TStream& stream) = 0;
};

}  // namespace vaskor
