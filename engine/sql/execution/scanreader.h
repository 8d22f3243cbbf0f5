// The records of one table in scan order, into the row buffer a statement's evaluation reads.
// Invariant: every visible record is handed out once, in order, also when the caller moves the cursor
// to a record already handed out (an UPDATE changing it) between two rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/cursor/cursor.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

// A lone table without BLOBs read in physical order comes a batch at a time from the cursor's walk over
// the table; any other scan reads record by record, as a BLOB or a joined table may look at the cursor's
// position.
class TScanReader {
 public:
  // With `leading` > 0 the caller reads no more than the first `leading` bytes of an image, and never
  // calls Load(): a batch then holds only those bytes of most records.
  TScanReader(TDataCursor& cursor, uint8_t* record, bool batched, size_t leading = 0)
      : cursor_(cursor),
        record_(record),
        size_(cursor.RecordSize()),
        batched_(batched && cursor.IsPhysicalOrder()),
        leading_(leading) {
    if (batched_)
      batch_.resize(std::clamp<size_t>(kBatchBytes / std::max<size_t>(size_, 1), 1, kBatchRows) * size_);
  }

  bool Batched() const { return batched_; }

  // The scan starts at the cursor's first record, which the first record-by-record read finds itself.
  void FromBegin() {
    if (batched_) {
      cursor_.SetToBegin();
    } else {
      fromBegin_ = true;
    }
  }

  // The next record, into the row buffer.
  bool Next() {
    if (!Advance()) return false;
    Load();
    return true;
  }

  // The next record, left where it lies: Image() shows it, and Load() puts it into the row buffer for
  // those rows that need more than a look.
  bool Advance() {
    if (!batched_) {
      result_ = fromBegin_ ? cursor_.GetFirstRecord(record_) : cursor_.GetNextRecord(record_);
      fromBegin_ = false;
      if (result_ != 0) return false;
      physical_ = cursor_.GetPhysicalRecordNumber();
      image_ = record_;
      return true;
    }
    if (position_ == filled_) {
      position_ = 0;
      filled_ = 0;
      if (atEnd_) {
        result_ = VASKOR_EOF;
        return false;
      }
      if (!Resume()) return false;
      if (filled_ == 0) {
        result_ = cursor_.GetNextRecords(batch_.data(), static_cast<int32_t>(batch_.size() / size_), filled_,
                                         leading_);
        if (result_ != 0) {
          filled_ = 0;
          return false;
        }
        // A batch that met the end of the table leaves the cursor there, on no record.
        atEnd_ = cursor_.Eof();
        end_ = cursor_.GetPhysicalRecordNumber();
      }
    }
    image_ = batch_.data() + static_cast<size_t>(position_++) * size_;
    // A record in use carries its own number in its image.
    physical_ = GetInt32LE(image_ + kRecordNextFreeOffset);
    return true;
  }

  // The image of the record handed out last, valid until the next Advance.
  const uint8_t* Image() const { return image_; }
  void Load() {
    if (image_ != record_) std::memcpy(record_, image_, size_);
  }

  // The read that ended the scan: VASKOR_EOF at the end of the table.
  int32_t Result() const { return result_; }
  // The physical number of the record handed out last.
  int32_t Physical() const { return physical_; }

  // The cursor onto the record handed out last, which a batch read left behind; false (the cursor on
  // the record after it) when that record went away meanwhile.
  bool Settle() { return Settle(physical_); }
  // The same for an earlier record handed out, by its physical number.
  bool Settle(int32_t number) { return !batched_ || OnRecord(number) || MoveTo(number); }

 private:
  static constexpr size_t kBatchBytes = 64 << 10;
  static constexpr size_t kBatchRows = 256;

  bool OnRecord(int32_t number) {
    return !cursor_.Bof() && !cursor_.Eof() && cursor_.GetPhysicalRecordNumber() == number;
  }
  // The cursor onto record `number` by its bookmark; false when it went away.
  bool MoveTo(int32_t number) {
    uint8_t bookmark[4];
    PutInt32LE(bookmark, number);
    return cursor_.SetToBookmark(bookmark, false, false);
  }

  // Back on the batch's last record when the caller moved the cursor. False at the end of the table.
  bool Resume() {
    if (end_ == 0 || OnRecord(end_) || MoveTo(end_)) return true;
    // The record went away meanwhile: the cursor stands on the one after it, which is the next row.
    if ((result_ = cursor_.GetCurRecord(batch_.data(), false)) != 0) return false;
    filled_ = 1;
    end_ = cursor_.GetPhysicalRecordNumber();
    return true;
  }

  TDataCursor& cursor_;
  uint8_t* record_;
  size_t size_;
  bool batched_;
  size_t leading_;
  std::vector<uint8_t> batch_;
  int32_t filled_ = 0;
  int32_t position_ = 0;
  const uint8_t* image_ = nullptr;
  int32_t physical_ = 0;
  int32_t result_ = 0;
  bool atEnd_ = false;
  int32_t end_ = 0;  // where the cursor stood after the batch was read
  bool fromBegin_ = false;
};

}  // namespace vaskor
