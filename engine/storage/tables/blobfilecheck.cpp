// The header check and repair of the BLOB file; the chains themselves are checked by the table repair.
// Invariant: the block count the repair sets is the one the file size gives, so no block reference it
// leaves points beyond the file.
#include <climits>
#include <string>

#include "engine/storage/tables/blobfile.h"
#include "engine/runtime/errors.h"
#include "engine/storage/tables/filechecks.h"

namespace vaskor {

void TBlobFile::Validate() {
  if (!IsValidBlockRef(header_.FirstFreeUnit)) Raise(VASKOR_HEADERCORRUPT);
}

bool TBlobFile::Repair(const TRepairLog& log, bool verifyOnly) {
  TRepairReport report(log, verifyOnly);
  const bool repairing = report.Repairing();
  // Blocks still waiting go out before the file may be cut.
  if (repairing) FlushAll();

  const int64_t fileSize = GetSize();
  const int64_t dataBytes = fileSize > kBlobHeaderSize ? fileSize - kBlobHeaderSize : 0;
  const int64_t remainder = blockSize_ > 0 ? dataBytes % blockSize_ : dataBytes;
  if (remainder != 0) {
    report.Fixed("BLOB blocks not aligned on even block size boundaries");
    if (repairing) CutFileTail(*this, fileSize - remainder);
  }
  const int64_t blocks = blockSize_ > 0 ? dataBytes / blockSize_ : 0;
  int32_t nextBlock = header_.NextUnitNumber;
  if (blocks + 1 != nextBlock) {
    const std::string text = "Physical BLOB block count not correct";
    if (blocks < INT32_MAX) {
      report.Fixed(text);
      nextBlock = static_cast<int32_t>(blocks + 1);
    } else {
      report.NotFixed(text);
    }
  }
  // Valid against the blocks the file holds, as the header will count them.
  const int32_t firstFree = header_.FirstFreeUnit;
  if (firstFree < 0 || firstFree > blocks) report.Fixed("Invalid free BLOB block pointer in header");

  if (repairing) {
    header_.NextUnitNumber = nextBlock;
    if (firstFree < 0 || firstFree > blocks) header_.FirstFreeUnit = 0;
    header_.Version = kTableVersion;
    modified_ = true;
    // Cached blocks may lie beyond the file now.
    DiscardAll();
    ResetCache();
  }
  return report.Clean();
}

}  // namespace vaskor
