// The named parameters of the component layer: typed values that SQL markers, update statements and
// engine callbacks share. Invariant: every marker of one name reads and writes the first parameter of
// that name (any case), so several markers of a name always hold one value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/sql/parsing/scriptsplit.h"
#include "platform/dataset/fields.h"
#include "platform/dataset/variant.h"

namespace vaskor {

class IStreamPersist;
class TComponent;
class TField;
class TParam;
class TParams;
class TStream;
class TStringList;
class TVASKORDataSet;
class TVASKORParams;
struct TFieldDescriptor;
struct TProcedureResults;

// The bytes behind a BLOB reference id of an engine record; an unknown id gives none.
using TBlobResolver = std::function<std::span<const uint8_t>(uint32_t id)>;

class TVASKORParam {
 public:
  explicit TVASKORParam(TVASKORParams* collection) : collection_(collection) {}

  const std::string& Name() const { return name_; }
  void SetName(const std::string& name);
  std::string GetDisplayName() const;
  TFieldType DataType();
  void SetDataType(TFieldType type);
  const TVariant& Value();
  void SetValue(const TVariant& value);
  bool Bound();
  void SetBound(bool bound) { Reference().bound_ = bound ? 1 : 0; }
  bool IsNull();
  void Clear();

  void SetAsBoolean(bool value) { SetTyped(ftBoolean, value); }
  void SetAsFloat(double value) { SetTyped(ftFloat, value); }
  void SetAsCurrency(double value) { SetTyped(ftCurrency, value); }
  void SetAsBCD(double value) { SetTyped(ftBCD, value); }
  void SetAsInteger(int32_t value) { SetTyped(ftInteger, static_cast<int64_t>(value)); }
  void SetAsLargeInt(int64_t value) { SetTyped(ftLargeint, value); }
  void SetAsWord(uint16_t value) { SetTyped(ftWord, static_cast<int64_t>(value)); }
  void SetAsSmallInt(int16_t value) { SetTyped(ftSmallint, static_cast<int64_t>(value)); }
  void SetAsDate(TDateTime value) { SetTyped(ftDate, TVariant::FromDateTime(value)); }
  void SetAsTime(TDateTime value) { SetTyped(ftTime, TVariant::FromDateTime(value)); }
  void SetAsDateTime(TDateTime value) { SetTyped(ftDateTime, TVariant::FromDateTime(value)); }
  void SetAsMemo(const std::string& value) { SetTyped(ftMemo, value); }
  void SetAsBlob(const std::string& value) { SetTyped(ftBlob, value); }
  void SetAsString(const std::string& value) { SetValue(value); }

  // A null parameter reads as false, 0 or the empty text; conversion errors of the variant pass through.
  bool AsBoolean();
  double AsFloat();
  double AsCurrency();  // rounded to 4 decimals
  double AsBCD() { return AsCurrency(); }
  int32_t AsInteger();
  int64_t AsLargeInt();
  TDateTime AsDateTime();
  std::string AsString();

  // The value's native bytes, as an engine record holds them behind the null byte (BLOBs: the text).
  int32_t GetDataSize();
  std::vector<uint8_t> GetData();
  // The same bytes into `bytes`, which keeps its storage.
  void GetData(std::vector<uint8_t>& bytes);

  // Takes data type, value (or null), bound flag and name of the source.
  void Assign(TVASKORParam& source);
  void Assign(const TParam& source);
  void Assign(TField& field) { AssignField(field); }
  // The list's text, one line break behind each line, as a memo.
  void Assign(const TStringList& lines);
  // The dataset's table stream as a BLOB; a dataset without a table stream raises "Abstract error".
  void Assign(TVASKORDataSet& dataSet);
  // What the object writes of itself, as a graphic.
  void Assign(IStreamPersist& object);
  // A table or query component, or a stream-persistent component; any other raises EConvertError.
  void Assign(TComponent& source);
  // Takes the field's type, value and name; a memo of more than 512 characters' size becomes a string.
  void AssignField(TField& field);
  void AssignFieldValue(TField& field, const TVariant& value);
  void AssignTo(TField& field);
  // Type, value (or null), bound flag and name, inside one update bracket of the destination's collection.
  void AssignTo(TParam& destination);
  // The value's bytes, loaded by the dataset as a table stream; a damaged stream raises the load's error.
  void AssignTo(TVASKORDataSet& dataSet);

  // The whole stream, from its start, becomes the value of the given BLOB type.
  void LoadFromStream(TStream& stream, TFieldType blobType);
  // Writes the value's text at the start of the stream.
  void SaveToStream(TStream& stream);

 private:
  friend class TVASKORParams;
  TVASKORParam& Reference();
  void SetTyped(TFieldType type, const TVariant& value);

  TVASKORParams* collection_;
  TVASKORParam* reference_ = nullptr;  // cached; forgotten by TVASKORParams::Update
  TVariant value_;
  uint8_t null_ = 1;
  std::string name_;
  TFieldType dataType_ = ftUnknown;
  uint8_t bound_ = 0;
};

class TVASKORParams {
 public:
  explicit TVASKORParams(TComponent* owner = nullptr) : owner_(owner) {}
  TVASKORParams(const TVASKORParams&) = delete;
  TVASKORParams& operator=(const TVASKORParams&) = delete;

  TComponent* Owner() const { return owner_; }
  int Count() const { return static_cast<int>(items_.size()); }
  // The parameter that item `index` stands for: the first item of its name.
  TVASKORParam& Items(int index);
  TVASKORParam& Add(const std::string& name = {});
  void Clear();
  // Forgets every item's cached reference, after names or the set of items changed.
  void Update();

  TVASKORParam* FindParam(std::string_view name);
  TVASKORParam& ParamByName(std::string_view name);  // "Parameter '%s' not found" when none
  void AssignValues(TVASKORParams& other);
  bool IsEqual(TVASKORParams& other);
  void Assign(TVASKORParams& source);
  // Into another collection of this kind: that one assigns from this one.
  void AssignTo(TVASKORParams& destination) { destination.Assign(*this); }
  // Every parameter into a framework collection, replacing what it held, in one update bracket.
  void AssignTo(TParams& destination);
  // Reads the streamed form older programs stored (the collection's "Data"); it is never written.
  // A damaged form raises engine error 15002 and leaves the collection empty.
  void ReadBinaryData(TStream& stream);

  // Reads one statement of `sql` from `position` on, markers replaced by '?'; with `create` the
  // collection is rebuilt from the statement's markers, one item per marker with a name.
  std::string ParseSQL(std::string_view sql, TScriptPosition& position, bool create);
  // The same with `create`, each new item taking the value of this collection's item of its name. A
  // statement with the names of the last one, in its order, keeps the items as they are.
  // The statement's text goes into `statement`, which keeps its storage.
  void ParseSQLKeepingValues(std::string_view sql, TScriptPosition& position, std::string& statement);

  // One descriptor per parameter and one record image of all values. BLOB values (and strings of more
  // than 512 characters, which travel as memos) go to `results.Blobs`; the record slot holds the
  // length and the 1-based index into that list. Returns the number of parameters. The descriptors of
  // `results` that equal this build's are kept, and its record keeps its storage.
  int BuildParamRecord(TProcedureResults& results);
  // Rebuilds the collection from descriptors and one record; `blobs` resolves BLOB references.
  void LoadFromEngineRecord(std::span<TFieldDescriptor* const> descriptors, const uint8_t* record,
                            const TBlobResolver& blobs);

 private:
  friend class TVASKORParam;
  TVASKORParam* FirstOfName(const TVASKORParam& item);
  bool RebuildsUnchanged(const std::vector<std::string>& names);

  TComponent* owner_;
  std::vector<std::unique_ptr<TVASKORParam>> items_;
  // Each parameter's engine type and bytes in the last BuildParamRecord; kept for the storage.
  struct TSlot {
    TEngineFieldType Type;
    int32_t Size = 0;
    std::vector<uint8_t> Data;
  };
  std::vector<TSlot> slots_;
  // The marker names of the last statement parsed, kept for the storage.
  std::vector<std::string> names_;
};

}  // namespace vaskor
