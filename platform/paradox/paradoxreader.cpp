// The Paradox table reader: pxlib supplies the header, the field list, the record blocks and their
// decryption; the values themselves are decoded here from the record bytes, and memo and BLOB data
// are read from the .MB file here, every length and offset checked against the file first. The .MB
// file of an encrypted table is not read: pxlib's opening of an .MB file overruns a buffer on its
// stack for every file of whole blocks, and its block decryption is no part of its interface.
#include "platform/paradox/paradoxreader.h"

extern "C" {
#include <paradox.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include <unistd.h>

#include "platform/locale/locale.h"
#include "platform/os/os.h"
#include "platform/paradox/paradoxvalues.h"

namespace vaskor {

namespace {

// Raw header of a .db file, the bytes this reader checks before pxlib sees the file:
//   0x00 u16  record size    0x02 u16  header size    0x04 u8   file type
//   0x05 u8   block size in KB                        0x06 u32  record count
//   0x0C u16  file blocks    0x0E u16  first block    0x25 u32  encryption word (version ids < 5)
//   0x39 u8   file version id                         0x5C u32  encryption word (version ids >= 5)
constexpr size_t kRawHeaderSize = 0x78;  // the fixed part, before the field list
constexpr uint8_t kFileTypeIndexed = 0;
constexpr uint8_t kFileTypeNonIndexed = 2;


[[noreturn]] void Fail(const std::string& message) { throw EParadoxError(message); }

std::string WithSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

bool HasExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot != std::string::npos && name.find('/', dot) == std::string::npos;
}

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

int64_t FileSize(FILE* file) {
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  return ftello(file);
}

// Reads without moving the stream or filling its buffer: the checks before the open read only a
// few bytes here and there.
bool ReadAt(FILE* file, int64_t position, void* buffer, size_t count) {
  return pread(fileno(file), buffer, count, position) == static_cast<ssize_t>(count);
}

// Data block layout: +0 u16 LE next block (0: none), +2 u16 LE previous block,
// +4 s16 LE bytes of the records after the first (-recordsize: no record), +6 the records.
constexpr int kBlockHeader = 6;

// The records a block holds by its head; -1 when the head's count cannot be right.
int RecordsInBlock(const unsigned char* head, int recordSize, int64_t blockSize) {
  int extra = static_cast<int16_t>(Le16(head + 4));
  if (recordSize <= 0 || extra < -recordSize || (extra + recordSize) % recordSize != 0 ||
      kBlockHeader + int64_t{extra} + recordSize > blockSize) {
    return -1;
  }
  return (extra + recordSize) / recordSize;
}

// What the chain of data blocks of a table that is not encrypted (block heads are plain) holds.
struct TPlainChain {
  std::string Defect;   // empty when there is none
  int64_t Records = 0;  // the records that lie inside the file
  bool Cut = false;     // the file ends before a block's records, or before a block the chain names
};

// Follows the chain: it must name only blocks the header counts, visit no block twice and hold the
// records the header counts, but for those a file cut short has lost. pxlib walks it without such
// checks.
TPlainChain ScanPlainChain(FILE* file, int64_t size, const unsigned char* raw) {
  TPlainChain chain;
  int64_t headerSize = Le16(raw + 0x02);
  int64_t blockSize = int64_t{raw[0x05]} * 1024;
  int recordSize = Le16(raw + 0x00);
  int fileBlocks = Le16(raw + 0x0C);
  int64_t visited = 0;
  for (int number = Le16(raw + 0x0E); number != 0;) {
    unsigned char head[kBlockHeader];
    int64_t start = headerSize + (int64_t{number} - 1) * blockSize;
    if (number > fileBlocks || ++visited > fileBlocks) {
      chain.Defect = "its block chain is broken";
      return chain;
    }
    if (start + kBlockHeader > size) {  // the chain goes on beyond the end: nothing more to follow
      chain.Cut = true;
      break;
    }
    if (!ReadAt(file, start, head, sizeof head)) {
      chain.Defect = "its block chain is broken";
      return chain;
    }
    int count = RecordsInBlock(head, recordSize, blockSize);
    if (count < 0) {
      chain.Defect = "a data block holds an invalid record count";
      return chain;
    }
    int64_t fit = (size - start - kBlockHeader) / recordSize;
    if (count > fit) chain.Cut = true;
    chain.Records += std::min<int64_t>(count, fit);
    number = Le16(head);
  }
  uint32_t counted = Le32(raw + 0x06);
  if (chain.Records > counted || (!chain.Cut && chain.Records != counted)) {
    chain.Defect = "it holds " + std::to_string(chain.Records) + " records where its header counts " +
                   std::to_string(counted);
  }
  return chain;
}

// The .db file as pxlib reads it while it opens the table. pxlib follows the block chain then and
// has no guard against a chain that loops. Every block it visits costs a seek, which reaches this
// stream even when the data is still buffered; past a budget of seeks every seek and read fails,
// which ends pxlib's walk, and the open is refused. A file cut short reads as zeros up to the length
// its header gives, so that pxlib's walk ends at the first block that is missing.
struct MeteredFile {
  FilePtr File;
  int64_t Size = 0;    // of the file itself
  int64_t Length = 0;  // that pxlib sees
  int64_t Position = 0;
  int64_t Seeks = -1;  // seeks left; -1 for no limit
  bool Exhausted = false;

  static ssize_t Read(void* cookie, char* buffer, size_t size) {
    auto* file = static_cast<MeteredFile*>(cookie);
    if (file->Exhausted) {
      errno = EIO;
      return -1;
    }
    if (file->Position >= file->Length) return 0;
    size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), file->Length - file->Position));
    ssize_t got = 0;
    if (file->Position < file->Size) {
      got = pread(fileno(file->File.get()), buffer, size, file->Position);
      if (got < 0) return got;
    }
    if (file->Position + got >= file->Size) {
      std::memset(buffer + got, 0, size - static_cast<size_t>(got));
      got = static_cast<ssize_t>(size);
    }
    file->Position += got;
    return got;
  }
  static int Seek(void* cookie, off64_t* offset, int whence) {
    auto* file = static_cast<MeteredFile*>(cookie);
    if (file->Seeks >= 0 && --file->Seeks < 0) file->Exhausted = true;
    if (file->Exhausted) return -1;
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file->Position : file->Length;
    if (base + *offset < 0) return -1;
    file->Position = base + *offset;
    *offset = file->Position;
    return 0;
  }
  static int Close(void*) { return 0; }
};

void BootOnce() {
  static std::once_flag booted;
  std::call_once(booted, [] { PX_boot(); });
}

void CollectError(pxdoc_t*, int, const char* message, void* data) {
  if (data != nullptr && message != nullptr) *static_cast<std::string*>(data) = message;
}

// The encryption word pxlib derives from a password: the one the .db header stores for a table
// written with that password. pxlib computes it only for a table being created, so a throw-away
// table in a temporary file serves. Words are kept per password for the process; a password pxlib
// cannot take (none) matches no table.
std::optional<uint32_t> PasswordWord(const std::string& password) {
  static std::mutex lock;
  static std::map<std::string, std::optional<uint32_t>> words;
  std::lock_guard guard(lock);
  auto known = words.find(password);
  if (known != words.end()) return known->second;
  BootOnce();
  std::string ignored;
  pxdoc_t* doc = PX_new3(CollectError, nullptr, nullptr, nullptr, &ignored);
  if (doc == nullptr) Fail("Out of memory while checking a Paradox password");
  FilePtr scratch(std::tmpfile());
  std::optional<uint32_t> word;
  if (scratch) {
    auto* fields = static_cast<pxfield_t*>(doc->malloc(doc, sizeof(pxfield_t), "password field"));
    fields[0].px_fname = PX_strdup(doc, "A");
    fields[0].px_ftype = pxfAlpha;
    fields[0].px_flen = 1;
    fields[0].px_fdc = 0;
    if (PX_create_fp(doc, fields, 1, scratch.get(), pxfFileTypNonIndexDB) == 0) {
      if (!password.empty() && PX_set_parameter(doc, "password", password.c_str()) == 0) {
        word = static_cast<uint32_t>(doc->px_head->px_encryption);
      }
      PX_close(doc);
    }
  }
  PX_delete(doc);
  if (!scratch) Fail("The Paradox password could not be checked: no temporary file");
  words.emplace(password, word);
  return word;
}

bool KnownFieldType(int code, TParadoxFieldType& type) {
  switch (code) {
    case pxfAlpha: type = TParadoxFieldType::Alpha; return true;
    case pxfDate: type = TParadoxFieldType::Date; return true;
    case pxfShort: type = TParadoxFieldType::Short; return true;
    case pxfLong: type = TParadoxFieldType::Long; return true;
    case pxfCurrency: type = TParadoxFieldType::Currency; return true;
    case pxfNumber: type = TParadoxFieldType::Number; return true;
    case pxfLogical: type = TParadoxFieldType::Logical; return true;
    case pxfMemoBLOb: type = TParadoxFieldType::Memo; return true;
    case pxfBLOb: type = TParadoxFieldType::Blob; return true;
    case pxfFmtMemoBLOb: type = TParadoxFieldType::FormattedMemo; return true;
    case pxfOLE: type = TParadoxFieldType::Ole; return true;
    case pxfGraphic: type = TParadoxFieldType::Graphic; return true;
    case pxfTime: type = TParadoxFieldType::Time; return true;
    case pxfTimestamp: type = TParadoxFieldType::Timestamp; return true;
    case pxfAutoInc: type = TParadoxFieldType::AutoInc; return true;
    case pxfBCD: type = TParadoxFieldType::BCD; return true;
    case pxfBytes: type = TParadoxFieldType::Bytes; return true;
    default: return false;
  }
}

// Whether a field of this type may take `size` bytes of the record.
bool SizeFits(TParadoxFieldType type, int size) {
  switch (type) {
    case TParadoxFieldType::Alpha:
    case TParadoxFieldType::Bytes: return size >= 1 && size <= 255;
    case TParadoxFieldType::Logical: return size == 1;
    case TParadoxFieldType::Short: return size == 2;
    case TParadoxFieldType::Date:
    case TParadoxFieldType::Long:
    case TParadoxFieldType::Time:
    case TParadoxFieldType::AutoInc: return size == 4;
    case TParadoxFieldType::Currency:
    case TParadoxFieldType::Number:
    case TParadoxFieldType::Timestamp: return size == 8;
    case TParadoxFieldType::BCD: return size == kBcdFieldBytes;
    default: return size >= kBlobLeaderBytes && size <= kBlobLeaderBytes + 240;
  }
}

}  // namespace

EParadoxError::EParadoxError(const std::string& message) : std::runtime_error(message) {}

void TParadoxSession::AddPassword(const std::string& password) {
  if (std::find(passwords_.begin(), passwords_.end(), password) == passwords_.end()) {
    passwords_.push_back(password);
  }
}

void TParadoxSession::RemoveAllPasswords() { passwords_.clear(); }

TParadoxSession& DefaultParadoxSession() {
  static TParadoxSession session;
  return session;
}

struct TParadoxTable::State {
  struct Field {
    std::string Name;
    TParadoxFieldType Type;
    int Size;    // bytes in the record
    int Scale;   // BCD digits after the point
    int Offset;  // first byte in the record
  };

  std::string Path;
  std::string PxError;  // the last message pxlib reported
  MeteredFile Source;
  FilePtr Stream;  // pxlib's view of Source
  pxdoc_t* Doc = nullptr;
  bool Opened = true;  // false after a failed open, which has already freed what PX_close would
  std::vector<Field> Fields;
  int RecordSize = 0;
  int Count = 0;     // as the header counts
  int Readable = 0;  // of Count, those inside the file
  bool Plain = true;
  int64_t HeaderSize = 0;
  int64_t FileBlocks = 0;
  int FirstBlock = 0;
  mutable TParadoxBlobFile Blobs;
  uint16_t CodePage = 0;      // of the table's text; 0 when its header names none
  uint16_t TextCodePage = 0;  // what text values are written in; 0 for as stored
  mutable int64_t Replaced = 0;

  // The data block in hand, read whole (and decrypted) through pxlib's stream.
  std::vector<unsigned char> Block;
  int BlockRecords = 0;  // records in Block
  int InBlock = 0;       // the current record's place in Block
  int NextBlock = 0;     // the block after Block; 0 at the end of the chain
  int64_t BlocksRead = 0;
  int Current = -1;      // 0-based number of the current record; -1 when on none

  ~State() {
    if (Doc != nullptr) {
      if (Opened) PX_close(Doc);
      PX_delete(Doc);
    }
  }  // then Stream closes, before Source

  [[noreturn]] void Damaged(const std::string& what) const {
    Fail("The Paradox table " + Path + " is damaged: " + what);
  }

  const unsigned char* Record() const { return Block.data() + kBlockHeader + int64_t{InBlock} * RecordSize; }

  // Empty blocks are passed over; a chain longer than the file has blocks is a loop. Of a file cut
  // short only the records inside it are read, and the chain ends at a block that is missing.
  void ReadBlocksFrom(int number) {
    BlockRecords = 0;
    InBlock = 0;
    while (BlockRecords == 0) {
      if (number == 0) {
        NextBlock = 0;
        return;
      }
      if (number < 0 || number > FileBlocks || ++BlocksRead > FileBlocks) Damaged("its block chain is broken");
      int64_t position = HeaderSize + (int64_t{number} - 1) * static_cast<int64_t>(Block.size());
      int64_t fit = RecordsInside(position);
      if (fit < 0) {
        NextBlock = 0;
        return;
      }
      if (Plain) {
        // pxlib's read reports a whole block also where the file ends inside it.
        std::fill(Block.begin(), Block.end(), 0);
        size_t count = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(Block.size()), Source.Size - position));
        if (!ReadAt(Source.File.get(), position, Block.data(), count)) Damaged("a data block cannot be read");
      } else if (Doc->seek(Doc, Doc->px_stream, static_cast<long>(position), SEEK_SET) < 0 ||
                 Doc->read(Doc, Doc->px_stream, Block.size(), Block.data()) != Block.size()) {
        Damaged("a data block cannot be read");
      }
      BlockRecords = RecordsInBlock(Block.data(), RecordSize, static_cast<int64_t>(Block.size()));
      if (BlockRecords < 0) Damaged("a data block holds an invalid record count");
      BlockRecords = static_cast<int>(std::min<int64_t>(BlockRecords, fit));
      number = Le16(Block.data());
      NextBlock = number;
    }
  }

  // The records of the block at `position` that lie inside the file; -1 when its head does not.
  int64_t RecordsInside(int64_t position) const {
    if (position + kBlockHeader > Source.Size) return -1;
    return (Source.Size - position - kBlockHeader) / RecordSize;
  }

  void Start() {
    BlocksRead = 0;
    Current = -1;
    ReadBlocksFrom(Readable == 0 ? 0 : FirstBlock);
    Settle(0);
  }

  void Advance() {
    if (Current < 0) return;
    if (++InBlock >= BlockRecords) ReadBlocksFrom(NextBlock);
    Settle(Current + 1);
  }

  // Puts the cursor on record `recno` of the blocks read, or at the end; the blocks must hold as
  // many records as the header counts, less those beyond the end of the file.
  void Settle(int recno) {
    bool more = BlockRecords > 0;
    if (recno < Readable && !more) Damaged("it holds fewer records than its header says");
    if (recno >= Readable && more) Damaged("it holds more records than its header says");
    Current = more ? recno : -1;
  }
};

TParadoxTable::TParadoxTable(TParadoxSession& session) : session_(session) {}

TParadoxTable::~TParadoxTable() = default;

void TParadoxTable::SetDatabaseName(const std::string& folder) {
  if (Active()) Fail("Cannot change the folder of an open Paradox table");
  folder_ = WithSlashes(folder);
}

void TParadoxTable::SetTableName(const std::string& name) {
  if (Active()) Fail("Cannot change the name of an open Paradox table");
  tableName_ = WithSlashes(name);
}

void TParadoxTable::Open() {
  if (Active()) return;
  if (tableName_.empty()) Fail("No Paradox table name is set");
  std::string name = HasExtension(tableName_) ? tableName_ : tableName_ + ".db";
  std::string wanted = folder_.empty() || name.front() == '/' ? name
                       : folder_.back() == '/'                ? folder_ + name
                                                              : folder_ + "/" + name;
  auto state = std::make_unique<State>();
  state->Path = ResolvePath(wanted);

  FilePtr file(std::fopen(state->Path.c_str(), "rb"));
  if (!file) Fail("Paradox table " + wanted + " not found");
  unsigned char raw[kRawHeaderSize];
  int64_t size = FileSize(file.get());
  if (size < static_cast<int64_t>(kRawHeaderSize) || !ReadAt(file.get(), 0, raw, sizeof raw)) {
    Fail("The Paradox table " + state->Path + " is damaged: its header is cut short");
  }
  uint8_t fileType = raw[0x04];
  uint8_t version = raw[0x39];
  if (fileType != kFileTypeIndexed && fileType != kFileTypeNonIndexed) {
    Fail("The file " + state->Path + " is no Paradox table (file type " + std::to_string(fileType) + ")");
  }
  // Version ids 3 (3.0) to 12 (7.x); others are layouts this reader does not know.
  if (version < 3 || version > 12) {
    Fail("The Paradox table " + state->Path + " has a file version this reader does not know (" +
         std::to_string(version) + ")");
  }
  uint16_t headerSize = Le16(raw + 0x02);
  int64_t blockSize = int64_t{raw[0x05]} * 1024;
  if (headerSize < kRawHeaderSize || headerSize > size || blockSize == 0 || blockSize > 32 * 1024) {
    Fail("The Paradox table " + state->Path + " is damaged: its header sizes are invalid");
  }
  uint32_t rawWord = Le32(raw + (version >= 5 ? 0x5C : 0x25));
  TPlainChain chain;
  if (rawWord == 0) {
    chain = ScanPlainChain(file.get(), size, raw);
    if (!chain.Defect.empty()) Fail("The Paradox table " + state->Path + " is damaged: " + chain.Defect);
  }
  int64_t length = std::max<int64_t>(size, headerSize + int64_t{Le16(raw + 0x0C)} * blockSize);
  // Opening reads the header once and visits every block once, with four seeks a block.
  state->Source.Seeks = 8 * (length / blockSize + 1) + 1024;
  state->Source.File = std::move(file);
  state->Source.Size = size;
  state->Source.Length = rawWord == 0 ? length : size;
  state->Stream.reset(fopencookie(&state->Source, "rb", {MeteredFile::Read, nullptr, MeteredFile::Seek, MeteredFile::Close}));
  if (!state->Stream) Fail("The Paradox table " + state->Path + " cannot be opened");

  BootOnce();
  state->Doc = PX_new3(CollectError, nullptr, nullptr, nullptr, &state->PxError);
  if (state->Doc == nullptr) Fail("Out of memory while opening the Paradox table " + state->Path);
  state->Doc->warnings = px_false;  // pxlib would print its warnings on stderr
  int opened = PX_open_fp(state->Doc, state->Stream.get());
  if (opened != 0) {
    // A failed open has freed the block index already but left the pointer behind.
    state->Opened = false;
    state->Doc->px_indexdata = nullptr;
    state->Doc->px_indexdatalen = 0;
  }
  if (opened != 0 || state->Source.Exhausted) {
    Fail("The Paradox table " + state->Path + " cannot be opened" +
         (state->PxError.empty() ? "" : ": " + state->PxError));
  }
  // From here pxlib reads whole blocks, from the file itself.
  state->Doc->px_stream->s.fp = state->Source.File.get();
  if ((state->Doc->px_head->px_encryption == 0) != (rawWord == 0)) {
    Fail("The Paradox table " + state->Path + " is damaged: its header is inconsistent");
  }
  pxhead_t* head = state->Doc->px_head;
  int64_t blocks = head->px_fileblocks;
  // The blocks of an encrypted table are read whole, so each must lie wholly inside the file.
  if (head->px_numrecords < 0 || head->px_recordsize <= 0 ||
      (rawWord != 0 && headerSize + blocks * blockSize > size)) {
    Fail("The Paradox table " + state->Path + " is damaged: it is shorter than its header says");
  }

  uint32_t word = static_cast<uint32_t>(head->px_encryption);
  if (word != 0) {
    const auto& passwords = session_.Passwords();
    bool match = std::any_of(passwords.begin(), passwords.end(),
                             [&](const std::string& password) { return PasswordWord(password) == word; });
    if (!match) Fail("The Paradox table " + state->Path + " is encrypted and no given password opens it");
  }

  int offset = 0;
  for (int i = 0; i < head->px_numfields; ++i) {
    const pxfield_t& source = head->px_fields[i];
    State::Field field;
    field.Name = source.px_fname != nullptr ? source.px_fname : "";
    if (!KnownFieldType(static_cast<unsigned char>(source.px_ftype), field.Type)) {
      Fail("The field " + field.Name + " of the Paradox table " + state->Path + " has a type this reader does not know (" +
           std::to_string(static_cast<unsigned char>(source.px_ftype)) + ")");
    }
    field.Size = source.px_flen;
    field.Scale = field.Type == TParadoxFieldType::BCD ? source.px_fdc : 0;
    if (!SizeFits(field.Type, field.Size) || field.Scale < 0 || field.Scale > kBcdDigits) {
      Fail("The field " + field.Name + " of the Paradox table " + state->Path + " has an invalid size");
    }
    field.Offset = offset;
    offset += field.Size;
    state->Fields.push_back(std::move(field));
  }
  if (offset != head->px_recordsize) {
    Fail("The Paradox table " + state->Path + " is damaged: its fields do not fill its records");
  }
  state->RecordSize = head->px_recordsize;
  state->Count = head->px_numrecords;
  state->Plain = rawWord == 0;
  state->Readable = state->Plain ? static_cast<int>(chain.Records) : state->Count;
  // Files before version 4.0 name no code page.
  state->CodePage = version >= 5 ? Le16(raw + 0x6A) : 0;
  state->TextCodePage = textCodePage_;
  state->HeaderSize = headerSize;
  state->FileBlocks = blocks;
  state->FirstBlock = static_cast<int>(head->px_firstblock);
  state->Block.assign(static_cast<size_t>(blockSize), 0);

  size_t dot = state->Path.rfind('.');
  state->Blobs.SetPath(ResolvePath(state->Path.substr(0, dot) + ".mb"));
  state->Blobs.SetEncrypted(!state->Plain);
  state_ = std::move(state);
  try {
    state_->Start();
  } catch (...) {
    state_.reset();
    throw;
  }
}

void TParadoxTable::Close() { state_.reset(); }

bool TParadoxTable::Active() const { return state_ != nullptr; }

namespace {

void RequireOpen(bool active) {
  if (!active) Fail("The Paradox table is not open");
}

}  // namespace

void TParadoxTable::First() {
  RequireOpen(Active());
  state_->Start();
}

void TParadoxTable::Next() {
  RequireOpen(Active());
  state_->Advance();
}

bool TParadoxTable::Eof() const {
  RequireOpen(Active());
  return state_->Current < 0;
}

int TParadoxTable::RecordCount() const {
  RequireOpen(Active());
  return state_->Readable;
}

int TParadoxTable::RecordsBeyondEnd() const {
  RequireOpen(Active());
  return state_->Count - state_->Readable;
}

uint16_t TParadoxTable::CodePage() const {
  RequireOpen(Active());
  return state_->CodePage;
}

void TParadoxTable::SetTextCodePage(uint16_t codePage) {
  textCodePage_ = codePage;
  if (Active()) state_->TextCodePage = codePage;
}

int64_t TParadoxTable::ReplacedCharacters() const {
  RequireOpen(Active());
  return state_->Replaced;
}

int TParadoxTable::RecNo() const {
  RequireOpen(Active());
  return state_->Current + 1;
}

int TParadoxTable::FieldCount() const {
  RequireOpen(Active());
  return static_cast<int>(state_->Fields.size());
}

namespace {

template <typename Fields>
const auto& FieldAt(const Fields& fields, int index) {
  if (index < 0 || static_cast<size_t>(index) >= fields.size()) {
    Fail("Paradox field index " + std::to_string(index) + " out of range");
  }
  return fields[static_cast<size_t>(index)];
}

}  // namespace

const std::string& TParadoxTable::FieldName(int index) const {
  RequireOpen(Active());
  return FieldAt(state_->Fields, index).Name;
}

TParadoxFieldType TParadoxTable::FieldType(int index) const {
  RequireOpen(Active());
  return FieldAt(state_->Fields, index).Type;
}

int TParadoxTable::FieldSize(int index) const {
  RequireOpen(Active());
  const auto& field = FieldAt(state_->Fields, index);
  return field.Type == TParadoxFieldType::BCD ? field.Scale : field.Size;
}

TVariant TParadoxTable::FieldValue(int index) const {
  RequireOpen(Active());
  const auto& field = FieldAt(state_->Fields, index);
  if (state_->Current < 0) Fail("The Paradox table " + state_->Path + " is on no record");
  const unsigned char* bytes = state_->Record() + field.Offset;
  switch (field.Type) {
    case TParadoxFieldType::Alpha:
    case TParadoxFieldType::Memo: {
      TVariant value = field.Type == TParadoxFieldType::Memo
                           ? state_->Blobs.Value(bytes, field.Size)
                           : DecodeFixedValue(field.Type, bytes, field.Size, 0);
      const std::string* text = value.StringPtr();
      uint16_t from = state_->CodePage;
      uint16_t to = state_->TextCodePage;
      if (text == nullptr || to == 0 || from == to || !IsCodePageKnown(from) || !IsCodePageKnown(to))
        return value;
      return TVariant(ConvertCodePage(from, to, *text, state_->Replaced));
    }
    case TParadoxFieldType::Blob:
    case TParadoxFieldType::FormattedMemo:
    case TParadoxFieldType::Ole:
    case TParadoxFieldType::Graphic: return state_->Blobs.Value(bytes, field.Size);
    default: return DecodeFixedValue(field.Type, bytes, field.Size, field.Scale);
  }
}

}  // namespace vaskor
