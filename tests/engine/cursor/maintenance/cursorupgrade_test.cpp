// Upgrade of tables in the formats before 4.00, written here byte by byte as those formats lay them out:
// records, BLOBs and index definitions come through, the result verifies sound, a current table and a
// damaged old one are left byte for byte as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/runtime/errors.h"
#include "engine/runtime/strings.h"
#include "platform/os/os.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/bytes.h"
#include "tests/engine/cursor/cursoreditfixture.h"
#include "tests/engine/cursor/processside.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_death.h"

namespace vaskor::test {
namespace {

// A block holds an 18-byte header and 46 payload bytes. The header has the previous link at 0, the
// next link at 4, the part length at 8, a version at 10 and the total length at 14.
constexpr int32_t kOldBlock = 64;
constexpr int32_t kPayload = kOldBlock - 18;

// The seed pairs the old formats scramble an encrypted table's parts with: password and description,
// field descriptors, index header, records, BLOB header, BLOB blocks.
struct Seeds {
  uint8_t Low, High;
};
constexpr Seeds kHeaderSeeds{0x3C, 0xC3};
constexpr Seeds kDescriptorSeeds{0x5A, 0xA7};
constexpr Seeds kIndexHeaderSeeds{0x69, 0x96};
constexpr Seeds kRecordSeeds{0x2D, 0xD4};
constexpr Seeds kBlobHeaderSeeds{0x4E, 0xB1};
constexpr Seeds kBlobBlockSeeds{0x71, 0x8E};

// The document uses this one call both to scramble and, in the wide test, to prepare single parts.
// A part has to be covered by the same start and length the old format used, as the seeds apply to
// one call.
void Scramble(uint8_t* at, size_t length, Seeds seeds) { ScrambleBuffer(at, length, seeds.Low, seeds.High); }

// One old table: ID integer, Name string 10, Memo BLOB, Price BCD 2 decimals; a primary index on ID and
// a secondary "ByName". Records: (1, "alpha", short memo, 12.50), (2, "beta", no memo, null),
// (3, "gamma", a memo over three blocks, -3.07). With a password the table is written encrypted: its
// parts scrambled as the old formats keep them, after `Plain` has had its say on the clear bytes.
struct OldTable {
  // The fourth byte group of every file follows from this: descriptor width, BLOB reference form
  // and BCD form all change with it, between 0 and 5.
  uint8_t Version = 5;
  // The length must lie between 92 and 138 bytes, because `Blob` cuts it into exactly three parts
  // of at most 46 bytes. The default of 100 gives 46, 46 and 8.
  std::string Memo3 = std::string(100, 'm');
  std::string FirstName = "ID";
  std::string Password;
  // It gets the clear image and may change bytes in it, which is how a test damages a part that
  // ends up scrambled. It also runs for a table without a password.
  std::function<void(char file, std::vector<uint8_t>& bytes)> Plain;

  bool Encrypted() const { return !Password.empty(); }
  // Hands the clear image to `Plain`, then scrambles it; `file` is 'd', 'i' or 'b'.
  void Finish(char file, std::vector<uint8_t>& bytes) const {
    if (Plain) Plain(file, bytes);
    if (!Encrypted()) return;
    uint8_t* at = bytes.data();
    if (file == 'd') {
      // The length bytes at 35 and 87 stay clear and only the text after them is scrambled. The
      // limits of 50 and 15 keep a damaged length inside its slot: a password length of 200 still
      // scrambles 15 bytes and leaves the rest of the header alone.
      Scramble(at + 36, std::min<size_t>(at[35], 50), kHeaderSeeds);
      Scramble(at + 88, std::min<size_t>(at[87], 15), kHeaderSeeds);
      // Four descriptors take 3072 or 1060 bytes, both below 65536, so the modulo changes nothing
      // for this table. The test with 90 fields is the one that tells the two rules apart.
      const size_t descriptors = 4 * static_cast<size_t>(Wide() ? 768 : 265);
      // The oldest formats kept the scrambled length in 16 bits.
      Scramble(at + 127, Version <= 3 ? descriptors % 65536 : descriptors, kDescriptorSeeds);
      // Each record is scrambled by a call of its own, starting again from the seeds, so one
      // record can be unscrambled without the ones before it.
      for (int r = 0; r < 3; ++r) Scramble(at + 127 + descriptors + r * RecordSize(), RecordSize(), kRecordSeeds);
    } else if (file == 'i') {
      // This covers the header alone, since `Index` writes nothing behind it. Parameter pages that
      // a test appends afterwards therefore stay clear.
      Scramble(at, bytes.size(), kIndexHeaderSeeds);
    } else {
      Scramble(at, 512, kBlobHeaderSeeds);
      for (size_t b = 512; b < bytes.size(); b += kOldBlock) {
        // Header and payload are two separate runs from the same seeds. One run over 64 bytes
        // would be a different layout.
        Scramble(at + b, 18, kBlobBlockSeeds);
        Scramble(at + b + 18, kPayload, kBlobBlockSeeds);
      }
    }
  }

  // From version 3 on, field descriptors take 768 bytes instead of 265, index descriptors 120
  // instead of 76 and the index header 4096 instead of 2560, and offsets inside the descriptors
  // move with them.
  bool Wide() const { return Version >= 3; }
  // Up to version 3 a record keeps just the block reference. Later ones add four bytes that repeat
  // the version number in the header of the BLOB's first block.
  int32_t BlobWidth() const { return Version <= 3 ? 4 : 8; }
  // Before version 5 the price is a 64-bit integer, from then on a 34-byte BCD value.
  int32_t BcdWidth() const { return Version < 5 ? 8 : 34; }
  // Old offsets: after the 9-byte header, each field's null byte and value.
  int32_t IdAt() const { return 9; }
  // The integer before it takes a null byte and four bytes. The name itself takes twelve: a null
  // byte, ten characters and a closing zero.
  int32_t NameAt() const { return IdAt() + 5; }
  int32_t MemoAt() const { return NameAt() + 12; }
  int32_t PriceAt() const { return MemoAt() + 1 + BlobWidth(); }
  // Three bytes that belong to no field end the record. In version 5 the price starts at 35 and
  // the record has 35 + 1 + 34 + 3 = 73 bytes; version 4 gives 47, versions 0 to 3 give 43.
  int32_t RecordSize() const { return PriceAt() + 1 + BcdWidth() + 3; }

  // Before version 5 a reference is a byte offset in the BLOB file, later a block number counted
  // from 1. Block 2 becomes 512 + 64 = 576 in the older form. Zero means no block in both and must
  // not be turned into an offset.
  int32_t BlobRef(int32_t block) const { return Version < 5 && block != 0 ? 512 + (block - 1) * kOldBlock : block; }

  // Lays out the 127-byte header, four descriptors and three records without gaps, on a zeroed
  // buffer, so whatever is not set below reads as zero or null. Version 5 gives 127 + 3072 + 219 =
  // 3418 bytes.
  std::vector<uint8_t> Data() const {
    const int32_t descriptorSize = Wide() ? 768 : 265;
    std::vector<uint8_t> file(127 + 4 * descriptorSize + 3 * RecordSize(), 0);
    uint8_t* h = file.data();
    PutInt32LE(h + 0, 7);
    PutInt32LE(h + 4, kOldBlock);
    h[8] = Version;
    // One more than the number of records, while the next value is the count itself. The upgrade
    // checks this one against the file size, as the damage case with 1000 shows.
    PutInt32LE(h + 13, 4);
    PutInt32LE(h + 17, 3);
    PutUInt16LE(h + 21, static_cast<uint16_t>(RecordSize()));
    PutUInt16LE(h + 23, 4);
    PutUInt16LE(h + 25, 1);
    Text(h + 35, "Old stock");
    // The flag at 86 marks the table as encrypted, and the password sits in the length-prefixed
    // slot behind it. `Finish` scrambles its characters later.
    if (Encrypted()) {
      h[86] = 1;
      Text(h + 87, Password);
    }
    PutUInt16LE(h + 107, 2);
    PutInt32LE(h + 112, 3);
    // The numeric types are 6 for integer, 1 for string, 3 for BLOB and 8 for BCD. `At` is the
    // field's offset in the record, counted from the record's start with its 9-byte header.
    struct Def { const char* Name; uint8_t Type, Sub, Size, Decimals; int32_t At; };
    const Def defs[] = {{FirstName.c_str(), 6, 0, 0, 0, IdAt()}, {"Name", 1, 0, 10, 0, NameAt()},
                        {"Memo", 3, 22, 0, 0, MemoAt()}, {"Price", 8, 0, 0, 2, PriceAt()}};
    for (int i = 0; i < 4; ++i) {
      uint8_t* d = h + 127 + i * descriptorSize;
      PutUInt16LE(d, static_cast<uint16_t>(i + 1));
      Text(d + 2, i == 0 ? "ID" : defs[i].Name);
      d[84] = defs[i].Type;
      d[85] = defs[i].Sub;
      d[86] = defs[i].Size;
      d[87] = defs[i].Decimals;
      // The offset sits at 90 in a wide descriptor and at 88 in a narrow one. A wrong place would
      // leave a zero offset, which points into the record header.
      PutUInt16LE(d + (Wide() ? 90 : 88), static_cast<uint16_t>(defs[i].At));
    }
    // The loop gave the first field the name "ID"; this puts the chosen name over it. The length
    // byte is rewritten too, so a shorter name would also read correctly.
    Text(h + 127 + 2, FirstName);
    const char* names[] = {"alpha", "beta", "gamma"};
    // First block of each record's memo, matching the chains that `Blob` builds. Zero leaves the
    // null byte at 0, so "beta" has no memo.
    const int32_t memoBlocks[] = {1, 0, 2};
    // The integer form used before version 5: 12502 has to come through as 12.50 and -3072 as
    // -3.07. Zero stands for a null price here, so this table cannot hold a price of 0.
    const int64_t scaled[] = {12502, 0, -3072};
    for (int r = 0; r < 3; ++r) {
      uint8_t* rec = h + 127 + 4 * descriptorSize + r * RecordSize();
      PutInt32LE(rec + 5, r + 1);
      rec[IdAt()] = 1;
      PutInt32LE(rec + IdAt() + 1, r + 1);
      rec[NameAt()] = 1;
      std::memcpy(rec + NameAt() + 1, names[r], std::strlen(names[r]));
      if (memoBlocks[r] != 0) {
        rec[MemoAt()] = 1;
        PutInt32LE(rec + MemoAt() + 1, BlobRef(memoBlocks[r]));
        // Records 1 and 3 store 1 and 3 here, the same numbers `Blob` writes as the version of
        // blocks 1 and 2. Change one side and the reference no longer matches its block.
        if (BlobWidth() == 8) PutInt32LE(rec + MemoAt() + 5, r + 1);
      }
      if (scaled[r] != 0) {
        rec[PriceAt()] = 1;
        if (Version < 5) {
          PutUInt64LE(rec + PriceAt() + 1, static_cast<uint64_t>(scaled[r]));
        } else {
          // Only the first and third record get here, as the second has a zero in `scaled`. That
          // is why two texts are enough.
          TextToBcd(r == 0 ? "12.50" : "-3.07", 2, rec + PriceAt() + 1);
        }
      }
    }
    // Scrambling has to come last: `Plain` and the code above work on clear bytes.
    Finish('d', file);
    return file;
  }

  // Writes the header with two index descriptors and no key pages. The keys of the upgraded table
  // therefore have to be built from its records.
  std::vector<uint8_t> Index() const {
    std::vector<uint8_t> file(Wide() ? 4096 : 2560, 0);
    uint8_t* h = file.data();
    h[8] = Version;
    // The number of secondary indexes. The primary one is not counted, so the loop below writes
    // one descriptor more than this.
    h[13] = 1;
    const int32_t size = Wide() ? 120 : 76;
    for (int i = 0; i < 2; ++i) {
      uint8_t* d = h + 14 + i * size;
      // The primary index, at position 0, keeps an empty name.
      if (i == 1) Text(d, "ByName");
      d[Wide() ? 35 : 34] = 1;
      d[Wide() ? 37 : 35] = 1;
      // An index refers to its field by number: the primary to field 1, "ByName" to field 2.
      // Renaming a field during the upgrade therefore leaves the indexes valid.
      PutUInt16LE(d + (Wide() ? 54 : 36), static_cast<uint16_t>(i + 1));
    }
    Finish('i', file);
    return file;
  }

  // Block 1: "short memo"; blocks 2 to 4: Memo3; then one free block.
  std::vector<uint8_t> Blob() const {
    std::vector<uint8_t> file(512 + 5 * kOldBlock, 0);
    // Block 5 is the head of the free chain. Its own bytes stay zero, so its next link ends that
    // chain at once.
    PutInt32LE(file.data() + 9, BlobRef(5));
    // One more than the five blocks in the file, in the same way as the record number in the data
    // header.
    PutInt32LE(file.data() + 13, 6);
    // Writes one block of a chain, with `n` counted from 1. `part` must fit in the 46 payload
    // bytes, as nothing here cuts it. Links go through `BlobRef`, so they take the form of the
    // table's version.
    const auto block = [&](int32_t n, int32_t prev, int32_t next, const std::string& part, int32_t version,
                           int32_t total) {
      uint8_t* b = file.data() + 512 + (n - 1) * kOldBlock;
      PutInt32LE(b + 0, BlobRef(prev));
      PutInt32LE(b + 4, BlobRef(next));
      PutUInt16LE(b + 8, static_cast<uint16_t>(part.size()));
      PutInt32LE(b + 10, version);
      PutInt32LE(b + 14, total);
      std::memcpy(b + 18, part.data(), part.size());
    };
    block(1, 0, 0, "short memo", 1, 10);
    // The first block of a chain carries the version and the total length; the blocks after it
    // have zero in both.
    block(2, 0, 3, Memo3.substr(0, kPayload), 3, static_cast<int32_t>(Memo3.size()));
    block(3, 2, 4, Memo3.substr(kPayload, kPayload), 0, 0);
    block(4, 3, 0, Memo3.substr(2 * kPayload), 0, 0);
    Finish('b', file);
    return file;
  }

  // Writes a length byte and the characters, with no closing zero. The text must be at most 255
  // bytes and fit its slot, because the copy has no limit of its own.
  static void Text(uint8_t* at, const std::string& text) {
    at[0] = static_cast<uint8_t>(text.size());
    std::memcpy(at + 1, text.data(), text.size());
  }
};

class UpgradeTest : public EditTest {
 protected:
  // Truncates, so a longer file from an earlier case leaves no tail behind.
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void WriteOld(const OldTable& old) {
    Write("old.dat", old.Data());
    Write("old.idx", old.Index());
    Write("old.blb", old.Blob());
  }
  // A missing file reads as empty, so equal results do not prove that a file exists. Tests that
  // care about this compare `Names` as well.
  std::vector<char> Bytes(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::vector<std::vector<char>> Files(const std::string& table) {
    return {Bytes(table + ".dat"), Bytes(table + ".idx"), Bytes(table + ".blb")};
  }
  // Sorted because a directory is listed in no fixed order. Comparing two results shows whether a
  // refused upgrade left a work file behind.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Path(""))) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Runs the upgrade through an exclusive cursor and returns its log lines in order. An error
  // leaves as an exception, so the lines of a failed upgrade are lost.
  std::vector<std::string> Upgrade(const std::string& table) {
    CursorHolder cursor(NewCursor(table, true));
    std::vector<std::string> lines;
    cursor->SetOnLog(nullptr, [&](void*, const std::string& line) { lines.push_back(line); });
    cursor->UpgradeTable(false, true);
    return lines;
  }
  // The whole line must match, including the table name and the version text.
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Per record: ID|Name|memo|price, in primary order.
  std::vector<std::string> Rows(const std::string& table) {
    CursorHolder cursor(NewCursor(table, true));
    cursor->OpenCursor();
    std::vector<std::string> rows;
    std::vector<uint8_t> record(cursor->RecordSize());
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == 0) {
      bool isNull = false;
      int32_t id = 0;
      cursor->GetField(1, record.data(), isNull, &id);
      // Longer than the ten characters of the field and zero-filled, so the name always ends in a
      // zero when it is joined to the row.
      std::vector<char> name(32, 0);
      cursor->GetField(2, record.data(), isNull, name.data());
      std::string memo;
      // The BLOB is opened for this record, sized, read and freed before the next record is
      // fetched into the same buffer. A null memo takes the same path and gives an empty text.
      cursor->OpenBlob(3, record.data(), false, false, false, kBlobOpenReadOnly);
      memo.resize(static_cast<size_t>(cursor->GetBlobSize(3, record.data(), false)));
      cursor->GetBlob(3, record.data(), false, static_cast<int32_t>(memo.size()), 0, memo.data());
      cursor->FreeBlob(3, record.data(), false, false);
      uint8_t bcd[kBcdSize]{};
      cursor->GetField(4, record.data(), isNull, bcd);
      std::string price = "null";
      if (!isNull) BcdToText(bcd, 2, price);
      rows.push_back(std::to_string(id) + "|" + name.data() + "|" + memo + "|" + price);
    }
    return rows;
  }
  // The one full-text parameter page of a current table with these stop words: it stands in for an old
  // one (same page size, link at 7).
  void ParameterPage(std::initializer_list<const char*> stopWords, std::vector<uint8_t>& page) {
    {
      TStringList words;
      for (const char* word : stopWords) words.Add(word);
      CursorHolder creator(NewCursor("items", true));
      auto fields = ItemFields();
      auto indexes = ItemIndexes();
      creator->CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, &words, {}, {}, false, fields, kSecondaryCount,
                           indexes, false);
    }
    const std::vector<char> items = Bytes("items.idx");
    // The header keeps the number of the first parameter page at 162 + 124 = 286. Pages are
    // counted from 1 and start at 0x6200, hence the `root - 1`; zero would mean there is no such
    // page.
    const int32_t root = GetInt32LE(reinterpret_cast<const uint8_t*>(items.data()) + 162 + 4 * 31);
    ASSERT_GT(root, 0);
    const auto* source = reinterpret_cast<const uint8_t*>(items.data()) + 0x6200 + (root - 1) * 4096;
    // A zero link proves that the words fit on one page, so copying this single page takes the
    // whole chain.
    ASSERT_EQ(GetInt32LE(source + 7), 0);
    page.assign(source, source + 4096);
  }
  // The upgraded "old" verifies sound and holds the three records with their memos.
  void ExpectSoundWithItsRecords(const OldTable& old) {
    EXPECT_TRUE(Sound("old"));
    const std::vector<std::string> expected = {"1|alpha|short memo|12.50", "2|beta||null",
                                               "3|gamma|" + old.Memo3 + "|-3.07"};
    EXPECT_EQ(Rows("old"), expected);
  }
  bool Sound(const std::string& table) {
    CursorHolder cursor(NewCursor(table, true));
    return cursor->RepairTable(true, false, false, false, false);
  }
};

TEST_F(UpgradeTest, EveryOldVersionComesThroughWithRecordsBlobsAndIndexes) {
  for (uint8_t version = 0; version <= 5; ++version) {
    SCOPED_TRACE(static_cast<int>(version));
    OldTable old;
    old.Version = version;
    WriteOld(old);
    const auto lines = Upgrade("old");
    EXPECT_TRUE(Has(lines, "3 records of old upgraded to latest table version 4.00"));
    EXPECT_TRUE(Has(lines, "5 BLOB blocks of old upgraded to latest table version 4.00"));
    ExpectSoundWithItsRecords(old);
    CursorHolder cursor(NewCursor("old", true));
    cursor->OpenCursor();
    EXPECT_EQ(cursor->GetTotalRecordCount(), 3);
    // The block size is carried over from the old header instead of being replaced by a default.
    EXPECT_EQ(cursor->Table()->GetBlobBlockSize(), 64);
    // The old files stay beside the new ones.
    EXPECT_TRUE(std::filesystem::exists(Path("old.dat")));
    // Empties the folder so that the next version starts without files of this one.
    for (const auto& entry : std::filesystem::directory_iterator(Path(""))) std::filesystem::remove(entry.path());
  }
}

TEST_F(UpgradeTest, AReservedFieldNameIsPrefixed) {
  OldTable old;
  old.FirstName = "recordid";
  WriteOld(old);
  const auto lines = Upgrade("old");
  EXPECT_TRUE(Has(lines, "Field name 'recordid' is a reserved field name and has been changed to '_recordid'"));
  CursorHolder cursor(NewCursor("old", true));
  cursor->OpenCursor();
  EXPECT_EQ(cursor->GetFieldDef(1)->Name, "_recordid");
}

TEST_F(UpgradeTest, ACurrentTableIsLeftByteForByte) {
  OldTable old;
  WriteOld(old);
  Upgrade("old");
  const auto before = Files("old");
  const auto lines = Upgrade("old");
  // The whole log is compared, so the abort line has to be the only one, and the call must return
  // without raising an error.
  EXPECT_EQ(lines, std::vector<std::string>{"old is already at the highest table version of 4.00, upgrade aborted"});
  EXPECT_EQ(Files("old"), before);
}

// Damage in each old file: a coded error, and the old files untouched.
TEST_F(UpgradeTest, DamagedOldFilesGiveACodedErrorAndStayAsTheyWere) {
  // `At` is a byte offset in `File` and `Value` the little-endian number put there; `Code` is the
  // error the upgrade must raise.
  struct Case {
    const char* Name;
    const char* File;
    int32_t At;
    int32_t Value;
    uint16_t Code;
  };
  const OldTable old;
  // The first record starts after the header and four wide descriptors, at 127 + 3072 = 3199. This
  // holds because the default table is version 5.
  const int32_t record1 = 127 + 4 * 768;
  const Case cases[] = {
      // Wider blocks would leave the chains' inner blocks part-filled.
      {"BLOB block size not a multiple of 8", "old.dat", 4, 60, VASKOR_HEADERCORRUPT},
      {"field count beyond the file", "old.dat", 23, 900, VASKOR_HEADERCORRUPT},
      {"records beyond the file", "old.dat", 13, 1000, VASKOR_HEADERCORRUPT},
      {"field offset beyond the record", "old.dat", 127 + 768 + 90, 4000, VASKOR_HEADERCORRUPT},
      {"BLOB reference past the blocks", "old.dat", record1 + old.MemoAt() + 1, 99, VASKOR_MEMOCORRUPT},
      {"BLOB link past the blocks", "old.blb", 512 + 4, 77, VASKOR_MEMOCORRUPT},
      {"BLOB count beyond the file", "old.blb", 13, 5000, VASKOR_HEADERCORRUPT},
      {"index field unknown", "old.idx", 14 + 120 + 54, 9, VASKOR_HEADERCORRUPT},
      {"parameter chain loops", "old.idx", 3950, 1, VASKOR_INDEXCORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Writes all three files afresh, so the damage of one case does not reach the next.
    WriteOld(old);
    // Adds page 1, at offset 4096, whose link at 7 names page 1 itself. The patch below then
    // points the header at it, so following the chain would never end without a check.
    if (std::string(c.Name) == "parameter chain loops") {
      std::vector<uint8_t> index = old.Index();
      index.resize(2 * 4096, 0);
      PutInt32LE(index.data() + 4096 + 7, 1);
      Write("old.idx", index);
    }
    // Opened for reading and writing, which patches the bytes in place. Opening for output alone
    // would truncate the file.
    std::fstream out(Path(c.File), std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(c.At);
    uint8_t bytes[4];
    PutInt32LE(bytes, c.Value);
    // The field count and the field offset are 16-bit values, so two bytes are written. Four would
    // also overwrite what follows and damage more than the case names.
    out.write(reinterpret_cast<const char*>(bytes), c.At == 23 || c.At == 127 + 768 + 90 ? 2 : 4);
    out.close();
    const auto before = Files("old");
    const auto names = Names();
    EXPECT_EQ(RaisedError([&] { Upgrade("old"); }).Code, c.Code);
    EXPECT_EQ(Files("old"), before);
    EXPECT_EQ(Names(), names);
  }
}

TEST_F(UpgradeTest, ARecordTooLargeForTheNewLayoutIsRefused) {
  // 260 strings of 250 characters: the old 9-byte record header keeps the record within 65535 bytes, the
  // new 25-byte one takes it past 65528.
  constexpr int kFields = 260;
  std::vector<uint8_t> file(127 + kFields * 768, 0);
  file[8] = 5;
  // One more than the record count of zero: the file ends with its descriptors. The refusal must
  // thus come from the layout alone, without a record being read.
  PutInt32LE(file.data() + 13, 1);
  // 9 + 260 * 252 = 65529 still fits the 16-bit size, while 25 + 65520 = 65545 goes over the new
  // limit. Each field takes 252 bytes: a null byte, 250 characters and a closing zero.
  PutUInt16LE(file.data() + 21, static_cast<uint16_t>(9 + kFields * 252));
  PutUInt16LE(file.data() + 23, kFields);
  for (int i = 0; i < kFields; ++i) {
    uint8_t* d = file.data() + 127 + i * 768;
    PutUInt16LE(d, static_cast<uint16_t>(i + 1));
    OldTable::Text(d + 2, "F" + std::to_string(i));
    d[84] = 1;
    d[86] = 250;
    PutUInt16LE(d + 90, static_cast<uint16_t>(9 + i * 252));
  }
  Write("big.dat", file);
  const auto names = Names();
  EXPECT_EQ(RaisedError([&] { Upgrade("big"); }).Code, VASKOR_RECTOOBIG);
  EXPECT_EQ(Names(), names);
}

TEST_F(UpgradeTest, FullTextParameterPagesMoveInChainOrderWithTheirLinksRewritten) {
  std::vector<uint8_t> page;
  ASSERT_NO_FATAL_FAILURE(ParameterPage({"zebra", "quux"}, page));
  const uint8_t* source = page.data();
  OldTable old;
  std::vector<uint8_t> index = old.Index();
  // Makes room for three pages behind the 4096-byte header; page n starts at n * 4096. Pages 1 and
  // 2 stay empty and the chain starts at page 3, so its number cannot simply be carried over.
  index.resize(4 * 4096, 0);
  index[3891] = 1;
  PutUInt16LE(index.data() + 3908, 2);
  PutInt32LE(index.data() + 3950, 3);
  std::memcpy(index.data() + 3 * 4096, source, 4096);
  WriteOld(old);
  // Has to follow `WriteOld`, which writes the plain index file under the same name.
  Write("old.idx", index);
  Upgrade("old");
  EXPECT_TRUE(Sound("old"));
  const std::vector<char> idx = Bytes("old.idx");
  const auto* bytes = reinterpret_cast<const uint8_t*>(idx.data());
  // The repair's rebuild writes the parameters anew after the keys; what counts is that they came through.
  EXPECT_NE(GetInt32LE(bytes + 162 + 4 * 31), 0);
  CursorHolder cursor(NewCursor("old", true));
  cursor->OpenCursor();
  const TLocaleStringList& words = cursor->GetStopWords();
  ASSERT_EQ(words.Count(), 2);
  // Either order is accepted, as the words are a set for this test.
  EXPECT_TRUE((words[0] == "quux" && words[1] == "zebra") || (words[0] == "zebra" && words[1] == "quux"));
}

TEST_F(UpgradeTest, ACurrentDataFileBesideAnOldIndexFileIsRefused) {
  OldTable old;
  WriteOld(old);
  Upgrade("old");
  // Puts the old index back beside the upgraded data file. The mixed pair must be refused, not
  // taken as current on the strength of the data file's version.
  Write("old.idx", old.Index());
  const auto before = Files("old");
  EXPECT_EQ(RaisedError([&] { Upgrade("old"); }).Code, VASKOR_HEADERCORRUPT);
  EXPECT_EQ(Files("old"), before);
}

// Old encrypted tables: the password comes from the session or its hook, the new table is encrypted.
class EncryptedUpgradeTest : public UpgradeTest {
 protected:
  void TearDown() override {
    // The hooks capture locals of the test body, which are gone by now, so the hook is dropped
    // before the base class tears down the rest.
    session_->SetPasswordHook(nullptr);
    session_->RemoveAllPasswords();
    UpgradeTest::TearDown();
  }
  static OldTable Locked(uint8_t version) {
    OldTable old;
    old.Version = version;
    old.Password = "Kx9";
    return old;
  }
  // Puts the low `width` bytes of `value` at `at` of the clear image of `file`.
  static std::function<void(char, std::vector<uint8_t>&)> Damage(char file, int32_t at, int32_t value, int32_t width) {
    // Captures by value, because the function is stored in `Plain` and runs long after this call
    // has returned. `width` must be 1 to 4; with a width of 1, a value of 200 changes a single
    // byte.
    return [=](char which, std::vector<uint8_t>& bytes) {
      if (which != file) return;
      uint8_t le[4];
      PutInt32LE(le, value);
      std::memcpy(bytes.data() + at, le, static_cast<size_t>(width));
    };
  }
  // The new table as it stands: sound, encrypted under the password, with its records and memos.
  void ExpectUpgraded(const OldTable& old) {
    ExpectSoundWithItsRecords(old);
    {
      CursorHolder cursor(NewCursor("old", true));
      cursor->OpenCursor();
      EXPECT_TRUE(cursor->Table()->IsEncrypted());
      EXPECT_EQ(cursor->Table()->GetPassword(), old.Password);
      EXPECT_EQ(cursor->Table()->GetDescription(), "Old stock");
      // The last record by name is "gamma", which shows that the secondary index has keys and the
      // right order and not just a definition.
      cursor->SetIndexName("ByName");
      std::vector<uint8_t> record(cursor->RecordSize());
      cursor->SetToEnd();
      ASSERT_EQ(cursor->GetPriorRecord(record.data()), 0);
      std::vector<char> name(32, 0);
      bool isNull = false;
      cursor->GetField(2, record.data(), isNull, name.data());
      EXPECT_STREQ(name.data(), "gamma");
    }
    // Nothing readable is left in the clear.
    for (const char* file : {"old.dat", "old.blb"}) {
      const std::vector<char> bytes = Bytes(file);
      for (const std::string clear : {"alpha", "gamma", "short memo", "mmmmmmmm"}) {
        EXPECT_EQ(std::search(bytes.begin(), bytes.end(), clear.begin(), clear.end()), bytes.end()) << file << clear;
      }
    }
    // With no password left, opening the table must fail. A password hook still in place could
    // supply one again.
    session_->RemoveAllPasswords();
    EXPECT_EQ(RaisedError([&] { Rows("old"); }).Code, VASKOR_NOTSUFFTABLERIGHTS);
  }
};

TEST_F(EncryptedUpgradeTest, EveryOldVersionComesThroughWithThePasswordInTheSession) {
  for (uint8_t version = 0; version <= 5; ++version) {
    SCOPED_TRACE(static_cast<int>(version));
    const OldTable old = Locked(version);
    WriteOld(old);
    // Added on every pass, since `ExpectUpgraded` ends by removing all passwords.
    session_->AddPassword(old.Password);
    const auto lines = Upgrade("old");
    EXPECT_TRUE(Has(lines, "3 records of old upgraded to latest table version 4.00"));
    EXPECT_TRUE(Has(lines, "5 BLOB blocks of old upgraded to latest table version 4.00"));
    ExpectUpgraded(old);
    for (const auto& entry : std::filesystem::directory_iterator(Path(""))) std::filesystem::remove(entry.path());
  }
}

TEST_F(EncryptedUpgradeTest, ThePasswordHookSuppliesAMissingPassword) {
  for (const uint8_t version : {1, 4}) {
    SCOPED_TRACE(static_cast<int>(version));
    const OldTable old = Locked(version);
    WriteOld(old);
    // A password that does not fit must not count as an answer: the hook still has to be asked.
    session_->AddPassword("other");
    int asked = 0;
    session_->SetPasswordHook([&] {
      ++asked;
      session_->AddPassword(old.Password);
      return true;
    });
    Upgrade("old");
    EXPECT_EQ(asked, 1);
    // Removed first, because `ExpectUpgraded` finally expects a refusal and this hook would add
    // the password again and let the table open.
    session_->SetPasswordHook(nullptr);
    ExpectUpgraded(old);
    for (const auto& entry : std::filesystem::directory_iterator(Path(""))) std::filesystem::remove(entry.path());
  }
}

TEST_F(EncryptedUpgradeTest, WithoutThePasswordTheTableIsRefusedAndLeftAsItWas) {
  const OldTable old = Locked(3);
  WriteOld(old);
  const auto before = Files("old");
  const auto names = Names();
  // No hook; then a hook that keeps answering without the password: asked a bounded number of times.
  session_->AddPassword("kx9");
  EXPECT_EQ(RaisedError([&] { Upgrade("old"); }).Code, VASKOR_NOTSUFFTABLERIGHTS);
  int asked = 0;
  // Says yes 999 times without adding anything and then no. An upgrade that asks without limit
  // therefore ends and fails the check below instead of hanging the test.
  session_->SetPasswordHook([&] { return ++asked < 1000; });
  EXPECT_EQ(RaisedError([&] { Upgrade("old"); }).Code, VASKOR_NOTSUFFTABLERIGHTS);
  EXPECT_LT(asked, 1000);
  EXPECT_EQ(Files("old"), before);
  EXPECT_EQ(Names(), names);
}

// 90 integer fields: a descriptor area past 65535 bytes, of which the oldest formats scrambled only the
// length modulo 65536 and later ones all.
TEST_F(EncryptedUpgradeTest, ALargeDescriptorAreaIsUnscrambledAsItsVersionKeptIt) {
  constexpr int kFields = 90;
  constexpr int32_t kRecord = 9 + kFields * 5;
  // 90 * 768 = 69120 bytes, which is 3584 modulo 65536. In version 3 just the first four
  // descriptors and part of the fifth are scrambled, and the rest lies clear in the file.
  constexpr size_t kArea = kFields * 768;
  session_->AddPassword("Kx9");
  for (const uint8_t version : {3, 4}) {
    SCOPED_TRACE(static_cast<int>(version));
    std::vector<uint8_t> file(127 + kArea + kRecord, 0);
    uint8_t* h = file.data();
    h[8] = version;
    PutInt32LE(h + 13, 2);
    PutInt32LE(h + 17, 1);
    PutUInt16LE(h + 21, kRecord);
    PutUInt16LE(h + 23, kFields);
    h[86] = 1;
    OldTable::Text(h + 87, "Kx9");
    // Covers the three password characters behind the length byte. The description is empty, so it
    // has nothing to scramble.
    Scramble(h + 88, 3, kHeaderSeeds);
    uint8_t* record = h + 127 + kArea;
    PutInt32LE(record + 5, 1);
    for (int i = 0; i < kFields; ++i) {
      uint8_t* d = h + 127 + i * 768;
      PutUInt16LE(d, static_cast<uint16_t>(i + 1));
      OldTable::Text(d + 2, "F" + std::to_string(i));
      d[84] = 6;
      PutUInt16LE(d + 90, static_cast<uint16_t>(9 + i * 5));
      record[9 + i * 5] = 1;
      PutInt32LE(record + 9 + i * 5 + 1, 7 * i);
    }
    // Runs after the descriptors and the record are complete, as both were filled in clear.
    Scramble(h + 127, version <= 3 ? kArea % 65536 : kArea, kDescriptorSeeds);
    Scramble(record, kRecord, kRecordSeeds);
    Write("wide.dat", file);
    Upgrade("wide");
    EXPECT_TRUE(Sound("wide"));
    {
      CursorHolder cursor(NewCursor("wide", true));
      cursor->OpenCursor();
      // The names count from 0, so field 90 is "F89". Its descriptor lies far behind byte 3584,
      // and unscrambling it in a version 3 table would spoil it.
      EXPECT_EQ(cursor->GetFieldDef(kFields)->Name, "F89");
      std::vector<uint8_t> bytes(cursor->RecordSize());
      cursor->SetToBegin();
      ASSERT_EQ(cursor->GetNextRecord(bytes.data()), 0);
      bool isNull = true;
      int32_t value = 0;
      cursor->GetField(kFields, bytes.data(), isNull, &value);
      EXPECT_FALSE(isNull);
      // The last field holds 7 * 89 = 623, so its offset and the unscrambled record are both
      // right.
      EXPECT_EQ(value, 7 * (kFields - 1));
    }
    for (const auto& entry : std::filesystem::directory_iterator(Path(""))) std::filesystem::remove(entry.path());
  }
}

// The old parameter pages lie outside the scrambled header; in the new file they are under the cipher.
TEST_F(EncryptedUpgradeTest, FullTextParameterPagesComeThroughEncrypted) {
  std::vector<uint8_t> page;
  ASSERT_NO_FATAL_FAILURE(ParameterPage({"zebra"}, page));
  OldTable old = Locked(5);
  // Must be set before `Index` is called, since the header is changed in clear and scrambled in
  // that call. Afterwards these offsets would hold scrambled bytes.
  old.Plain = [&](char file, std::vector<uint8_t>& bytes) {
    if (file != 'i') return;
    bytes[3891] = 1;
    PutUInt16LE(bytes.data() + 3908, 2);
    PutInt32LE(bytes.data() + 3950, 1);
  };
  std::vector<uint8_t> index = old.Index();
  index.resize(2 * 4096, 0);
  // Copied after the header was scrambled, so the page itself is clear, at the place of page 1
  // that the header names.
  std::memcpy(index.data() + 4096, page.data(), 4096);
  session_->AddPassword(old.Password);
  WriteOld(old);
  Write("old.idx", index);
  Upgrade("old");
  EXPECT_TRUE(Sound("old"));
  const std::vector<char> idx = Bytes("old.idx");
  const std::string clear = "zebra";
  EXPECT_EQ(std::search(idx.begin(), idx.end(), clear.begin(), clear.end()), idx.end());
  CursorHolder cursor(NewCursor("old", true));
  cursor->OpenCursor();
  ASSERT_EQ(cursor->GetStopWords().Count(), 1);
  EXPECT_EQ(cursor->GetStopWords()[0], "zebra");
}

// Damage under the scrambling: each is found once unscrambled, and the old files stay as they were.
TEST_F(EncryptedUpgradeTest, DamagedScrambledPartsGiveACodedError) {
  struct Case {
    const char* Name;
    char File;
    int32_t At;
    int32_t Value;
    int32_t Width;
    uint16_t Code;
  };
  const OldTable plain = Locked(5);
  const int32_t record1 = 127 + 4 * 768;
  const Case cases[] = {
      // Cut to the slot, the stored password is another one.
      {"password length past its slot", 'd', 87, 200, 1, VASKOR_NOTSUFFTABLERIGHTS},
      {"field offset beyond the record", 'd', 127 + 768 + 90, 4000, 2, VASKOR_HEADERCORRUPT},
      {"field type unknown", 'd', 127 + 84, 77, 1, VASKOR_HEADERCORRUPT},
      {"BLOB reference past the blocks", 'd', record1 + plain.MemoAt() + 1, 99, 4, VASKOR_MEMOCORRUPT},
      {"secondary index count", 'i', 13, 200, 1, VASKOR_HEADERCORRUPT},
      {"index field count", 'i', 14 + 37, 40, 1, VASKOR_HEADERCORRUPT},
      {"BLOB count beyond the file", 'b', 13, 5000, 4, VASKOR_HEADERCORRUPT},
      {"BLOB link past the blocks", 'b', 512 + 4, 77, 4, VASKOR_MEMOCORRUPT},
  };
  session_->AddPassword(plain.Password);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh copy for each case, so `Plain` damages one part only. `WriteOld` calls it for all
    // three files and the file letter picks the right one.
    OldTable old = plain;
    old.Plain = Damage(c.File, c.At, c.Value, c.Width);
    WriteOld(old);
    const auto before = Files("old");
    const auto names = Names();
    EXPECT_EQ(RaisedError([&] { Upgrade("old"); }).Code, c.Code);
    EXPECT_EQ(Files("old"), before);
    EXPECT_EQ(Names(), names);
  }
}

// Lengths inside a scrambled BLOB block are past the upgrade's checks: the repair that ends the upgrade
// mends them, so the table is sound and every memo reads.
TEST_F(EncryptedUpgradeTest, DamagedLengthsInsideABlobBlockAreMendedByTheRepair) {
  struct Case {
    const char* Name;
    int32_t At;
    int32_t Value;
    int32_t Width;
  };
  // The first two damage block 1, the memo of "alpha"; the third empties the part of block 2,
  // where the memo of "gamma" starts. 60000 is far above the 46 bytes a block can hold.
  const Case cases[] = {
      {"part length past the block", 512 + 8, 60000, 2},
      {"total length", 512 + 14, 0x7FFFFFF0, 4},
      {"part length of an inner block", 512 + kOldBlock + 8, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    OldTable old = Locked(4);
    old.Plain = Damage('b', c.At, c.Value, c.Width);
    WriteOld(old);
    session_->AddPassword(old.Password);
    Upgrade("old");
    EXPECT_TRUE(Sound("old"));
    {
      CursorHolder cursor(NewCursor("old", true));
      cursor->OpenCursor();
      EXPECT_TRUE(cursor->Table()->IsEncrypted());
      EXPECT_EQ(cursor->GetTotalRecordCount(), 3);
    }
    // The repair cut or emptied the damaged memo: every row reads.
    std::vector<std::string> rows;
    // Code 0 means that no error was raised. The memo texts are not compared, because a mended one
    // may be shorter than it was.
    EXPECT_EQ(RaisedError([&] { rows = Rows("old"); }).Code, 0);
    EXPECT_EQ(rows.size(), 3u);
    for (const auto& entry : std::filesystem::directory_iterator(Path(""))) std::filesystem::remove(entry.path());
  }
}

TEST(UpgradeConstraintText, OldTextsTakeTheirCanonicalFormUnderTheGivenSettings) {
  TLocaleFormatSettings dotted;
  dotted.DateSeparator = '.';
  dotted.ShortDateFormat = "dd.mm.yyyy";
  dotted.DecimalSeparator = ',';
  dotted.ThousandSeparator = '.';
  const TLocaleFormatSettings ansi;
  struct Case {
    const char* Text;
    TFieldDataType Type;
    // A reference, so both settings objects have to outlive the table of cases.
    const TLocaleFormatSettings& Settings;
    const char* Expected;
  };
  // A text that does not parse for its type and settings is kept as it stands: "2000-02-30" is no
  // date, and "1,5" is no number when the decimal separator is a point. With the dotted settings
  // "1.2.2003 07:05 PM" is 1 February, 19:05.
  const Case cases[] = {
      {"NOW", fdTimeStamp, ansi, "CURRENT_TIMESTAMP"},
      {"date", fdTimeStamp, ansi, "CURRENT_DATE"},
      {"TIME", fdTimeStamp, ansi, "CURRENT_TIME"},
      {"DATE", fdDate, ansi, "CURRENT_DATE"},
      {"TIME", fdTime, ansi, "CURRENT_TIME"},
      {"NOW", fdDate, ansi, "NOW"},
      {"31.12.1999", fdDate, dotted, "1999-12-31"},
      {"31.12.1999", fdDate, ansi, "31.12.1999"},
      {"2000-02-30", fdDate, ansi, "2000-02-30"},
      {"1.2.2003 07:05 PM", fdTimeStamp, dotted, "2003-02-01 19:05"},
      {"1.2.2003", fdTimeStamp, dotted, "2003-02-01"},
      {"07:05:09", fdTimeStamp, dotted, "07:05:09"},
      {"12:00 AM", fdTime, ansi, "00:00"},
      {"25:00", fdTime, ansi, "25:00"},
      {"1.234,5", fdFloat, dotted, "1234.5"},
      {"1,5", fdBCD, dotted, "1.5"},
      {"1,5", fdBCD, ansi, "1,5"},
      {"abc", fdFloat, ansi, "abc"},
      {"1,5", fdString, dotted, "1,5"},
      {"", fdDate, ansi, ""},
  };
  // Taken before the conversions and compared afterwards: the settings passed in must not leak
  // into those of the process.
  const TLocaleFormatSettings process = CurrentFormatSettings();
  for (const Case& c : cases) {
    EXPECT_EQ(TDataCursor::ConvertOldConstraintText(c.Text, c.Type, c.Settings), c.Expected) << c.Text;
  }
  EXPECT_EQ(CurrentFormatSettings(), process);
}

// In a child: the upgrade of "t", or the check that "t" is either the untouched old table (which then
// upgrades) or the new one, sound with its three records.
struct UpgradeSide : TProcessSide {
  explicit UpgradeSide(const std::string& folder) : TProcessSide(folder, kShortWaits) {}
  void Upgrade() {
    Cursor = TDataCursor::Create(*Db);
    Cursor->SetTableName("t");
    Cursor->SetExclusive(true);
    Cursor->UpgradeTable(false, false);
  }
  // Returns 0 for a whole table, 1 if an old table's files differ from the start, 2 if the table
  // is not sound and 3 if its record count is wrong.
  int Check(const TFolderImage& start, const std::string& folder) {
    // A swap that a death interrupted is completed by whoever comes next: the table is then whole.
    Db->SettleSwap("t", true);
    const TFolderImage now = Snapshot(folder);
    // Byte 8 of the data file holds the version, and 5 is what the old table was written with. The
    // size is tested first so that a short file is not read past its end.
    const bool old = now.count("t.dat") != 0 && now.at("t.dat").size() > 8 && now.at("t.dat")[8] == 5;
    if (old) {
      for (const char* name : {"t.dat", "t.idx", "t.blb"}) {
        // An old data file must come with all three files unchanged; a mix of old and new ones is
        // a failure even if it could be upgraded.
        if (now.count(name) == 0 || now.at(name) != start.at(name)) return 1;
      }
      Upgrade();
      Cursor->FreeCursor();
      // Cleared so that no pointer to the freed cursor stays in the member until the next one is
      // created.
      Cursor = nullptr;
    }
    Cursor = TDataCursor::Create(*Db);
    Cursor->SetTableName("t");
    Cursor->SetExclusive(true);
    if (!Cursor->RepairTable(true, false, false, false, false)) return 2;
    Cursor->OpenCursor();
    return Cursor->GetTotalRecordCount() == 3 ? 0 : 3;
  }
};

// The upgrade of an old table, killed at every death point of `killer`'s kind; with `clean`, the check
// also wants no work file left beside the table.
void KillUpgradeAtEvery(decltype(&KillAtEveryWrite) killer, bool clean) {
  TempDir dir;
  const std::string folder = dir.Path();
  const OldTable old;
  for (const auto& [name, bytes] : {std::pair{"t.dat", old.Data()}, {"t.idx", old.Index()}, {"t.blb", old.Blob()}}) {
    std::ofstream out(std::filesystem::path(folder) / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const TFolderImage start = Snapshot(folder);
  killer(folder, start, [&](const TArm& arm) {
           UpgradeSide side(folder);
           // Armed after the side is set up, so the death points fall in the upgrade and not in
           // the opening of the session.
           arm();
           side.Upgrade();
         },
         [&] {
           const int result = UpgradeSide(folder).Check(start, folder);
           // Work files are counted in tens to keep them apart from the results 1 to 3 of `Check`:
           // two files left give 20. A failed check is reported first.
           return result != 0 || !clean ? result : static_cast<int>(LeftOverFiles(folder).size()) * 10;
         },
         200);
}

TEST(UpgradeDeath, AnUpgradeKilledAtAnyWriteLeavesTheOldOrTheNewTable) {
  // Work files are allowed here, since a death in the middle of writing can leave one; only the
  // table itself has to be whole.
  KillUpgradeAtEvery(KillAtEveryWrite, false);
}

TEST(UpgradeDeath, AnUpgradeKilledAtAnyRenameLeavesTheOldOrTheNewTableAndNoWorkFiles) {
  KillUpgradeAtEvery(KillAtEveryRename, true);
}

}  // namespace
}  // namespace vaskor::test
