// The engine file handle (see enginefile.h): the registry's negated codes become raised engine errors
// here, with the file's name as the table text. Invariant: `file_` and `handle_` are set together by a
// successful open or create and cleared together by Close.
#include "engine/storage/files/enginefile.h"

#include <algorithm>

#include "engine/storage/engine.h"
#include "engine/storage/files/basefile.h"

namespace vaskor {

TEngineFile::TEngineFile() : TEngineFile(Engine()) {}

TEngineFile::TEngineFile(TDataEngine& engine) : engine_(engine) {}

// The qualified call shows what happens anyway in a destructor: an override of Close in a derived
// class is not reached from here. A derived class with its own closing work has to do it in its
// own destructor.
TEngineFile::~TEngineFile() {
  if (open_) TEngineFile::Close();
}

// Does not return, and the methods below rely on that: after their `open_` check they use `file_`
// without a further test.
void TEngineFile::RaiseFileError(uint16_t code) const {
  engine_.RaiseError(code, {.Table = fileName_});
}

void TEngineFile::Open() {
  if (open_) TEngineFile::Close();  // a second open must not leak the first handle
  readOnlyAttribute_ = false;
  // The open works on local copies, so a failed one leaves `readOnly_` as the owner requested it.
  bool readOnly = readOnly_;
  bool readOnlyAttribute = false;
  TBaseFile* file = nullptr;
  const int32_t result = engine_.OpenFile(fileName_, inMemory_, temporary_, hidden_, exclusive_, readOnly,
                                          readOnlyAttribute, file);
  // A negative result is a negated error code, any other the handle id: -11013 is raised as 11013.
  if (result < 0) {
    // A missing file is told apart only after the open failed: an open that succeeds needs no
    // separate look at the disk.
    if (!Exists()) {
      // Has to stand before the raise, which does not come back.
      engine_.ForgetOSError();
      RaiseFileError(VASKOR_OSENOENT);
    }
    RaiseFileError(static_cast<uint16_t>(-result));
  }
  // The outcome replaces the request: after an open that ended read-only, the next Open asks for
  // read-only again unless SetReadOnly(false) is called in between.
  readOnly_ = readOnly;
  readOnlyAttribute_ = readOnlyAttribute;
  file_ = file;
  handle_ = result;
  open_ = true;
}

void TEngineFile::CreateFile() {
  if (open_) TEngineFile::Close();
  readOnlyAttribute_ = false;
  TBaseFile* file = nullptr;
  const int32_t result = engine_.CreateFile(fileName_, inMemory_, temporary_, hidden_, file, memoryFirst_);
  if (result < 0) RaiseFileError(static_cast<uint16_t>(-result));
  file_ = file;
  handle_ = result;
  open_ = true;
}

// `inMemory_` must still have the value it had at the open, since it is passed on here. A second
// call finds handle 0 and does nothing.
void TEngineFile::Close() {
  if (handle_ > 0 && file_ != nullptr) engine_.CloseFile(file_, inMemory_, handle_);
  file_ = nullptr;
  handle_ = 0;
  open_ = false;
}

// `file_`, `handle_` and `open_` stay as they are, so IsOpen() remains true while the handle is
// parked.
void TEngineFile::Park() {
  if (handle_ > 0 && file_ != nullptr) file_->Park(handle_);
}

// False comes from the file object alone and changes nothing here: the caller still has to Close
// and Open.
bool TEngineFile::Unpark() {
  return handle_ <= 0 || file_ == nullptr || file_->Unpark(handle_);
}

void TEngineFile::DeleteFile() {
  const int32_t result = engine_.DeleteFile(fileName_, inMemory_);
  if (result < 0) RaiseFileError(static_cast<uint16_t>(-result));
}

void TEngineFile::RenameFile(const std::string& newName) {
  const int32_t result = engine_.RenameFile(fileName_, inMemory_, newName);
  if (result < 0) RaiseFileError(static_cast<uint16_t>(-result));
  // Taken over after the check, so that a failed rename is reported under the old name, which
  // stays in use.
  fileName_ = newName;
}

bool TEngineFile::Exists() {
  return engine_.FileExists(fileName_, inMemory_);
}

namespace {

// The engine reports progress under its file object's name; callers expect the engine file's own.
TCopyProgress Renamed(const TCopyProgress& progress, const std::string& name) {
  // An empty function must stay empty: wrapped in the lambda it would test as set, and the first
  // report would call an empty std::function, which throws.
  if (!progress) return {};
  // Both captures are references, so the result may be used during the copy call it is passed to,
  // but not stored beyond it.
  return [&progress, &name](const std::string&, int percent) { progress(name, percent); };
}

}  // namespace

// Reads this file from its start through this handle and leaves the position at the end. With
// 200000 bytes and step 10 the blocks of 65536 bytes report 0, 32, 65, 98 and then 100.
void TEngineFile::CopyTo(const std::string& destinationName, int level, int step,
                         const TCopyProgress& progress) {
  if (!open_) RaiseFileError(VASKOR_READERR);
  const int32_t result = engine_.CopyFileCompressed(file_, handle_, step, Renamed(progress, fileName_), level,
                                                    destinationName, inMemory_);
  if (result < 0) RaiseFileError(static_cast<uint16_t>(-result));
}

// The level is unnamed because the image's header gives it; a source without the marker is taken
// as raw bytes. Writing starts at offset 0 and the cut comes last, so a copy failing midway leaves
// this file partly overwritten.
void TEngineFile::CopyFrom(const std::string& sourceName, int /*level*/, int step,
                           const TCopyProgress& progress) {
  if (!open_) RaiseFileError(VASKOR_WRITEERR);
  const int32_t result = engine_.RestoreFileCompressed(file_, handle_, step, Renamed(progress, fileName_),
                                                       sourceName, inMemory_);
  if (result < 0) RaiseFileError(static_cast<uint16_t>(-result));
}

// The destination is not rewound, so several images can be written one behind the other. Errors of
// either file carry this file's name.
void TEngineFile::CopyToFile(TEngineFile& destination, int level, int step, const TCopyProgress& progress) {
  if (!open_) RaiseFileError(VASKOR_READERR);
  if (!destination.IsOpen()) RaiseFileError(VASKOR_WRITEERR);
  const int32_t result = engine_.CopyIntoFile(file_, handle_, step, Renamed(progress, fileName_), level,
                                              destination.File(), destination.Handle());
  if (result < 0) RaiseFileError(static_cast<uint16_t>(-result));
}

// The image does not store its uncompressed size, so `size` must be exact: for 100000 the chunks
// have to yield 65536 and then 34464 bytes. The source then stands right behind the image, ready
// for the next one.
void TEngineFile::CopyFromFile(TEngineFile& source, int step, const TCopyProgress& progress, int64_t size) {
  if (!open_) RaiseFileError(VASKOR_WRITEERR);
  if (!source.IsOpen()) RaiseFileError(VASKOR_READERR);
  const int32_t result = engine_.CopyOutOfFile(file_, handle_, step, Renamed(progress, fileName_), size,
                                               source.File(), source.Handle());
  if (result < 0) RaiseFileError(static_cast<uint16_t>(-result));
}

// Moves the source alone; this file lends its engine and its name for errors and need not be open.
void TEngineFile::SkipImage(TEngineFile& source, int64_t size) {
  if (!source.IsOpen()) RaiseFileError(VASKOR_READERR);
  const int32_t result = engine_.SkipCompressedImage(source.File(), source.Handle(), size);
  if (result < 0) RaiseFileError(static_cast<uint16_t>(-result));
}

int32_t TEngineFile::ReadBuffer(void* buffer, int32_t count, bool noRaise) {
  if (!open_) RaiseFileError(VASKOR_READERR);
  return CheckedRead(file_->Read(handle_, buffer, count), count, noRaise);
}

int32_t TEngineFile::ReadBufferAt(void* buffer, int32_t count, int64_t offset, bool noRaise) {
  if (!open_) RaiseFileError(VASKOR_READERR);
  return CheckedRead(file_->ReadAt(handle_, buffer, count, offset), count, noRaise);
}

// With count 100 and result 40, noRaise returns 40 and the caller has to compare; without it the
// read raises.
int32_t TEngineFile::CheckedRead(int32_t result, int32_t count, bool noRaise) {
  // A failing read is never taken for the end of the file, even when short reads are tolerated.
  if (result < 0 || (result != count && !noRaise)) RaiseFileError(VASKOR_READERR);
  return result;
}

int32_t TEngineFile::ReadShortString(std::string& text, bool noRaise) {
  uint8_t length = 0;
  // Read without noRaise, so a missing length byte raises even when the caller tolerates short
  // reads. Two transfers follow each other here without a lock, so a caller sharing the handle
  // holds Lock() around the call.
  ReadBuffer(&length, 1);
  text.assign(length, '\0');
  const int32_t result = ReadBuffer(text.data(), length, noRaise);
  // Drops the filler behind a short read: length 5 with 3 bytes left gives a text of 3 and returns
  // 3.
  text.resize(static_cast<size_t>(result));
  return result;
}

// `open_` is tested first because `file_` is null when closed.
void TEngineFile::WriteBuffer(const void* buffer, int32_t count) {
  if (!open_ || file_->Write(handle_, buffer, count) != count) RaiseFileError(VASKOR_WRITEERR);
}

void TEngineFile::WriteShortString(const std::string& text) {
  // The length must fit its one byte: of a text of 300 bytes the first 255 are written and the
  // rest is dropped without an error.
  const auto length = static_cast<uint8_t>(std::min<size_t>(255, text.size()));
  WriteBuffer(&length, 1);
  WriteBuffer(text.data(), length);
}

void TEngineFile::FlushFile() {
  // A failed flush means data may not have reached the disk: that is a failed write.
  if (open_ && !file_->Flush(handle_)) RaiseFileError(VASKOR_WRITEERR);
}

void TEngineFile::Truncate() {
  if (!open_ || file_->Truncate(handle_) < 0) RaiseFileError(VASKOR_WRITEERR);
}

// The 0 of a closed file looks the same as the start of an open one; IsOpen() tells them apart.
int64_t TEngineFile::Seek(int origin, int64_t offset) {
  if (!open_) return 0;
  return file_->Seek(handle_, origin, offset);
}

int64_t TEngineFile::GetSize() {
  if (!open_) return 0;
  // Keeps other users of the file lock from moving or using the position between the three seeks.
  // At position 40 of 100 bytes they give 40, then 100, then go back to 40.
  TEngineFileLock guard(*this);
  const int64_t position = file_->Seek(handle_, soCurrent, 0);
  const int64_t size = file_->Seek(handle_, soEnd, 0);
  file_->Seek(handle_, soBeginning, position);
  return size;
}

// Lock and Unlock each look at the current `file_`: after a Close in between, Unlock would find
// null and release nothing. TEngineFileLock keeps the pointer instead.
void TEngineFile::Lock() {
  if (file_ != nullptr) file_->LockHandles();
}

void TEngineFile::Unlock() {
  if (file_ != nullptr) file_->UnlockHandles();
}

uint64_t TEngineFile::NoteSequence() {
  return open_ ? file_->NoteSequence() : 0;
}

bool TEngineFile::VisitNotesSince(uint64_t seen, bool newestFirst,
                                  const std::function<void(const TWriteNote&)>& visit) {
  return open_ && file_->VisitNotesSince(seen, newestFirst, visit);
}

void TEngineFile::NoteCounterMove(int32_t before, int32_t after) {
  if (open_) file_->NoteCounterMove(handle_, before, after);
}

// A refused release gives false just as a refused lock does.
bool TEngineFile::LockRange(bool lock, int64_t offset, int64_t length) {
  if (!open_) return false;
  return lock ? file_->LockRange(offset, length) : file_->UnlockRange(offset, length);
}

bool TEngineFile::LockRangeOver(int64_t offset, int64_t length,
                                const std::function<bool(int64_t offset, int64_t length)>& absorb) {
  return open_ && file_->LockRangeOver(offset, length, absorb);
}

bool TEngineFile::UnlockRangePart(int64_t offset, int64_t length) {
  return open_ && file_->UnlockRangePart(offset, length);
}

bool TEngineFile::UnlockRanges(int64_t offset, int64_t length) {
  return open_ && file_->UnlockRanges(offset, length);
}

bool TEngineFile::SplitRange(int64_t offset) {
  return open_ && file_->SplitRange(offset);
}

// For a file not open the guard holds null and stays without effect, even if the file is opened
// during its life.
TEngineFileLock::TEngineFileLock(TEngineFile& file) : file_(file.File()) {
  if (file_ != nullptr) file_->LockHandles();
}

TEngineFileLock::~TEngineFileLock() {
  if (file_ != nullptr) file_->UnlockHandles();
}

}  // namespace vaskor
