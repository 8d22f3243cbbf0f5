// The header and descriptor checks of the data file: `Validate` raises at the first inconsistency,
// `Repair` logs every finding and mends what it safely can. Invariant: the repair never cuts the file on a
// record size that only one of the header and the fields gives, and never replaces a stored layout that
// the file size confirms while records are at stake.
#include <algorithm>
#include <climits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/rtl/bytes.h"
#include "engine/runtime/scalars.h"
#include "engine/storage/tables/datafile.h"
#include "engine/storage/engine.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/fieldsize.h"
#include "engine/storage/tables/filechecks.h"
#include "engine/storage/tables/fileheader.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

namespace {

// Largest declared sizes of string, bytes and variable bytes fields: in characters for wide characters.
constexpr uint16_t kMaxDeclaredSize = 512;
constexpr uint16_t kMaxWideDeclaredSize = 256;

bool HasDeclaredSize(TFieldDataType type) {
  return type == fdString || type == fdBytes || type == fdVarBytes;
}

uint16_t MaxDeclaredSize(const TFieldDescriptor& field) {
  return field.SubType == fsWideChar ? kMaxWideDeclaredSize : kMaxDeclaredSize;
}

// The declared size a repair leaves a field: a size above the type's largest is cut to it; a type
// without a declared size has 0.
uint16_t RepairedSize(const TFieldDescriptor& field) {
  if (!HasDeclaredSize(field.DataType)) return 0;
  return std::min(field.Size, MaxDeclaredSize(field));
}

int64_t RoundedRecordSize(int64_t bytes) {
  return (bytes + 7) / 8 * 8;
}

// A name as SameText compares it: the ASCII letters upper-cased.
std::string FoldedName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded;
}

bool IsValidFieldNameStart(const std::string& name) {
  return !name.empty() && IsIdentStartChar(static_cast<uint8_t>(name[0]));
}

std::string CutFieldName(const std::string& name) {
  return name.substr(0, kFieldNameLength);
}

// Another field's trimmed name equals `name` without regard to case.
bool FieldNameTaken(const std::vector<TFieldDescriptor>& fields, size_t self, const std::string& name) {
  for (size_t j = 0; j < fields.size(); ++j) {
    if (j != self && SameText(Trim(fields[j].Name), name)) return true;
  }
  return false;
}

// `candidate` cut to 60 characters, prefixed with "_" while another field still has the name (a cut can
// make a new duplicate).
std::string UniqueFieldName(const std::vector<TFieldDescriptor>& fields, size_t self, std::string candidate) {
  candidate = CutFieldName(candidate);
  for (size_t tries = 0; tries < kFieldNameLength && FieldNameTaken(fields, self, candidate); ++tries) {
    candidate = CutFieldName("_" + candidate);
  }
  return candidate;
}

}  // namespace

void TDataFile::Validate() {
  const uint32_t locale = GetLocaleId();
  if (locale != 0 && !DataEngine().IsValidLocale(locale)) Raise(VASKOR_CANNOTLOADLDDRV);

  // The trimmed names and the field numbers of all fields, counted for the duplicate checks.
  std::unordered_map<std::string, int32_t> trimmedNames;
  std::unordered_map<uint16_t, int32_t> numbers;
  for (const auto& field : fields_) {
    ++trimmedNames[FoldedName(Trim(field->Name))];
    ++numbers[field->FieldNumber];
  }

  int64_t offset = kRecordHeaderSize;
  for (size_t n = 0; n < fields_.size(); ++n) {
    TFieldDescriptor& field = *fields_[n];
    CalcPhysicalFieldSize(field);
    SetPhysicalDecimals(field);
    if (!IsValidFieldNameStart(field.Name) || field.Name.size() > kFieldNameLength)
      Raise(VASKOR_HEADERCORRUPT);
    const std::string folded = FoldedName(field.Name);
    // The field's own trimmed name counts once among the names when it equals the name.
    const int32_t own = FoldedName(Trim(field.Name)) == folded ? 1 : 0;
    const auto same = trimmedNames.find(folded);
    if (numbers[field.FieldNumber] > 1 || (same != trimmedNames.end() && same->second > own)) {
      Raise(VASKOR_HEADERCORRUPT);
    }
    if (field.DataType == fdNone) Raise(VASKOR_HEADERCORRUPT);
    if (HasDeclaredSize(field.DataType) ? field.Size > MaxDeclaredSize(field) : field.Size != 0) {
      Raise(VASKOR_HEADERCORRUPT);
    }
    if (!IsValidFieldValueText(field.DefaultValue, field.DataType) ||
        !IsValidFieldValueText(field.MinValue, field.DataType) ||
        !IsValidFieldValueText(field.MaxValue, field.DataType)) {
      Raise(VASKOR_HEADERCORRUPT);
    }
    if (field.Decimals != 0 && field.DataType != fdBCD) Raise(VASKOR_HEADERCORRUPT);
    if (field.RecordOffset != offset) Raise(VASKOR_HEADERCORRUPT);
    offset += field.PhysicalSize + 1;
    if (static_cast<size_t>(field.FieldNumber) != n + 1) Raise(VASKOR_HEADERCORRUPT);
  }

  const int32_t recordSize = GetRecordSize();
  if (RoundedRecordSize(offset) != recordSize || recordSize == 0) Raise(VASKOR_HEADERCORRUPT);
  const int64_t fileSize = GetSize();
  const int64_t headerSize = GetHeaderSize();
  const int64_t dataBytes = std::max<int64_t>(fileSize - headerSize, 0);
  const int64_t records = dataBytes / recordSize;
  // Whole or partial records beyond the header's count are an append that died before its header
  // write: nothing leads to them, and the next append writes over them. Fewer records than the header
  // counts is damage.
  const int64_t slots = static_cast<int64_t>(GetNextRecordNumber()) - 1;
  if (slots < 0 || records < slots) Raise(VASKOR_HEADERCORRUPT);
  const int32_t firstFree = GetInt32LE(header_.data() + kFileHeaderFirstFreeOffset);
  if (firstFree < 0 || firstFree > slots) Raise(VASKOR_HEADERCORRUPT);
}

bool TDataFile::Repair(const TRepairLog& log, bool verifyOnly) {
  TRepairReport report(log, verifyOnly);
  const bool repairing = report.Repairing();
  // Records still waiting go out under the layout they were made with, before the layout may change.
  if (repairing) FlushAll();

  // Working copies: a verify-only run finds what a repairing run fixes, and changes nothing.
  std::vector<TFieldDescriptor> fields;
  fields.reserve(fields_.size());
  for (const auto& field : fields_) fields.push_back(*field);

  // The record size the fields give once their sizes are mended, and the layout the repair keeps. The
  // stored size and offsets are trusted while the file size confirms them; the fields' size replaces
  // them only when it agrees with the header, when the file holds no record to misread, or when it, and
  // not the stored one, agrees with the file size.
  int64_t computed = kRecordHeaderSize;
  for (const TFieldDescriptor& field : fields) {
    computed += PhysicalFieldSize(field.DataType, field.SubType, RepairedSize(field)) + 1;
  }
  computed = RoundedRecordSize(computed);
  const int32_t stored = GetRecordSize();
  const int64_t fileSize = GetSize();
  const int64_t headerSize = GetHeaderSize();
  const int64_t dataBytes = std::max<int64_t>(fileSize - headerSize, 0);
  const bool computedFits = computed <= kMaxRecordSize;
  bool useComputed = false;
  if (computedFits && (computed == stored || dataBytes == 0)) {
    useComputed = true;
  } else if (!(stored > 0 && dataBytes % stored == 0)) {
    useComputed = computedFits && dataBytes % computed == 0;
  }
  const int32_t recordSize = useComputed ? static_cast<int32_t>(computed) : stored;

  int64_t offset = kRecordHeaderSize;
  for (size_t n = 0; n < fields.size(); ++n) {
    TFieldDescriptor& field = fields[n];
    CalcPhysicalFieldSize(field);
    SetPhysicalDecimals(field);
    const std::string number = std::to_string(field.FieldNumber);

    if (field.Name.empty()) {
      report.Fixed("Invalid field name (blank) for field # " + number + " in table header");
      field.Name = "Repaired_Fld" + number;
    } else if (!IsValidFieldNameStart(field.Name)) {
      report.Fixed("Invalid field name (first character) for field " + field.Name + " in table header");
      field.Name = CutFieldName("_" + field.Name);
    }
    if (field.Name.size() > kFieldNameLength) {
      report.Fixed("Invalid field name (too long) for field " + field.Name + " in table header");
      field.Name = CutFieldName(field.Name);
    }
    if (FieldNameTaken(fields, n, field.Name)) {
      report.Fixed("Invalid field name (duplicate) for field " + field.Name + " in table header");
      // "_" first: a name that starts with the field number's digits would be refused by Validate.
      field.Name = UniqueFieldName(fields, n, "_" + number + field.Name);
    }
    const std::string& name = field.Name;

    if (field.DataType == fdNone) {
      report.NotFixed("Invalid field data type (Unknown) for field " + name + " in table header");
    }
    if (HasDeclaredSize(field.DataType)) {
      const std::string text =
          "Invalid field length for field " + name + " in table header (" + std::to_string(field.Size) + ")";
      if (field.Size > MaxDeclaredSize(field)) {
        report.Fixed(text);
        field.Size = MaxDeclaredSize(field);
        CalcPhysicalFieldSize(field);
      } else if (field.Size == 0) {
        report.NotFixed(text);
      }
    } else if (field.Size != 0) {
      report.Fixed("Invalid field length for field " + name + " in table header");
      field.Size = 0;
      CalcPhysicalFieldSize(field);
    }
    if (!IsValidFieldValueText(field.DefaultValue, field.DataType)) {
      report.Fixed("Invalid default value for field " + name + " in table header");
      field.DefaultValue.clear();
    }
    if (!IsValidFieldValueText(field.MinValue, field.DataType)) {
      report.Fixed("Invalid minimum value for field " + name + " in table header");
      field.MinValue.clear();
    }
    if (!IsValidFieldValueText(field.MaxValue, field.DataType)) {
      report.Fixed("Invalid maximum value for field " + name + " in table header");
      field.MaxValue.clear();
    }
    if (field.Decimals != 0 && field.DataType != fdBCD) {
      report.Fixed("Invalid field decimals for field " + name + " in table header");
      field.Decimals = 0;
      SetPhysicalDecimals(field);
    }
    if (field.RecordOffset != offset) {
      const std::string text = "Invalid field offset for field " + name + " in table header";
      if (useComputed) {
        report.Fixed(text);
        field.RecordOffset = static_cast<uint16_t>(offset);  // below the record size, which fits
      } else {
        report.NotFixed(text);
      }
    }
    offset += field.PhysicalSize + 1;
    if (static_cast<size_t>(field.FieldNumber) != n + 1) {
      report.Fixed("Invalid field number for field " + name + " in table header");
      field.FieldNumber = static_cast<uint16_t>(n + 1);
    }
  }

  if (computed != stored) {
    const std::string text = "Invalid physical record length in table header";
    if (useComputed) {
      report.Fixed(text);
    } else {
      report.NotFixed(text);
    }
  }
  // Whether the record size in use divides what the file holds (once a misaligned tail is cut): only then
  // does the file size give the record count.
  bool aligned = true;
  if (fileSize > headerSize) {
    const int64_t remainder = recordSize > 0 ? dataBytes % recordSize : dataBytes;
    if (remainder != 0) {
      const std::string text = "Physical records not aligned on even record size boundaries";
      // Only a record size that the header and the fields both give may cut the file.
      if (computed == stored) {
        report.Fixed(text);
        if (repairing) CutFileTail(*this, fileSize - remainder);
      } else {
        report.NotFixed(text);
        aligned = false;
      }
    }
  }
  const int64_t records = recordSize > 0 ? dataBytes / recordSize : 0;
  bool setNext = false;
  if (records + 1 != GetNextRecordNumber()) {
    const std::string text = "Physical record count not correct";
    if (aligned && records < INT32_MAX) {
      report.Fixed(text);
      setNext = true;
    } else {
      report.NotFixed(text);
    }
  }
  const int32_t firstFree = GetInt32LE(header_.data() + kFileHeaderFirstFreeOffset);
  if (firstFree < 0 || firstFree > records) report.Fixed("Invalid next free record pointer");
  const auto blobFields = std::count_if(
      fields.begin(), fields.end(), [](const TFieldDescriptor& field) { return field.DataType == fdBlob; });
  if (blobFields != GetBlobFieldCount()) report.Fixed("Invalid BLOB field count in table header");

  if (repairing) {
    for (size_t n = 0; n < fields.size(); ++n) *fields_[n] = fields[n];
    uint8_t* header = header_.data();
    if (useComputed) PutUInt16LE(header + kDataHeaderRecordSizeAt, static_cast<uint16_t>(computed));
    if (setNext) PutInt32LE(header + kFileHeaderNextUnitOffset, static_cast<int32_t>(records + 1));
    PutUInt16LE(header + kDataHeaderBlobFieldCountAt, static_cast<uint16_t>(blobFields));
    header[kFileHeaderVersionOffset] = kTableVersion;
    // The table repair rebuilds the free chain.
    PutInt32LE(header + kFileHeaderFirstFreeOffset, 0);
    MarkHeader();
    descriptorsModified_ = true;
    // Cached records may have another size now, or lie beyond the file.
    DiscardAll();
    ResetCache();
  }
  return report.Clean();
}

}  // namespace vaskor
