// The full-text index (index 31): the words of the text-indexed string and memo fields kept as 68-byte
// keys on append, modify and delete, their verification, and the TEXTSEARCH and TEXTOCCURS tests of a
// value. Invariant: a record's keys are exactly its distinct non-stop words, each built with that
// record's own id, so the old keys of a modified record are found however its id changed.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "engine/cursor/cursor.h"
#include "engine/runtime/keys.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

// Keeps a table's word index in step with its records and matches search texts against single
// values. The record-level methods select the text index, walk its fields and hand each text to
// the field-level methods, which split it into words, skip stop words and build one key per
// remaining word. The field-level methods share textWords_, textOldWords_ and editKey_ as scratch
// space, so each call overwrites what the last one left. Matching compares two word lists in
// memory and looks up no keys. Verifying a key takes its own walk from the root, which also checks
// the branch entries it passes.
bool IsMemoField(const TFieldDescriptor& field) {
  return field.DataType == fdBlob && field.SubType == fsMemo;
}

// A string field's text: up to its first zero within the field.
std::string_view StoredText(const TFieldDescriptor& field, const uint8_t* record) {
  // The byte at RecordOffset is the flag HasValue tests, so the text starts one byte later.
  const char* text = reinterpret_cast<const char*>(record + field.RecordOffset + 1);
  // The bound matters for a string that fills its field: with no zero inside, the view ends at
  // PhysicalSize instead of running into the next field.
  return {text, strnlen(text, field.PhysicalSize)};
}

bool HasValue(const TFieldDescriptor& field, const uint8_t* record) {
  return record[field.RecordOffset] != 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Record level

bool TDataCursor::IsTextIndexedField(int32_t fieldNumber) {
  // The slot's field list is read up to FieldCount but never past kMaxIndexKeyFields, the same cap
  // the two methods below apply, so all three agree on which fields are indexed.
  const TIndexDescriptor& text = OpenedTable().GetIndexDef(kTextIndexSlot);
  for (size_t i = 0; i < text.FieldCount && i < kMaxIndexKeyFields; ++i) {
    if (text.FieldNumbers[i] == fieldNumber) return true;
  }
  return false;
}

// Null means only that i is past the last indexed field. A listed field number without a
// descriptor raises, so loops bounded by TextIndexedFieldCount may dereference the result
// unchecked.
const TFieldDescriptor* TDataCursor::TextIndexedField(size_t i) {
  const TIndexDescriptor& text = OpenedTable().GetIndexDef(kTextIndexSlot);
  if (i >= text.FieldCount || i >= kMaxIndexKeyFields) return nullptr;
  const TFieldDescriptor* field = GetTableFieldDef(text.FieldNumbers[i]);
  if (field == nullptr) Raise(VASKOR_HEADERCORRUPT, {.Index = kTextIndexName});
  return field;
}

size_t TDataCursor::TextIndexedFieldCount() {
  return std::min<size_t>(OpenedTable().GetIndexDef(kTextIndexSlot).FieldCount, kMaxIndexKeyFields);
}

// Memo text comes from the memos open on this cursor, not from the record buffer;
// InsertAllRecordWords is the variant that reads each memo through the record.
void TDataCursor::InsertRecordWords(const uint8_t* record, int32_t recordNumber) {
  const size_t count = TextIndexedFieldCount();
  if (count == 0) return;
  // InsertKey, DeleteKey and KeyExists are given no index, so the text index must be selected
  // before any field-level call.
  SelectEditIndex(kTextIndexSlot);
  const int32_t id = TDataCursor::GetRecordID(record);
  for (size_t i = 0; i < count; ++i) {
    const TFieldDescriptor& field = *TextIndexedField(i);
    if (field.DataType == fdString) {
      if (HasValue(field, record)) {
        InsertFieldWords(field.FieldNumber, field.Name, recordNumber, id, StoredText(field, record));
      }
    } else if (IsMemoField(field)) {
      VisitOpenMemos(field, [&](std::string_view value, std::string_view /*opened*/) {
        InsertFieldWords(field.FieldNumber, field.Name, recordNumber, id, value);
      });
    }
  }
}

void TDataCursor::InsertAllRecordWords(uint8_t* record, int32_t recordNumber) {
  const size_t count = TextIndexedFieldCount();
  if (count == 0) return;
  SelectEditIndex(kTextIndexSlot);
  const int32_t id = TDataCursor::GetRecordID(record);
  // One buffer serves all memo fields in turn; its words are split and inserted before the next
  // read replaces the text.
  std::string memo;
  for (size_t i = 0; i < count; ++i) {
    const TFieldDescriptor& field = *TextIndexedField(i);
    if (field.DataType == fdString) {
      if (HasValue(field, record)) {
        InsertFieldWords(field.FieldNumber, field.Name, recordNumber, id, StoredText(field, record));
      }
    } else if (IsMemoField(field) && ReadMemoText(field, record, memo)) {
      InsertFieldWords(field.FieldNumber, field.Name, recordNumber, id, memo);
    }
  }
}

// Returns whether any key was deleted or inserted, so a change that leaves the set of indexed
// words and the record id alone yields false.
bool TDataCursor::UpdateRecordWords(const uint8_t* record, int32_t recordNumber, const uint8_t* oldRecord) {
  const size_t count = TextIndexedFieldCount();
  if (count == 0) return false;
  SelectEditIndex(kTextIndexSlot);
  const int32_t id = TDataCursor::GetRecordID(record);
  const int32_t oldId = TDataCursor::GetRecordID(oldRecord);
  bool changed = false;
  for (size_t i = 0; i < count; ++i) {
    const TFieldDescriptor& field = *TextIndexedField(i);
    if (field.DataType == fdString) {
      const bool hasOld = HasValue(field, oldRecord);
      const bool hasNew = HasValue(field, record);
      if (!hasOld && !hasNew) continue;
      // A null field counts as empty text, so going from null to a value only inserts words and
      // going from a value to null only deletes them.
      const std::string_view before = hasOld ? StoredText(field, oldRecord) : std::string_view();
      const std::string_view after = hasNew ? StoredText(field, record) : std::string_view();
      // The call stands in the condition by itself: joined to `changed` with a short-circuiting
      // or, it would be skipped for every field after the first change.
      if (UpdateFieldWords(field.FieldNumber, field.Name, recordNumber, before, after, oldId, id))
        changed = true;
    } else if (IsMemoField(field)) {
      // A memo the modification left unopened keeps its words.
      VisitOpenMemos(field, [&](std::string_view value, std::string_view opened) {
        // `opened` is passed as the old text and `value` as the new one, so the difference is
        // taken against what the memo held when it was opened.
        if (UpdateFieldWords(field.FieldNumber, field.Name, recordNumber, opened, value, oldId, id))
          changed = true;
      });
    }
  }
  return changed;
}

void TDataCursor::DeleteRecordWords(const uint8_t* record, int32_t /*recordNumber*/) {
  const size_t count = TextIndexedFieldCount();
  if (count == 0) return;
  SelectEditIndex(kTextIndexSlot);
  const int32_t id = TDataCursor::GetRecordID(record);
  for (size_t i = 0; i < count; ++i) {
    const TFieldDescriptor& field = *TextIndexedField(i);
    if (field.DataType == fdString) {
      if (HasValue(field, record))
        DeleteFieldWords(field.FieldNumber, field.Name, id, StoredText(field, record));
    } else if (IsMemoField(field)) {
      // Keys are removed by the opened text, not the current value, since edits made since opening
      // have no keys in the index yet.
      VisitOpenMemos(field, [&](std::string_view /*value*/, std::string_view opened) {
        DeleteFieldWords(field.FieldNumber, field.Name, id, opened);
      });
    }
  }
}

// Checks one direction only: every word of the record must have its key. Surplus keys left in the
// index for this record are not noticed here. A table without text-indexed fields verifies as
// true.
bool TDataCursor::VerifyRecordWords(uint8_t* record, int32_t recordNumber) {
  const size_t count = TextIndexedFieldCount();
  if (count == 0) return true;
  SelectEditIndex(kTextIndexSlot);
  const int32_t id = TDataCursor::GetRecordID(record);
  std::string memo;
  for (size_t i = 0; i < count; ++i) {
    const TFieldDescriptor& field = *TextIndexedField(i);
    if (field.DataType == fdString) {
      if (HasValue(field, record) &&
          !VerifyFieldWords(field.FieldNumber, field.Name, recordNumber, id, StoredText(field, record))) {
        return false;
      }
    } else if (IsMemoField(field) && ReadMemoText(field, record, memo)) {
      if (!VerifyFieldWords(field.FieldNumber, field.Name, recordNumber, id, memo)) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Field level: the text filtered through the hook, split without wildcards and without counting

void TDataCursor::SplitFieldText(const std::string& fieldName, std::string_view text,
                                 TLocaleStringList& words) {
  // The filter's replacement must outlive the split, because SplitWords receives only a view into
  // it. Without a replacement the original text is split.
  std::optional<std::string> replaced =
      GetSession().DataEngine().DoTextIndexFilter(tableName_, fieldName, text);
  SplitWords(tableName_, fieldName, false, false, words, replaced ? std::string_view(*replaced) : text);
}

// Relies on textParams_ being loaded. The callers here split a text first, and SplitWords calls
// GetTextIndexParams, so keep that order. The position Find reports is not needed.
bool TDataCursor::IsStopWord(const std::string& word) {
  int index = 0;
  return textParams_.StopWords.Find(word, index);
}

void TDataCursor::InsertFieldWords(uint16_t fieldNumber, const std::string& fieldName, int32_t recordNumber,
                                   int32_t recordId, std::string_view text) {
  SplitFieldText(fieldName, text, textWords_);
  for (int i = 0; i < textWords_.Count(); ++i) {
    const std::string& word = textWords_[i];
    if (IsStopWord(word)) continue;
    BuildTextKey(fieldNumber, word.c_str(), recordId, editKey_.data());
    InsertKey(editKey_.data(), recordNumber);
  }
}

// With an unchanged id, going from "red green" to "green blue" strikes green from both lists,
// deletes the key of red and inserts that of blue. With a changed id nothing is struck: red and
// green go under the old id, green and blue come in under the new one.
bool TDataCursor::UpdateFieldWords(uint16_t fieldNumber, const std::string& fieldName, int32_t recordNumber,
                                   std::string_view oldText, std::string_view newText, int32_t oldRecordId,
                                   int32_t newRecordId) {
  SplitFieldText(fieldName, oldText, textOldWords_);
  SplitFieldText(fieldName, newText, textWords_);
  if (oldRecordId == newRecordId) {
    // Words in both values keep their keys.
    for (int i = textOldWords_.Count() - 1; i >= 0; --i) {
      // Running from the last word down, Delete(i) shifts only words already looked at; an upward
      // loop would skip the one after each deletion.
      int index = 0;
      if (textWords_.Find(textOldWords_[i], index)) {
        textWords_.Delete(index);
        textOldWords_.Delete(i);
      }
    }
  }
  bool changed = false;
  for (int i = 0; i < textOldWords_.Count(); ++i) {
    const std::string& word = textOldWords_[i];
    if (IsStopWord(word)) continue;
    // The old keys carry the old record id; one already missing is passed over, so that a modify never
    // stops half-written.
    BuildTextKey(fieldNumber, word.c_str(), oldRecordId, editKey_.data());
    if (!KeyExists(editKey_.data())) continue;
    DeleteKey(editKey_.data());
    // Set only after a real deletion, so old words that are stop words or have no key do not
    // report a change.
    changed = true;
  }
  for (int i = 0; i < textWords_.Count(); ++i) {
    const std::string& word = textWords_[i];
    if (IsStopWord(word)) continue;
    BuildTextKey(fieldNumber, word.c_str(), newRecordId, editKey_.data());
    InsertKey(editKey_.data(), recordNumber);
    changed = true;
  }
  return changed;
}

void TDataCursor::DeleteFieldWords(uint16_t fieldNumber, const std::string& fieldName, int32_t recordId,
                                   std::string_view text) {
  SplitFieldText(fieldName, text, textWords_);
  for (int i = 0; i < textWords_.Count(); ++i) {
    const std::string& word = textWords_[i];
    if (IsStopWord(word)) continue;
    BuildTextKey(fieldNumber, word.c_str(), recordId, editKey_.data());
    // A missing key is passed over, so a record whose words are only partly indexed can still be
    // deleted.
    if (KeyExists(editKey_.data())) DeleteKey(editKey_.data());
  }
}

bool TDataCursor::VerifyFieldWords(uint16_t fieldNumber, const std::string& fieldName, int32_t recordNumber,
                                   int32_t recordId, std::string_view text) {
  SplitFieldText(fieldName, text, textWords_);
  for (int i = 0; i < textWords_.Count(); ++i) {
    const std::string& word = textWords_[i];
    if (IsStopWord(word)) continue;
    BuildTextKey(fieldNumber, word.c_str(), recordId, editKey_.data());
    // A key that exists but leads to another record number also fails the check.
    if (!KeyExistsForRecord(editKey_.data(), recordNumber)) return false;
  }
  return true;
}

void TDataCursor::SplitWords(const std::string& tableName, const std::string& fieldName, bool wildcards,
                             bool counting, TLocaleStringList& words, std::string_view text) {
  GetTextIndexParams();
  // The list gets the cursor's locale before it is filled, so that its order and the later Find
  // calls follow the same comparison.
  words.SetLocaleID(static_cast<int32_t>(localeId_));
  GetSession().DataEngine().SplitTextIndexWords(tableName, fieldName, text, words, textParams_.SpaceChars,
                                                textParams_.IncludeChars, counting, wildcards);
}

// ---------------------------------------------------------------------------------------------
// TEXTSEARCH and TEXTOCCURS

bool TDataCursor::TextSearch(const std::string& fieldName, std::string_view value, std::string_view search) {
  return MatchText(fieldName, value, search, false) != 0;
}

int32_t TDataCursor::TextOccurs(const std::string& fieldName, std::string_view value,
                                std::string_view search) {
  return MatchText(fieldName, value, search, true);
}

// Splits both texts and looks up each search word in the value. For the value "red car red", "red
// c*" gives 2 + 1 = 3 when counting and 1 otherwise. For "red bus" counting gives 2, as a missing
// word adds nothing, while the plain search stops at bus with 0.
int32_t TDataCursor::MatchText(const std::string& fieldName, std::string_view value, std::string_view search,
                               bool counting) {
  // The search text's own words keep a trailing asterisk; it does not pass the text filter.
  TLocaleStringList searchWords;
  SplitWords(tableName_, fieldName, true, false, searchWords, search);
  std::optional<std::string> replaced =
      GetSession().DataEngine().DoTextIndexFilter(tableName_, fieldName, value);
  TLocaleStringList valueWords;
  // Split with counting on, so that each distinct word carries its number of occurrences in
  // Objects, which the loop below adds up.
  SplitWords(tableName_, fieldName, false, true, valueWords, replaced ? std::string_view(*replaced) : value);

  int32_t occurrences = 0;
  for (int i = 0; i < searchWords.Count(); ++i) {
    const std::string& word = searchWords[i];
    if (!word.empty() && word.back() == '*') {
      // For "car*" the prefix is "car" and the length 3. Words with an asterisk are handled before
      // the stop-word test and never reach it.
      const int length = static_cast<int>(word.size()) - 1;
      const std::string prefix = word.substr(0, word.size() - 1);
      bool matched = false;
      for (int from = 0;; ++from) {
        int index = from;
        // FindPrefix takes the start position in `index` and leaves the match there. With matches
        // at 2 and 3 the search starts at 0, then 3, then 4, where it fails and ends the loop.
        if (!valueWords.FindPrefix(prefix, index, length)) break;
        matched = true;
        occurrences += static_cast<int32_t>(valueWords.Objects(index));
        from = index;
      }
      if (!matched && !counting) return 0;
      continue;
    }
    // Stop words have no keys in the index, so in a search they neither fail the match nor add to
    // the count.
    if (IsStopWord(word)) continue;
    int index = 0;
    if (!valueWords.Find(word, index)) {
      if (!counting) return 0;
      continue;
    }
    occurrences += static_cast<int32_t>(valueWords.Objects(index));
  }
  // A search without a missing word is true, also one of stop words alone or of none.
  return counting ? occurrences : 1;
}

// ---------------------------------------------------------------------------------------------
// Verification of one key

bool TDataCursor::KeyExistsForRecord(const uint8_t* key, int32_t recordNumber) {
  TDataTable& table = OpenedTable();
  const uint8_t index = activeIndex_.Number;
  const int32_t keySize = activeIndex_.KeySize;
  auto compare = [this, keySize](const uint8_t* a, const uint8_t* b) { return CompareKeys(a, b, keySize); };
  // One walk from the root; false in `restart` when a fetch found the files changed.
  auto walk = [&](bool& restart) -> bool {
    restart = false;
    int32_t number = table.GetIndexRoot(index);
    // A root of zero is an empty index, which holds no key; this is a plain miss, not corruption.
    if (number == 0) return false;
    const uint8_t* expectedFirst = nullptr;
    // Holds a copy of the parent's entry key, since the parent page is released before the child
    // is fetched and compared.
    std::array<uint8_t, kKeyBufferSize> first{};
    for (int depth = 1; depth <= kMaxTreeDepth; ++depth) {
      // Page numbers come from the index itself, so each is checked against the page count before
      // it is fetched.
      if (number < 1 || number > table.GetPageCount()) Raise(VASKOR_INDEXCORRUPT);
      TPage* page = nullptr;
      if (!table.GetPage(this, index, number, page)) {
        // Tells the loop at the end to start again from the root; the false returned with it is
        // then ignored.
        restart = true;
        return false;
      }
      const int32_t count = page->GetKeyCount();
      // Each branch entry must carry the first key of the child it leads to.
      if (count == 0 || (expectedFirst != nullptr && compare(page->GetEntryKey(1), expectedFirst) != 0)) {
        table.ReleasePage(page);
        return false;
      }
      const int32_t before = page->FindEntry(key, compare);
      const bool equal = before < count && compare(page->GetEntryKey(before + 1), key) == 0;
      // FindEntry gives the number of entries below the key, while positions count from 1. With
      // entries 10, 20, 30, key 20 gives before 1 and position 2, key 25 gives before 2 and
      // position 2, and key 5 gives before 0, raised to position 1. On a branch this is the child
      // to enter.
      const int32_t position = equal ? before + 1 : (before < 1 ? 1 : before);
      if (!page->IsBranch()) {
        const bool found = equal && page->GetEntryRef(position) == recordNumber;
        table.ReleasePage(page);
        return found;
      }
      // Key and child number must both be taken before ReleasePage, after which the page may no
      // longer be read.
      std::memcpy(first.data(), page->GetEntryKey(position), static_cast<size_t>(keySize));
      expectedFirst = first.data();
      number = page->GetEntryRef(position);
      table.ReleasePage(page);
    }
    // Reached only when kMaxTreeDepth levels passed without a leaf, as when branch entries lead
    // round in a circle; the depth limit keeps such a walk from running forever.
    Raise(VASKOR_INDEXCORRUPT);
  };
  for (;;) {
    bool restart = false;
    const bool found = walk(restart);
    if (!restart) return found;
  }
}

// VisitOpenMemos and ReadMemoText are BLOB access, in cursorblob.cpp.

}  // namespace vaskor
