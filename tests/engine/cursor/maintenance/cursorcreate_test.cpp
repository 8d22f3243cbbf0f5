// Tests of table creation through the cursor: every definition limit with its code and in its order,
// nothing written when a check fails, the completions written back, the three files' headers as the
// storage layer reads them, and a created table reopening with the same definitions and parameters.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/tables/blobfile.h"
#include "engine/storage/tables/indexfile.h"
#include "platform/rtl/stringlist.h"
#include "tests/engine/cursor/cursorfixture.h"

namespace vaskor::test {
namespace {

// What CreateTable is given: a table of Name (string 20), Amount (integer) and Notes (memo), the default
// primary index, "ByName" on Name and the full-text index over Name and Notes.
struct Definition {
  // Locale 0 goes through creation in the accepted cases, so a case needs to set this only to
  // provoke the locale check.
  uint32_t LocaleId = 0;
  bool Encrypted = false;
  std::string Password;
  int32_t PageSize = 4096;
  int32_t BlockSize = 512;
  // Field numbers here equal positions 1 to 3, and the index slots below refer to fields by these
  // numbers. A test that removes or renumbers a field must adjust the slots too, or creation fails
  // on the index instead.
  std::vector<TFieldDescriptor> Fields = {Field(1, "Name", fdString, 20), Field(2, "Amount", fdInteger),
                                          Field(3, "Notes", fdBlob, 0, fsMemo)};
  // Counts the secondary indexes only. The primary entry in slot 0 and the one in kTextIndexSlot
  // exist beside it and are not included.
  int32_t IndexCount = 1;
  // Slot 0 stays blank on purpose: without key fields, creation turns it into the default primary
  // index. In every slot a field number of 0 ends the key list.
  std::array<TIndexDescriptor, kIndexSlotCount> Indexes = [] {
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[1].Name = "ByName";
    indexes[1].FieldNumbers[0] = 1;
    indexes[kTextIndexSlot].FieldNumbers[0] = 1;
    indexes[kTextIndexSlot].FieldNumbers[1] = 3;
    return indexes;
  }();

  // `count` string fields of `size`, numbered and named F1, F2, ...
  void SetStrings(int count, uint16_t size, TFieldSubType subType = fsNone) {
    // The index slots are reset together with the fields, because the default ones refer to fields
    // 1 and 3, which need not exist or be of a fitting type in the new list.
    Fields.clear();
    for (int i = 1; i <= count; ++i) {
      // In the record a string takes a presence byte, its characters and a terminator. With 128
      // fields of size 512 that is 514 bytes each: 127 of them end at 25 + 65278 = 65303, and F128
      // takes the record to 65817, beyond 65534. This is why that case expects F128 in the error.
      Fields.push_back(Field(static_cast<uint16_t>(i), "F" + std::to_string(i), fdString, size, subType));
    }
    IndexCount = 0;
    Indexes = {};
  }
  // Secondary index 1 over the given field numbers.
  void SetIndex(std::initializer_list<uint16_t> numbers, bool unique = true) {
    // SetStrings leaves the count at 0, so it is raised to make slot 1 count; a larger count set
    // earlier is kept.
    IndexCount = std::max(IndexCount, 1);
    TIndexDescriptor& index = Indexes[1];
    // Clearing first drops the key fields of the previous definition, so a shorter new list is not
    // followed by old numbers.
    index = {};
    index.Name = "Keys";
    index.Unique = unique ? 1 : 0;
    size_t i = 0;
    // Numbers are copied as given, including a 0 in the middle. The cases with a hole depend on
    // that: {1, 0, 3} must reach creation unchanged.
    for (uint16_t n : numbers) index.FieldNumbers[i++] = n;
  }
};

// The remaining parameters of CreateTable.
struct Options {
  // The defaults ask for the plainest creation: an existing table is refused and the cursor stays
  // closed. A null stop word list and character sets left all zero mean that the engine's defaults
  // are stored.
  bool Overwrite = false;
  bool OpenAfter = false;
  const TStringList* StopWords = nullptr;
  TCharSet Space{};
  TCharSet Include{};
};

// The helpers take the Definition by non-const reference because creation writes its completions
// into it. A test can therefore compare the same object with what the table holds afterwards.
class CreateTest : public CursorTest {
 protected:
  // Creates the table through a new exclusive cursor, which stays registered for the test to use.
  TDataCursor* Create(Definition& d, const std::string& name = "items", const Options& options = {}) {
    TDataCursor* cursor = NewCursor(name, true);
    // The literals are read back by the header test: 3 and 7 as the user's major and minor
    // version, "Stock items" as the description, and -1 as the last auto-increment value, which
    // ends up stored as 0.
    cursor->CreateTable(d.LocaleId, 3, 7, d.Encrypted, d.Password, "Stock items", d.PageSize, d.BlockSize, -1,
                        options.StopWords, options.Space, options.Include, options.Overwrite, d.Fields,
                        d.IndexCount, d.Indexes, options.OpenAfter);
    return cursor;
  }
  // A result with code 0 means that creation raised nothing.
  TRaisedError CreateRaises(Definition& d, const std::string& name = "items", const Options& options = {}) {
    return RaisedError([&] { Create(d, name, options); });
  }
  bool Exists(const std::string& file) const { return std::filesystem::exists(Path(file)); }
};

// ---- Every limit, in the order of the checks

struct RefusedCase {
  // Field and Index are compared only when they are not empty. A case that leaves them out says
  // nothing about what the error holds there.
  const char* What;
  std::function<void(Definition&)> Change;
  uint16_t Code;
  std::string Field = {};
  std::string Index = {};
};

// Each case breaks a valid definition in one place. Where a case breaks two, the expected code
// shows which check runs first, so moving a check in the engine makes such a case fail.
TEST_F(CreateTest, RefusesDefinitionsBeyondTheLimitsBeforeWritingAnything) {
  const std::vector<RefusedCase> cases = {
      // Passwords, checked before anything else.
      {"password of 129 characters, other limits broken too",
       [](Definition& d) {
         d.Encrypted = true;
         // The blanks around the password do not count: 131 characters are passed, 129 remain, one
         // more than the accepted 128.
         d.Password = " " + std::string(129, 'p') + " ";
         // Having no fields would give VASKOR_FLDLIMIT and the page size VASKOR_INDEXLIMIT, so
         // getting the password's code proves that it is checked ahead of both.
         d.Fields.clear();
         d.PageSize = 1;
       },
       VASKOR_INVALIDPASSWORD},
      {"password of blanks", [](Definition& d) { d.Encrypted = true, d.Password = "   "; },
       VASKOR_INVALIDPASSWORD},
      // The locale, then the counts and sizes of the table.
      {"locale not installed",
       [](Definition& d) {
         d.LocaleId = 0x7ABC1234;
         // The empty field list is a second fault that would give VASKOR_FLDLIMIT; the locale has
         // to be reported first.
         d.Fields.clear();
       },
       VASKOR_CANNOTLOADLDDRV},
      {"no fields", [](Definition& d) { d.Fields.clear(); }, VASKOR_FLDLIMIT},
      {"1025 fields, page size broken too",
       [](Definition& d) {
         // One field more than the accepted 1024. The page size of 1 is also out of range, but the
         // field count is checked earlier.
         d.SetStrings(1025, 1);
         d.PageSize = 1;
       },
       VASKOR_FLDLIMIT},
      {"page size 16385 rounds to 16392", [](Definition& d) { d.PageSize = 16385; }, VASKOR_INDEXLIMIT},
      {"page size 1016", [](Definition& d) { d.PageSize = 1016; }, VASKOR_INDEXLIMIT},
      {"negative page size", [](Definition& d) { d.PageSize = -4096; }, VASKOR_INDEXLIMIT},
      {"31 secondary indexes, block size broken too",
       [](Definition& d) {
         // One index more than the accepted 30. A block size of 1 would give VASKOR_BLOBLIMIT, so
         // the index count must be looked at before the block size.
         d.IndexCount = 31;
         d.BlockSize = 1;
       },
       VASKOR_INDEXLIMIT},
      {"block size 65537", [](Definition& d) { d.BlockSize = 65537; }, VASKOR_BLOBLIMIT},
      {"block size 56", [](Definition& d) { d.BlockSize = 56; }, VASKOR_BLOBLIMIT},
      // Field definitions.
      {"names differing in case and blanks", [](Definition& d) { d.Fields[1].Name = "  NAME "; },
       VASKOR_INVALIDFIELDNAME, "Name"},
      {"duplicate found at its first occurrence, before a later fault",
       [](Definition& d) {
         // Field 2 has an invalid type and field 3 repeats the name of field 1. The duplicate wins
         // because field 1 is compared with the later names before field 2 is examined, and the
         // error carries the spelling of the first occurrence.
         d.Fields[1].DataType = fdNone;
         d.Fields[2].Name = "name";
       },
       VASKOR_INVALIDFIELDNAME, "Name"},
      {"duplicate pair after a clean field", [](Definition& d) { d.Fields[2].Name = "AMOUNT"; },
       VASKOR_INVALIDFIELDNAME, "Amount"},
      {"recordid in lower case", [](Definition& d) { d.Fields[0].Name = "recordid"; },
       VASKOR_INVALIDFIELDNAME, "recordid"},
      {"RecordHash", [](Definition& d) { d.Fields[2].Name = " RecordHash"; }, VASKOR_INVALIDFIELDNAME,
       "RecordHash"},
      {"blank name", [](Definition& d) { d.Fields[0].Name = "   "; }, VASKOR_INVALIDFIELDNAME},
      {"name starting with a digit", [](Definition& d) { d.Fields[0].Name = "1st"; }, VASKOR_INVALIDFIELDNAME,
       "1st"},
      {"same field number twice", [](Definition& d) { d.Fields[2].FieldNumber = 1; }, VASKOR_INVALIDFLDTYPE,
       "Name"},
      {"data type 0", [](Definition& d) { d.Fields[1].DataType = fdNone; }, VASKOR_INVALIDFLDTYPE, "Amount"},
      {"unknown data type", [](Definition& d) { d.Fields[1].DataType = static_cast<TFieldDataType>(99); },
       VASKOR_INVALIDFLDTYPE, "Amount"},
      {"wide string of 257", [](Definition& d) { d.Fields[0] = Field(1, "Name", fdString, 257, fsWideChar); },
       VASKOR_INVALIDFLDTYPE, "Name"},
      {"string of 513", [](Definition& d) { d.Fields[0].Size = 513; }, VASKOR_INVALIDFLDTYPE, "Name"},
      {"string of 0", [](Definition& d) { d.Fields[0].Size = 0; }, VASKOR_INVALIDFLDTYPE, "Name"},
      {"bytes of 0", [](Definition& d) { d.Fields[1] = Field(2, "Amount", fdBytes, 0); },
       VASKOR_INVALIDFLDTYPE, "Amount"},
      {"default not an integer", [](Definition& d) { d.Fields[1].DefaultValue = "ten"; },
       VASKOR_INVALIDVCHKSTRUCT, "Amount"},
      {"maximum not an integer", [](Definition& d) { d.Fields[1].MaxValue = "1.5x"; },
       VASKOR_INVALIDVCHKSTRUCT, "Amount"},
      {"compression on a string", [](Definition& d) { d.Fields[0].CompressionLevel = 1; },
       VASKOR_INVALIDFLDTYPE, "Name"},
      {"compression 10 on a BLOB", [](Definition& d) { d.Fields[2].CompressionLevel = 10; },
       VASKOR_INVALIDFLDTYPE, "Notes"},
      {"computed field", [](Definition& d) { d.Fields[1].Computed = 1; }, VASKOR_INVALIDFLDTYPE, "Amount"},
      {"record beyond 65534 bytes", [](Definition& d) { d.SetStrings(128, 512); }, VASKOR_RECTOOBIG, "F128"},
      {"129 BLOB fields",
       [](Definition& d) {
         // SetStrings supplies the numbers and names, and the loop then turns every field into a
         // BLOB. At 9 record bytes each, 129 fields stay far below the record limit, so only the
         // BLOB count can be at fault.
         d.SetStrings(129, 1);
         for (TFieldDescriptor& f : d.Fields) f = Field(f.FieldNumber, f.Name, fdBlob);
       },
       VASKOR_BLOBLIMIT},
      // Index definitions.
      {"BLOB field in a secondary index",
       [](Definition& d) {
         // Field 1 is a valid key field, so the error must name the second one, Notes.
         d.SetIndex({1, 3});
       },
       VASKOR_SEARCHCOLREQD, "Notes", "Keys"},
      {"hole in the key fields",
       [](Definition& d) {
         // Field 3 is a BLOB and would give VASKOR_SEARCHCOLREQD by itself. The hole is reported
         // instead, with "0" as the field.
         d.SetIndex({1, 0, 3});
       },
       VASKOR_INVALIDIDXDESC, "0", "Keys"},
      {"unknown key field", [](Definition& d) { d.SetIndex({9}); }, VASKOR_INVALIDIDXDESC, "9", "Keys"},
      {"unknown key field of the primary index", [](Definition& d) { d.Indexes[0].FieldNumbers[0] = 7; },
       VASKOR_INVALIDIDXDESC, "7", "Primary"},
      {"empty secondary name", [](Definition& d) { d.Indexes[1].Name = "  "; }, VASKOR_INVALIDINDEXNAME},
      {"secondary name starting with a digit", [](Definition& d) { d.Indexes[1].Name = "2nd"; },
       VASKOR_INVALIDINDEXNAME, "", "2nd"},
      {"secondary names differing in case and blanks",
       [](Definition& d) {
         // Without the higher count slot 2 would not be part of the definition. The names match
         // once blanks and case are ignored, and the error shows the first spelling, "ByName".
         d.IndexCount = 2;
         d.Indexes[2] = d.Indexes[1];
         d.Indexes[2].Name = " BYNAME ";
       },
       VASKOR_INDEXEXISTS, "", "ByName"},
      {"secondary without key fields", [](Definition& d) { d.SetIndex({}); }, VASKOR_INVALIDKEY, "", "Keys"},
      {"key of 338 bytes on a 1024-byte page",
       [](Definition& d) {
         // The key takes 336 + 2 = 338 bytes, one more than the 337 accepted for the same page
         // size in the next test.
         d.PageSize = 1024;
         d.Fields[0].Size = 336;
         d.SetIndex({1});
       },
       VASKOR_INVALIDKEY, "", "Keys"},
      {"primary key of 338 bytes on a 1024-byte page",
       [](Definition& d) {
         // The default primary key has a fixed small size, so the primary index gets a key field
         // of its own here to show that it is held to the same limit as a secondary one.
         d.PageSize = 1024;
         d.Fields[0].Size = 336;
         d.Indexes[0].FieldNumbers[0] = 1;
       },
       VASKOR_INVALIDKEY, "", "Primary"},
      {"key fields of 4107 bytes on a 16384-byte page",
       [](Definition& d) {
         // Seven fields of 512 take 7 * 514 = 3598 key bytes and the last one 507 + 2 = 509,
         // together 4107. With 506 in the last field the sum is 4106, which is accepted.
         d.PageSize = 16384;
         d.SetStrings(8, 512);
         d.Fields[7].Size = 507;
         d.SetIndex({1, 2, 3, 4, 5, 6, 7, 8});
       },
       VASKOR_INVALIDKEY, "", "Keys"},
      {"full-text index over an integer",
       [](Definition& d) { d.Indexes[kTextIndexSlot].FieldNumbers[1] = 2; }, VASKOR_SEARCHCOLREQD, "Amount",
       "Sys Text"},
      {"full-text index over a BLOB that is no memo",
       [](Definition& d) { d.Fields[2] = Field(3, "Notes", fdBlob, 0, fsGraphic); }, VASKOR_SEARCHCOLREQD,
       "Notes", "Sys Text"},
      {"full-text index over an unknown field",
       [](Definition& d) { d.Indexes[kTextIndexSlot].FieldNumbers[1] = 8; }, VASKOR_INVALIDIDXDESC, "8",
       "Sys Text"},
      {"hole in the full-text fields",
       [](Definition& d) {
         // The list becomes 1, 0, 3: a number after the terminating 0 is an error in the full-text
         // slot just as in a secondary index.
         d.Indexes[kTextIndexSlot].FieldNumbers[1] = 0;
         d.Indexes[kTextIndexSlot].FieldNumbers[2] = 3;
       },
       VASKOR_INVALIDIDXDESC, "0", "Sys Text"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.What);
    // A fresh definition for each case keeps both its changes and any completions made before the
    // error out of the next one.
    Definition d;
    c.Change(d);
    const TRaisedError raised = CreateRaises(d);
    EXPECT_EQ(raised.Code, c.Code);
    EXPECT_EQ(raised.Table, "items");
    if (!c.Field.empty()) {
      EXPECT_EQ(raised.Field, c.Field);
    }
    if (!c.Index.empty()) {
      EXPECT_EQ(raised.Index, c.Index);
    }
    // The cases share one table name, so a file left behind by one of them would also fail the
    // later ones; the first trace reported is the one to look at.
    EXPECT_FALSE(Exists("items.dat"));
    EXPECT_FALSE(Exists("items.idx"));
  }
}

// Check runs after creation and gets the definition as completed by it, together with the open
// cursor, so both sides can be compared.
struct AcceptedCase {
  const char* What;
  std::function<void(Definition&)> Change;
  std::function<void(const Definition&, TDataCursor&)> Check;
};

TEST_F(CreateTest, AcceptsDefinitionsAtTheLimits) {
  const std::vector<AcceptedCase> cases = {
      {"password of 128 characters between blanks",
       [](Definition& d) {
         d.Encrypted = true;
         // Shows that the length is measured without the surrounding blanks: 131 characters are
         // passed and 128 count.
         d.Password = "  " + std::string(128, 'p') + " ";
       },
       [](const Definition&, TDataCursor& c) { EXPECT_TRUE(c.GetEncrypted()); }},
      {"page size 1020 rounds to 1024", [](Definition& d) { d.PageSize = 1020; },
       [](const Definition&, TDataCursor& c) { EXPECT_EQ(c.GetIndexPageSize(), 1024); }},
      {"block size 60 rounds to 64", [](Definition& d) { d.BlockSize = 60; },
       [](const Definition&, TDataCursor& c) { EXPECT_EQ(c.GetBlobBlockSize(), 64); }},
      {"1024 fields", [](Definition& d) { d.SetStrings(1024, 1); },
       [](const Definition&, TDataCursor& c) { EXPECT_EQ(c.GetFieldCount(), 1024); }},
      {"30 secondary indexes",
       [](Definition& d) {
         // Fills slots 1 to 30 with copies of the first index. Each copy needs its own name, since
         // equal names are refused.
         d.IndexCount = 30;
         for (int k = 1; k <= 30; ++k) {
           d.Indexes[k] = d.Indexes[1];
           d.Indexes[k].Name = "Index" + std::to_string(k);
         }
       },
       [](const Definition&, TDataCursor& c) { EXPECT_EQ(c.GetIndexCount(), 30); }},
      {"plain string of 512 and wide string of 256",
       [](Definition& d) {
         // Both strings hold 512 bytes of characters, the wide one as 256 characters of two bytes.
         // The physical size adds one to that, giving 513.
         d.Fields[0].Size = 512;
         d.Fields[1] = Field(2, "Amount", fdString, 256, fsWideChar);
       },
       [](const Definition&, TDataCursor& c) { EXPECT_EQ(c.GetPhysicalFieldDef(2)->PhysicalSize, 513); }},
      {"key of 337 bytes on a 1024-byte page, non-unique",
       [](Definition& d) {
         // The key has 335 + 2 = 337 bytes when it is checked. Being non-unique, the index then
         // gets 4 more for the record identification, so the stored size of 341 may exceed the
         // limit that was applied.
         d.PageSize = 1024;
         d.Fields[0].Size = 335;
         d.SetIndex({1}, false);
       },
       [](const Definition& d, TDataCursor& c) {
         EXPECT_EQ(d.Indexes[1].KeySize, 337 + 4) << "the record id comes after the check";
         EXPECT_EQ(c.GetIndexDef(1).KeySize, 341);
       }},
      {"key fields of 4106 bytes, non-unique, fill the key buffer exactly",
       [](Definition& d) {
         // The key fields take 7 * 514 + 508 = 4106 bytes and the record identification 4 more.
         // The resulting 4110 still has to fit kKeyBufferSize, so a lower buffer size or a higher
         // limit breaks this case.
         d.PageSize = 16384;
         d.SetStrings(8, 512);
         d.Fields[7].Size = 506;
         d.SetIndex({1, 2, 3, 4, 5, 6, 7, 8}, false);
       },
       [](const Definition& d, TDataCursor& c) {
         EXPECT_EQ(d.Indexes[1].KeySize, 4110);
         EXPECT_LE(d.Indexes[1].KeySize, kKeyBufferSize);
         // The bookmark size follows the active index, so the index must be selected before its
         // 4110 bytes show up there.
         c.SetIndexName("Keys");
         EXPECT_EQ(c.GetBookmarkSize(), 4110);
       }},
      {"RecordID and RecordHash as key fields",
       [](Definition& d) {
         // The terms of the expected size follow the key order: 5 for RecordID, 17 for RecordHash
         // and 5 for the integer Amount. The index is unique, so no record identification is
         // added.
         d.SetIndex({kRecordIdKeyField, kRecordHashKeyField, 2});
       },
       [](const Definition& d, TDataCursor&) { EXPECT_EQ(d.Indexes[1].KeySize, 5 + 17 + 5); }},
      {"a BCD key field counts 8 bytes",
       [](Definition& d) {
         // In the record a BCD value has a physical size of 34, but as a key it counts 8 bytes
         // plus the null byte, hence 9.
         d.Fields[1] = Field(2, "Amount", fdBCD);
         d.Fields[1].Decimals = 2;
         d.SetIndex({2});
       },
       [](const Definition& d, TDataCursor& c) {
         EXPECT_EQ(d.Indexes[1].KeySize, 9);
         EXPECT_EQ(c.GetPhysicalFieldDef(2)->PhysicalDecimals, 2);
       }},
      {"a full list of 128 key fields",
       [](Definition& d) {
         // SetIndex takes a written-out list, so the 128 numbers are filled in by loop. No 0 is
         // left to end the list, which means that counting the key fields has to stop at the end
         // of the array. Each one-character string takes 3 key bytes, 384 in total.
         d.SetStrings(128, 1);
         std::array<uint16_t, 128> all{};
         for (uint16_t i = 0; i < 128; ++i) all[i] = static_cast<uint16_t>(i + 1);
         d.IndexCount = 1;
         d.Indexes[1].Name = "All";
         d.Indexes[1].Unique = 1;
         d.Indexes[1].FieldNumbers = all;
       },
       [](const Definition& d, TDataCursor& c) {
         EXPECT_EQ(d.Indexes[1].FieldCount, 128);
         EXPECT_EQ(d.Indexes[1].KeySize, 128 * 3);
         EXPECT_EQ(c.GetIndexDef(1).FieldCount, 128);
       }},
  };
  // The tables stay on disk between cases and creation without Overwrite refuses an existing one,
  // so each case gets its own name.
  int n = 0;
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.What);
    Definition d;
    c.Change(d);
    const std::string name = "ok" + std::to_string(++n);
    TDataCursor* cursor = nullptr;
    // A failed creation would leave the pointer null. The assertion ends the test before the
    // cursor is used.
    ASSERT_EQ(RaisedError([&] { cursor = Create(d, name, {.OpenAfter = true}); }).Code, 0);
    ASSERT_TRUE(cursor->Active());
    c.Check(d, *cursor);
    cursor->Destroy();
  }
}

// ---- Completions, reopening and the files

TEST_F(CreateTest, CompletesTheDefinitionsInTheCallersDescriptors) {
  // The definition is given in an untidy form on purpose: blanks, overlong names and sizes that do
  // not apply to the type. The test then looks at what creation made of it.
  Definition d;
  d.Fields[0].Name = "  Name  ";
  // An integer has neither decimals nor a size, so both values must come back as 0.
  d.Fields[1].Decimals = 4;
  d.Fields[1].Size = 99;
  d.Fields.push_back(Field(4, std::string(70, 'L'), fdBCD));
  d.Fields[3].Decimals = 2;
  // The primary and full-text indexes have fixed names; whatever the caller puts there is
  // replaced.
  d.Indexes[0].Name = "ignored";
  // Blanks are removed before the name is cut to 60 characters. Cutting first would keep the 3
  // blanks and leave only 57 letters.
  d.Indexes[1].Name = std::string(3, ' ') + std::string(65, 'I');
  d.Indexes[kTextIndexSlot].Name = "anything";
  Create(d)->Destroy();

  EXPECT_EQ(d.Fields[0].Name, "Name");
  EXPECT_EQ(d.Fields[3].Name, std::string(60, 'L'));
  EXPECT_EQ(d.Fields[1].Decimals, 0);
  EXPECT_EQ(d.Fields[1].Size, 0);
  EXPECT_EQ(d.Fields[3].PhysicalSize, 34);
  EXPECT_EQ(d.Fields[3].PhysicalDecimals, 2);
  // Offsets from the record header on: a presence byte before each value.
  EXPECT_EQ(d.Fields[0].RecordOffset, 25);
  // RecordOffset points at the presence byte, with the value one byte behind it. Name takes 1 + 21
  // = 22 bytes, Amount 1 + 4 = 5 and Notes 1 + 8 = 9, so each offset is the previous one plus that
  // width.
  EXPECT_EQ(d.Fields[1].RecordOffset, 25 + 22);
  EXPECT_EQ(d.Fields[2].RecordOffset, 25 + 22 + 5);
  EXPECT_EQ(d.Fields[3].RecordOffset, 25 + 22 + 5 + 9);

  // The slot had no key fields, so the whole entry is compared with the default, not just the
  // name.
  EXPECT_EQ(d.Indexes[0], DefaultPrimaryIndex());
  EXPECT_EQ(d.Indexes[1].Name, std::string(60, 'I'));
  EXPECT_EQ(d.Indexes[1].FieldCount, 1);
  // The string of 20 takes 22 key bytes. ByName is not marked unique, so the 4 bytes of the record
  // identification follow.
  EXPECT_EQ(d.Indexes[1].KeySize, 22 + 4);
  const TIndexDescriptor& text = d.Indexes[kTextIndexSlot];
  EXPECT_EQ(text.Name, "Sys Text");
  // The key size, compression and statistics setting of the full-text index come from creation;
  // the definition above sets none of them.
  EXPECT_EQ(text.KeySize, 68);
  EXPECT_EQ(text.Compression, icFull);
  EXPECT_EQ(text.NoKeyStatistics, 1);
  EXPECT_EQ(text.FieldCount, 2);
}

TEST_F(CreateTest, ACreatedTableReopensWithItsDefinitionsAndTextIndexParameters) {
  Definition d;
  // Values other than the defaults are used, because a setting lost on the way to disk would go
  // unnoticed if it equalled the default.
  d.Fields[1].MinValue = "0";
  d.Fields[1].DefaultValue = "5";
  d.Fields[1].Required = 1;
  d.Fields[2].CompressionLevel = 6;
  d.Indexes[0].FieldNumbers[0] = 2;
  d.Indexes[0].CaseInsensitive = 1;
  d.IndexCount = 2;
  d.Indexes[2].Name = "ByAmountName";
  // The rest of the array is zeroed by this assignment, which ends the key list after field 1.
  // Descending counts by key position, so entry 0 belongs to Amount.
  d.Indexes[2].FieldNumbers = {2, 1};
  d.Indexes[2].Descending[0] = 1;
  d.Indexes[2].Unique = 1;
  TStringList words;
  // Added out of alphabetical order, so that the sorted order read back below proves something.
  words.Add("the");
  words.Add("of");
  TCharSet space{};
  // One bit is enough to make the set count as given. The include set is left all zero and must
  // come back as the engine's default.
  space[4] = 0x01;
  // Destroying the cursor closes the table. The text index parameters are written at that close,
  // so it has to come before the table is reopened.
  Create(d, "items", {.StopWords = &words, .Space = space})->Destroy();

  TDataCursor* cursor = OpenCursor("items");
  ASSERT_EQ(cursor->GetFieldCount(), 3);
  // The descriptors are compared in their disk form, so only what is stored counts. Both buffers
  // start zeroed, so bytes the encoder might leave alone cannot differ. Field numbers start at 1,
  // the vector at 0.
  for (int32_t i = 1; i <= 3; ++i) {
    std::array<uint8_t, kFieldDescriptorSize> stored{};
    std::array<uint8_t, kFieldDescriptorSize> given{};
    cursor->GetPhysicalFieldDef(i)->EncodeToDisk(stored.data());
    d.Fields[i - 1].EncodeToDisk(given.data());
    EXPECT_EQ(stored, given) << "field " << i;
  }
  ASSERT_EQ(cursor->GetIndexCount(), 2);
  // The descriptors can be compared whole because Create has already put the completed names,
  // counts and key sizes into d.
  for (int32_t k : {0, 1, 2, kTextIndexSlot})
    EXPECT_EQ(cursor->GetIndexDef(k), d.Indexes[k]) << "index " << k;
  // Amount alone takes 5 bytes. The primary index gets no record identification, although Unique
  // was not set in the definition.
  EXPECT_EQ(cursor->GetIndexDef(0).KeySize, 5);

  const TLocaleStringList& stored = cursor->GetStopWords();
  ASSERT_EQ(stored.Count(), 2);
  EXPECT_EQ(stored[0], "of") << "kept sorted";
  EXPECT_EQ(stored[1], "the");
  EXPECT_EQ(cursor->GetSpaceChars(), space);
  EXPECT_EQ(cursor->GetIncludeChars(), TDataEngine::DefaultIncludeChars())
      << "an all-zero set keeps the default";
  cursor->Destroy();
}

TEST_F(CreateTest, WithoutParametersTheEngineDefaultsAreStored) {
  Definition d;
  Create(d)->Destroy();
  TDataCursor* cursor = OpenCursor("items");
  EXPECT_NE(cursor->GetParamsRoot(), 0) << "written at the close after creation";
  TLocaleStringList words;
  TCharSet space{};
  TCharSet include{};
  engine_.GetDefaultTextIndexParams(words, space, include);
  // The count is asserted first, since the loop reads both lists by the same positions.
  ASSERT_EQ(cursor->GetStopWords().Count(), words.Count());
  for (int i = 0; i < words.Count(); ++i) EXPECT_EQ(cursor->GetStopWords()[i], words[i]);
  EXPECT_EQ(cursor->GetSpaceChars(), space);
  EXPECT_EQ(cursor->GetIncludeChars(), include);
  cursor->Destroy();
}

TEST_F(CreateTest, TheStorageLayerReadsTheThreeHeaders) {
  Definition d;
  d.Encrypted = true;
  d.Password = "secret";
  // Rounds up to 8192, the next multiple of 8. The block size of 1000 is already such a multiple
  // and is stored unchanged, so it need not be a power of two.
  d.PageSize = 8190;
  d.BlockSize = 1000;
  Create(d)->Destroy();
  // Creation hands the password to the session, on which the table object below is built as well.
  EXPECT_TRUE(session_->HasPassword("secret"));

  // The location is filled in by hand, without a database object or lock manager, so the files are
  // read by the storage layer alone and not through a cursor.
  TTableHome home{
      .Directory = nullptr, .Path = dir_.Path(), .DatabaseName = "Shop", .InMemory = false, .Locks = nullptr};
  TDataTable table(*session_, home, "items", "", {.Exclusive = true});
  table.Open(false, true);
  EXPECT_EQ(table.GetUserMajorVersion(), 3);
  EXPECT_EQ(table.GetUserMinorVersion(), 7);
  EXPECT_EQ(table.GetDescription(), "Stock items");
  EXPECT_EQ(table.GetLastAutoIncValue(), 0) << "-1 is stored as 0";
  EXPECT_EQ(table.GetIndexPageSize(), 8192);
  EXPECT_EQ(table.GetBlobBlockSize(), 1000);
  EXPECT_TRUE(table.IsEncrypted());
  EXPECT_EQ(table.GetFieldCount(), 3);
  EXPECT_EQ(table.GetBlobFieldCount(), 1);
  // The stored record is rounded up to a multiple of 8: 25 + 22 + 5 + 9 = 61 becomes 64.
  EXPECT_EQ(table.GetRecordSize(), (25 + 22 + 5 + 9 + 7) & ~7);
  EXPECT_EQ(table.GetIndexCount(), 1);
  EXPECT_EQ(table.GetIndexDef(1), d.Indexes[1]);
  EXPECT_EQ(table.IndexFile().PageSize(), 8192);
  EXPECT_EQ(table.BlobFile().BlockSize(), 1000);
  table.Close(false, false);
}

TEST_F(CreateTest, ATableWithoutBlobFieldsHasNoBlobFile) {
  Definition d;
  d.Fields.pop_back();
  // The full-text index would otherwise still name field 3, which no longer exists, and creation
  // would fail with VASKOR_INVALIDIDXDESC. Name remains as its only field.
  d.Indexes[kTextIndexSlot].FieldNumbers[1] = 0;
  Create(d)->Destroy();
  EXPECT_TRUE(Exists("items.dat"));
  EXPECT_TRUE(Exists("items.idx"));
  EXPECT_FALSE(Exists("items.blb"));
}

TEST_F(CreateTest, OpenAfterCreationLeavesTheCursorOnThePrimaryIndex) {
  Definition d;
  TDataCursor* cursor = Create(d, "items", {.OpenAfter = true});
  EXPECT_TRUE(cursor->Active());
  EXPECT_EQ(cursor->FieldCount(), 3);
  EXPECT_EQ(cursor->ActiveIndex(), kPrimaryIndexNumber);
  EXPECT_EQ(cursor->GetRecordCount(), 0);
  // Closing keeps the cursor object usable; it still has to be destroyed separately.
  cursor->CloseCursor();
  EXPECT_FALSE(cursor->Active());
  cursor->Destroy();

  // A second name is needed because "items" now exists. Without OpenAfter the cursor must come
  // back closed and with no table attached.
  TDataCursor* closed = Create(d, "other");
  EXPECT_FALSE(closed->Active());
  EXPECT_EQ(closed->Table(), nullptr);
  closed->Destroy();
}

// ---- The cursor's modes and existing tables

TEST_F(CreateTest, NeedsAClosedExclusiveWritableCursor) {
  Definition d;
  TDataCursor* cursor = NewCursor("items", false);
  // Captures by reference, so every call sees the cursor's current modes and works on the same
  // definition, including what earlier calls completed in it.
  auto create = [&] {
    cursor->CreateTable(0, 0, 0, false, "", "", 4096, 512, 0, nullptr, {}, {}, false, d.Fields, d.IndexCount,
                        d.Indexes, false);
  };
  EXPECT_EQ(RaisedError(create).Code, VASKOR_NEEDEXCLACCESS);
  cursor->SetExclusive(true);
  // Exclusive access is now granted, which leaves the read-only mode as the reason for the
  // refusal.
  cursor->SetReadOnly(true);
  EXPECT_EQ(RaisedError(create).Code, VASKOR_OSEACCES);
  EXPECT_FALSE(Exists("items.dat"));
  cursor->SetReadOnly(false);
  EXPECT_EQ(RaisedError(create).Code, 0);
  cursor->OpenCursor();
  // The table also exists by now and Overwrite is false, so this shows that an open cursor is
  // reported before VASKOR_TABLEEXISTS.
  EXPECT_EQ(RaisedError(create).Code, VASKOR_TABLEOPEN);
  EXPECT_TRUE(cursor->Active()) << "the open table is left as it is";
  cursor->Destroy();
}

TEST_F(CreateTest, AnExistingTableIsReplacedOnlyWhenAsked) {
  // The fixture's table has two fields and two records, while Definition has three fields and
  // creates no records. The counts therefore tell which of the two is on disk.
  CreateTable("items", 2);
  Definition d;
  EXPECT_EQ(CreateRaises(d).Code, VASKOR_TABLEEXISTS);
  TDataCursor* old = OpenCursor("items");
  EXPECT_EQ(old->GetRecordCount(), 2) << "nothing touched";
  EXPECT_EQ(old->GetFieldCount(), 2);
  old->Destroy();

  // The definition has already been through the refused attempt and is used again as it was left.
  Create(d, "items", {.Overwrite = true})->Destroy();
  TDataCursor* replaced = OpenCursor("items");
  EXPECT_EQ(replaced->GetRecordCount(), 0);
  EXPECT_EQ(replaced->GetFieldCount(), 3);
  replaced->Destroy();
}

TEST_F(CreateTest, OverwritingATableInUseFailsWithTheSharingError) {
  CreateTable("items", 2);
  Definition d;
  // Open through this database, and through another handle on the same folder.
  TDataCursor* user = OpenCursor("items");
  EXPECT_EQ(CreateRaises(d, "items", {.Overwrite = true}).Code, VASKOR_OSEACCES);
  // Closed before the second half, so that the other handle is the only remaining user of the
  // table.
  user->Destroy();

  // A separate database object over the same folder: the engine has to notice the use even though
  // the table was not opened through the database of the creating cursor.
  TDataDirectory other(*session_, "Other", dir_.Path());
  TDataCursor* elsewhere = TDataCursor::Create(other);
  elsewhere->SetTableName("items");
  elsewhere->OpenCursor();
  EXPECT_EQ(CreateRaises(d, "items", {.Overwrite = true}).Code, VASKOR_OSEACCES);
  // The refused overwrite must not disturb the open user, who can still read the table.
  EXPECT_EQ(elsewhere->GetRecordCount(), 2);
  elsewhere->Destroy();

  // Opened anew after both users are gone, so the counts come from the files and not from a cursor
  // that was open during the attempts.
  TDataCursor* after = OpenCursor("items");
  EXPECT_EQ(after->GetFieldCount(), 2) << "the table in use was kept";
  EXPECT_EQ(after->GetRecordCount(), 2);
  after->Destroy();
}

// ---- Definition services of restructuring and of work tables

TEST_F(CreateTest, TheDefaultPageSizeFollowsTheLongestKey) {
  // The sizes sit on both sides of the two steps: keys up to 256 bytes give 4096, up to 512 give
  // 8192, and longer ones 16384. For the non-unique index, 250 + 2 + 4 = 256 is the last that
  // stays at 4096.
  struct Case {
    const char* What;
    uint16_t Size;  // of the string key field
    bool Unique;
    int32_t PageSize;
  };
  // A string of n characters takes n + 2 key bytes (null byte, characters, terminator); an index that is
  // not unique adds the record identification.
  const std::vector<Case> cases = {
      {"key of 256", 254, true, 4096},      {"key of 257", 255, true, 8192},
      {"key of 252 + 4", 250, false, 4096}, {"key of 253 + 4", 251, false, 8192},
      {"key of 512", 510, true, 8192},      {"key of 513", 511, true, 16384},
  };
  // The cursor stays closed and no table of this name is created: the page size is worked out from
  // the definitions passed in.
  TDataCursor* cursor = NewCursor("work", true);
  for (const Case& c : cases) {
    Definition d;
    // Numbers 7 and 8 are not positions, so the key field has to be found by its number. The
    // full-text slot still names fields 1 and 3, which this list lacks, and that must not raise an
    // error here.
    d.Fields = {Field(7, "Text", fdString, c.Size), Field(8, "Count", fdInteger)};
    d.SetIndex({7}, c.Unique);
    EXPECT_EQ(cursor->DefaultIndexPageSize(d.Fields, d.IndexCount, d.Indexes), c.PageSize) << c.What;
  }

  Definition plain;
  plain.IndexCount = 0;
  // The call changes the array it is given: the stale name must be gone afterwards.
  plain.Indexes[0].Name = "Stale";
  EXPECT_EQ(cursor->DefaultIndexPageSize(plain.Fields, 0, plain.Indexes), 4096);
  EXPECT_EQ(plain.Indexes[0], DefaultPrimaryIndex()) << "the primary entry is completed as creation does";

  Definition missing;
  missing.SetIndex({1, 9});
  EXPECT_EQ(RaisedError([&] { cursor->DefaultIndexPageSize(missing.Fields, 1, missing.Indexes); }).Code,
            VASKOR_INVALIDIDXDESC);
  Definition blob;
  blob.SetIndex({3});
  EXPECT_EQ(RaisedError([&] { cursor->DefaultIndexPageSize(blob.Fields, 1, blob.Indexes); }).Code,
            VASKOR_SEARCHCOLREQD);
  // The same definition as just before, which still has a BLOB in its key. The count of 31 is
  // reported instead, so it is checked before the key fields.
  EXPECT_EQ(RaisedError([&] { cursor->DefaultIndexPageSize(blob.Fields, 31, blob.Indexes); }).Code,
            VASKOR_INDEXLIMIT);
  cursor->Destroy();
}

TEST_F(CreateTest, FieldDefinitionsDifferOnlyWhereValuesMustBeConverted) {
  // Minimum, maximum and default are filled in so that cases can change or clear them. The default
  // contains letters because a difference in case alone must not count.
  TFieldDescriptor base = Field(4, "Code", fdInteger);
  base.DefaultValue = "abc";
  base.MinValue = "1";
  base.MaxValue = "9";
  struct Case {
    const char* What;
    // Both sides can be changed because the comparison has a direction: turning auto-increment
    // into a plain integer needs no conversion, while the reverse does.
    std::function<void(TFieldDescriptor& oldField, TFieldDescriptor& newField)> Change;
    bool Differ;
  };
  const std::vector<Case> cases = {
      {"nothing", [](auto&, auto&) {}, false},
      {"name and description", [](auto&, auto& n) { n.Name = "Other", n.Description = "x"; }, false},
      {"default text in other case", [](auto&, auto& n) { n.DefaultValue = "ABC"; }, false},
      {"auto-increment made plain", [](auto& o, auto&) { o.SubType = fsAutoInc; }, false},
      {"memo made graphic", [](auto& o, auto& n) { o.SubType = fsMemo, n.SubType = fsGraphic; }, false},
      {"number", [](auto&, auto& n) { n.FieldNumber = 5; }, true},
      {"type", [](auto&, auto& n) { n.DataType = fdSmallInt; }, true},
      {"plain integer made auto-increment", [](auto&, auto& n) { n.SubType = fsAutoInc; }, true},
      {"physical size", [](auto&, auto& n) { n.PhysicalSize = 8; }, true},
      {"scale", [](auto&, auto& n) { n.Decimals = 2; }, true},
      {"required", [](auto&, auto& n) { n.Required = 1; }, true},
      {"character case", [](auto&, auto& n) { n.CharCase = kCaseUpper; }, true},
      {"compression", [](auto&, auto& n) { n.CompressionLevel = 6; }, true},
      {"default text", [](auto&, auto& n) { n.DefaultValue = "abd"; }, true},
      {"minimum", [](auto&, auto& n) { n.MinValue = "0"; }, true},
      {"maximum", [](auto&, auto& n) { n.MaxValue.clear(); }, true},
  };
  for (const Case& c : cases) {
    TFieldDescriptor oldField = base;
    TFieldDescriptor newField = base;
    c.Change(oldField, newField);
    EXPECT_EQ(TDataCursor::FieldDefsDiffer(oldField, newField), c.Differ) << c.What;
  }
}

TEST_F(CreateTest, AnIndexIsRebuiltWhenItsKeysWouldChange) {
  Definition d;
  // Two key fields, so that swapping them and changing the direction of the second are possible;
  // Notes stays outside the key.
  d.SetIndex({1, 2}, false);
  d.Indexes[1].Name = "ByName";
  Create(d)->Destroy();
  TDataCursor* cursor = OpenCursor("items", true);
  // A copy, used both as the old index in each comparison and as the starting point for the new
  // one.
  const TIndexDescriptor stored = cursor->GetIndexDef(1);

  struct Case {
    const char* What;
    std::function<void(std::vector<TFieldDescriptor>& fields, TIndexDescriptor& index)> Change;
    bool Rebuild;
  };
  const std::vector<Case> cases = {
      {"nothing", [](auto&, auto&) {}, false},
      {"a key field renamed", [](auto& f, auto&) { f[0].Name = "Title"; }, false},
      {"a field outside the key", [](auto& f, auto&) { f[2].SubType = fsGraphic; }, false},
      {"a key field longer", [](auto& f, auto&) { f[0].PhysicalSize = 31; }, true},
      {"a key field required", [](auto& f, auto&) { f[1].Required = 1; }, true},
      {"unique", [](auto&, auto& i) { i.Unique = 1; }, true},
      {"case-insensitive", [](auto&, auto& i) { i.CaseInsensitive = 1; }, true},
      {"descending", [](auto&, auto& i) { i.Descending[1] = 1; }, true},
      {"key fields swapped", [](auto&, auto& i) { std::swap(i.FieldNumbers[0], i.FieldNumbers[1]); }, true},
      {"compression", [](auto&, auto& i) { i.Compression = icFull; }, true},
      {"key statistics", [](auto&, auto& i) { i.NoKeyStatistics = 1; }, true},
  };
  for (const Case& c : cases) {
    // Creation has completed d.Fields, so an unchanged copy agrees with the definitions of the
    // open table. Any rebuild reported then comes from the case's change.
    std::vector<TFieldDescriptor> fields = d.Fields;
    TIndexDescriptor index = stored;
    c.Change(fields, index);
    // The cursor supplies the old field definitions and the argument the new ones. Only
    // differences in the key fields or in the index settings may lead to a rebuild.
    EXPECT_EQ(cursor->IndexNeedsRebuild(stored, index, fields), c.Rebuild) << c.What;
  }

  // RecordID compares with itself; a key field the new definitions lack is unknown.
  const TIndexDescriptor primary = cursor->GetIndexDef(0);
  // The empty field list shows that no field is looked up for a RecordID key.
  EXPECT_FALSE(cursor->IndexNeedsRebuild(primary, primary, {}));
  // The stored key refers to field 2, which this list no longer has.
  std::vector<TFieldDescriptor> withoutAmount = {d.Fields[0], d.Fields[2]};
  EXPECT_EQ(RaisedError([&] { cursor->IndexNeedsRebuild(stored, stored, withoutAmount); }).Code,
            VASKOR_OUTOFRANGE);
  cursor->Destroy();
}

TEST_F(CreateTest, RenumberingMakesFieldNumbersPositionsAndKeepsTheIndexes) {
  Definition d;
  // The numbers 9, 4 and 2 stand at positions 1, 2 and 3, so renumbering has to map 9 to 1, 4 to 2
  // and 2 to 3.
  d.Fields[0].FieldNumber = 9;  // Name
  d.Fields[1].FieldNumber = 4;  // Amount
  d.Fields[2].FieldNumber = 2;  // Notes
  // Amount first, then Name. The full-text slot below needs the new numbers as well, since
  // creation refuses numbers that no field has.
  d.SetIndex({4, 9}, false);
  d.Indexes[1].Name = "ByAmount";
  d.Indexes[kTextIndexSlot].FieldNumbers[0] = 9;
  d.Indexes[kTextIndexSlot].FieldNumbers[1] = 2;
  Create(d)->Destroy();
  // A table whose numbers are not positions opens only by field number, as a restructure leaves it.
  EXPECT_EQ(RaisedError([&] { OpenCursor("items", true)->Destroy(); }).Code, VASKOR_HEADERCORRUPT);
  TDataCursor* cursor = NewCursor("items", true);
  cursor->SetByFieldNumber(true);
  cursor->OpenCursor();
  // The amounts fall in the order of insertion, so reading by ByAmount gives a different order
  // from the one in which the records were added.
  for (const auto& [name, amount] : std::vector<std::pair<std::string, int32_t>>{{"Pear", 30}, {"Fig", 10}}) {
    std::vector<uint8_t> record(cursor->RecordSize());
    cursor->InitRecord(record.data());
    // Fields are addressed by number here, 9 for Name and 4 for Amount, because the cursor was
    // opened that way.
    cursor->PutField(9, record.data(), false, false, name.c_str());
    cursor->PutField(4, record.data(), false, false, &amount);
    cursor->AppendRecord(record.data(), false, true);
  }

  // Renumbered while its own keys are the active description.
  cursor->SetIndexName("ByAmount");
  cursor->RenumberDefinitions();
  // The active index description points to field definitions. After renumbering, the pointers must
  // still lead to the same fields in key order.
  EXPECT_EQ(cursor->ActiveIndexDesc().Fields[0]->Name, "Amount");
  EXPECT_EQ(cursor->ActiveIndexDesc().Fields[1]->Name, "Name");
  const auto numbers = [](const TIndexDescriptor& index) {
    // Three entries are enough: two for the key fields and a 0 that shows where the list ends.
    return std::vector<uint16_t>(index.FieldNumbers.begin(), index.FieldNumbers.begin() + 3);
  };
  // RecordID is a reserved key number and not one of the table's fields, so renumbering leaves it
  // alone.
  EXPECT_EQ(numbers(cursor->GetIndexDef(0)), (std::vector<uint16_t>{kRecordIdKeyField, 0, 0}));
  // {4, 9} becomes {2, 1}: the key order stays Amount, Name. Likewise {9, 2} of the full-text
  // index becomes {1, 3}.
  EXPECT_EQ(numbers(cursor->GetIndexDef(1)), (std::vector<uint16_t>{2, 1, 0}));
  EXPECT_EQ(numbers(cursor->GetIndexDef(kTextIndexSlot)), (std::vector<uint16_t>{1, 3, 0}));
  for (int32_t n = 1; n <= 3; ++n) {
    // The table's definitions and the cursor's own ones are separate, and both have to carry the
    // new numbers.
    EXPECT_EQ(cursor->GetPhysicalFieldDef(n)->FieldNumber, n);
    EXPECT_EQ(cursor->GetFieldDef(n)->FieldNumber, n);
  }
  cursor->CloseCursor();

  // Stored, and the index still leads to its records.
  cursor->SetByFieldNumber(false);
  // Opening without field numbers failed with VASKOR_HEADERCORRUPT before, so success shows that
  // the new numbers were stored.
  cursor->OpenCursor();
  EXPECT_EQ(cursor->GetPhysicalFieldDef(3)->FieldNumber, 3);
  EXPECT_EQ(numbers(cursor->GetIndexDef(1)), (std::vector<uint16_t>{2, 1, 0}));
  cursor->SetIndexName("ByAmount");
  std::vector<std::string> names;
  std::vector<uint8_t> record(cursor->RecordSize());
  cursor->SetToBegin();
  while (cursor->GetNextRecord(record.data()) == 0) {
    // Skips the presence byte and reads up to the string's terminator.
    names.emplace_back(
        reinterpret_cast<const char*>(record.data() + cursor->GetFieldDef(1)->RecordOffset + 1));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Fig", "Pear"}));
  cursor->Destroy();
}

TEST_F(CreateTest, ComputedFieldsAreLaidOutBehindTheStoredRecord) {
  Definition d;
  Create(d)->Destroy();
  TDataCursor* cursor = OpenCursor("items");
  std::vector<uint8_t> record(cursor->RecordSize());
  cursor->InitRecord(record.data());
  cursor->PutField(1, record.data(), false, false, "Pear");
  cursor->AppendRecord(record.data(), true, true);
  // Taken before the layout, because RecordSize grows once computed fields are added.
  const uint16_t stored = cursor->RecordSize();

  // This points at the cursor's own definition, so setting Computed takes effect there and the
  // later offsets can be read through the same pointer.
  TFieldDescriptor* amount = cursor->GetFieldDef(2);
  amount->Computed = 1;
  // The second pass shows that the layout starts from the stored record each time. Were it to
  // build on the previous result, the offset would move on by another PhysicalSize + 1.
  for (int pass = 0; pass < 2; ++pass) {
    cursor->LayoutComputedFields();
    EXPECT_EQ(amount->RecordOffset, stored) << "pass " << pass;
    EXPECT_EQ(cursor->RecordSize(), stored + amount->PhysicalSize + 1) << "pass " << pass;
  }
  EXPECT_TRUE(cursor->HasComputedFields());
  for (int32_t n = 1; n <= 3; ++n) {
    const TFieldDescriptor* field = cursor->GetFieldDef(n);
    EXPECT_EQ(field->Origin, "items." + field->Name);
    EXPECT_EQ(field->SourceFieldNumber, field->FieldNumber);
    EXPECT_FALSE(field->DatabaseName.empty());
  }
  // The stored part of the current record fills the longer image; the buffer is never read past.
  std::vector<uint8_t> current(cursor->RecordSize(), 0xEE);
  cursor->SetToBegin();
  // No buffer is passed: this step only moves to the record, and the next one fetches its image.
  ASSERT_EQ(cursor->GetNextRecord(nullptr), 0);
  ASSERT_EQ(cursor->GetCurRecord(current.data(), false), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(current.data() + cursor->GetFieldDef(1)->RecordOffset + 1),
               "Pear");

  // A layout that does not fit moves nothing.
  cursor->GetFieldDef(1)->Computed = 1;
  // With its presence byte this field alone exceeds what a 16-bit record size can express.
  cursor->GetFieldDef(1)->PhysicalSize = 65535;
  // Kept before the failing call. Both fields are computed by now, so unchanged offsets in both
  // show that nothing is moved until the whole layout is known to fit.
  const uint16_t nameOffset = cursor->GetFieldDef(1)->RecordOffset;
  EXPECT_EQ(RaisedError([&] { cursor->LayoutComputedFields(); }).Code, VASKOR_RECTOOBIG);
  EXPECT_EQ(cursor->GetFieldDef(1)->RecordOffset, nameOffset);
  EXPECT_EQ(amount->RecordOffset, stored);
  cursor->Destroy();
}

}  // namespace
}  // namespace vaskor::test
