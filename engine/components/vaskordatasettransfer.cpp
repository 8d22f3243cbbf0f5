// The dataset's transfers: import from and export to delimited text files, and loading and saving table
// streams, through the cursor's own workers.
// Invariant: whatever a transfer does or raises, an open dataset ends in browse state on a record the
// cursor shows, and the descriptor copies it handed the cursor are freed.
#include <memory>
#include <vector>

#include "engine/components/vaskordataset.h"
#include "engine/cursor/cursor.h"
#include "platform/dataset/dberror.h"
#include "platform/dataset/stream.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/stringlist.h"

namespace vaskor {

namespace {

// A delimited file has room for this many columns.
constexpr int kMaxTransferColumns = 1024;

// Copies of field descriptors, one per file column; a null entry skips its column.
struct TColumns {
  std::vector<std::unique_ptr<TFieldDescriptor>> Copies;
  std::vector<const TFieldDescriptor*> Pointers;

  void Add(const TFieldDescriptor* descriptor) {
    Copies.push_back(descriptor != nullptr ? std::make_unique<TFieldDescriptor>(*descriptor) : nullptr);
    Pointers.push_back(Copies.back().get());
  }
};

void CheckColumnCount(int count) {
  if (count > kMaxTransferColumns) DatabaseError("Too many fields for import or export");
}

// Every cursor field in order.
void AddEveryField(TDataCursor& cursor, TColumns& columns) {
  const int32_t count = cursor.GetFieldCount();
  CheckColumnCount(count);
  for (int32_t n = 1; n <= count; ++n) columns.Add(cursor.GetFieldDef(n));
}

}  // namespace

template <typename Work>
void TVASKORDataSet::Transfer(TDataCursor& cursor, const TProgressEvent& event, bool reread, Work work) {
  if (Active()) CheckBrowseMode();
  cursor.SetOnProgress(this, [this, &event](void*, int percent) {
    if (event) event(*this, static_cast<uint16_t>(percent));
  });
  const bool progress = static_cast<bool>(event);
  const bool wasEmpty = !Active() || IsEmpty();
  auto restore = [&] {
    if (!Active()) return;
    SyncCursor();
    if (!reread) return;
    if (wasEmpty)
      First();
    else
      Resync();
  };
  try {
    work(progress);
  } catch (...) {
    // The transfer's error is the one that travels.
    try {
      restore();
    } catch (...) {
    }
    throw;
  }
  restore();
}

void TVASKORDataSet::DoImportTable(TDataCursor& cursor, const std::string& fileName, char delimiter,
                                   bool header, const TStringList* fields, const std::string& dateFormat,
                                   const std::string& timeFormat, char decimalSeparator) {
  Transfer(cursor, OnImportProgress, true, [&](bool progress) {
    TColumns columns;
    if (header) {
      // The file's first line names its columns.
    } else if (fields == nullptr) {
      AddEveryField(cursor, columns);
    } else {
      CheckColumnCount(fields->Count());
      for (int i = 0; i < fields->Count(); ++i)
        columns.Add(cursor.HasField((*fields)[i]) ? cursor.GetFieldDefByName((*fields)[i]) : nullptr);
    }
    cursor.ImportTable(fileName, delimiter, columns.Pointers, dateFormat, timeFormat, decimalSeparator,
                       header, progress);
  });
}

void TVASKORDataSet::DoExportTable(TDataCursor& cursor, const std::string& fileName, char delimiter,
                                   bool header, const TStringList* fields, const std::string& dateFormat,
                                   const std::string& timeFormat, char decimalSeparator) {
  Transfer(cursor, OnExportProgress, false, [&](bool progress) {
    TColumns columns;
    if (fields == nullptr) {
      AddEveryField(cursor, columns);
    } else {
      CheckColumnCount(fields->Count());
      for (int i = 0; i < fields->Count(); ++i) columns.Add(cursor.GetFieldDefByName((*fields)[i]));
    }
    cursor.ExportTable(fileName, delimiter, columns.Pointers, dateFormat, timeFormat, decimalSeparator,
                       header, progress);
  });
}

void TVASKORDataSet::DoLoadFromStream(TDataCursor& cursor, TStream& stream) {
  Transfer(cursor, OnLoadFromStreamProgress, true, [&](bool progress) {
    const int64_t size = stream.Size();
    if (size <= 0) return;
    std::vector<uint8_t> image(static_cast<size_t>(size));
    stream.SetPosition(0);
    const int64_t read = stream.Read(image.data(), size);
    image.resize(static_cast<size_t>(read));
    cursor.LoadFromStream(image, 0, progress, false);
  });
}

void TVASKORDataSet::DoSaveToStream(TDataCursor& cursor, TStream& stream) {
  Transfer(cursor, OnSaveToStreamProgress, false, [&](bool progress) {
    std::vector<uint8_t> image = cursor.SaveToStream(0, progress);
    stream.SetSize(0);
    stream.SetPosition(0);
    stream.Write(image.data(), static_cast<int64_t>(image.size()));
  });
}

void TVASKORDataSet::ImportTable(const std::string&, char, bool, const TStringList*, const std::string&,
                                 const std::string&, char) {
  throw Exception("Abstract error");
}

void TVASKORDataSet::ExportTable(const std::string&, char, bool, const TStringList*, const std::string&,
                                 const std::string&, char) {
  throw Exception("Abstract error");
}

void TVASKORDataSet::LoadFromStream(TStream&) {
  throw Exception("Abstract error");
}

void TVASKORDataSet::SaveToStream(TStream&) {
  throw Exception("Abstract error");
}

}  // namespace vaskor
