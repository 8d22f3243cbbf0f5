// Whole-file copies into and out of the compressed image format, as files of their own or as images
// inside another file (backups). Invariant: every length read from an image is checked before use,
// and a copy that could not read or write all it should is reported, never passed off as done.
//
// Image layout (levels 1 to 9; at level 0 the image is the raw bytes, without header):
//   offset  size  content
//   0       16    marker: MD5 digest of "VASKOR_COMP"
//   16      1     compression level, 1 to 9
//   17      ...   chunks: 32-bit little-endian length L (1 to 131072), then L bytes compressing at most
//                 65536 bytes; every chunk but the last holds exactly 65536 bytes. An empty file has none.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/runtime/engineerror.h"
#include "engine/runtime/md5.h"
#include "engine/storage/engine.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

constexpr int32_t kCopyBlock = 65536;     // uncompressed bytes per chunk and per raw run
constexpr int32_t kChunkBuffer = 131072;  // the largest stored chunk a reader accepts
constexpr int32_t kHeaderSize = 17;

const TMD5Digest& CompressedMarker() {
  static const TMD5Digest marker = MD5DigestString("VASKOR_COMP");
  return marker;
}

// Holds a file object's file lock for a scope.
class THandlesGuard {
 public:
  explicit THandlesGuard(TBaseFile* file) : file_(file) { file_->LockHandles(); }
  ~THandlesGuard() { file_->UnlockHandles(); }
  THandlesGuard(const THandlesGuard&) = delete;
  THandlesGuard& operator=(const THandlesGuard&) = delete;

 private:
  TBaseFile* file_;
};

// Closes a handle through the registry when the copy leaves, also by an exception.
class TRegistryCloser {
 public:
  TRegistryCloser(TDataEngine& engine, TBaseFile* file, bool memory, int32_t handle)
      : engine_(engine), file_(file), memory_(memory), handle_(handle) {}
  ~TRegistryCloser() { engine_.CloseFile(file_, memory_, handle_); }
  TRegistryCloser(const TRegistryCloser&) = delete;
  TRegistryCloser& operator=(const TRegistryCloser&) = delete;

 private:
  TDataEngine& engine_;
  TBaseFile* file_;
  bool memory_;
  int32_t handle_;
};

// Reports 0, then each percentage at least `step` above the last report, then 100.
class TProgressReporter {
 public:
  TProgressReporter(const TCopyProgress& progress, const std::string& name, int step)
      : progress_(progress), name_(name), step_(step) {}
  void Start() { Report(0); }
  void SetTotal(int64_t total) { total_ = total; }
  void Add(int64_t count) {
    if (!progress_) return;
    done_ += count;
    const int percent =
        total_ > 0 ? static_cast<int>(std::clamp<int64_t>(done_ * 100 / total_, 0, 100)) : 100;
    if (percent >= last_ + step_) {
      Report(percent);
      last_ = percent;
    }
  }
  void Finish() { Report(100); }

 private:
  void Report(int percent) {
    if (progress_) progress_(name_, percent);
  }

  const TCopyProgress& progress_;
  const std::string& name_;
  int step_;
  int64_t total_ = 0;
  int64_t done_ = 0;
  int last_ = 0;
};

// The whole source, from its start, as an image at the destination's position.
int32_t WriteImage(TDataEngine& engine, TBaseFile* source, int32_t sourceHandle, TBaseFile* destination,
                   int32_t destinationHandle, int level, TProgressReporter& reporter) {
  level = std::clamp(level, 0, 9);
  reporter.Start();
  if (level > 0) {
    uint8_t header[kHeaderSize];
    std::memcpy(header, CompressedMarker().data(), 16);
    header[16] = static_cast<uint8_t>(level);
    if (destination->Write(destinationHandle, header, kHeaderSize) != kHeaderSize) return -VASKOR_WRITEERR;
  }
  reporter.SetTotal(source->Seek(sourceHandle, soEnd, 0));
  if (source->Seek(sourceHandle, soBeginning, 0) != 0) return -VASKOR_READERR;
  std::vector<uint8_t> buffer(kCopyBlock);
  std::vector<uint8_t> packed;
  int32_t count = 0;
  do {
    count = source->Read(sourceHandle, buffer.data(), kCopyBlock);
    if (count < 0) return -VASKOR_READERR;
    if (count == 0) break;
    if (level == 0) {
      if (destination->Write(destinationHandle, buffer.data(), count) != count) return -VASKOR_WRITEERR;
    } else {
      // Raised again by the engine file, with its own name as the table text.
      try {
        engine.Compress(buffer.data(), static_cast<size_t>(count), packed, level);
      } catch (const EVASKOREngineError&) {
        return -VASKOR_COMPRESS;
      }
      // A chunk that a reader would refuse must not be written.
      if (packed.empty() || packed.size() > static_cast<size_t>(kChunkBuffer)) return -VASKOR_COMPRESS;
      const auto length = static_cast<int32_t>(packed.size());
      uint8_t lengthBytes[4];
      PutUInt32LE(lengthBytes, static_cast<uint32_t>(length));
      if (destination->Write(destinationHandle, lengthBytes, 4) != 4 ||
          destination->Write(destinationHandle, packed.data(), length) != length) {
        return -VASKOR_WRITEERR;
      }
    }
    reporter.Add(count);
  } while (count == kCopyBlock);
  reporter.Finish();
  return 0;
}

// The image at the source's position: to the end of the source (toEnd), or the image of exactly `size`
// uncompressed bytes. Written from the start of the destination, which is then cut behind the
// contents; without destination the image is only read past.
int32_t ReadImage(TDataEngine& engine, TBaseFile* source, int32_t sourceHandle, TBaseFile* destination,
                  int32_t destinationHandle, bool toEnd, int64_t size, TProgressReporter* reporter) {
  if (reporter != nullptr) reporter->Start();
  int64_t total = toEnd ? source->GetSize() : size;
  const int64_t start = source->Seek(sourceHandle, soCurrent, 0);
  if (start < 0) return -VASKOR_READERR;
  uint8_t header[16];
  int32_t count = source->Read(sourceHandle, header, 16);
  if (count < 0) return -VASKOR_READERR;
  int level = 0;
  if (count == 16 && std::memcmp(header, CompressedMarker().data(), 16) == 0) {
    uint8_t levelByte = 0;
    count = source->Read(sourceHandle, &levelByte, 1);
    if (count != 1) return -VASKOR_READERR;
    if (levelByte < 1 || levelByte > 9) return -VASKOR_UNCOMPRESS;
    level = levelByte;
    if (toEnd) total -= kHeaderSize;
  } else if (source->Seek(sourceHandle, soBeginning, start) != start) {
    return -VASKOR_READERR;
  }
  if (reporter != nullptr) reporter->SetTotal(total);
  if (destination != nullptr && destination->Seek(destinationHandle, soBeginning, 0) != 0) {
    return -VASKOR_WRITEERR;
  }

  int64_t done = 0;
  if (level > 0) {
    std::vector<uint8_t> buffer(kChunkBuffer);
    std::vector<uint8_t> plain;
    while (toEnd || done < size) {
      uint8_t lengthBytes[4];
      count = source->Read(sourceHandle, lengthBytes, 4);
      if (count < 0) return -VASKOR_READERR;
      if (count == 0 && toEnd) break;
      if (count != 4) return -VASKOR_READERR;  // the image ends early
      const uint32_t length = GetUInt32LE(lengthBytes);
      if (length == 0 || length > static_cast<uint32_t>(kChunkBuffer)) return -VASKOR_UNCOMPRESS;
      count = source->Read(sourceHandle, buffer.data(), static_cast<int32_t>(length));
      if (count != static_cast<int32_t>(length)) return -VASKOR_READERR;
      try {
        engine.Decompress(buffer.data(), length, plain);
      } catch (const EVASKOREngineError&) {
        return -VASKOR_UNCOMPRESS;
      }
      const auto produced = static_cast<int64_t>(plain.size());
      if (produced == 0 || produced > kCopyBlock || (!toEnd && produced > size - done))
        return -VASKOR_UNCOMPRESS;
      if (destination != nullptr &&
          destination->Write(destinationHandle, plain.data(), static_cast<int32_t>(produced)) != produced) {
        return -VASKOR_WRITEERR;
      }
      done += produced;
      if (reporter != nullptr) reporter->Add(toEnd ? length + 4 : produced);
    }
  } else {
    std::vector<uint8_t> buffer(kCopyBlock);
    while (toEnd || done < size) {
      const auto wanted =
          static_cast<int32_t>(toEnd ? kCopyBlock : std::min<int64_t>(size - done, kCopyBlock));
      count = source->Read(sourceHandle, buffer.data(), wanted);
      if (count < 0 || (!toEnd && count != wanted)) return -VASKOR_READERR;
      if (destination != nullptr && destination->Write(destinationHandle, buffer.data(), count) != count) {
        return -VASKOR_WRITEERR;
      }
      done += count;
      if (reporter != nullptr) reporter->Add(count);
      if (toEnd && count < kCopyBlock) break;
    }
  }
  // A longer former content must not survive behind the restored bytes.
  if (destination != nullptr && destination->Truncate(destinationHandle) < 0) return -VASKOR_WRITEERR;
  if (reporter != nullptr) reporter->Finish();
  return 0;
}

}  // namespace

int32_t TDataEngine::CopyFileCompressed(TBaseFile* source, int32_t handle, int step,
                                        const TCopyProgress& progress, int level,
                                        const std::string& destination, bool memory) {
  if (source == nullptr) return -VASKOR_READERR;
  // The destination is created before the source's lock is taken: an open or close of the source
  // holds the registry's lock and then waits for the file lock, so the reverse order could deadlock.
  TBaseFile* target = nullptr;
  const int32_t targetHandle = CreateFile(destination, memory, false, false, target);
  if (targetHandle < 0) return targetHandle;
  TRegistryCloser closer(*this, target, memory, targetHandle);
  THandlesGuard sourceGuard(source);
  THandlesGuard targetGuard(target);
  TProgressReporter reporter(progress, source->Name(), step);
  return WriteImage(*this, source, handle, target, targetHandle, level, reporter);
}

int32_t TDataEngine::RestoreFileCompressed(TBaseFile* destination, int32_t handle, int step,
                                           const TCopyProgress& progress, const std::string& source,
                                           bool memory) {
  if (destination == nullptr) return -VASKOR_WRITEERR;
  TBaseFile* origin = nullptr;
  bool readOnly = true;
  bool readOnlyAttribute = false;
  const int32_t originHandle =
      OpenFile(source, memory, false, false, true, readOnly, readOnlyAttribute, origin);
  if (originHandle < 0) return originHandle;
  TRegistryCloser closer(*this, origin, memory, originHandle);
  THandlesGuard targetGuard(destination);
  THandlesGuard originGuard(origin);
  TProgressReporter reporter(progress, destination->Name(), step);
  return ReadImage(*this, origin, originHandle, destination, handle, true, 0, &reporter);
}

int32_t TDataEngine::CopyIntoFile(TBaseFile* source, int32_t sourceHandle, int step,
                                  const TCopyProgress& progress, int level, TBaseFile* destination,
                                  int32_t destinationHandle) {
  if (source == nullptr) return -VASKOR_READERR;
  if (destination == nullptr) return -VASKOR_WRITEERR;
  THandlesGuard sourceGuard(source);
  THandlesGuard targetGuard(destination);
  TProgressReporter reporter(progress, source->Name(), step);
  return WriteImage(*this, source, sourceHandle, destination, destinationHandle, level, reporter);
}

int32_t TDataEngine::CopyOutOfFile(TBaseFile* destination, int32_t destinationHandle, int step,
                                   const TCopyProgress& progress, int64_t size, TBaseFile* source,
                                   int32_t sourceHandle) {
  if (destination == nullptr) return -VASKOR_WRITEERR;
  if (source == nullptr) return -VASKOR_READERR;
  if (size < 0) return -VASKOR_UNCOMPRESS;
  THandlesGuard targetGuard(destination);
  THandlesGuard sourceGuard(source);
  TProgressReporter reporter(progress, destination->Name(), step);
  return ReadImage(*this, source, sourceHandle, destination, destinationHandle, false, size, &reporter);
}

int32_t TDataEngine::SkipCompressedImage(TBaseFile* source, int32_t handle, int64_t size) {
  if (source == nullptr) return -VASKOR_READERR;
  if (size < 0) return -VASKOR_UNCOMPRESS;
  THandlesGuard sourceGuard(source);
  return ReadImage(*this, source, handle, nullptr, 0, false, size, nullptr);
}

}  // namespace vaskor
