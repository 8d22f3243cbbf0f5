// Field and index definitions of the table component (see vaskordefs.h).
// Invariant: every change of an item reaches its collection once, or once per outermost update.
#include "engine/components/vaskordefs.h"

#include <limits>

#include "engine/components/engineerror.h"
#include "platform/dataset/dberror.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

namespace {

// Stores the value and notifies only when it differs, so reading a definition back in is no change.
template <typename T, typename Notify>
void Store(T& member, const T& value, Notify notify) {
  if (member == value) return;
  member = value;
  notify();
}

// Ignoring case: `fields` equals `prefix` or continues with ";" right after it.
bool StartsWithFieldList(const std::string& fields, const std::string& prefix) {
  // For the prefix "Name", "Name;City" matches, while "NameExt" does not, because the character
  // after the prefix is "E" and not a semicolon.
  if (fields.size() < prefix.size()) return false;
  if (!SameText(fields.substr(0, prefix.size()), prefix)) return false;
  return fields.size() == prefix.size() || fields[prefix.size()] == ';';
}

}  // namespace

// ---- Collections

void TVASKORDefsBase::Update() {
  // Asks the owner to read the definitions when they are first needed. The flag is set only after
  // the handler returns, so a reading that raised is tried again on the next call.
  if (updated_) return;
  if (OnUpdate) OnUpdate();
  updated_ = true;
}

void TVASKORDefsBase::EndUpdate() {
  // An end without a matching begin is ignored, which keeps the counter from going below zero.
  if (updating_ == 0) return;
  // Only the outermost end reports. Two nested updates with three changes between them lead to a
  // single OnChange, and with no change to none.
  if (--updating_ == 0 && pending_) {
    // Reset before the handler runs, so a change the handler makes within an update of its own is
    // recorded afresh.
    pending_ = false;
    if (OnChange) OnChange();
  }
}

void TVASKORDefsBase::Changed() {
  if (updating_ > 0) {
    pending_ = true;
    return;
  }
  if (OnChange) OnChange();
}

// ---- Field definitions

int32_t TVASKORFieldDef::DefaultSize(TFieldType type) {
  // The size a field gets when its type is set; SetSize may replace it afterwards. Types that take
  // no size get 0.
  switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
      return 20;
    case ftBytes:
    case ftVarBytes:
      return 16;
    case ftBCD:
      return 4;
    case ftArray:
      return 10;
    case ftGuid:
      return 38;
    default:
      return 0;
  }
}

void TVASKORFieldDef::SetName(const std::string& value) {
  Store(name_, value, [this] { Changed(); });
}
void TVASKORFieldDef::SetFieldNo(int32_t value) {
  Store(fieldNo_, value, [this] { Changed(); });
}

// A new type discards the earlier size and engine subtype, so callers must set the type before the
// size. It notifies even when the type is the same, since the size may still have been reset.
void TVASKORFieldDef::SetDataType(TFieldType value) {
  dataType_ = value;
  size_ = DefaultSize(value);
  engineSubType_ = 0;
  Changed();
}

void TVASKORFieldDef::SetSize(int32_t value) {
  // Checked before it is stored: a refused size must not stay behind in the definition.
  if (dataType_ != ftUnknown && value != 0) {
    // The range is tested before the cast to 16 bits, in which 65546 would wrap to 10 and might
    // pass as valid.
    if (value < 0 || value > std::numeric_limits<uint16_t>::max()) DatabaseError("Invalid field size");
    CheckFieldSize(dataType_, static_cast<uint16_t>(value));
  }
  Store(size_, value, [this] { Changed(); });
}

void TVASKORFieldDef::SetAttributes(uint8_t value) {
  Store(attributes_, value, [this] { Changed(); });
}

void TVASKORFieldDef::SetRequired(bool value) {
  // Changes only the required bit and leaves the other attributes as they are. SetAttributes then
  // notifies only if the bit was really different.
  SetAttributes(value ? static_cast<uint8_t>(attributes_ | faRequired)
                      : static_cast<uint8_t>(attributes_ & ~faRequired));
}

void TVASKORFieldDef::SetDefaultValue(const std::string& value) {
  Store(defaultValue_, value, [this] { Changed(); });
}
void TVASKORFieldDef::SetMinValue(const std::string& value) {
  Store(minValue_, value, [this] { Changed(); });
}
void TVASKORFieldDef::SetMaxValue(const std::string& value) {
  Store(maxValue_, value, [this] { Changed(); });
}
void TVASKORFieldDef::SetDescription(const std::string& value) {
  Store(description_, value, [this] { Changed(); });
}
void TVASKORFieldDef::SetCharCase(TFieldCharCase value) {
  Store(charCase_, value, [this] { Changed(); });
}
void TVASKORFieldDef::SetCompression(uint8_t value) {
  Store(compression_, value, [this] { Changed(); });
}

// Copies the members directly, so the whole definition counts as one change. The item keeps its
// own collection; only the description of the field is taken over.
void TVASKORFieldDef::Assign(const TVASKORFieldDef& source) {
  if (&source == this) return;
  name_ = source.name_;
  fieldNo_ = source.fieldNo_;
  dataType_ = source.dataType_;
  size_ = source.size_;
  attributes_ = source.attributes_;
  defaultValue_ = source.defaultValue_;
  minValue_ = source.minValue_;
  maxValue_ = source.maxValue_;
  description_ = source.description_;
  charCase_ = source.charCase_;
  compression_ = source.compression_;
  engineSubType_ = source.engineSubType_;
  Changed();
}

void TVASKORFieldDef::Assign(const TFieldDef& source) {
  // An item without a collection has nothing to hold back notifications on, so an empty local one
  // takes that place for the update guard.
  TVASKORDefsBase detached;
  TDefsUpdate update(collection_ != nullptr ? *collection_ : detached);
  SetFieldNo(source.FieldNo);
  SetName(source.Name);
  // The type comes before the size, because setting it resets the size to the default.
  SetDataType(source.DataType);
  SetSize(source.Size);
  SetRequired(source.Required);
}

void TVASKORFieldDef::AssignTo(TFieldDef& target) const {
  target.FieldNo = fieldNo_;
  target.Name = name_;
  // SetRequired keeps this as a bit among the attributes, while the framework's definition has a
  // member of its own for it.
  target.DataType = dataType_;
  target.Size = size_;
  target.Required = Required();
  // The framework's definition carries the engine attributes too; a copy that dropped them would
  // create a different table from it.
  target.DefaultValue = defaultValue_;
  target.MinValue = minValue_;
  target.MaxValue = maxValue_;
  target.Description = description_;
  target.CharCase = charCase_;
  target.Compression = compression_;
}

TVASKORFieldDef& TVASKORFieldDefs::AddNumbered(int32_t fieldNo, const std::string& name, TFieldType dataType,
                                               int32_t size, bool required, const std::string& defaultValue,
                                               const std::string& minValue, const std::string& maxValue,
                                               const std::string& description, TFieldCharCase charCase,
                                               uint8_t compression) {
  // Checked first, so a missing name raises before anything has been created.
  if (name.empty()) DatabaseError("Field name missing");
  // Built apart from the collection, which hears of it only once it is complete.
  auto item = std::make_unique<TVASKORFieldDef>();
  item->SetFieldNo(fieldNo);
  item->SetName(name);
  // The type precedes the size here too: SetSize checks against it, and setting it later would
  // replace the size with the default.
  item->SetDataType(dataType);
  item->SetSize(size);
  item->SetRequired(required);
  item->SetDefaultValue(defaultValue);
  item->SetMinValue(minValue);
  item->SetMaxValue(maxValue);
  item->SetDescription(description);
  item->SetCharCase(charCase);
  item->SetCompression(compression);
  item->collection_ = this;
  items_.push_back(std::move(item));
  Changed();
  // The collection owns its items through pointers, so this reference stays valid when the list
  // grows, for as long as the item itself remains.
  return *items_.back();
}

// Raises when the name is unknown; callers that want to test for a field use IndexOf, which gives
// a negative index instead.
TVASKORFieldDef& TVASKORFieldDefs::Find(const std::string& name) const {
  int index = IndexOf(name);
  if (index < 0) DatabaseErrorFmt("Field '%s' not found", name);
  return Items(index);
}

void TVASKORFieldDefs::Assign(const TFieldDefs& source) {
  // Holds back notifications for the clearing and every item, so listeners hear of one change and
  // never see a half-filled list reported.
  TDefsUpdate update(*this);
  Clear();
  for (int i = 0; i < source.Count(); ++i) {
    const TFieldDef& from = source[i];
    TVASKORFieldDef& item = NewItem();
    // Takes over number, name, type, size and the required flag. The engine attributes are set one
    // by one after it.
    item.Assign(from);
    item.SetDefaultValue(from.DefaultValue);
    item.SetMinValue(from.MinValue);
    item.SetMaxValue(from.MaxValue);
    item.SetDescription(from.Description);
    // The source holds the case as a plain value that may lie outside the enumeration; anything
    // above fcUpperCase becomes fcNoChange.
    item.SetCharCase(from.CharCase <= fcUpperCase ? static_cast<TFieldCharCase>(from.CharCase) : fcNoChange);
    item.SetCompression(from.Compression);
  }
}

void TVASKORFieldDefs::AssignTo(TFieldDefs& target) const {
  target.BeginUpdate();
  target.Clear();
  try {
    for (const auto& item : items_) {
      TFieldDef definition;
      item->AssignTo(definition);
      target.Add(definition);
    }
  } catch (...) {
    // The target's update must be closed on this path as well, or it would go on holding back its
    // notifications.
    target.EndUpdate();
    throw;
  }
  target.EndUpdate();
}

// ---- Index definitions

void TVASKORIndexDef::SetName(const std::string& value) {
  Store(name_, value, [this] { Changed(); });
}

std::string TVASKORIndexDef::DisplayName() const {
  // Only a primary index without a name gets the placeholder. It is for display; the stored name
  // stays empty.
  if (name_.empty() && (options_ & ixPrimary) != 0) return "<Primary>";
  return name_;
}

void TVASKORIndexDef::SetFields(const std::string& value) {
  // Setting plain fields also turns an expression index into an ordinary one. The same text is
  // therefore no change only if the index was not an expression before.
  if (value == fields_ && (options_ & ixExpression) == 0) return;
  options_ &= ~static_cast<uint32_t>(ixExpression);
  fields_ = value;
  Changed();
}

void TVASKORIndexDef::SetDescFields(const std::string& value) {
  if (value == descFields_) return;
  // Naming descending fields implies the descending option. Emptying the list does not take the
  // option away; that is up to SetOptions.
  if (!value.empty()) options_ |= ixDescending;
  descFields_ = value;
  Changed();
}

void TVASKORIndexDef::SetOptions(uint32_t value) {
  if (value == options_) return;
  options_ = value;
  // Descending without a field list means that all fields descend: with the fields "Name;City" the
  // descending list becomes "Name;City" too. The fields must be set beforehand for this to work.
  if ((options_ & ixDescending) != 0 && descFields_.empty()) descFields_ = fields_;
  Changed();
}

void TVASKORIndexDef::SetCompression(TIndexCompression value) {
  Store(compression_, value, [this] { Changed(); });
}
void TVASKORIndexDef::SetNoKeyStatistics(bool value) {
  Store(noKeyStatistics_, value, [this] { Changed(); });
}

void TVASKORIndexDef::Assign(const TVASKORIndexDef& source) {
  if (&source == this) return;
  name_ = source.name_;
  fields_ = source.fields_;
  descFields_ = source.descFields_;
  options_ = source.options_;
  compression_ = source.compression_;
  noKeyStatistics_ = source.noKeyStatistics_;
  Changed();
}

// Writes the members directly and not through the setters, so options and descending fields arrive
// just as the source has them, without one adjusting the other.
void TVASKORIndexDef::Assign(const TIndexDef& source) {
  name_ = source.Name;
  fields_ = source.Fields;
  descFields_ = source.DescFields;
  options_ = source.Options;
  // The framework's definition supplies neither of these two, so they go back to their defaults
  // and an item used before does not keep its old settings.
  compression_ = icNone;
  noKeyStatistics_ = false;
  Changed();
}

void TVASKORIndexDef::AssignTo(TIndexDef& target) const {
  target.Name = name_;
  target.Fields = Fields();
  target.DescFields = descFields_;
  target.Options = options_;
}

TVASKORIndexDef& TVASKORIndexDefs::Add(const std::string& name, const std::string& fields, uint32_t options,
                                       const std::string& descFields, TIndexCompression compression,
                                       bool noKeyStatistics) {
  // Tested before an item is created, so a refused name leaves the collection unchanged.
  if (IndexOf(name) >= 0) DatabaseErrorFmt("Duplicate index name '%s'", name);
  TDefsUpdate update(*this);
  TVASKORIndexDef& item = NewItem();
  item.SetName(name);
  // The order of the setters matters. SetFields removes the expression option, so the options must
  // follow it, and SetOptions needs the fields in place to fill in missing descending fields.
  item.SetFields(fields);
  item.SetDescFields(descFields);
  // SetOptions replaces the whole mask. With options 0 and descending fields "City", the
  // descending bit that SetDescFields has just set would be lost without the OR.
  item.SetOptions(options | (item.Options() & ixDescending));
  item.SetCompression(compression);
  item.SetNoKeyStatistics(noKeyStatistics);
  return item;
}

TVASKORIndexDef& TVASKORIndexDefs::Find(const std::string& name) const {
  int index = IndexOf(name);
  if (index < 0) DatabaseErrorFmt("Index '%s' not found", name);
  return Items(index);
}

// Accepts case-sensitive and case-insensitive indexes alike and raises where FindIndexForFields
// returns null.
TVASKORIndexDef& TVASKORIndexDefs::GetIndexForFields(const std::string& fields) {
  TVASKORIndexDef* found = FindIndexForFields(fields, false);
  if (found == nullptr) DatabaseErrorFmt("No index for fields '%s'", fields);
  return *found;
}

TVASKORIndexDef* TVASKORIndexDefs::FindIndexForFields(const std::string& fields, bool caseInsensitive) {
  // The definitions may not have been read yet; searching without this could miss an existing
  // index.
  Update();
  // Expression and descending indexes are left out, since they do not order records by the plain
  // ascending fields. A case-insensitive request needs such an index, while a request without it
  // takes either kind.
  auto fits = [caseInsensitive](const TVASKORIndexDef& item) {
    if ((item.Options() & (ixExpression | ixDescending)) != 0) return false;
    return !caseInsensitive || (item.Options() & ixCaseInsensitive) != 0;
  };
  // An exact match wins over a longer index wherever it stands. With indexes on "Name;City" and
  // then "Name", a search for "Name" returns the second, and the first only if the second is
  // missing. The fields must lead the index: "City" alone finds neither.
  for (const auto& item : items_)
    if (fits(*item) && SameText(item->Fields(), fields)) return item.get();
  for (const auto& item : items_)
    if (fits(*item) && StartsWithFieldList(item->Fields(), fields)) return item.get();
  return nullptr;
}

void TVASKORIndexDefs::Assign(const TIndexDefs& source) {
  // Clearing and refilling reach the listeners as one change.
  TDefsUpdate update(*this);
  Clear();
  for (int i = 0; i < source.Count(); ++i) NewItem().Assign(source[i]);
}

void TVASKORIndexDefs::AssignTo(TIndexDefs& target) const {
  target.Clear();
  for (const auto& item : items_) {
    TIndexDef definition;
    item->AssignTo(definition);
    target.Add(definition);
  }
}

}  // namespace vaskor
