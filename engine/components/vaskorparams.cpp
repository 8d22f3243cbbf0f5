// Parameters and their collection (see vaskorparams.h).
// Invariant: a record built here is exactly the sum of (physical size + 1) of its parameters, and
// every value is written within its own slot.
#include "engine/components/vaskorparams.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/components/engineerror.h"
#include "engine/components/vaskordataset.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/fielddesc.h"
#include "engine/runtime/scalars.h"
#include "engine/storage/hooks.h"
#include "platform/dataset/component.h"
#include "platform/dataset/dberror.h"
#include "platform/dataset/params.h"
#include "platform/dataset/stream.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/bytes.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/stringlist.h"

namespace vaskor {

namespace {

// Keeps named, typed parameters and converts them between variants, native bytes, the engine's
// parameter record and a streamed form. The accessors reach type, value and flags through the
// first item of the same name, so repeated names share one value; that item is cached per
// parameter, and the cache must be dropped whenever names or items change. For a query, SQL text
// is parsed into names, values are set by name, and a build then sizes each value before writing
// descriptors, record and BLOB list. The way back decodes a record or a stream into freshly added
// items.
constexpr int32_t kBlobSlotSize = 8;  // int32 length, uint32 index into the BLOB list
// Checked at the start of a record build, not when items are added, so a collection may hold more
// until it is sent.
constexpr int kMaxParams = 1023;
// Four decimals match the currency unit of 1/10000, so a value rounded as currency fits the BCD
// without further loss.
constexpr int kBcdScale = 4;
// Applies to the name in a field descriptor only; the item itself keeps its full name.
constexpr size_t kMaxNameLength = 60;

// The framework type a value of no declared type gives its parameter.
TFieldType TypeOfVariant(const TVariant& value) {
  switch (value.Type()) {
    case TVarType::varBoolean:
      return ftBoolean;
    case TVarType::varInt64: {
      // Only the range decides the type: 2147483647 gives ftInteger, 2147483648 gives ftLargeint.
      const int64_t number = value.AsInt64();
      return number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max()
                 ? ftInteger
                 : ftLargeint;
    }
    case TVarType::varDouble:
      return ftFloat;
    case TVarType::varDate:
      return ftDateTime;
    case TVarType::varString:
      return ftString;
    default:
      return ftUnknown;
  }
}

// The value converted to the variant kind a field of the type holds; raises when it cannot be.
// None for a type without a variant kind.
std::optional<TVariant> ConvertToType(const TVariant& value, TFieldType type) {
  // There are two ways to fail: an accessor raises when this value does not convert, and an empty
  // result means the type can hold no variant at all. SetDataType answers both by clearing the
  // parameter.
  switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
    case ftMemo:
    case ftBlob:
    case ftGraphic:
    case ftBytes:
    case ftVarBytes:
      return TVariant(value.AsString());
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc:
    case ftLargeint:
      return TVariant(value.AsInt64());
    case ftFloat:
    case ftCurrency:
    case ftBCD:
      return TVariant(value.AsFloat());
    case ftDate:
    case ftTime:
    case ftDateTime:
      return TVariant::FromDateTime(value.AsDateTime());
    case ftBoolean:
      return TVariant(value.AsBoolean());
    default:
      return std::nullopt;
  }
}

// The size of a type's native value when it is fixed; 0 for texts and byte arrays, whose size is their
// value's. Types without a native value raise with the parameter's name.
int32_t FixedNativeSize(TFieldType type, const std::string& name) {
  // The raising cases have no break or return, so they rely on DatabaseErrorFmt not coming back.
  switch (type) {
    case ftUnknown:
      DatabaseErrorFmt("Field '%s' is of an unknown type", name);
    case ftADT:
    case ftArray:
    case ftReference:
    case ftDataSet:
      DatabaseErrorFmt("Field '%s' is of an unsupported type", name);
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftMemo:
    case ftGraphic:
      return 0;
    default:
      // String types answer 0 here too, which sends GetDataSize on to measure the text.
      return IsStringType(type) ? 0 : NativeFieldSize(type, 0);
  }
}

bool IsRawBytesType(TFieldType type) {
  switch (type) {
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftMemo:
    case ftGraphic:
      return true;
    default:
      return false;
  }
}

// The value of native bytes of the type (see TVASKORParam::GetData); `size` bytes are readable and at
// least the type's fixed size.
TVariant NativeToVariant(TFieldType type, const uint8_t* bytes, size_t size) {
  // The inverse of GetData for each type; a change of layout in one has to be made in the other,
  // or streamed values read back wrongly.
  switch (type) {
    case ftSmallint:
      return static_cast<int64_t>(GetInt16LE(bytes));
    case ftWord:
      return static_cast<int64_t>(GetUInt16LE(bytes));
    case ftBoolean:
      return GetInt16LE(bytes) != 0;
    case ftInteger:
    case ftAutoInc:
      return static_cast<int64_t>(GetInt32LE(bytes));
    case ftLargeint:
      return GetInt64LE(bytes);
    case ftFloat:
    case ftCurrency:
      return GetDoubleLE(bytes);
    case ftBCD: {
      TCurrency currency = 0;
      // Bytes that are no valid BCD give 0 instead of an error. The currency integer counts
      // ten-thousandths, so 125000 becomes 12.5.
      if (!TryBcdToCurrency(bytes, currency)) currency = 0;
      return static_cast<double>(currency) / 10000.0;
    }
    case ftDate:
      return TVariant::FromDateTime(TimeStampToDateTime({GetInt32LE(bytes), 0}));
    case ftTime:
      // The stored integer is milliseconds since midnight, and a date-time counts in days:
      // 43200000 becomes 0.5, which is noon.
      return TVariant::FromDateTime(static_cast<double>(GetInt32LE(bytes)) / kMSecsPerDay);
    case ftDateTime: {
      // The double holds day number times milliseconds per day plus the milliseconds of that day.
      // Division gives back the day and the remainder the time: 2 * 86400000 + 1000 splits into
      // day 2 and 1000 ms.
      const auto whole = static_cast<int64_t>(GetDoubleLE(bytes));
      return TVariant::FromDateTime(TimeStampToDateTime(
          {static_cast<int32_t>(whole / kMSecsPerDay), static_cast<int32_t>(whole % kMSecsPerDay)}));
    }
    case ftUnknown:
    case ftADT:
    case ftArray:
    case ftReference:
    case ftDataSet:
      return {};
    default:
      // Raw bytes keep their full size, embedded zeros included, while text ends at its first zero
      // byte or at `size` if there is none.
      if (IsRawBytesType(type)) return std::string(reinterpret_cast<const char*>(bytes), size);
      return std::string(reinterpret_cast<const char*>(bytes),
                         strnlen(reinterpret_cast<const char*>(bytes), size));
  }
}

// Rounds halves away from zero at the fourth decimal: 1.23456 becomes 12345.6, then 12346, then
// 1.2346.
double RoundToCurrency(double value) {
  return std::round(value * 10000.0) / 10000.0;
}

// Replaces the buffer's contents and length, so whatever size it was given before does not matter.
void PutText(std::vector<uint8_t>& bytes, const std::string& text, bool terminated) {
  bytes.assign(text.begin(), text.end());
  if (terminated) bytes.push_back(0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// TVASKORParam

TVASKORParam& TVASKORParam::Reference() {
  // Looked up once and kept until TVASKORParams::Update resets it. A parameter outside a
  // collection stands for itself.
  if (reference_ == nullptr) reference_ = collection_ != nullptr ? collection_->FirstOfName(*this) : this;
  return *reference_;
}

void TVASKORParam::SetName(const std::string& name) {
  // Changes this item's own spelling, not that of the item it refers to. The update is needed
  // because a rename can join or leave a group of equal names and so change which item comes first
  // for others.
  name_ = name;
  if (collection_ != nullptr) collection_->Update();
}

std::string TVASKORParam::GetDisplayName() const {
  return name_.empty() ? "TVASKORParam" : name_;
}

TFieldType TVASKORParam::DataType() {
  return Reference().dataType_;
}

const TVariant& TVASKORParam::Value() {
  return Reference().value_;
}

bool TVASKORParam::Bound() {
  return Reference().bound_ != 0;
}

bool TVASKORParam::IsNull() {
  TVASKORParam& param = Reference();
  // Either sign is enough: the flag, or a variant that is empty.
  return param.null_ != 0 || param.value_.IsNull();
}

// Leaves the type and the bound flag alone, so a cleared parameter can still be bound and sent as
// a typed NULL.
void TVASKORParam::Clear() {
  TVASKORParam& param = Reference();
  param.null_ = 1;
  param.value_ = TVariant{};
}

void TVASKORParam::SetValue(const TVariant& value) {
  TVASKORParam& param = Reference();
  // The framework's variant has one empty kind; it stands for an unassigned value.
  param.bound_ = value.IsNull() ? 0 : 1;
  param.null_ = value.IsNull() ? 1 : 0;
  // A declared type is kept whatever the value's kind; only an undeclared one is taken from the
  // value. An empty value leaves it ftUnknown.
  if (param.dataType_ == ftUnknown) param.dataType_ = TypeOfVariant(value);
  param.value_ = value;
}

void TVASKORParam::SetDataType(TFieldType type) {
  TVASKORParam& param = Reference();
  // The type goes in first and the old value is then dropped, unless the owner is being designed.
  // Callers must therefore set the type before the value; the reverse order loses the value.
  param.dataType_ = type;
  const TComponent* owner = collection_ != nullptr ? collection_->Owner() : nullptr;
  if (owner == nullptr || !owner->HasState(csDesigning)) {
    param.Clear();
    return;
  }
  if (param.IsNull()) return;
  // At design time the value survives a change of type if it converts, for example the text of a
  // number to ftInteger; otherwise the parameter becomes null and no error reaches the caller.
  try {
    std::optional<TVariant> converted = ConvertToType(param.value_, type);
    if (converted)
      param.value_ = std::move(*converted);
    else
      param.Clear();
  } catch (const std::exception&) {
    param.Clear();
  }
}

void TVASKORParam::SetTyped(TFieldType type, const TVariant& value) {
  // Written before the value so that SetValue finds a declared type and does not derive one. The
  // field is set directly because SetDataType would also clear or convert the old value.
  Reference().dataType_ = type;
  SetValue(value);
}

bool TVASKORParam::AsBoolean() {
  return IsNull() ? false : Value().AsBoolean();
}
double TVASKORParam::AsFloat() {
  return IsNull() ? 0.0 : Value().AsFloat();
}
double TVASKORParam::AsCurrency() {
  // Rounding happens on reading; the stored value keeps its full precision.
  return IsNull() ? 0.0 : RoundToCurrency(Value().AsFloat());
}
int32_t TVASKORParam::AsInteger() {
  return IsNull() ? 0 : static_cast<int32_t>(Value().AsInt64());
}
int64_t TVASKORParam::AsLargeInt() {
  return IsNull() ? 0 : Value().AsInt64();
}
TDateTime TVASKORParam::AsDateTime() {
  return IsNull() ? 0.0 : Value().AsDateTime();
}
std::string TVASKORParam::AsString() {
  return IsNull() ? std::string{} : Value().AsString();
}

// For ftString "abc" this is 4, with the terminating zero, and for ftBytes "abc" it is 3. A null
// value counts as empty text, giving 1 and 0.
int32_t TVASKORParam::GetDataSize() {
  const TFieldType type = DataType();
  if (const int32_t fixed = FixedNativeSize(type, name_); fixed > 0) return fixed;
  const auto length = static_cast<int32_t>(AsString().size());
  return IsRawBytesType(type) ? length : length + 1;
}

std::vector<uint8_t> TVASKORParam::GetData() {
  std::vector<uint8_t> bytes;
  GetData(bytes);
  return bytes;
}

void TVASKORParam::GetData(std::vector<uint8_t>& bytes) {
  // Fixed-size types write into this zeroed room, so it must be sized first; the text and byte
  // branches replace it with their own length. A null number is written as 0, since the buffer
  // itself cannot express null.
  bytes.assign(static_cast<size_t>(std::max(GetDataSize(), 0)), 0);
  switch (DataType()) {
    case ftSmallint:
    case ftWord:
      // One signed write serves both types because only the 16 bits matter: a word of 65535 is
      // stored as FF FF and read back unsigned as 65535.
      PutInt16LE(bytes.data(), static_cast<int16_t>(AsLargeInt()));
      break;
    case ftBoolean:
      PutInt16LE(bytes.data(), AsBoolean() ? 1 : 0);
      break;
    case ftInteger:
    case ftAutoInc:
      PutInt32LE(bytes.data(), AsInteger());
      break;
    case ftFloat:
    case ftCurrency:
      PutDoubleLE(bytes.data(), AsFloat());
      break;
    case ftBCD:
      // Rounding to the nearest integer matters: a product such as 12345.999999 in binary floating
      // point must become 12346, not be cut to 12345.
      CurrencyToBcd(kBcdScale, bytes.data(), static_cast<TCurrency>(std::llround(AsCurrency() * 10000.0)));
      break;
    case ftDate:
      PutInt32LE(bytes.data(), DateTimeToTimeStamp(AsDateTime()).Date);
      break;
    case ftTime:
      PutInt32LE(bytes.data(), DateTimeToTimeStamp(AsDateTime()).Time);
      break;
    case ftDateTime: {
      const TTimeStamp stamp = DateTimeToTimeStamp(AsDateTime());
      // Date and time are packed into one count of milliseconds, which NativeToVariant splits
      // again by division and remainder.
      PutDoubleLE(bytes.data(), static_cast<double>(stamp.Date) * kMSecsPerDay + stamp.Time);
      break;
    }
    case ftLargeint:
      PutInt64LE(bytes.data(), AsLargeInt());
      break;
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftMemo:
    case ftGraphic:
      PutText(bytes, AsString(), false);
      break;
    default:
      PutText(bytes, AsString(), true);
      break;
  }
}

void TVASKORParam::Assign(TVASKORParam& source) {
  if (&source == this) return;
  // Everything is read from the source before the first write, because the source may be another
  // item of the same name in this collection and so share the fields about to be overwritten.
  const TFieldType type = source.DataType();
  const bool null = source.IsNull();
  const TVariant value = source.Value();
  const bool bound = source.Bound();
  const std::string name = source.Name();
  Reference().dataType_ = type;
  if (null)
    Clear();
  else
    SetValue(value);
  // Must follow the value, as SetValue derives the bound flag from whether the value is empty. The
  // name comes last because a rename can change which item the earlier writes go to.
  SetBound(bound);
  if (name != name_) SetName(name);
}

void TVASKORParam::Assign(const TParam& source) {
  Reference().dataType_ = source.DataType();
  if (source.IsNull())
    Clear();
  else
    SetValue(source.Value());
  SetBound(source.Bound());
  if (source.Name() != name_) SetName(source.Name());
}

void TVASKORParam::Assign(const TStringList& lines) {
  std::string text;
  // Every line gets its line break, the last one too: "a" and "b" become "a\r\nb\r\n".
  for (int i = 0; i < lines.Count(); ++i) text.append(lines[i]).append("\r\n");
  SetAsMemo(text);
}

void TVASKORParam::Assign(TVASKORDataSet& dataSet) {
  TMemoryStream stream;
  dataSet.SaveToStream(stream);
  SetTyped(ftBlob, std::string(stream.Bytes().begin(), stream.Bytes().end()));
}

void TVASKORParam::Assign(IStreamPersist& object) {
  TMemoryStream stream;
  object.SaveToStream(stream);
  SetTyped(ftGraphic, std::string(stream.Bytes().begin(), stream.Bytes().end()));
}

void TVASKORParam::Assign(TComponent& source) {
  // Data sets are tested first, so one that is also a streamable object is stored as ftBlob
  // through its own overload and not as ftGraphic.
  if (auto* dataSet = dynamic_cast<TVASKORDataSet*>(&source)) return Assign(*dataSet);
  if (auto* object = dynamic_cast<IStreamPersist*>(&source)) return Assign(*object);
  throw EConvertError(FormatOne("Cannot assign a %s to a TVASKORParam",
                                source.Name().empty() ? std::string_view("TComponent") : source.Name()));
}

void TVASKORParam::AssignTo(TParam& destination) {
  TParams* collection = destination.Collection();
  // Ends the update in its destructor, so the collection is released even if one of the setters
  // below throws. A parameter without a collection needs no bracket.
  struct TUpdateBracket {
    TParams* Params;
    explicit TUpdateBracket(TParams* params) : Params(params) {
      if (Params != nullptr) Params->BeginUpdate();
    }
    ~TUpdateBracket() {
      if (Params != nullptr) Params->EndUpdate();
    }
  } bracket(collection);
  destination.SetDataType(DataType());
  if (IsNull())
    destination.Clear();
  else
    destination.SetValue(Value());
  destination.SetBound(Bound());
  // Passes on this item's own spelling, although type, value and flags came from the first item of
  // the name.
  destination.SetName(name_);
}

void TVASKORParam::AssignTo(TVASKORDataSet& dataSet) {
  const std::string bytes = AsString();
  TMemoryStream stream;
  stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing leaves the position at the end, so it is moved back for the load to start at the first
  // byte.
  stream.SetPosition(0);
  dataSet.LoadFromStream(stream);
}

void TVASKORParam::AssignFieldValue(TField& field, const TVariant& value) {
  TFieldType type = field.DataType();
  // Such a memo field is passed as text, and BuildParamRecord then chooses by the length of the
  // actual value whether it travels inline or as a memo BLOB.
  if (type == ftMemo && field.Size() > static_cast<int32_t>(kMaxInlineText)) type = ftString;
  Reference().dataType_ = type;
  if (value.IsNull())
    Clear();
  else
    SetValue(value);
  // Bound even for a null value: an empty field is a deliberate NULL here, whereas SetValue alone
  // would leave the parameter unbound.
  SetBound(true);
}

void TVASKORParam::AssignField(TField& field) {
  AssignFieldValue(field, field.Value());
  SetName(field.FieldName());
}

void TVASKORParam::AssignTo(TField& field) {
  field.SetValue(Value());
}

void TVASKORParam::LoadFromStream(TStream& stream, TFieldType blobType) {
  // Has to come before the value is stored, since changing the type can clear it.
  SetDataType(blobType);
  std::string bytes(static_cast<size_t>(std::max<int64_t>(stream.Size(), 0)), '\0');
  stream.SetPosition(0);
  // Shrinks the text to the bytes really read; a negative result from the read counts as none.
  bytes.resize(static_cast<size_t>(
      std::max<int64_t>(stream.Read(bytes.data(), static_cast<int64_t>(bytes.size())), 0)));
  SetValue(bytes);
}

void TVASKORParam::SaveToStream(TStream& stream) {
  const std::string text = AsString();
  stream.SetPosition(0);
  stream.Write(text.data(), static_cast<int64_t>(text.size()));
}

// ---------------------------------------------------------------------------------------------------
// TVASKORParams

TVASKORParam* TVASKORParams::FirstOfName(const TVASKORParam& item) {
  // Searches from the front, so the earliest item wins. An item of the collection finds itself at
  // the latest, and the fallback below serves one that is not in it.
  for (const std::unique_ptr<TVASKORParam>& param : items_)
    if (CompareTextSign(param->name_, item.name_) == 0) return param.get();
  return const_cast<TVASKORParam*>(&item);
}

TVASKORParam& TVASKORParams::Items(int index) {
  // The result may be a different object from the one at `index`, namely the first of its name. An
  // index out of range, negative ones included, throws std::out_of_range.
  return items_.at(static_cast<size_t>(index))->Reference();
}

// Returns the new item itself, even if an earlier one has the same name. The reference stays valid
// while the list grows, because the items are allocated separately.
TVASKORParam& TVASKORParams::Add(const std::string& name) {
  TVASKORParam& param = *items_.emplace_back(std::make_unique<TVASKORParam>(this));
  param.name_ = name;
  Update();
  return param;
}

void TVASKORParams::Clear() {
  items_.clear();
}

void TVASKORParams::Update() {
  // Needed after any change of names or items. The next use of each parameter then looks up its
  // first item again.
  for (const std::unique_ptr<TVASKORParam>& param : items_) param->reference_ = nullptr;
}

TVASKORParam* TVASKORParams::FindParam(std::string_view name) {
  // Names equal under the collation are equal to each other: the first item spelt exactly so is the
  // answer when no earlier item stands for it, which its kept reference tells without the collator.
  for (const std::unique_ptr<TVASKORParam>& param : items_) {
    if (param->name_ != name) continue;
    // With items "ID" and "id", a search for "id" meets the second item, whose reference is the
    // first. The loop then stops, and the comparing search below returns "ID".
    if (&param->Reference() == param.get()) return param.get();
    break;
  }
  for (const std::unique_ptr<TVASKORParam>& param : items_)
    if (CompareTextSign(param->name_, name) == 0) return param.get();
  return nullptr;
}

TVASKORParam& TVASKORParams::ParamByName(std::string_view name) {
  TVASKORParam* param = FindParam(name);
  if (param == nullptr) DatabaseErrorFmt("Parameter '%s' not found", name);
  return *param;
}

// Matches by name, not position. Items here without a counterpart keep their values, source items
// without one are skipped, and a match also takes over the source's spelling.
void TVASKORParams::AssignValues(TVASKORParams& other) {
  for (const std::unique_ptr<TVASKORParam>& source : other.items_)
    if (TVASKORParam* param = FindParam(source->name_); param != nullptr && param != source.get())
      param->Assign(*source);
}

bool TVASKORParams::IsEqual(TVASKORParams& other) {
  if (Count() != other.Count()) return false;
  for (int i = 0; i < Count(); ++i) {
    TVASKORParam& mine = Items(i);
    TVASKORParam& theirs = other.Items(i);
    // The variant kinds must agree as well, so an integer 1 and a floating-point 1 count as
    // different.
    if (mine.Value().Type() != theirs.Value().Type()) return false;
    if (!mine.Value().IsNull() && !(mine.Value() == theirs.Value())) return false;
    // Names are compared on the items themselves and byte for byte, because Items() would hide a
    // second spelling behind the first.
    if (items_[static_cast<size_t>(i)]->name_ != other.items_[static_cast<size_t>(i)]->name_ ||
        mine.DataType() != theirs.DataType() || mine.IsNull() != theirs.IsNull() ||
        mine.Bound() != theirs.Bound())
      return false;
  }
  return true;
}

void TVASKORParams::Assign(TVASKORParams& source) {
  // Without this check the clearing below would destroy the source before it is copied.
  if (&source == this) return;
  Clear();
  for (const std::unique_ptr<TVASKORParam>& item : source.items_) Add(item->name_).Assign(*item);
}

void TVASKORParams::AssignTo(TParams& destination) {
  destination.BeginUpdate();
  try {
    destination.Clear();
    for (const std::unique_ptr<TVASKORParam>& item : items_) item->AssignTo(destination.Add());
  } catch (...) {
    // Balances the BeginUpdate above before the error goes on; otherwise the destination would
    // stay in its updating state.
    destination.EndUpdate();
    throw;
  }
  destination.EndUpdate();
}

std::string TVASKORParams::ParseSQL(std::string_view sql, TScriptPosition& position, bool create) {
  std::vector<std::string> names;
  std::string statement = vaskor::ParseSQL(sql, position, create, names);
  // Without `create` the collection is untouched. With it the old items and their values are gone,
  // and ParseSQLKeepingValues is the way to retain them.
  if (create) {
    Clear();
    for (const std::string& name : names) Add(name);
  }
  return statement;
}

void TVASKORParams::ParseSQLKeepingValues(std::string_view sql, TScriptPosition& position,
                                          std::string& statement) {
  vaskor::ParseSQL(sql, position, true, names_, statement);
  if (!RebuildsUnchanged(names_)) {
    // Built aside because the old values must still exist while they are matched by name. Going
    // from parameters a and b to b and c, b keeps its value, c starts empty and a disappears.
    TVASKORParams rebuilt(owner_);
    for (const std::string& name : names_) rebuilt.Add(name);
    rebuilt.AssignValues(*this);
    Assign(rebuilt);
  }
}

// Whether a rebuild from `names` that takes over this collection's values would give back every item as
// it stands: the names alike byte for byte and in order, none the second of its name, and the null flag
// and type of each as assigning the value sets them.
bool TVASKORParams::RebuildsUnchanged(const std::vector<std::string>& names) {
  if (names.size() != items_.size()) return false;
  for (size_t i = 0; i < names.size(); ++i) {
    TVASKORParam& param = *items_[i];
    // An item that refers to another one is a repeated name, whose own fields may differ from the
    // shared ones, so it forces a rebuild.
    if (param.name_ != names[i] || &param.Reference() != &param) return false;
    const bool empty = param.value_.IsNull();
    if ((param.null_ != 0) != empty || (!empty && param.dataType_ == ftUnknown)) return false;
  }
  return true;
}

// Works in two passes: the first converts and measures each value and raises on errors, the second
// lays out descriptors and bytes. Offsets and the record's length depend on sizes known only after
// the first.
int TVASKORParams::BuildParamRecord(TProcedureResults& results) {
  // A query runs again and again with new values of the same types: the descriptors equal to this
  // build's are taken over, and the record and the values keep their storage.
  std::vector<TOwnedFieldDescriptor> earlier = std::move(results.Descriptors);
  std::vector<uint8_t> record = std::move(results.Record);
  // Emptied before anything can raise, so an error in the measuring pass leaves no descriptors or
  // record of the previous build behind.
  results = TProcedureResults{};
  if (Count() > kMaxParams) DatabaseError("Too many parameters");
  // The slots only grow and keep their buffers between builds; those beyond Count() are left over
  // from a larger build and not read.
  if (slots_.size() < static_cast<size_t>(Count())) slots_.resize(static_cast<size_t>(Count()));
  size_t recordSize = 0;
  for (int i = 0; i < Count(); ++i) {
    // Takes the value from the first item of the name, while each position still gets its own
    // field. A name used twice is sent twice with the same value.
    TVASKORParam& param = Items(i);
    // The engine type is asked for before the value's bytes, so a parameter without a type is named
    // as such rather than as a field of an unknown type.
    const TEngineFieldType type = EngineFieldTypeOf(param.DataType());
    if (type.DataType == fdNone)
      DatabaseErrorFmt("No parameter type for parameter '%s'", items_[static_cast<size_t>(i)]->name_);
    TSlot& slot = slots_[static_cast<size_t>(i)];
    slot.Type = type;
    param.GetData(slot.Data);
    // The data includes the terminating zero, hence the one extra byte. Longer text becomes a memo
    // BLOB, which carries its length and so drops the zero.
    if (slot.Type.DataType == fdString && slot.Data.size() > kMaxInlineText + 1) {
      slot.Type = {fdBlob, fsMemo};
      slot.Data.pop_back();
    }
    slot.Size = slot.Type.DataType == fdBlob ? kBlobSlotSize : static_cast<int32_t>(slot.Data.size());
    // One byte in front of each value holds its null indicator. An integer of 4 bytes and the text
    // "abc" with its zero take 5 + 5 = 10 bytes, at offsets 0 and 5.
    recordSize += static_cast<size_t>(slot.Size) + 1;
    // Offsets are stored in 16 bits. A record of at most 65536 bytes keeps the last field's offset
    // within 65535, because each field takes at least its indicator byte.
    if (recordSize > std::numeric_limits<uint16_t>::max() + size_t{1})
      DatabaseError("Parameter record too large");
  }
  results.Record = std::move(record);
  // Zeroing makes every field null at first, so below only fields with a value need their
  // indicator set.
  results.Record.assign(recordSize, 0);
  results.Descriptors.reserve(static_cast<size_t>(Count()));
  size_t offset = 0;
  for (size_t i = 0; i < static_cast<size_t>(Count()); ++i) {
    TSlot& slot = slots_[i];
    TVASKORParam& param = Items(static_cast<int>(i));
    TFieldDescriptor descriptor;
    // Field numbers start at 1, not 0.
    descriptor.FieldNumber = static_cast<uint16_t>(i + 1);
    descriptor.Name.assign(items_[i]->name_, 0, kMaxNameLength);
    descriptor.DataType = slot.Type.DataType;
    descriptor.SubType = slot.Type.SubType;
    descriptor.Size = static_cast<uint16_t>(slot.Size);
    descriptor.PhysicalSize = static_cast<uint16_t>(slot.Size);
    if (slot.Type.DataType == fdBCD) descriptor.Decimals = descriptor.PhysicalDecimals = kBcdScale;
    descriptor.RecordOffset = static_cast<uint16_t>(offset);
    if (i < earlier.size() && earlier[i] != nullptr && *earlier[i] == descriptor)
      results.Descriptors.push_back(std::move(earlier[i]));
    else
      results.Descriptors.emplace_back(new TFieldDescriptor(std::move(descriptor)),
                                       [](TFieldDescriptor* d) { delete d; });
    // Points at the indicator byte, with the value following at +1. It is taken before the offset
    // moves on, and the record is not resized after this.
    uint8_t* field = results.Record.data() + offset;
    offset += static_cast<size_t>(slot.Size) + 1;
    if (slot.Type.DataType == fdBlob) {
      PutInt32LE(field + 1, static_cast<int32_t>(slot.Data.size()));
      // Moved: a large value is not held here after the build.
      results.Blobs.push_back(std::move(slot.Data));
      // A moved-from vector has no guaranteed contents, so it is emptied explicitly for the next
      // build.
      slot.Data.clear();
      // Taken after the push, so the stored index starts at 1 for the first BLOB.
      PutUInt32LE(field + 5, static_cast<uint32_t>(results.Blobs.size()));
    } else {
      std::memcpy(field + 1, slot.Data.data(), slot.Data.size());
    }
    // The indicator stays 0, which marks NULL, even though the value's bytes were already copied.
    if (param.IsNull()) continue;
    if (slot.Type.DataType == fdString) {
      // An empty text reaches the engine as NULL; only fixed characters keep their trailing blanks.
      std::string text = param.AsString();
      // Only this copy is trimmed, to decide the indicator; the record keeps the blanks. For "   "
      // nothing but blanks is found, npos + 1 wraps to 0, the whole text is erased and the field
      // is NULL.
      if (slot.Type.SubType != fsFixedChar) text.erase(text.find_last_not_of(' ') + 1);
      field[0] = text.empty() ? 0 : 1;
    } else {
      field[0] = 1;
    }
  }
  results.Count = Count();
  return Count();
}

void TVASKORParams::LoadFromEngineRecord(std::span<TFieldDescriptor* const> descriptors,
                                         const uint8_t* record, const TBlobResolver& blobs) {
  Clear();
  for (const TFieldDescriptor* descriptor : descriptors) {
    // Empty entries are skipped and add no parameter, so positions here can differ from those in
    // the descriptor list.
    if (descriptor == nullptr) continue;
    TVASKORParam& param = Add(descriptor->Name);
    // Set before the value so that SetValue does not derive a type of its own, and so that a null
    // field still has its declared type.
    param.dataType_ = DecodeFieldDescriptor(*descriptor).DataType;
    // Without a record the parameters are still created with name and type, each of them null.
    const uint8_t* field = record != nullptr ? record + descriptor->RecordOffset : nullptr;
    if (field == nullptr || field[0] == 0) {
      param.Clear();
      continue;
    }
    const uint8_t* value = field + 1;
    if (descriptor->DataType == fdBlob) {
      const int32_t length = GetInt32LE(value);
      std::span<const uint8_t> bytes = blobs ? blobs(GetUInt32LE(value + 4)) : std::span<const uint8_t>{};
      // The smaller of the claimed length and the bytes delivered wins, and a negative length
      // counts as 0. With no resolver the value is an empty text rather than null.
      bytes = bytes.first(std::min(bytes.size(), static_cast<size_t>(std::max(length, 0))));
      param.SetValue(std::string(bytes.begin(), bytes.end()));
    } else if (param.dataType_ == ftUnknown) {
      param.Clear();
    } else {
      // A descriptor from a client may claim a size beyond the room its record gives the value.
      param.SetValue(NativeToVariant(param.dataType_, value,
                                     std::min<size_t>(descriptor->Size, descriptor->PhysicalSize)));
    }
  }
}

namespace {

// Little-endian readers of the streamed form; running short of bytes means a damaged form.
void ReadExact(TStream& stream, void* buffer, int64_t count) {
  if (count < 0 || stream.Read(buffer, count) != count) throw EVASKOREngineError(VASKOR_UNCOMPRESS);
}

int32_t ReadInt32(TStream& stream) {
  uint8_t bytes[4];
  ReadExact(stream, bytes, 4);
  return GetInt32LE(bytes);
}

uint8_t ReadByte(TStream& stream) {
  uint8_t byte = 0;
  ReadExact(stream, &byte, 1);
  return byte;
}

// A length read from the stream, refused when more bytes are claimed than remain.
size_t ReadLength(TStream& stream) {
  const int32_t length = ReadInt32(stream);
  // Compared with what remains after the length itself: with 10 bytes left, 11 is refused. Callers
  // can thus allocate the length before reading.
  if (length < 0 || length > stream.Size() - stream.Position()) throw EVASKOREngineError(VASKOR_UNCOMPRESS);
  return static_cast<size_t>(length);
}

}  // namespace

// Streamed form: int32 count; per parameter: int32 name length, the name, one byte DataType; unless
// ftUnknown: int32 value size and the value (BLOB types raw, others native bytes); one byte null flag
// (non-zero: null); one byte bound flag.
void TVASKORParams::ReadBinaryData(TStream& stream) {
  Clear();
  try {
    const size_t count = ReadLength(stream);  // each parameter takes more than one byte
    for (size_t i = 0; i < count; ++i) {
      std::string name(ReadLength(stream), '\0');
      ReadExact(stream, name.data(), static_cast<int64_t>(name.size()));
      const uint8_t type = ReadByte(stream);
      // Checked before the cast, so no number beyond the last known type becomes a TFieldType.
      if (type > ftGuid) throw EVASKOREngineError(VASKOR_UNCOMPRESS);
      TVASKORParam& param = Add(name);
      param.dataType_ = static_cast<TFieldType>(type);
      // A parameter of unknown type has neither size nor value in the stream; its null flag
      // follows the type byte directly.
      if (param.dataType_ != ftUnknown) {
        std::vector<uint8_t> bytes(ReadLength(stream));
        ReadExact(stream, bytes.data(), static_cast<int64_t>(bytes.size()));
        const size_t fixed = static_cast<size_t>(FixedNativeSize(param.dataType_, name));
        // NativeToVariant reads the type's full fixed size without checking, so a shorter value
        // has to be refused here. Text and byte types have a fixed size of 0 and pass with any
        // length.
        if (bytes.size() < fixed) throw EVASKOREngineError(VASKOR_UNCOMPRESS);
        param.SetValue(NativeToVariant(param.dataType_, bytes.data(), bytes.size()));
      }
      // The flags must come after the value, since SetValue sets both itself. A set null flag
      // discards the value just read, and the stored bound flag then replaces the derived one.
      if (ReadByte(stream) != 0) param.Clear();
      param.bound_ = ReadByte(stream) != 0 ? 1 : 0;
    }
  } catch (...) {
    // A failed read leaves the collection empty rather than partly filled; the previous items are
    // already gone by then.
    Clear();
    throw;
  }
}

}  // namespace vaskor
