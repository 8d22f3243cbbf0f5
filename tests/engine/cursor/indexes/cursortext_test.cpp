// Tests of the full-text index: the word keys of index 31 as records are appended, modified and
// deleted (read back from the index file), stop words, the 60-character limit, dropped characters,
// the old keys of a record whose id changed, verification, and TEXTSEARCH and TEXTOCCURS.
#include <set>
#include <string>
#include <vector>

#include "platform/rtl/stringlist.h"
#include "tests/engine/cursor/cursoreditfixture.h"

namespace vaskor::test {
namespace {

// Bit n of byte n div 8 for character n.
void AddChar(TCharSet& set, int c) {
  // For '-' (45) this sets bit 5 of byte 5: 45 / 8 is 5 and 45 % 8 is 5.
  set[static_cast<size_t>(c) / 8] |= static_cast<uint8_t>(1u << (c % 8));
}

// Each test starts with a new table "items" and one open cursor on it, which all of its calls
// share. A helper that moves the cursor or switches its active index therefore affects the steps
// after it.
class TextTest : public EditTest {
 protected:
  void SetUp() override {
    EditTest::SetUp();
    MakeItems();
    cursor_ = OpenItems();
  }
  void TearDown() override {
    // The cursor goes before the base fixture is torn down, the reverse of the order in SetUp.
    cursor_->FreeCursor();
    EditTest::TearDown();
  }

  // The words index 31 holds for physical record n.
  std::set<std::string> WordsOf(int32_t n) {
    std::set<std::string> words;
    // This walks the whole index and picks by physical record, not by record id, so it still finds
    // the words after an id has changed. The set would hide a word keyed twice; tests that care
    // about that count the entries of Words() instead.
    for (const WordEntry& entry : Words(*cursor_->Table())) {
      if (entry.Record == n) words.insert(entry.Word);
    }
    return words;
  }
  // Gives the named record new notes, with an empty string stored as null. A failed ASSERT leaves
  // only this helper, not the test that called it.
  void ChangeNotes(const std::string& name, const std::string& notes) {
    std::vector<uint8_t> record = Seek(*cursor_, name);
    ASSERT_EQ(cursor_->GetCurRecord(record.data(), true), 0);
    if (notes.empty()) {
      PutNull(*cursor_, record, "Notes");
    } else {
      PutText(*cursor_, record, "Notes", notes);
    }
    cursor_->ModifyRecord(record.data(), true, true);
  }

  TDataCursor* cursor_ = nullptr;
};

using WordSet = std::set<std::string>;

TEST_F(TextTest, AppendKeepsEachDistinctWordOnceAndNoStopWord) {
  // THE is a stop word, both spellings of quick fold into one key, and the apostrophe is dropped
  // without splitting the word, which gives DONT.
  Append(*cursor_, "A", 1, "The quick, QUICK fox; don't panic");
  // The run of 70 letters is cut to 60 characters and still indexed, and the word after it is
  // found as usual.
  Append(*cursor_, "B", 2, std::string(70, 'x') + " fox");
  Append(*cursor_, "C", 3);
  EXPECT_EQ(WordsOf(1), (WordSet{"QUICK", "FOX", "DONT", "PANIC"}));
  EXPECT_EQ(WordsOf(2), (WordSet{std::string(60, 'X'), "FOX"}));
  EXPECT_TRUE(WordsOf(3).empty());
  // Each key names the Notes field and the record's own id.
  for (const WordEntry& entry : Words(*cursor_->Table())) {
    EXPECT_EQ(entry.Field, 4);
    // The two agree because the records were appended to a new table in order; a changed id would
    // part them.
    EXPECT_EQ(entry.RecordId, entry.Record);
  }
}

TEST_F(TextTest, ModifyDeletesOnlyTheWordsThatWentAndInsertsTheNewOnes) {
  Append(*cursor_, "A", 1, "red car");
  Append(*cursor_, "B", 2, "red car");
  // RED is in both the old and the new text, so its key stays; CAR goes and BUS comes. Record 2
  // also has a CAR key, which must survive because keys belong to one record each.
  ChangeNotes("A", "red bus");
  EXPECT_EQ(WordsOf(1), (WordSet{"RED", "BUS"}));
  EXPECT_EQ(WordsOf(2), (WordSet{"RED", "CAR"}));
  ChangeNotes("A", "");
  EXPECT_TRUE(WordsOf(1).empty());
  ChangeNotes("A", "green");
  EXPECT_EQ(WordsOf(1), (WordSet{"GREEN"}));
  // Three keys are GREEN for the first record and RED and CAR for the second. Counting entries
  // also reveals leftovers or duplicates that the sets above cannot show.
  EXPECT_EQ(Words(*cursor_->Table()).size(), 3u);
}

TEST_F(TextTest, DeleteRemovesTheRecordsWords) {
  Append(*cursor_, "A", 1, "red car");
  Append(*cursor_, "B", 2, "blue car");
  std::vector<uint8_t> record = Seek(*cursor_, "A");
  // Seek has just made A the current record, which is the one deleted. Both records hold CAR, so a
  // delete by word alone would also strip B.
  cursor_->DeleteRecord(record.data(), true);
  EXPECT_TRUE(WordsOf(1).empty());
  EXPECT_EQ(WordsOf(2), (WordSet{"BLUE", "CAR"}));
}

TEST_F(TextTest, AModifiedRecordIdTakesItsOldKeysAlong) {
  Append(*cursor_, "A", 1, "red car");
  // Needed so that the id put into the buffer below is the one stored, as the expected 50 shows.
  cursor_->SetKeepRecordIDs(true);
  std::vector<uint8_t> record = Seek(*cursor_, "A");
  ASSERT_EQ(cursor_->GetCurRecord(record.data(), true), 0);
  PutInt32LE(record.data() + kRecordIdOffset, 50);
  PutText(*cursor_, record, "Notes", "red bus");
  cursor_->ModifyRecord(record.data(), true, true);
  const std::vector<WordEntry> words = Words(*cursor_->Table());
  // RED is unchanged as a word, yet its key carries the record id and so must be replaced as well.
  // A key left under id 1 would show up as a third entry or a wrong id.
  ASSERT_EQ(words.size(), 2u);
  for (const WordEntry& entry : words) EXPECT_EQ(entry.RecordId, 50) << entry.Word;
  // Only the id moved to 50; the physical record is still 1.
  EXPECT_EQ(WordsOf(1), (WordSet{"RED", "BUS"}));
}

TEST_F(TextTest, AMissingOldWordKeyDoesNotStopAModify) {
  Append(*cursor_, "A", 1, "red car");
  // Lose the key of CAR, as a damaged index would.
  cursor_->SetActiveIndex(kTextIndexSlot);
  uint8_t key[kTextIndexKeySize];
  cursor_->BuildTextKey(4, "CAR", 1, key);
  cursor_->DeleteKey(key);
  cursor_->SetActiveIndex(0);
  std::vector<uint8_t> stored = Stored(*cursor_->Table(), 1);
  EXPECT_FALSE(cursor_->VerifyRecordWords(stored.data(), 1));
  // The word operations leave index 31 active for their caller to restore.
  EXPECT_EQ(cursor_->ActiveIndex(), kTextIndexSlot);
  cursor_->SetActiveIndex(0);

  // The modify wants to delete both RED and CAR, but the key of CAR is already gone. It has to
  // carry on and insert the new words.
  ChangeNotes("A", "blue bus");
  EXPECT_EQ(WordsOf(1), (WordSet{"BLUE", "BUS"}));
  stored = Stored(*cursor_->Table(), 1);
  EXPECT_TRUE(cursor_->VerifyRecordWords(stored.data(), 1));
  // A key present but leading to another record does not count for this one.
  EXPECT_FALSE(cursor_->VerifyRecordWords(stored.data(), 2));
  cursor_->SetActiveIndex(0);
}

TEST_F(TextTest, TheCursorsTextParametersDecideWhatAWordIs) {
  TStringList stop;
  // This list replaces the usual stop words rather than adding to them: RED is now left out, while
  // THE is indexed.
  stop.Add("RED");
  TCharSet space{};
  TCharSet include{};
  for (int c = 1; c <= 32; ++c) AddChar(space, c);
  // With the hyphen as a space, "red-car" splits into two words. The 4 in "b4" is in neither set,
  // so it is dropped and B remains.
  AddChar(space, '-');
  for (int c = 'a'; c <= 'z'; ++c) AddChar(include, c);
  for (int c = 'A'; c <= 'Z'; ++c) AddChar(include, c);
  cursor_->SetTextIndexParams(&stop, space, include);
  Append(*cursor_, "A", 1, "red-car the b4");
  EXPECT_EQ(WordsOf(1), (WordSet{"CAR", "THE", "B"}));
}

// Found is the expected result of TextSearch and Occurrences that of TextOccurs for the same pair
// of texts.
struct SearchCase {
  const char* Value;
  const char* Search;
  bool Found;
  int32_t Occurrences;
};

TEST_F(TextTest, TextSearchAndTextOccursMatchWordsPrefixesAndStopWords) {
  // A search needs every word to match, while the count adds up the matches of each: "quick cat"
  // fails but still counts 1. Words match in any order and any case, and a trailing star matches a
  // prefix, so "q*" counts quick, Quick and queen. A search with no words left, being empty or all
  // stop words, is found with a count of 0.
  const std::vector<SearchCase> cases = {
      {"the quick fox", "qu* fox", true, 2},       {"the quick fox", "quick cat", false, 1},
      {"the quick fox", "the", true, 0},           {"the quick fox", "", true, 0},
      {"quick Quick queen fox", "quick", true, 2}, {"quick Quick queen fox", "q*", true, 3},
      {"quick Quick queen fox", "z*", false, 0},   {"quick Quick queen fox", "*", true, 4},
      {"quick fox", "FOX Quick", true, 2},
  };
  for (const SearchCase& c : cases) {
    EXPECT_EQ(cursor_->TextSearch("Notes", c.Value, c.Search), c.Found) << c.Value << " / " << c.Search;
    EXPECT_EQ(cursor_->TextOccurs("Notes", c.Value, c.Search), c.Occurrences) << c.Value << " / " << c.Search;
  }
}

TEST_F(TextTest, HooksFilterTheValueButNotTheSearchText) {
  engine_.SetTextIndexFilterHook([](const std::string& table, const std::string& field, std::string& text) {
    EXPECT_EQ(table, "items");
    EXPECT_EQ(field, "Notes");
    // The hook gets the whole value before it is split into words, and may rewrite it through the
    // reference.
    if (text == "code 7") text = "seven";
  });
  engine_.SetTextIndexTokenFilterHook([](const std::string&, const std::string&, const std::string& word,
                                         bool& include) { include = word != "skip"; });
  Append(*cursor_, "A", 1, "code 7");
  Append(*cursor_, "B", 2, "skip this");
  EXPECT_EQ(WordsOf(1), (WordSet{"SEVEN"}));
  EXPECT_EQ(WordsOf(2), (WordSet{}));
  EXPECT_TRUE(cursor_->TextSearch("Notes", "code 7", "seven"));
  EXPECT_FALSE(cursor_->TextSearch("Notes", "seven", "code"));
  // The hooks are set on the engine, not on the cursor, so they are cleared here rather than left
  // for later use of it.
  engine_.SetTextIndexFilterHook(nullptr);
  engine_.SetTextIndexTokenFilterHook(nullptr);
}

}  // namespace
}  // namespace vaskor::test
