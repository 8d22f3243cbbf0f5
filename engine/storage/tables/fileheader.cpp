// The common start of the three table files (see fileheader.h).
// Invariant: bytes 4 to 7 are always written as zero, whatever was read there.
#include "engine/storage/tables/fileheader.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/storage/engine.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

// Converts the common file header between its members and its stored bytes, corrects a unit count
// that lags behind the file size, and decides whether a header may be opened. On opening, the
// index file decodes the header first, then has the unit count raised, and checks version and
// signature last.
void TFileHeader::Encode(uint8_t* bytes) const {
  PutInt32LE(bytes + kFileHeaderChangeCountOffset, ChangeCount);
  PutUInt32LE(bytes + 4, 0);
  bytes[kFileHeaderVersionOffset] = Version;
  std::memcpy(bytes + kFileHeaderSignatureOffset, Signature.data(), Signature.size());
  PutInt32LE(bytes + kFileHeaderFirstFreeOffset, FirstFreeUnit);
  PutInt32LE(bytes + kFileHeaderNextUnitOffset, NextUnitNumber);
}

TFileHeader TFileHeader::Decode(const uint8_t* bytes) {
  TFileHeader header;
  header.ChangeCount = GetInt32LE(bytes + kFileHeaderChangeCountOffset);
  header.Version = bytes[kFileHeaderVersionOffset];
  std::memcpy(header.Signature.data(), bytes + kFileHeaderSignatureOffset, header.Signature.size());
  header.FirstFreeUnit = GetInt32LE(bytes + kFileHeaderFirstFreeOffset);
  header.NextUnitNumber = GetInt32LE(bytes + kFileHeaderNextUnitOffset);
  return header;
}

void TFileHeader::CountUnitsOnDisk(int64_t fileSize, int64_t headerSize, int32_t unitSize) {
  // A damaged count is the checks' to report, not this one's to paper over.
  if (unitSize < 1 || NextUnitNumber < 1 || fileSize <= headerSize) return;
  // The division drops a partial unit at the end: 10000 bytes after the header hold 2 whole units
  // of 4096, so a next number of 2 is raised to 3, while one of 5 stays. The cap keeps `units + 1`
  // within int32.
  const int64_t units = std::min<int64_t>((fileSize - headerSize) / unitSize, INT32_MAX - 1);
  if (units + 1 > NextUnitNumber) NextUnitNumber = static_cast<int32_t>(units + 1);
}

const TMD5Digest& DefaultSignatureDigest() {
  // Computed on the first call and kept, so the returned reference stays valid for later callers.
  static const TMD5Digest digest = MD5DigestString(kDefaultEngineSignature);
  return digest;
}

void CheckFileHeader(TDataEngine& engine, const TFileHeader& header, const TErrorItems& items) {
  if (header.Version != kTableVersion) {
    engine.RaiseError(header.Version <= 5 ? VASKOR_OLDVERSION : VASKOR_BADSIGNATURE, items);
  }
  if (!SameDigest(header.Signature, engine.SignatureDigest()) &&
      !SameDigest(header.Signature, DefaultSignatureDigest())) {
    engine.RaiseError(VASKOR_BADSIGNATURE, items);
  }
}

}  // namespace vaskor
