// The stream over one BLOB field of a dataset's current record: every read, write and resize goes to
// the cursor's BLOB in the record buffer, which keeps a written value until the record is posted.
// Invariant: the position is never negative, and a stream that could not open for writing never
// reports a write as done.
#pragma once

#include <cstdint>

#include "platform/os/os.h"  // the seek origins

namespace vaskor {

class TField;
class TVASKORBaseDataSet;

enum TBlobStreamMode : uint8_t { bmRead, bmWrite, bmReadWrite };

class TVASKORBlobStream {
 public:
  // "Field '%s' cannot be modified" for a read-only field and "Table is not in edit or insert mode"
  // outside an edit, when writing is asked for on a dataset over a cursor.
  TVASKORBlobStream(TField& field, TBlobStreamMode mode);
  ~TVASKORBlobStream();
  TVASKORBlobStream(const TVASKORBlobStream&) = delete;
  TVASKORBlobStream& operator=(const TVASKORBlobStream&) = delete;

  int32_t Read(void* buffer, int32_t count);
  // 11013 on a stream that is open for reading only.
  int32_t Write(const void* buffer, int32_t count);
  // The new position; 9998 for one that would be negative, the position then unchanged.
  int32_t Seek(int32_t offset, int origin);
  int32_t Position() const { return position_; }
  int32_t Size();
  void SetSize(int32_t size);
  // Cuts the value at the position.
  void Truncate();

 private:
  void CheckWritable() const;

  TField& field_;
  TVASKORBaseDataSet* dataSet_;
  uint8_t* record_ = nullptr;
  int32_t fieldNo_;
  bool opened_ = false;
  bool writable_ = false;
  bool modified_ = false;
  int32_t position_ = 0;
};

}  // namespace vaskor
