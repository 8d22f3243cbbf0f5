// Upgrade of a table written in a format before 4.00: its data, index and BLOB files are converted into
// a work table beside it, which is repaired (keys built, BLOB versions stamped) and only then swapped in.
// Invariant: nothing of the old table is written; until the swap's last rename it stays whole, and every
// count, length and offset taken from it is checked before it is used.
#include <algorithm>
#include <array>
#include <optional>
#include <cctype>
#include <cmath>
#include <exception>
#include <string_view>
#include <utility>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/maintenance/worktable.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/bytes.h"
#include "engine/runtime/convert.h"
#include "engine/runtime/md5.h"
#include "engine/runtime/paths.h"
#include "engine/runtime/strings.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/formatsettings.h"
#include "platform/rtl/strutils.h"
#include "engine/storage/engine.h"
#include "engine/runtime/errors.h"
#include "engine/storage/files/enginefile.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/tables/blobfile.h"
#include "engine/runtime/fielddesc.h"
#include "engine/runtime/fieldsize.h"
#include "engine/storage/tables/fileheader.h"
#include "engine/storage/tables/indexfile.h"
#include "engine/storage/tables/password.h"

namespace vaskor {
namespace {

// These thresholds are compared with the version byte of the old header. Below 3 the short
// descriptor and index layouts apply, up to 3 a BLOB reference is 4 bytes, and below 5 BLOB links
// are byte offsets and BCD values are scaled integers.
constexpr uint8_t kVersion108 = 3;
constexpr uint8_t kVersion200 = 4;
constexpr uint8_t kVersion300 = 5;
constexpr int32_t kOldRecordHeaderSize = 9;
// The 9 old header bytes are carried over and a 16-byte MD5 digest follows them at offset 9, so 9
// + 16 = 25.
constexpr int32_t kNewRecordHeaderSize = 25;
constexpr int32_t kOldPageSize = 4096;
constexpr int32_t kOldBlobHeaderSize = 512;
constexpr int32_t kNewIndexPageSize = 4096;
// The greatest multiple of 8 that fits the 16-bit record size in the header; record sizes are
// rounded up to 8 before they are held against it.
constexpr int32_t kLargestRecord = 65528;
// In an old BLOB block these leading bytes and the rest were scrambled as two separate runs, so
// ConvertBlob has to split each block here.
constexpr int32_t kOldBlockHeaderSize = 18;

// The fixed seed pairs an old encrypted table is scrambled with, one per kind of data; the password shares
// the pair of the header's strings.
struct TOldSeeds {
  uint8_t Low;
  uint8_t High;
};
constexpr TOldSeeds kOldPasswordSeeds{TDataCursor::kOldHeaderSeedLow, TDataCursor::kOldHeaderSeedHigh};
constexpr TOldSeeds kOldDescriptorSeeds{0x5A, 0xA7};
constexpr TOldSeeds kOldIndexHeaderSeeds{0x69, 0x96};
constexpr TOldSeeds kOldRecordSeeds{0x2D, 0xD4};
constexpr TOldSeeds kOldBlobHeaderSeeds{0x4E, 0xB1};
constexpr TOldSeeds kOldBlobBlockSeeds{0x71, 0x8E};
constexpr std::array kAllOldSeeds{kOldPasswordSeeds,  kOldDescriptorSeeds, kOldIndexHeaderSeeds,
                                  kOldRecordSeeds,    kOldBlobHeaderSeeds, kOldBlobBlockSeeds};
// The count includes the entry itself, so 1 means that no other kind uses the same pair; a new
// pair must also be added to kAllOldSeeds to be covered.
static_assert(std::ranges::all_of(kAllOldSeeds, [](TOldSeeds a) {
  return std::ranges::count_if(kAllOldSeeds, [&](TOldSeeds b) { return a.Low == b.Low && a.High == b.High; }) == 1;
}), "each kind of old scrambled data has a pair of its own");

// A finding in the old files, raised as the cursor's coded error once the run has let go of them.
struct TUpgradeFault {
  explicit TUpgradeFault(uint16_t code) : Code(code) {}
  uint16_t Code;
};

// A file of the old table, read only, every read checked against its size.
class TOldFile {
 public:
  TOldFile(TDataEngine& engine, bool inMemory, const std::string& name) : file_(engine) {
    file_.SetInMemory(inMemory);
    file_.SetFileName(name);
  }
  // The destructor also runs while a fault unwinds Run, where a second exception would end the
  // program, hence Quietly around Close.
  ~TOldFile() { Quietly([&] { Close(); }); }
  bool Exists() { return file_.Exists(); }
  void Open() {
    file_.Open();
    // Set only after the open succeeded, so a failed open leaves Close nothing to do. The size is
    // taken once here; until then it is 0 and Read refuses any range that is not empty.
    open_ = true;
    size_ = file_.GetSize();
  }
  void Close() {
    if (!open_) return;
    // Cleared before the call, so that a Close that throws is not tried again by the destructor.
    open_ = false;
    file_.Close();
  }
  int64_t Size() const { return size_; }
  // `count` bytes at `at`; a range outside the file is damage reported as `damage`.
  void Read(int64_t at, void* into, int64_t count, uint16_t damage) {
    // The caller picks the code for a range outside the file, since only it knows what is being
    // read. A short read inside the known size is reported as a read error at the end of this
    // method instead.
    if (at < 0 || count < 0 || at + count > size_) throw TUpgradeFault(damage);
    TEngineFileLock lock(file_);
    file_.Seek(soBeginning, at);
    if (file_.ReadBuffer(into, static_cast<int32_t>(count), true) != count) throw TUpgradeFault(VASKOR_READERR);
  }

 private:
  TEngineFile file_;
  bool open_ = false;
  int64_t size_ = 0;
};

// A new file of the work table, written in order.
class TNewFile {
 public:
  // The file is created as soon as the object exists, so Run's cleanup must count on a work file
  // even when nothing has been written to it yet.
  TNewFile(TDataEngine& engine, bool inMemory, const std::string& name) : file_(engine) {
    file_.SetInMemory(inMemory);
    file_.SetFileName(name);
    file_.CreateFile();
    open_ = true;
  }
  ~TNewFile() { Quietly([&] { Close(); }); }
  void Write(int64_t at, const void* bytes, int64_t count) {
    TEngineFileLock lock(file_);
    file_.Seek(soBeginning, at);
    file_.WriteBuffer(bytes, static_cast<int32_t>(count));
  }
  void Close() {
    if (!open_) return;
    open_ = false;
    // The flush comes before the close because the repair cursor opens this file next, and the
    // swap then puts it in the old table's place.
    file_.FlushFile();
    file_.Close();
  }

 private:
  TEngineFile file_;
  bool open_ = false;
};

// A length-prefixed text of at most `limit` characters; a damaged length is cut to the slot.
std::string OldText(const uint8_t* at, size_t limit) {
  return std::string(reinterpret_cast<const char*>(at + 1), std::min<size_t>(at[0], limit));
}

// Bytes of a field's value in an old record.
int32_t OldValueSize(const TFieldDescriptor& field, uint8_t version) {
  // Needs CalcPhysicalFieldSize to have run on the field, since all types but BLOB and old BCD
  // answer with PhysicalSize. The flag byte in front of the value is not counted.
  if (field.DataType == fdBlob) return version <= kVersion108 ? 4 : 8;
  if (field.DataType == fdBCD && version < kVersion300) return 8;
  return field.PhysicalSize;
}

// An old BLOB byte offset as a block number: 0 stays 0; an offset that does not start a block, or names
// none of the file's `blocks`, is damage.
int32_t BlockOfOffset(int32_t offset, int32_t oldBlockSize, int32_t blocks) {
  if (offset == 0) return 0;
  // With 1024-byte blocks, offset 2560 gives 2560 - 512 = 2048, which is block 2048 / 1024 + 1 =
  // 3. Block numbers start at 1 because 0 means no block.
  const int64_t from = int64_t{offset} - kOldBlobHeaderSize;
  if (from < 0 || from % oldBlockSize != 0 || from / oldBlockSize >= blocks) throw TUpgradeFault(VASKOR_MEMOCORRUPT);
  return static_cast<int32_t>(from / oldBlockSize + 1);
}

// Whole numbers separated by `separator`, each of one to four digits; none when the text is anything else.
std::vector<int> SplitNumbers(std::string_view text, char separator) {
  // "12/3/1999" gives 12, 3 and 1999. "5//7" and "5/7/" give none, because a part without digits
  // is refused. The limit of four digits also keeps a part at 9999 or less, so the sum cannot
  // overflow.
  std::vector<int> parts;
  int value = 0;
  int digits = 0;
  for (const char c : text) {
    if (c == separator) {
      if (digits == 0) return {};
      parts.push_back(value);
      value = 0;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 4) {
      value = value * 10 + (c - '0');
      ++digits;
    } else {
      return {};
    }
  }
  if (digits == 0) return {};
  parts.push_back(value);
  return parts;
}

// A date in the locale's short form: day, month and year in the order its format names them.
bool ParseLocaleDate(std::string_view text, const TLocaleFormatSettings& settings, TDateTime& value) {
  const std::vector<int> parts = SplitNumbers(text, settings.DateSeparator);
  if (parts.size() != 3) return false;
  // The order is that of the first d, m and y in the format: "dd/MM/yyyy" gives "dmy", so 5/3/98
  // is day 5, month 3. A format that lacks one of the three falls back to year, month, day.
  std::string order;
  for (const char c : settings.ShortDateFormat) {
    const char k = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((k == 'd' || k == 'm' || k == 'y') && order.find(k) == std::string::npos) order += k;
  }
  if (order.size() != 3) order = "ymd";
  int year = 0, month = 0, day = 0;
  for (size_t i = 0; i < 3; ++i) (order[i] == 'y' ? year : order[i] == 'm' ? month : day) = parts[i];
  // Years below 100 are placed between 1950 and 2049: 49 becomes 2049 and 50 becomes 1950.
  if (year < 100) year += year < 50 ? 2000 : 1900;
  return TryEncodeDate(year, month, day, value);
}

// A time as hours, minutes and optional seconds, with an optional AM or PM mark of the locale.
bool ParseLocaleTime(std::string_view text, const TLocaleFormatSettings& settings, TDateTime& value) {
  std::string body(text);
  // -1 stands for no mark found, in which case the hour is taken as it is; 0 and 12 are what an AM
  // or PM mark adds.
  int shift = -1;
  for (const auto& [mark, add] : {std::pair{settings.TimeAMString, 0}, {settings.TimePMString, 12}}) {
    // A locale may have no marks, and an empty one would match the end of any text. A text no
    // longer than the mark has no room for a time.
    if (mark.empty() || body.size() <= mark.size()) continue;
    if (SameText(body.substr(body.size() - mark.size()), mark)) {
      body = Trim(body.substr(0, body.size() - mark.size()));
      shift = add;
      break;
    }
  }
  const std::vector<int> parts = SplitNumbers(body, settings.TimeSeparator);
  if (parts.size() < 2 || parts.size() > 3) return false;
  int hour = parts[0];
  if (shift >= 0) {
    if (hour < 1 || hour > 12) return false;
    // The remainder turns 12 into 0 first: 12 AM becomes 0, 12 PM becomes 12 and 3 PM becomes 15.
    hour = hour % 12 + shift;
  }
  return TryEncodeTime(hour, parts[1], parts.size() == 3 ? parts[2] : 0, 0, value);
}

}  // namespace

// Turns a minimum, maximum or default text of an old descriptor into SQL form for the given field
// type. Whatever cannot be read as that type comes back unchanged, with its outer blanks, so no
// constraint is lost and no error is raised for it.
std::string TDataCursor::ConvertOldConstraintText(const std::string& text, TFieldDataType type,
                                                  const TLocaleFormatSettings& settings) {
  const std::string trimmed = Trim(text);
  if (trimmed.empty()) return text;
  TDateTime value = 0;
  switch (type) {
    case fdDate:
      if (SameText(trimmed, "DATE")) return "CURRENT_DATE";
      return ParseLocaleDate(trimmed, settings, value) ? DateToSqlText(value) : text;
    case fdTime:
      if (SameText(trimmed, "TIME")) return "CURRENT_TIME";
      return ParseLocaleTime(trimmed, settings, value) ? TimeToSqlText(kTime24Hour, value) : text;
    case fdTimeStamp: {
      if (SameText(trimmed, "NOW")) return "CURRENT_TIMESTAMP";
      if (SameText(trimmed, "DATE")) return "CURRENT_DATE";
      if (SameText(trimmed, "TIME")) return "CURRENT_TIME";
      const size_t blank = trimmed.find(' ');
      TDateTime time = 0;
      // Date with time is tried first, then the whole text as a date, then as a time. The last
      // step is also needed for texts with a blank: in "1:30 PM" the part before the blank is no
      // date, yet the whole is a time. The sum works because a TDateTime holds days in its whole
      // part and the time in its fraction.
      if (blank != std::string::npos && ParseLocaleDate(trimmed.substr(0, blank), settings, value) &&
          ParseLocaleTime(Trim(trimmed.substr(blank + 1)), settings, time)) {
        return DateTimeToSqlText(kTime24Hour, value + time);
      }
      if (ParseLocaleDate(trimmed, settings, value)) return DateToSqlText(value);
      if (ParseLocaleTime(trimmed, settings, time)) return TimeToSqlText(kTime24Hour, time);
      return text;
    }
    case fdFloat:
    case fdBCD: {
      std::string plain;
      // A group separator counts only before a group of three digits; elsewhere the text is not a number.
      const auto isDigit = [&](size_t at) { return at < trimmed.size() && trimmed[at] >= '0' && trimmed[at] <= '9'; };
      // With '.' for groups and ',' for decimals, "1.234,5" becomes "1234.5". With ',' for groups,
      // the comma of "1,2345" is kept because a fourth digit follows. If both separators are the
      // same character, it counts as the decimal one.
      for (size_t i = 0; i < trimmed.size(); ++i) {
        const char c = trimmed[i];
        if (c == settings.ThousandSeparator && c != settings.DecimalSeparator && isDigit(i + 1) && isDigit(i + 2) &&
            isDigit(i + 3) && !isDigit(i + 4)) {
          continue;
        }
        plain += c == settings.DecimalSeparator ? '.' : c;
      }
      // The number is read and written again to get one SQL spelling; a text that raises an error
      // on the way keeps its old form.
      try {
        return FloatToSqlText(SqlTextToFloat(plain));
      } catch (const std::exception&) {
        return text;
      }
    }
    default:
      return text;
  }
}

// One run of the upgrade over the closed table `cursor` names.
class TTableUpgrade {
 public:
  explicit TTableUpgrade(TDataCursor& cursor)
      : cursor_(cursor),
        engine_(cursor.GetSession().DataEngine()),
        memory_(cursor.directory_.IsMemory()),
        folder_(cursor.directory_.TSessionDatabase::Directory()) {
    // Path joins folder and file name directly, so the folder must end in a separator. An empty
    // folder stays empty, as a lone backslash would turn a relative name into one at the root.
    if (!folder_.empty()) folder_ = IncludeTrailingBackslash(NormalizePathSeparators(folder_));
  }

  // The version byte decides whether there is work at all. For an old table the header is
  // converted in memory, a work name is reserved, and the BLOB header, data, index and BLOB blocks
  // are handled in that order. The repair then runs on the work table and the swap puts it in
  // place. A failure after the reservation removes the work files and is passed on.
  void Run() {
    const std::string& table = cursor_.tableName_;
    // Building these objects opens nothing. The index file may be absent, and for an old table the
    // BLOB file is opened only if the header counts BLOB fields.
    TOldFile data(engine_, memory_, Path(table, engine_.TableDataExtension()));
    TOldFile index(engine_, memory_, Path(table, engine_.TableIndexExtension()));
    TOldFile blob(engine_, memory_, Path(table, engine_.TableBlobExtension()));
    data.Open();
    uint8_t head[TDataCursor::kOldDataHeaderSize]{};
    // Only the common header is demanded here, because the version must be known before the longer
    // old header can be required. The read takes what there is, up to that size, and the rest of
    // the buffer stays zero.
    if (data.Size() < static_cast<int64_t>(kFileHeaderSize)) throw TUpgradeFault(VASKOR_HEADERCORRUPT);
    data.Read(0, head, std::min<int64_t>(data.Size(), sizeof head), VASKOR_HEADERCORRUPT);
    version_ = head[kFileHeaderVersionOffset];
    if (version_ > TDataCursor::kLastOldTableVersion) {
      // A current data file beside an old index or BLOB file is no table either format can open.
      for (TOldFile* other : {&index, &blob}) {
        if (!other->Exists()) continue;
        other->Open();
        uint8_t byte = 0;
        other->Read(kFileHeaderVersionOffset, &byte, 1, VASKOR_HEADERCORRUPT);
        if (byte != version_) throw TUpgradeFault(VASKOR_HEADERCORRUPT);
      }
      if (version_ == kTableVersion) {
        cursor_.DoLog(table + " is already at the highest table version of " + Target() + ", upgrade aborted");
      } else {
        cursor_.DoLog(table + " is already at a higher table version then the current engine version" +
                      std::string(", upgrade aborted"));
      }
      // A table that is already current or newer ends the run with a log line and no error, so the
      // caller sees a normal return.
      return;
    }
    if (data.Size() < static_cast<int64_t>(TDataCursor::kOldDataHeaderSize)) throw TUpgradeFault(VASKOR_HEADERCORRUPT);
    cursor_.DoLog("Upgrade of table " + table + " to version " + Target() + " started at " + NowSqlText());
    std::string password;
    // A byte other than 0 here marks an encrypted table. In the other branch cipher_ stays null,
    // which turns Unscramble and Encrypt into no-ops for the whole run.
    if (head[86] != 0) {
      // The stored password must be one the session holds (or its hook supplies): its entry is the cipher.
      std::memcpy(header_.data(), head, sizeof head);
      cursor_.TakeOldDataHeader(header_, static_cast<int32_t>(sizeof head), password);
      cipher_ = cursor_.GetSession().FindPassword(password);
      if (cipher_ == nullptr) throw TUpgradeFault(VASKOR_NOTSUFFTABLERIGHTS);
      const TMD5Digest check = cipher_->CheckValue();
      // The 16 bytes of the new check value fill offsets 173 to 188, right up to the locale number
      // that ConvertData reads at 189.
      std::memcpy(header_.data() + 173, check.data(), check.size());
    } else {
      TDataCursor::ConvertOldDataHeader(engine_, head, header_, password);
    }

    TDataDirectory& directory = cursor_.directory_;
    // Reserved outside the try block: if the reservation itself fails, there is no work name whose
    // files could be deleted.
    const std::string work = ReserveWorkName(engine_, memory_, folder_, engine_.TableDataExtension());
    try {
      fieldsBlob_ = GetUInt16LE(header_.data() + 49);
      oldBlockSize_ = GetInt32LE(header_.data() + 51);
      if (fieldsBlob_ > 0) {
        // A chain's inner blocks are full; wider blocks would leave them part-filled, so the size stays.
        if (!IsValidBlobBlockSize(oldBlockSize_)) throw TUpgradeFault(VASKOR_HEADERCORRUPT);
        // ConvertData needs the block count from this header to check the BLOB references in the
        // records.
        ReadBlobHeader(blob);
      }
      // Data goes before the index because it fills fields_, from which ConvertIndex looks up key
      // fields and works out key sizes.
      ConvertData(data, table, work);
      ConvertIndex(index, table, work);
      if (fieldsBlob_ > 0) ConvertBlob(blob, table, work);
      // The swap renames the old files, so the handles of this run on them are given up first.
      data.Close();
      index.Close();
      blob.Close();
      // The keys and the BLOB versions are made by the repair, still under the work name: a stop anywhere
      // before the swap leaves the old table as it was.
      TWorkCursor repair;
      repair.Set(TDataCursor::Create(directory));
      repair->SetTableName(work);
      repair->SetExclusive(true);
      repair->RepairTable(false, true, false, false, true);
      // The repair cursor has to let go of the work files before they can be renamed.
      repair.Free();
      cursor_.SwapInTable(directory, work, false);
    } catch (...) {
      // Whichever of the work files exist: a failure may come before any of them.
      for (const std::string* extension :
           {&engine_.TableDataExtension(), &engine_.TableIndexExtension(), &engine_.TableBlobExtension()}) {
        // Each delete is guarded on its own, so one that fails neither stops the others nor
        // replaces the error being passed on. The writers of this run have already been closed by
        // unwinding.
        Quietly([&] { engine_.DeleteFile(Path(work, *extension), memory_); });
      }
      throw;
    }
    cursor_.DoLog("Upgrade of table " + table + " to version " + Target() + " completed at " + NowSqlText());
  }

 private:
  static std::string Target() { return TDataEngine::GetVersionName(kTableVersion); }
  std::string Path(const std::string& table, const std::string& extension) const {
    return folder_ + ForceFileExt(table, engine_.TableDataExtension(), extension);
  }

  void ConvertData(TOldFile& data, const std::string& table, const std::string& work) {
    const int32_t fieldCount = GetUInt16LE(header_.data() + 47);
    oldRecordSize_ = GetUInt16LE(header_.data() + 45);
    // The header holds the number the next record would get, so 101 means 100 records; a stored 0
    // gives -1 and is refused below.
    records_ = GetInt32LE(header_.data() + 29) - 1;
    const bool shortDescriptors = version_ < kVersion108;
    const int32_t descriptorSize = shortDescriptors ? 265 : 768;
    const int64_t descriptorsAt = TDataCursor::kOldDataHeaderSize;
    const int64_t recordsAt = descriptorsAt + int64_t{fieldCount} * descriptorSize;
    // The products are formed in 64 bits, so a huge record count cannot wrap round and pass as
    // fitting the file. Bytes after the last record are tolerated.
    if (fieldCount < 1 || fieldCount > 1024 || fieldsBlob_ > 128 || fieldsBlob_ > fieldCount ||
        oldRecordSize_ < kOldRecordHeaderSize || records_ < 0 ||
        recordsAt + int64_t{records_} * oldRecordSize_ > data.Size()) {
      throw TUpgradeFault(VASKOR_HEADERCORRUPT);
    }
    // These versions had no BLOB version numbers, so the record loop hands them out in sequence
    // and this is the last one. With 3 BLOB fields and 100 records, the last value gets 99 * 3 + 3
    // = 300.
    if (version_ < kVersion200) PutInt32LE(header_.data() + 55, fieldsBlob_ * records_);

    // The old texts were written in the table's locale; its settings go to the conversion only.
    TLocaleFormatSettings settings;
    engine_.GetLocaleFormatSettings(GetUInt32LE(header_.data() + 189), settings);
    std::vector<uint8_t> old(static_cast<size_t>(fieldCount) * descriptorSize);
    data.Read(descriptorsAt, old.data(), static_cast<int64_t>(old.size()), VASKOR_HEADERCORRUPT);
    // The oldest formats kept the scrambled length in 16 bits: past 65535 bytes the area is in the clear.
    Unscramble(old.data(), version_ <= kVersion108 ? old.size() % 65536 : old.size(),
               kOldDescriptorSeeds);
    fields_.assign(static_cast<size_t>(fieldCount), TFieldDescriptor{});
    // Runs parallel to fields_: entry i is the place of field i in the old record, while
    // RecordOffset holds its place in the new one.
    oldOffsets_.assign(fields_.size(), 0);
    int32_t offset = kNewRecordHeaderSize;
    int32_t blobs = 0;
    for (int32_t i = 0; i < fieldCount; ++i) {
      const uint8_t* d = old.data() + static_cast<size_t>(i) * descriptorSize;
      TFieldDescriptor& f = fields_[static_cast<size_t>(i)];
      cursor_.DoSteppedProgress("Upgrading field definitions for " + table, i * 100 / fieldCount);
      f.FieldNumber = GetUInt16LE(d);
      // Each text slot is one length byte plus its limit: the name takes bytes 2 to 32, so the
      // description starts at 33, and its 51 bytes end just before the type at 84.
      f.Name = OldText(d + 2, 30);
      f.Description = OldText(d + 33, 50);
      f.DataType = d[84];
      f.SubType = d[85];
      f.Size = d[86];
      f.Decimals = d[87];
      // The short layout has two bytes fewer before this point, so from here on its offsets are 2
      // lower than those of the long one.
      oldOffsets_[static_cast<size_t>(i)] = GetUInt16LE(d + (shortDescriptors ? 88 : 90));
      f.Required = d[shortDescriptors ? 90 : 92];
      f.CharCase = version_ >= kVersion200 ? d[93] : kCaseAsEntered;
      f.MinValue = OldText(d + (shortDescriptors ? 92 : 94), 50);
      f.MaxValue = OldText(d + (shortDescriptors ? 143 : 145), 50);
      f.DefaultValue = OldText(d + (shortDescriptors ? 194 : 196), 50);
      if (version_ < kVersion300) {
        for (std::string* value : {&f.MinValue, &f.MaxValue, &f.DefaultValue}) {
          *value = TDataCursor::ConvertOldConstraintText(*value, f.DataType, settings);
        }
      }
      if (f.DataType == fdBlob) {
        ++blobs;
        if (f.SubType != fsNone && f.SubType != fsMemo && f.SubType != fsGraphic) f.SubType = fsNone;
      }
      if (f.DataType == fdNone || f.DataType > fdLargeInt) throw TUpgradeFault(VASKOR_HEADERCORRUPT);
      if (f.DataType == fdString || f.DataType == fdBytes || f.DataType == fdVarBytes) {
        if (f.Size == 0) throw TUpgradeFault(VASKOR_HEADERCORRUPT);
      } else {
        // Types with a fixed width take no size from the file; a leftover value is cleared before
        // CalcPhysicalFieldSize sees it.
        f.Size = 0;
      }
      if (f.DataType != fdBCD) f.Decimals = 0;
      // Has to follow the cleaning of size and decimals and come before the check below, where
      // OldValueSize uses PhysicalSize.
      CalcPhysicalFieldSize(f);
      const int32_t oldAt = oldOffsets_[static_cast<size_t>(i)];
      // The flag byte and the value must lie wholly inside the old record and behind its 9-byte
      // header. This check is what lets the record loop copy each field without testing again.
      if (oldAt < kOldRecordHeaderSize || oldAt + 1 + OldValueSize(f, version_) > oldRecordSize_) {
        throw TUpgradeFault(VASKOR_HEADERCORRUPT);
      }
      for (const char* reserved : {kRecordIdFieldName, kRecordHashFieldName}) {
        if (!SameText(f.Name, reserved)) continue;
        // The underscore can push the name past its limit, so the result is cut and may lose its
        // last character.
        const std::string renamed = ("_" + f.Name).substr(0, kFieldNameLength);
        cursor_.DoLog("Field name '" + f.Name + "' is a reserved field name and has been changed to '" + renamed +
                      "'");
        f.Name = renamed;
      }
      // The cap only keeps the 16-bit field from wrapping while the loop goes on. A table that
      // reaches it has a record size above kLargestRecord and is refused after the loop.
      f.RecordOffset = static_cast<uint16_t>(std::min(offset, 65535));
      offset += f.PhysicalSize + 1;
    }
    // The header's count decided whether the BLOB file was opened and also spaces the BLOB version
    // numbers, so it must agree with the descriptors.
    if (blobs != fieldsBlob_) throw TUpgradeFault(VASKOR_HEADERCORRUPT);
    // Rounds up to a multiple of 8: a table with one 4-byte field has 25 + 4 + 1 = 30 bytes, and
    // (30 + 7) / 8 * 8 = 32.
    const int32_t recordSize = (offset + 7) / 8 * 8;
    if (recordSize > kLargestRecord) throw TUpgradeFault(VASKOR_RECTOOBIG);
    recordSize_ = recordSize;
    // The header is patched only now, after the old record size has been read from the same two
    // bytes into oldRecordSize_.
    PutUInt16LE(header_.data() + 45, static_cast<uint16_t>(recordSize));
    header_[kFileHeaderVersionOffset] = kTableVersion;

    TNewFile file(engine_, memory_, Path(work, engine_.TableDataExtension()));
    // The header is written without Encrypt. The descriptors behind it are encrypted as one run,
    // and the records later one by one.
    file.Write(0, header_.data(), static_cast<int64_t>(header_.size()));
    std::vector<uint8_t> descriptors(static_cast<size_t>(fieldCount) * kFieldDescriptorSize);
    for (int32_t i = 0; i < fieldCount; ++i) {
      fields_[static_cast<size_t>(i)].EncodeToDisk(descriptors.data() + static_cast<size_t>(i) * kFieldDescriptorSize);
    }
    Encrypt(descriptors.data(), descriptors.size());
    file.Write(static_cast<int64_t>(header_.size()), descriptors.data(), static_cast<int64_t>(descriptors.size()));
    cursor_.DoLog("Field definitions of " + table + " upgraded to latest table version " + Target());

    const int64_t newRecordsAt = static_cast<int64_t>(header_.size() + descriptors.size());
    std::vector<uint8_t> in(static_cast<size_t>(oldRecordSize_));
    std::vector<uint8_t> out(static_cast<size_t>(recordSize));
    std::vector<uint8_t> hashed(static_cast<size_t>(recordSize));
    // Without BLOB fields blobNext_ keeps its initial 1, so this is 0.
    const int32_t oldBlocks = OldBlockCount();
    for (int32_t n = 1; n <= records_; ++n) {
      data.Read(recordsAt + int64_t{n - 1} * oldRecordSize_, in.data(), oldRecordSize_, VASKOR_FILECORRUPT);
      Unscramble(in.data(), in.size(), kOldRecordSeeds);
      // The buffers are reused for each record, so old content must go. The zeros are also the
      // final value of the padding and of BCD fields that hold nothing.
      std::fill(out.begin(), out.end(), 0);
      std::memcpy(out.data(), in.data(), kOldRecordHeaderSize);
      int32_t blobPosition = 0;
      for (size_t i = 0; i < fields_.size(); ++i) {
        const TFieldDescriptor& f = fields_[i];
        const uint8_t* from = in.data() + oldOffsets_[i];
        uint8_t* to = out.data() + f.RecordOffset;
        // Each field starts with a flag byte, 0 meaning no value; the value follows at + 1 in both
        // formats.
        to[0] = from[0];
        if (f.DataType == fdBlob) {
          ++blobPosition;
          int32_t block = GetInt32LE(from + 1);
          // Both branches leave a block number from 0 to oldBlocks, so a damaged reference stops
          // the upgrade instead of entering the new table.
          if (version_ < kVersion300) {
            block = BlockOfOffset(block, oldBlockSize_, oldBlocks);
          } else if (block < 0 || block > oldBlocks) {
            throw TUpgradeFault(VASKOR_MEMOCORRUPT);
          }
          PutInt32LE(to + 1, block);
          PutInt32LE(to + 5, version_ <= kVersion108 ? (n - 1) * fieldsBlob_ + blobPosition : GetInt32LE(from + 5));
        } else if (f.DataType == fdBCD && version_ < kVersion300) {
          if (from[0] != 0) ScaledToBcd(GetInt64LE(from + 1), f.Decimals, to + 1);
        } else {
          std::memcpy(to + 1, from + 1, f.PhysicalSize);
          // If the first header byte of the record is 0, an autoincrement field is flagged as
          // having a value whatever its old flag said.
          if (f.DataType == fdInteger && f.SubType == fsAutoInc && in[0] == 0) to[0] = 1;
        }
      }
      // The digest is taken over a copy in which BLOB fields stay zero, so it does not depend on
      // block numbers or BLOB versions. It starts behind the 25-byte header and therefore does not
      // cover itself.
      std::fill(hashed.begin(), hashed.end(), 0);
      for (const TFieldDescriptor& f : fields_) {
        if (f.DataType != fdBlob) std::memcpy(hashed.data() + f.RecordOffset, out.data() + f.RecordOffset, f.PhysicalSize + 1u);
      }
      const TMD5Digest hash = MD5DigestBuffer(hashed.data() + kNewRecordHeaderSize,
                                              static_cast<size_t>(recordSize - kNewRecordHeaderSize));
      // The digest must be in place before Encrypt, which covers the whole record including its
      // header.
      std::memcpy(out.data() + 9, hash.data(), hash.size());
      Encrypt(out.data(), out.size());
      file.Write(newRecordsAt + int64_t{n - 1} * recordSize, out.data(), recordSize);
      cursor_.DoSteppedProgress("Upgrading records for " + table, n * 100 / std::max(records_, 1));
    }
    file.Close();
    cursor_.DoLog(std::to_string(records_) + " records of " + table + " upgraded to latest table version " + Target());
  }

  // The old scaled integer: its last decimal digit is the scale of the rest.
  static void ScaledToBcd(int64_t scaled, uint8_t decimals, uint8_t* bcd) {
    // 123452 splits into mantissa 12345 and scale 2, giving "123.45". Division truncates toward
    // zero, so a negative number gives a negative remainder, hence the sign change below. After
    // the division by 10 the mantissa can be negated without overflow.
    const int64_t mantissa = scaled / 10;
    const int scale = static_cast<int>(scaled % 10 < 0 ? -(scaled % 10) : scaled % 10);
    std::string text = std::to_string(mantissa < 0 ? -mantissa : mantissa);
    if (scale > 0) {
      // Pads with zeros until one digit stands before the point: mantissa 5 with scale 3 becomes
      // "0005" and then "0.005".
      if (text.size() <= static_cast<size_t>(scale)) text.insert(0, static_cast<size_t>(scale) + 1 - text.size(), '0');
      text.insert(text.size() - static_cast<size_t>(scale), ".");
    }
    if (mantissa < 0) text.insert(0, "-");
    if (!TextToBcd(text, decimals, bcd)) throw TUpgradeFault(VASKOR_FILECORRUPT);
  }

  // blobNext_ is the number the next new block would get, and blocks count from 1.
  int32_t OldBlockCount() const { return blobNext_ - 1; }

  // Old scrambled bytes in the clear; nothing in a table that is not encrypted.
  void Unscramble(uint8_t* bytes, size_t length, TOldSeeds seeds) const {
    // Every call starts again from the seed pair, so the caller must pass exactly the runs that
    // were scrambled as one; a different split would give wrong bytes.
    if (cipher_ != nullptr) ScrambleBuffer(bytes, length, seeds.Low, seeds.High);
  }
  // New bytes under the table's cipher; nothing in a table that is not encrypted.
  void Encrypt(uint8_t* bytes, size_t length) const {
    if (cipher_ != nullptr) cipher_->EncryptBuffer(bytes, length);
  }

  // The old BLOB header, needed before the records: their byte offsets become block numbers.
  void ReadBlobHeader(TOldFile& blob) {
    // The file stays open after this method, and ConvertBlob goes on reading from it.
    blob.Open();
    uint8_t h[kOldBlobHeaderSize]{};
    blob.Read(0, h, kOldBlobHeaderSize, VASKOR_HEADERCORRUPT);
    Unscramble(h, kOldBlobHeaderSize, kOldBlobHeaderSeeds);
    blobChangeCount_ = GetInt32LE(h + 0);
    blobFirstFree_ = GetInt32LE(h + 9);
    blobNext_ = GetInt32LE(h + 13);
    // All blocks the header counts must lie in the file, so the loop in ConvertBlob cannot run
    // past its end on account of this count.
    if (blobNext_ < 1 || kOldBlobHeaderSize + int64_t{blobNext_ - 1} * oldBlockSize_ > blob.Size()) {
      throw TUpgradeFault(VASKOR_HEADERCORRUPT);
    }
    // Translated only after blobNext_ has been checked, because LinkOf measures the link against
    // the block count.
    blobFirstFree_ = LinkOf(blobFirstFree_);
  }

  // A block link of the old file as a block number of the new one.
  int32_t LinkOf(int32_t link) const {
    // Before version 5 a link is a byte offset and has to be converted; from then on it is already
    // a block number and only its range is checked. 0 passes in both cases as the end of a chain.
    if (version_ < kVersion300) return BlockOfOffset(link, oldBlockSize_, OldBlockCount());
    if (link < 0 || link > OldBlockCount()) throw TUpgradeFault(VASKOR_MEMOCORRUPT);
    return link;
  }

  void ConvertBlob(TOldFile& blob, const std::string& table, const std::string& work) {
    // ConvertData leaves this header field alone, so it equals oldBlockSize_ and a whole old block
    // fits the buffer.
    const int32_t newBlockSize = GetInt32LE(header_.data() + 51);
    TNewFile file(engine_, memory_, Path(work, engine_.TableBlobExtension()));
    std::array<uint8_t, kBlobHeaderSize> h{};
    TFileHeader{.ChangeCount = blobChangeCount_, .Version = kTableVersion, .Signature = engine_.SignatureDigest(),
                .FirstFreeUnit = blobFirstFree_, .NextUnitNumber = blobNext_}
        .Encode(h.data());
    Encrypt(h.data(), h.size());
    file.Write(0, h.data(), kBlobHeaderSize);
    cursor_.DoLog("BLOB header of " + table + " upgraded to latest table version " + Target());
    std::vector<uint8_t> block(static_cast<size_t>(newBlockSize));
    const int32_t blocks = OldBlockCount();
    // Every block keeps its number, those on the free list included. The references in the
    // records, the links and the first free block therefore stay right without a translation
    // table.
    for (int32_t n = 1; n <= blocks; ++n) {
      std::fill(block.begin(), block.end(), 0);
      blob.Read(kOldBlobHeaderSize + int64_t{n - 1} * oldBlockSize_, block.data(), oldBlockSize_, VASKOR_MEMOCORRUPT);
      // Header and content were scrambled separately, each from the start of the seed pair,
      // whereas the new block is encrypted as one run. The links can only be translated between
      // the two steps.
      Unscramble(block.data(), kOldBlockHeaderSize, kOldBlobBlockSeeds);
      Unscramble(block.data() + kOldBlockHeaderSize, static_cast<size_t>(oldBlockSize_ - kOldBlockHeaderSize),
                 kOldBlobBlockSeeds);
      PutInt32LE(block.data() + kBlockPrevOffset, LinkOf(GetInt32LE(block.data() + kBlockPrevOffset)));
      PutInt32LE(block.data() + kBlockNextOffset, LinkOf(GetInt32LE(block.data() + kBlockNextOffset)));
      Encrypt(block.data(), block.size());
      file.Write(kBlobHeaderSize + int64_t{n - 1} * newBlockSize, block.data(), newBlockSize);
      cursor_.DoSteppedProgress("Upgrading BLOB blocks for " + table, n * 100 / blocks);
    }
    file.Close();
    cursor_.DoLog(std::to_string(blocks) + " BLOB blocks of " + table + " upgraded to latest table version " + Target());
  }

  void ConvertIndex(TOldFile& index, const std::string& table, const std::string& work) {
    std::array<TIndexDescriptor, kIndexSlotCount> slots{};
    // These defaults stand if the index file is missing, so the work table still gets a complete
    // index file.
    slots[0] = DefaultPrimaryIndex();
    slots[kTextIndexSlot] = TextIndexDescriptor();
    int32_t secondaries = 0;
    std::vector<uint8_t> pages;
    if (index.Exists()) {
      index.Open();
      // Before version 3 both the header and the definitions in it are shorter, which is why
      // nearly every offset below has two forms.
      const int32_t headerSize = version_ >= kVersion108 ? 4096 : 2560;
      const bool wide = version_ >= kVersion108;
      const int32_t definitionSize = wide ? 120 : 76;
      std::vector<uint8_t> h(static_cast<size_t>(headerSize));
      index.Read(0, h.data(), headerSize, VASKOR_HEADERCORRUPT);
      Unscramble(h.data(), h.size(), kOldIndexHeaderSeeds);
      secondaries = h[13];
      if (secondaries > kMaxSecondaryIndexes) throw TUpgradeFault(VASKOR_HEADERCORRUPT);
      // A linear search by the number stored in the descriptor, which need not be the field's
      // position. It works only after ConvertData has filled fields_.
      const TKeyFieldLookup lookup = [&](uint16_t number) -> const TFieldDescriptor* {
        for (const TFieldDescriptor& f : fields_) {
          if (f.FieldNumber == number) return &f;
        }
        return nullptr;
      };
      // Entry 0 is the primary index, so the loop runs once more than the number of secondaries.
      // The primary gets no name and is made unique whatever its bytes say.
      for (int32_t i = 0; i <= secondaries; ++i) {
        cursor_.DoSteppedProgress("Upgrading index definitions for " + table, i * 100 / (secondaries + 1));
        const uint8_t* d = h.data() + 14 + static_cast<size_t>(i) * definitionSize;
        TIndexDescriptor x;
        x.Name = i == 0 ? std::string() : OldText(d, 30);
        x.DescendingOption = d[wide ? 33 : 32];
        x.CaseInsensitive = d[wide ? 34 : 33];
        x.Unique = i == 0 ? 1 : d[wide ? 35 : 34];
        x.Compression = wide ? d[36] : uint8_t{icNone};
        x.FieldCount = d[wide ? 37 : 35];
        // Checked before the loop below uses the count to fill the array of field numbers.
        if (x.FieldCount < 1 || x.FieldCount > 16 || x.Compression > icFull) throw TUpgradeFault(VASKOR_HEADERCORRUPT);
        for (int32_t k = 0; k < x.FieldCount; ++k) {
          x.FieldNumbers[static_cast<size_t>(k)] = GetUInt16LE(d + (wide ? 54 : 36) + 2 * k);
          // The old definition has a single direction for the whole index, which is spread here
          // over each of its key fields.
          x.Descending[static_cast<size_t>(k)] = x.DescendingOption != 0 ? 1 : 0;
        }
        // The key size is worked out anew from the converted fields and not taken from the old
        // definition, as it must match the new field sizes and fit 16 bits.
        const std::optional<int32_t> keySize = ComputeKeySize(x, lookup);
        if (!keySize || *keySize > 0xFFFF) throw TUpgradeFault(VASKOR_HEADERCORRUPT);
        x.KeySize = static_cast<uint16_t>(*keySize);
        slots[static_cast<size_t>(i)] = x;
      }
      // Has to follow the loop, which has just filled slot 0 from the file; with this byte set,
      // that definition gives way to the default.
      if (wide && h[3978] != 0) slots[0] = DefaultPrimaryIndex();
      if (version_ == kVersion300) {
        TIndexDescriptor& text = slots[kTextIndexSlot];
        const uint8_t count = h[3891];
        if (count > 16) throw TUpgradeFault(VASKOR_HEADERCORRUPT);
        text.FieldCount = count;
        for (int32_t k = 0; k < count; ++k) {
          const uint16_t number = GetUInt16LE(h.data() + 3908 + 2 * k);
          if (lookup(number) == nullptr) throw TUpgradeFault(VASKOR_HEADERCORRUPT);
          text.FieldNumbers[static_cast<size_t>(k)] = number;
        }
        // The parameter chain in its order; a chain longer than the file has pages loops.
        const int64_t limit = index.Size() / kOldPageSize;
        // Each page names the next at offset 7, and 0 ends the chain. A file of 40960 bytes has 10
        // pages, so asking for an eleventh proves a loop. Without this limit a damaged chain would
        // grow the buffer without end.
        for (int32_t page = GetInt32LE(h.data() + 3950); page != 0;) {
          if (page < 1 || static_cast<int64_t>(pages.size() / kOldPageSize) >= limit) {
            throw TUpgradeFault(VASKOR_INDEXCORRUPT);
          }
          pages.resize(pages.size() + kOldPageSize);
          // Taken anew after each resize, which may move the buffer.
          uint8_t* at = pages.data() + pages.size() - kOldPageSize;
          index.Read(int64_t{page} * kOldPageSize, at, kOldPageSize, VASKOR_INDEXCORRUPT);
          page = GetInt32LE(at + 7);
        }
      }
    }
    const int32_t pageCount = static_cast<int32_t>(pages.size() / kOldPageSize);
    // The pages now lie in chain order and are numbered from 1, so a chain of old pages 7, 3, 9
    // becomes 1, 2, 3 and each link is simply the next number, with 0 in the last.
    for (int32_t n = 1; n <= pageCount; ++n) {
      PutInt32LE(pages.data() + static_cast<size_t>(n - 1) * kOldPageSize + 7, n < pageCount ? n + 1 : 0);
    }
    std::vector<uint8_t> out(static_cast<size_t>(kIndexFileHeaderSize));
    // Only the parameter pages are carried over, so there is no free list and the next page number
    // follows the last of them.
    TFileHeader{.ChangeCount = 0, .Version = kTableVersion, .Signature = engine_.SignatureDigest(),
                .FirstFreeUnit = 0, .NextUnitNumber = pageCount + 1}
        .Encode(out.data());
    out[33] = static_cast<uint8_t>(secondaries);
    // The text index slot's entry points at page 1, where the renumbered chain begins; with no
    // pages it stays 0.
    if (pageCount > 0) PutInt32LE(out.data() + 162 + 4 * kTextIndexSlot, 1);
    for (int32_t i = 0; i < kIndexSlotCount; ++i) {
      slots[static_cast<size_t>(i)].Encode(out.data() + kIndexDescriptorAreaOffset + int64_t{i} * kIndexDescriptorSize);
    }
    // The header, the descriptor area and every page are separate cipher runs, and they are
    // encrypted only after their last change.
    Encrypt(out.data(), kIndexHeaderSize);
    Encrypt(out.data() + kIndexHeaderSize, kIndexDescriptorAreaSize);
    for (int32_t n = 0; n < pageCount; ++n) Encrypt(pages.data() + static_cast<size_t>(n) * kOldPageSize, kOldPageSize);
    TNewFile file(engine_, memory_, Path(work, engine_.TableIndexExtension()));
    file.Write(0, out.data(), static_cast<int64_t>(out.size()));
    if (pageCount > 0) file.Write(kIndexFileHeaderSize, pages.data(), static_cast<int64_t>(pages.size()));
    file.Close();
    cursor_.DoLog("Index definitions of " + table + " upgraded to latest table version " + Target());
  }

  TDataCursor& cursor_;
  TDataEngine& engine_;
  bool memory_;
  std::string folder_;
  uint8_t version_ = 0;
  // Starts as the converted old header and serves the later steps as their source of counts and
  // sizes, until ConvertData patches it and writes it out.
  TDataHeaderImage header_{};
  std::vector<TFieldDescriptor> fields_;
  std::vector<int32_t> oldOffsets_;
  int32_t fieldsBlob_ = 0;
  int32_t oldRecordSize_ = 0;
  int32_t recordSize_ = 0;
  int32_t records_ = 0;
  int32_t oldBlockSize_ = 0;
  int32_t blobNext_ = 1;
  int32_t blobFirstFree_ = 0;
  int32_t blobChangeCount_ = 0;
  const TDataPassword* cipher_ = nullptr;  // the session's entry of an encrypted table's password
};

// The table must be closed and the cursor exclusive and writable. For a remote session the whole
// job is passed on in one request and no file is touched here; otherwise the leftovers of an
// earlier run are cleared first and TTableUpgrade does the work.
void TDataCursor::UpgradeTable(bool progressWanted, bool logWanted) {
  directory_.CommitIfActive();
  if (active_) Raise(VASKOR_TABLEOPEN);
  if (!exclusive_) Raise(VASKOR_NEEDEXCLACCESS);
  if (readOnly_) Raise(VASKOR_OSEACCES);
  if (IsRemote()) {
    SimpleRemoteRequest(
        REQUEST_UPGRADETABLE,
        [&] {
          // The parameters are sent in a fixed order: table name, then the progress flag, then the
          // log flag.
          WriteStringParam(tableName_);
          Request().WriteBool(progressWanted);
          Request().WriteBool(logWanted);
        },
        [] {});
    return;
  }
  // The upgrade reads the table's files themselves: what a dead process left is settled first.
  directory_.SettleSwap(tableName_, true);
  directory_.RemoveDeadWorkFiles();
  try {
    TTableUpgrade(*this).Run();
  } catch (const TUpgradeFault& fault) {
    // The handlers are dropped on each way out of the local run. Here that must come before Raise,
    // which leaves the method. By this point the upgrade object and its open files are already
    // gone.
    onSteppedProgress_.Clear();
    onLog_.Clear();
    Raise(fault.Code, {.Database = GetDatabaseName(), .Table = GetDisplayTableName()});
  } catch (...) {
    onSteppedProgress_.Clear();
    onLog_.Clear();
    throw;
  }
  onSteppedProgress_.Clear();
  onLog_.Clear();
}

}  // namespace vaskor
