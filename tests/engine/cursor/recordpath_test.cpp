// The record path end to end: two cursors append, navigate, find, modify and delete records of a
// table with a primary key, a non-unique secondary index, a full-text indexed memo and a compressed
// BLOB. Invariant under test: after every step, and after the table is closed and opened again, the
// data file, both B+trees, the word keys and the BLOB chains describe the same live records.
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/storage/tables/blobbuffer.h"
#include "tests/engine/cursor/cursoreditfixture.h"

namespace vaskor::test {
namespace {

constexpr uint16_t kPartCode = 1;
constexpr uint16_t kPartName = 2;
constexpr uint16_t kPartNotes = 3;
constexpr uint16_t kPartData = 4;
constexpr uint8_t kPartsByName = 1;

// What a live record should hold.
struct Expected {
  std::string Name;
  std::string Notes;
  std::vector<uint8_t> Data;
};

std::vector<uint8_t> DataPattern(size_t size, int seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i / 7) * 13 + static_cast<size_t>(seed));
  return bytes;
}

std::vector<uint8_t> TextBytes(const std::string& text) {
  return {text.begin(), text.end()};
}

class RecordPathTest : public EditTest {
 protected:
  // "parts": Code (integer, primary index), Name (string 30, index "ByName", not unique), Notes (memo,
  // full-text indexed), Data (binary, compression 6); BLOB blocks of 64 bytes so values span chains.
  void MakeParts() {
    std::vector<TFieldDescriptor> fields = {
        Field(kPartCode, "Code", fdInteger), Field(kPartName, "Name", fdString, 30),
        Field(kPartNotes, "Notes", fdBlob, 0, fsMemo), Field(kPartData, "Data", fdBlob)};
    fields[3].CompressionLevel = 6;
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0].FieldNumbers[0] = kPartCode;
    indexes[kPartsByName].Name = "ByName";
    indexes[kPartsByName].FieldNumbers[0] = kPartName;
    indexes[kTextIndexSlot].FieldNumbers[0] = kPartNotes;
    CursorHolder creator(NewCursor("parts", true));
    creator->CreateTable(0, 1, 0, false, "", "Parts", 4096, 64, 0, nullptr, {}, {}, false, fields, 1, indexes,
                         false);
  }

  static void WriteBlob(TDataCursor& cursor, std::vector<uint8_t>& record, uint16_t field,
                        const std::vector<uint8_t>& value) {
    cursor.OpenBlob(field, record.data(), false, false, false, kBlobOpenReadWrite);
    cursor.TruncateBlob(field, record.data(), false, 0);
    if (!value.empty()) {
      cursor.PutBlob(field, record.data(), false, static_cast<int32_t>(value.size()), value.data(), 0);
    }
  }
  static std::vector<uint8_t> ReadBlob(TDataCursor& cursor, std::vector<uint8_t>& record, uint16_t field) {
    const int32_t size = cursor.OpenBlob(field, record.data(), false, false, false, kBlobOpenReadOnly);
    std::vector<uint8_t> value(static_cast<size_t>(size));
    if (size > 0) {
      EXPECT_EQ(cursor.GetBlob(field, record.data(), false, size, 0, value.data()), size);
    }
    cursor.FreeBlob(field, record.data(), false, false);
    return value;
  }

  // A new record with its BLOBs open in the caller's buffer.
  static std::vector<uint8_t> Part(TDataCursor& cursor, int32_t code, const Expected& values) {
    std::vector<uint8_t> record = NewRecord(cursor);
    PutInt(cursor, record, "Code", code);
    PutText(cursor, record, "Name", values.Name);
    WriteBlob(cursor, record, kPartNotes, TextBytes(values.Notes));
    WriteBlob(cursor, record, kPartData, values.Data);
    return record;
  }
  void AppendPart(TDataCursor& cursor, int32_t code, const Expected& values) {
    std::vector<uint8_t> record = Part(cursor, code, values);
    cursor.AppendRecord(record.data(), true, true);
    cursor.ReleaseRecordBlobs(record.data(), false);
    model_[code] = values;
  }

  // Stands the cursor on the record of that code in the primary index; its image in the returned buffer.
  static std::vector<uint8_t> FindCode(TDataCursor& cursor, int32_t code) {
    cursor.SetIndexNumber(0);
    std::vector<uint8_t> key = NewRecord(cursor);
    PutInt(cursor, key, "Code", code);
    std::vector<uint8_t> record(cursor.RecordSize());
    EXPECT_TRUE(cursor.Find(false, key.data(), 0, 0, false, record.data())) << "code " << code;
    return record;
  }

  static std::vector<int32_t> Codes(TDataCursor& cursor, uint8_t index, bool forward) {
    cursor.SetIndexNumber(index);
    std::vector<int32_t> codes;
    std::vector<uint8_t> record(cursor.RecordSize());
    if (forward) {
      cursor.SetToBegin();
      while (cursor.GetNextRecord(record.data()) == 0) codes.push_back(GetInt(cursor, record, "Code"));
    } else {
      cursor.SetToEnd();
      while (cursor.GetPriorRecord(record.data()) == 0) codes.push_back(GetInt(cursor, record, "Code"));
    }
    return codes;
  }

  // The codes of the model in the order of the ByName index: by name, then (not unique) by record id,
  // which here follows the order of appending.
  std::vector<int32_t> CodesByName(const std::vector<int32_t>& appendOrder) const {
    std::vector<int32_t> codes;
    std::set<std::string> names;
    for (const auto& [code, values] : model_) names.insert(values.Name);
    for (const std::string& name : names) {
      for (const int32_t code : appendOrder) {
        const auto it = model_.find(code);
        if (it != model_.end() && it->second.Name == name) codes.push_back(code);
      }
    }
    return codes;
  }

  // The upper-cased words of a memo as the full-text index keeps them ("the" is a stop word).
  static std::set<std::string> WordsOfText(const std::string& text) {
    std::set<std::string> words;
    std::string word;
    for (const char c : text + " ") {
      if (c == ' ') {
        if (!word.empty() && word != "THE") words.insert(word);
        word.clear();
      } else {
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
    }
    return words;
  }

  // Every file of the table against the model, read through a cursor that opened it afresh.
  void ExpectConsistentFiles() {
    CursorHolder cursor(OpenCursor("parts"));
    TDataTable& table = *cursor->Table();
    const int32_t slots = table.GetPhysicalRecordCount();
    std::map<int32_t, std::vector<uint8_t>> live;
    std::set<int32_t> freeSlots;
    for (int32_t n = 1; n <= slots; ++n) {
      std::vector<uint8_t> image = Stored(table, n);
      if (image[kRecordStatusOffset] == kRecordFree) {
        freeSlots.insert(n);
      } else {
        EXPECT_EQ(image[kRecordStatusOffset], 0) << "slot " << n;
        EXPECT_EQ(GetInt32LE(image.data() + kRecordNextFreeOffset), n) << "a record in use names its slot";
        live[n] = image;
      }
    }
    EXPECT_EQ(table.GetRecordCount(), live.size());
    ASSERT_EQ(live.size(), model_.size());

    // The free chain holds exactly the free slots, once each.
    std::set<int32_t> chain;
    for (int32_t n = table.GetFreeRecord(); n != 0 && n != slots + 1;) {
      ASSERT_TRUE(n >= 1 && n <= slots && chain.insert(n).second) << "free chain broken at " << n;
      n = GetInt32LE(Stored(table, n).data() + kRecordNextFreeOffset);
    }
    EXPECT_EQ(chain, freeSlots);

    // Each B+tree: sound, one entry per live record, its key built from the stored image.
    for (const uint8_t index : {uint8_t{0}, kPartsByName}) {
      SCOPED_TRACE(static_cast<int>(index));
      const std::vector<IndexEntry> entries = Entries(table, index);
      ASSERT_EQ(entries.size(), live.size());
      std::set<int32_t> covered;
      for (const IndexEntry& entry : entries) {
        ASSERT_EQ(live.count(entry.Record), 1u) << "entry leads to slot " << entry.Record;
        EXPECT_EQ(entry.Key, KeyOf(*cursor, index, live[entry.Record]));
        covered.insert(entry.Record);
      }
      EXPECT_EQ(covered.size(), live.size());
      cursor->SetIndexNumber(index);
      EXPECT_TRUE(
          cursor->ValidateSubtree(table.GetIndexRoot(index), nullptr, static_cast<int64_t>(live.size())));
    }

    // Values and words of each live record.
    std::set<std::tuple<std::string, int32_t, int32_t>> expectedWords;
    for (auto& [n, image] : live) {
      const int32_t code = GetInt(*cursor, image, "Code");
      ASSERT_EQ(model_.count(code), 1u) << "code " << code;
      const Expected& values = model_[code];
      EXPECT_EQ(GetText(*cursor, image, "Name"), values.Name);
      EXPECT_EQ(ReadBlob(*cursor, image, kPartNotes), TextBytes(values.Notes)) << "code " << code;
      EXPECT_EQ(ReadBlob(*cursor, image, kPartData), values.Data) << "code " << code;
      for (const std::string& word : WordsOfText(values.Notes)) {
        expectedWords.insert({word, GetInt32LE(image.data() + kRecordIdOffset), n});
      }
    }
    std::set<std::tuple<std::string, int32_t, int32_t>> words;
    for (const WordEntry& word : Words(table)) {
      EXPECT_EQ(word.Field, kPartNotes);
      words.insert({word.Word, word.RecordId, word.Record});
    }
    EXPECT_EQ(words, expectedWords);
    EXPECT_EQ(cursor->OpenBlobCount(), 0);
  }

  std::map<int32_t, Expected> model_;
};

const char* const kFruits[] = {"apple", "banana", "cherry", "damson", "elder", "fig",
                               "grape", "hazel",  "iris",   "jujube", "kiwi",  "lemon"};
const char* const kNames[] = {"mango", "kiwi", "lime"};

TEST_F(RecordPathTest, TwoCursorsKeepTheThreeFilesConsistent) {
  MakeParts();
  std::vector<int32_t> appendOrder;
  {
    CursorHolder a(OpenCursor("parts"));
    CursorHolder b(OpenCursor("parts"));
    for (int i = 1; i <= 12; ++i) {
      // Values of no byte, part of a block, and chains of several blocks.
      const size_t size = i == 1 ? 0 : static_cast<size_t>(i * i * 40);
      AppendPart(
          *a, i * 10,
          {kNames[i % 3], std::string("Fruit the ") + kFruits[i - 1] + " basket", DataPattern(size, i)});
      appendOrder.push_back(i * 10);
    }

    // The other cursor sees every record in both orders, both ways.
    std::vector<int32_t> codes;
    for (const auto& [code, values] : model_) codes.push_back(code);
    EXPECT_EQ(Codes(*b, 0, true), codes);
    EXPECT_EQ(Codes(*b, 0, false), std::vector<int32_t>(codes.rbegin(), codes.rend()));
    const std::vector<int32_t> byName = CodesByName(appendOrder);
    EXPECT_EQ(Codes(*b, kPartsByName, true), byName);
    EXPECT_EQ(Codes(*b, kPartsByName, false), std::vector<int32_t>(byName.rbegin(), byName.rend()));

    // A modify through one cursor changes the secondary key, the words and the BLOB value that the
    // other cursor then reads.
    std::vector<uint8_t> record = FindCode(*b, 70);
    ASSERT_EQ(b->GetCurRecord(record.data(), true), 0);
    const Expected changed{"apricot", "Renamed the orchard", DataPattern(3000, 99)};
    PutText(*b, record, "Name", changed.Name);
    WriteBlob(*b, record, kPartNotes, TextBytes(changed.Notes));
    WriteBlob(*b, record, kPartData, changed.Data);
    b->ModifyRecord(record.data(), true, true);
    b->ReleaseRecordBlobs(record.data(), false);
    model_[70] = changed;
    std::vector<uint8_t> seen = FindCode(*a, 70);
    EXPECT_EQ(GetText(*a, seen, "Name"), "apricot");
    EXPECT_EQ(ReadBlob(*a, seen, kPartData), changed.Data);
    EXPECT_EQ(Codes(*a, kPartsByName, true).front(), 70);

    // One cursor deletes the record the other stands on: the other moves on to its neighbours.
    FindCode(*a, 50);
    std::vector<uint8_t> doomed = FindCode(*b, 50);
    const int32_t freedSlot = b->GetPhysicalRecordNumber();
    b->DeleteRecord(doomed.data(), true);
    model_.erase(50);
    std::vector<uint8_t> next(a->RecordSize());
    ASSERT_EQ(a->GetNextRecord(next.data()), 0);
    EXPECT_EQ(GetInt(*a, next, "Code"), 60);
    ASSERT_EQ(a->GetPriorRecord(next.data()), 0);
    EXPECT_EQ(GetInt(*a, next, "Code"), 40);
    EXPECT_EQ(a->GetRecordCount(), 11);

    // A duplicate primary key writes nothing: no slot, no key, no word and no BLOB block.
    TDataTable& table = *a->Table();
    const TableState before = State(table);
    const int32_t blocks = table.GetBlockCount();
    const int32_t freeBlock = table.GetFreeBlock();
    const int32_t blobChanges = table.GetBlobChangeCount();
    std::vector<uint8_t> duplicate = Part(*a, 30, {"dup", "duplicate words", DataPattern(4000, 5)});
    EXPECT_EQ(RaisedError([&] { a->AppendRecord(duplicate.data(), true, true); }).Code, VASKOR_KEYVIOL);
    a->ReleaseRecordBlobs(duplicate.data(), false);
    ExpectSameState(before, State(table));
    EXPECT_EQ(table.GetBlockCount(), blocks);
    EXPECT_EQ(table.GetFreeBlock(), freeBlock);
    EXPECT_EQ(table.GetBlobChangeCount(), blobChanges);
    EXPECT_EQ(a->OpenBlobCount(), 0);

    // The freed slot is filled again and its chains are reused: the BLOB file does not grow.
    AppendPart(*b, 55, {"lime", "Again the damson", DataPattern(1000, 5)});
    appendOrder.push_back(55);
    EXPECT_EQ(b->GetPhysicalRecordNumber(), freedSlot);
    EXPECT_EQ(table.GetBlockCount(), blocks);
    EXPECT_EQ(Codes(*a, 0, true).size(), model_.size());
  }
  ExpectConsistentFiles();
}

}  // namespace
}  // namespace vaskor::test
