// The 33 bytes with which the data, index and BLOB files of a table all begin, and the open check of
// their version byte and signature digest. Invariant: a file is accepted only at version 6 and under the
// engine's signature digest or that of the default signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/runtime/errors.h"
#include "engine/runtime/md5.h"

namespace vaskor {

class TDataEngine;

// Layout, little-endian:
//   offset  width  field
//    0      int32  change counter (every header write and every marking as modified adds 1)
//    4      4      zero
//    8      byte   table version (kTableVersion for files of this engine)
//    9      16     engine signature digest
//   25      int32  first free unit (record, page or block number; 0 = none)
//   29      int32  next unit number (units in the file + 1)
inline constexpr size_t kFileHeaderSize = 33;
inline constexpr size_t kFileHeaderChangeCountOffset = 0;
inline constexpr size_t kFileHeaderVersionOffset = 8;
inline constexpr size_t kFileHeaderSignatureOffset = 9;
inline constexpr size_t kFileHeaderFirstFreeOffset = 25;
inline constexpr size_t kFileHeaderNextUnitOffset = 29;

inline constexpr uint8_t kTableVersion = 6;

struct TFileHeader {
  int32_t ChangeCount = 0;
  uint8_t Version = kTableVersion;
  TMD5Digest Signature{};
  int32_t FirstFreeUnit = 0;
  int32_t NextUnitNumber = 1;

  // Writes the 33 bytes at `bytes` (the zero bytes 4 to 7 included).
  void Encode(uint8_t* bytes) const;
  // Reads the 33 bytes at `bytes`.
  static TFileHeader Decode(const uint8_t* bytes);
  // Counts the whole units of `unitSize` bytes that a file of `fileSize` bytes holds after its header
  // as allocated, when they are more than the header counts. A process that died after writing new
  // pages or blocks but before its header leaves them there, and pages or records written in the same
  // run may already name them: they must never be handed out a second time.
  void CountUnitsOnDisk(int64_t fileSize, int64_t headerSize, int32_t unitSize);
};

// The change counter after one more change: it wraps from the largest int32 to the smallest, as the
// unsigned count stored in the same four bytes does.
inline int32_t NextChangeCount(int32_t count) {
  return static_cast<int32_t>(static_cast<uint32_t>(count) + 1);
}

// MD5 of the default signature text: files written under it open under any signature.
const TMD5Digest& DefaultSignatureDigest();

// Raises VASKOR_OLDVERSION (12035) for versions 0 to 5, VASKOR_BADSIGNATURE (12036) for any other version
// but 6 and for a digest that is neither the engine's nor the default one. `items` name the table.
void CheckFileHeader(TDataEngine& engine, const TFileHeader& header, const TErrorItems& items);

}  // namespace vaskor
