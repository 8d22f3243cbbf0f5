// Tests of the index file: the header and descriptor area as they lie on disk, pages through the cache,
// the open checks, the index definition rules, encryption, and damaged headers and pages, which must
// raise their coded errors and never crash. Each test works on a table "Orders" of database "Shop" with
// 4096-byte pages in a temporary folder; its fields are 1 a string, 2 an integer, 3 a BLOB "Notes".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/components/engineerror.h"
#include "platform/rtl/bytes.h"
#include "engine/storage/engine.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/fielddesc.h"
#include "engine/storage/tables/fileheader.h"
#include "engine/storage/tables/indexdesc.h"
#include "engine/storage/tables/indexfile.h"
#include "engine/storage/tables/page.h"
#include "engine/storage/tables/password.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/sharing/wire.h"
#include "tests/support/error_code.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

// The size of the pages in bytes; page n starts at kPagesStart + (n - 1) * kIndexPageSize.
constexpr int32_t kIndexPageSize = 4096;
// The pages follow a 512-byte header and 32 descriptor slots of 768 bytes: 512 + 32 * 768 = 25088.
constexpr int64_t kPagesStart = 25088;

using test::RaisedCode;

// A secondary index over `fields`: name, key size by the fixture's fields, unique or not.
TIndexDescriptor Secondary(const std::string& name, std::vector<uint16_t> fields, bool unique = true) {
  // KeySize is not filled in here, since it depends on the fixture's fields; pass the result
  // through Sized before it is added to a file.
  TIndexDescriptor d;
  d.Name = name;
  d.Unique = unique ? 1 : 0;
  d.Compression = icFull;
  d.FieldCount = static_cast<uint8_t>(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) d.FieldNumbers[i] = fields[i];
  return d;
}

// Holds a started engine, a session, a table and one index file object over a temporary path.
// SetUp creates no file on disk; a test calls Create first and then works on file_, on the raw
// bytes from Image, or on both.
class IndexFile : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.Start("vaskor.lck", TServerSettings{});
    session_ = engine_.CreateSession();
    table_ = std::make_unique<TDataTable>(*session_, "Shop", "Orders");
    fields_[1].Name = "Name";
    fields_[1].DataType = fdString;
    fields_[1].PhysicalSize = 21;
    fields_[2].Name = "Amount";
    fields_[2].DataType = fdInteger;
    fields_[2].PhysicalSize = 4;
    fields_[3].Name = "Notes";
    fields_[3].DataType = fdBlob;
    fields_[3].SubType = fsMemo;
    fields_[3].PhysicalSize = 30;
    file_ = NewFile();
  }
  void TearDown() override {
    // The file is built on the table and the table on the session, so they go in the reverse order
    // of SetUp, before the engine stops.
    file_.reset();
    table_.reset();
    engine_.Stop();
  }

  // Only sets up the object; the caller still has to create, open or fill it. Several objects may
  // therefore stand for the same path, as the reload and damage tests need.
  std::unique_ptr<TIndexFile> NewFile(int32_t pageSize = kIndexPageSize) {
    auto file = std::make_unique<TIndexFile>(*table_);
    file->SetPageSize(pageSize);
    file->SetFileName(Path());
    // The lookup reads fields_ at each call and hands out pointers into the map, so the fixture's
    // fields must outlive the file.
    file->SetFieldLookup([this](uint16_t number) -> const TFieldDescriptor* {
      auto at = fields_.find(number);
      return at == fields_.end() ? nullptr : &at->second;
    });
    return file;
  }
  // The key size the fixture's fields give to a descriptor.
  TIndexDescriptor Sized(TIndexDescriptor d) const {
    // The result is dereferenced unchecked, so every field number in the descriptor has to be one
    // of the fixture's fields 1 to 3.
    d.KeySize = static_cast<uint16_t>(*ComputeKeySize(d, [this](uint16_t number) -> const TFieldDescriptor* {
      auto at = fields_.find(number);
      return at == fields_.end() ? nullptr : &at->second;
    }));
    return d;
  }
  // Creates the file as a table's create does, with the given secondary indexes.
  void Create(const std::vector<TIndexDescriptor>& secondaries = {}) {
    // The definitions need a created file and change only memory at first; the two writes then
    // bring the header and the slots to disk, so tests start with nothing left to write.
    file_->CreateFile();
    file_->SetPrimaryIndexDef(DefaultPrimaryIndex());
    for (const TIndexDescriptor& d : secondaries) file_->AddIndexDef(Sized(d));
    file_->SetIndexDef(kTextIndexSlot, TextIndexDescriptor());
    file_->WriteHeader(true);
    file_->WriteDescriptors(true);
    file_->ResetCache();
  }
  void Reopen() {
    // Open reads the state back from disk. Changes that a test wants to see again must have been
    // flushed and written before this call.
    file_->Close();
    file_->Open();
  }
  std::string Path() const { return dir_ / "orders.idx"; }
  std::string Image() const { return test::ReadWholeFile(Path()); }
  // Rewrites the closed file with `patch` applied to its bytes.
  void Patch(const std::function<void(std::string&)>& patch) {
    std::string image = Image();
    patch(image);
    // A failed assertion here returns from Patch alone; the calling test is marked as failed but
    // runs on.
    ASSERT_TRUE(test::WriteWholeFile(Path(), image));
  }
  // The caller has to hand the page back with Release. An error raised by the file passes through,
  // which lets tests wrap this call in RaisedCode.
  TPage* Fetch(int32_t number, uint8_t index) {
    TBuffer* buffer = nullptr;
    EXPECT_TRUE(file_->Fetch(nullptr, index, number, false, kDirectionNone, buffer));
    return static_cast<TPage*>(buffer);
  }
  // Appends a leaf page of index `index` holding `count` keys made from `seed`.
  int32_t AppendLeaf(uint8_t index, int count, uint8_t seed) {
    // Fetching the number just past the last page adds a new page to the file, so appended pages
    // are numbered 1, 2, 3 and so on whatever index they belong to.
    const int32_t number = file_->GetUnitCount() + 1;
    TPage* page = Fetch(number, index);
    page->SetPageType(ptRootLeaf);
    std::vector<uint8_t> key(page->KeySize(), 0);
    for (int i = 0; i < count; ++i) {
      // The second byte rises with i, so adding each key at the end keeps the page in key order.
      // It is a single byte, so count must stay at or below 256.
      key[0] = seed;
      key[1] = static_cast<uint8_t>(i);
      // InsertEntry takes the position by reference and moves it on to the new entry, counted from
      // 1. With 49 keys in the page it goes in as 49 and comes back as 50, and the reference 1049
      // is set on entry 50.
      int32_t position = page->GetKeyCount();
      page->InsertEntry(key.data(), position);
      page->SetEntryRef(position, 1000 + i);
      // Inserting does not keep the compressed size up to date by itself here; it is adjusted
      // after each key, at the position of the new entry.
      page->AdjustCompressedSize(position, true, false);
    }
    file_->Release(page);
    return number;
  }

  test::TempDir dir_;
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  std::unique_ptr<TDataTable> table_;
  std::map<uint16_t, TFieldDescriptor> fields_;
  std::unique_ptr<TIndexFile> file_;
};

// ---- Layout

TEST_F(IndexFile, NewFileIsItsHeaderArea) {
  Create();
  const std::string image = Image();
  ASSERT_EQ(image.size(), static_cast<size_t>(kPagesStart));
  ASSERT_EQ(kIndexFileHeaderSize, 0x6200);
  const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
  EXPECT_EQ(GetInt32LE(bytes + 0), 1) << "one header write";
  EXPECT_EQ(bytes[8], 6);
  EXPECT_EQ(std::memcmp(bytes + 9, engine_.SignatureDigest().data(), 16), 0);
  // A new file has no freed page, hence 0, and its next page number is 1.
  EXPECT_EQ(GetInt32LE(bytes + 25), 0);
  EXPECT_EQ(GetInt32LE(bytes + 29), 1);
  EXPECT_EQ(bytes[33], 0);
  // Two tables of 32 four-byte numbers, one entry per slot: the roots from 34 and the parameter
  // pages from 162, which is 34 + 128. They end at 290.
  for (int n = 0; n < 32; ++n) {
    EXPECT_EQ(GetInt32LE(bytes + 34 + 4 * n), 0);
    EXPECT_EQ(GetInt32LE(bytes + 162 + 4 * n), 0);
  }
  EXPECT_EQ(bytes[290], 1) << "the header-modified flag goes out as it stood";
  EXPECT_TRUE(std::all_of(bytes + 291, bytes + 512, [](uint8_t b) { return b == 0; }));
  // Slot 0 the default primary index, slots 1 to 30 zero, slot 31 "Sys Text".
  EXPECT_EQ(GetUInt16LE(bytes + 512 + 61), 5);
  EXPECT_EQ(GetUInt16LE(bytes + 512 + 259), 0xFFFF);
  // Slot n starts at 512 + n * 768, so this range covers slots 1 to 30 and stops where the text
  // index slot begins.
  EXPECT_TRUE(std::all_of(bytes + 512 + 768, bytes + 512 + 31 * 768, [](uint8_t b) { return b == 0; }));
  const uint8_t* text = bytes + 512 + 31 * 768;
  EXPECT_EQ(std::string(text + 1, text + 1 + text[0]), "Sys Text");
  EXPECT_EQ(GetUInt16LE(text + 61), 68);
  EXPECT_EQ(text[129], icFull);
  EXPECT_EQ(text[515], 1);

  // Writing clears the marks, so a later write with false finds nothing to do and says so.
  EXPECT_FALSE(file_->HeaderModified());
  EXPECT_FALSE(file_->WriteHeader(false)) << "nothing changed";
  EXPECT_FALSE(file_->WriteDescriptors(false));
  Reopen();
  EXPECT_TRUE(file_->HasDefaultPrimaryIndex());
  EXPECT_EQ(file_->GetIndexDef(kTextIndexSlot), TextIndexDescriptor());
}

TEST_F(IndexFile, HeaderAndSlotsComeBack) {
  Create({Secondary("ByName", {1}), Secondary("ByAmount", {2, 1}, false)});
  file_->SetIndexRoot(2, 77);
  file_->SetIndexParamsPage(kTextIndexSlot, 88);
  file_->SetFreePage(3);
  ASSERT_TRUE(file_->HeaderModified());
  // The header alone is enough: roots, parameter pages and the free head all lie in the first 512
  // bytes, and Create has already written the slots.
  ASSERT_TRUE(file_->WriteHeader(false));
  const std::string image = Image();
  const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
  EXPECT_EQ(bytes[33], 2);
  EXPECT_EQ(GetInt32LE(bytes + 34 + 4 * 2), 77);
  EXPECT_EQ(GetInt32LE(bytes + 162 + 4 * 31), 88);
  EXPECT_EQ(GetInt32LE(bytes + 25), 3);

  Reopen();
  EXPECT_EQ(file_->GetIndexCount(), 2);
  EXPECT_EQ(file_->GetIndexDef(1), Sized(Secondary("ByName", {1})));
  // The integer takes 5 bytes, the string 22, and an index that is not unique 4 more: 31 in all.
  EXPECT_EQ(file_->GetIndexDef(2).KeySize, 22 + 5 + 4);
  EXPECT_EQ(file_->GetIndexDef(3), TIndexDescriptor{});
  EXPECT_EQ(file_->GetIndexRoot(2), 77);
  EXPECT_EQ(file_->GetIndexParamsPage(kTextIndexSlot), 88);
  EXPECT_EQ(file_->GetFreePage(), 3);
  // The lookup ignores case but not a trailing blank.
  EXPECT_TRUE(file_->IndexNameExists("BYNAME"));
  EXPECT_FALSE(file_->IndexNameExists("ByName "));

  const int32_t before = file_->GetChangeCount();
  // Marking a change raises the count in memory at once and also marks the table as written.
  file_->MarkModified();
  EXPECT_EQ(file_->GetChangeCount(), before + 1);
  EXPECT_TRUE(table_->Written());
}

TEST_F(IndexFile, PagesThroughTheCache) {
  Create({Secondary("ByName", {1})});
  const uint16_t k = file_->GetIndexDef(1).KeySize;
  // Pages of different indexes share one row of numbers, so index 1 gets page 1 and the primary
  // index page 2; the roots set below must match.
  EXPECT_EQ(AppendLeaf(1, 50, 0x41), 1);
  EXPECT_EQ(AppendLeaf(0, 20, 0x42), 2);
  file_->SetIndexRoot(1, 1);
  file_->SetIndexRoot(0, 2);
  ASSERT_TRUE(file_->FlushAll());
  ASSERT_TRUE(file_->WriteHeader(false));
  const std::string image = Image();
  ASSERT_EQ(image.size(), static_cast<size_t>(kPagesStart + 2 * kIndexPageSize));
  const auto* page1 = reinterpret_cast<const uint8_t*>(image.data()) + kPagesStart;
  EXPECT_EQ(page1[0], ptRootLeaf);
  EXPECT_EQ(GetUInt16LE(page1 + 1), 50);
  EXPECT_GT(GetUInt16LE(page1 + kPageCompressedSizeOffset), 0);
  // Stored whole, 50 keys of 22 bytes with 4-byte references would take 50 * 26 = 1300 bytes; the
  // compressed index must stay below that.
  EXPECT_LT(GetUInt16LE(page1 + kPageCompressedSizeOffset), 50 * (k + 4)) << "keys compressed";
  const auto* page2 = page1 + kIndexPageSize;
  EXPECT_EQ(GetUInt16LE(page2 + 1), 20);
  EXPECT_EQ(page2[kPageHeaderSize], 0x42) << "primary keys are stored whole";

  Reopen();
  EXPECT_EQ(file_->GetUnitCount(), 2);
  TPage* page = Fetch(1, 1);
  ASSERT_EQ(page->GetKeyCount(), 50);
  EXPECT_EQ(page->GetEntryKey(50)[1], 49);
  EXPECT_EQ(page->GetEntryRef(50), 1049);
  // page1 points into the copy of the file taken before the reopening, so this compares the loaded
  // page with the bytes first written.
  EXPECT_EQ(page->GetCompressedSize(), GetUInt16LE(page1 + kPageCompressedSizeOffset));
  file_->Release(page);
  // Page numbers start at 1. A fetch of page 0 is refused as damage, as a page with a wrong link
  // would cause it.
  EXPECT_EQ(RaisedCode([&] { Fetch(0, 1); }), VASKOR_INDEXCORRUPT);
}

// A writer that died after its pages and before its header leaves pages the header does not count; a
// page written with them may name them, so they are never handed out again. A partial page is no page.
TEST_F(IndexFile, PagesBeyondTheHeaderCountStayAllocated) {
  Create({Secondary("ByName", {1})});
  AppendLeaf(1, 5, 0x41);
  AppendLeaf(1, 5, 0x42);
  AppendLeaf(1, 5, 0x43);
  ASSERT_TRUE(file_->FlushAll());
  ASSERT_TRUE(file_->WriteHeader(false));
  file_->Close();
  Patch([](std::string& image) {
    // Offset 29 holds the next page number, so 2 makes the header count one page while three whole
    // pages lie in the file. The half page added after them must not count as a fourth.
    PutInt32LE(reinterpret_cast<uint8_t*>(image.data()) + 29, 2);
    image.append(kIndexPageSize / 2, '\x55');
  });
  file_->Open();
  EXPECT_EQ(file_->GetUnitCount(), 3);
  // The new page takes number 4, the place where the partial page lies, and leaves pages 2 and 3
  // alone.
  EXPECT_EQ(AppendLeaf(1, 1, 0x44), 4);
  TPage* page = Fetch(3, 1);
  EXPECT_EQ(page->GetEntryKey(1)[0], 0x43);
  file_->Release(page);
  // A header that counts more pages than the file holds is left as it stands, for the checks to report.
  file_->Close();
  Patch([](std::string& image) { PutInt32LE(reinterpret_cast<uint8_t*>(image.data()) + 29, 9); });
  file_->Open();
  // A next page number of 9 means 8 pages; the shorter file does not lower it.
  EXPECT_EQ(file_->GetUnitCount(), 8);
}

TEST_F(IndexFile, BufferLimitsAndPageRefs) {
  Create();
  // The limit is 64 KB divided by the cost of a page, which is the page size less 13 plus 60:
  // 65536 / 4143 gives 15 buffers here, and 65536 / 1071 gives 61 for pages of 1024 bytes.
  EXPECT_EQ(file_->GetMaxBuffers(), 65536 / (4083 + 60));
  EXPECT_EQ(NewFile(1024)->GetMaxBuffers(), 65536 / (1011 + 60));
  EXPECT_EQ(file_->GetReserve(), 1);
  EXPECT_EQ(file_->GetProbeDepth(), 2);
  EXPECT_EQ(file_->GetGrowth(), 4);

  // 0 means no page and is a valid reference; other numbers are valid from 1 up to the page count.
  EXPECT_TRUE(file_->IsValidPageRef(0));
  EXPECT_FALSE(file_->IsValidPageRef(1)) << "no pages yet";
  EXPECT_EQ(file_->GetFreePage(), 1);
  AppendLeaf(0, 1, 1);
  AppendLeaf(0, 1, 2);
  EXPECT_TRUE(file_->IsValidPageRef(2));
  EXPECT_FALSE(file_->IsValidPageRef(3));
  EXPECT_FALSE(file_->IsValidPageRef(-1));
  EXPECT_EQ(file_->GetFreePage(), 3) << "empty chain: the next page number";

  // Freeing page 1 as the cursor does: no keys, the old head as its next, then the head.
  TPage* page = Fetch(1, 0);
  page->SetKeyCount(0);
  // The old head is taken from the header itself. GetFreePage would give 3 for the empty chain, a
  // page that does not exist yet, and the link would be wrong. It has to be read before
  // SetFreePage replaces it.
  page->SetNextPage(file_->CommonHeader().FirstFreeUnit);
  file_->SetFreePage(1);
  file_->Release(page);
  EXPECT_EQ(file_->GetFreePage(), 1);
  file_->FlushAll();
  file_->WriteHeader(false);
  Reopen();
  page = Fetch(1, 0);
  EXPECT_EQ(page->GetKeyCount(), 0);
  EXPECT_EQ(page->GetPageType(), ptRootLeaf) << "a freed page keeps its type";
  // Taking the page back moves the head to the page's next, here 0. The chain is empty again and
  // GetFreePage returns to the next new number, 3.
  file_->SetFreePage(page->GetNextPage());
  file_->Release(page);
  EXPECT_EQ(file_->GetFreePage(), 3);
}

TEST_F(IndexFile, EmptyLeavesTheHeaderArea) {
  Create({Secondary("ByName", {1})});
  AppendLeaf(1, 3, 1);
  file_->SetIndexRoot(1, 1);
  file_->SetIndexParamsPage(kTextIndexSlot, 1);
  file_->FlushAll();
  file_->WriteHeader(false);
  // Cached pages go first, because Empty takes away the page numbers they belong to.
  file_->DiscardAll();
  file_->Empty();
  file_->WriteHeader(false);
  EXPECT_EQ(Image().size(), static_cast<size_t>(kPagesStart));
  EXPECT_EQ(file_->GetUnitCount(), 0);
  EXPECT_EQ(file_->GetIndexRoot(1), 0);
  EXPECT_EQ(file_->GetIndexParamsPage(kTextIndexSlot), 0);
  // The change count starts over, so the file reads like one just created.
  EXPECT_EQ(file_->GetChangeCount(), 1);
  EXPECT_EQ(file_->GetIndexCount(), 1) << "the definitions stay";
}

TEST_F(IndexFile, FullFileAndReload) {
  Create();
  file_->Close();
  // This next page number stands for 999999 pages, so the fetch below asks for a new page, number
  // 1000000, and is refused before anything is added.
  Patch([](std::string& image) { PutInt32LE(reinterpret_cast<uint8_t*>(image.data()) + 29, 1000000); });
  file_->Open();
  EXPECT_EQ(RaisedCode([&] { Fetch(1000000, 0); }), VASKOR_TABLEFULL);

  // A second object on the same path plays another user of the file. Until it writes, the reload
  // finds the same header and returns false; after its write the reload returns true.
  auto other = NewFile();
  other->Open();
  EXPECT_FALSE(file_->ReloadHeader());
  // Without the mark, WriteHeader(false) would write nothing and the reload would see no change.
  other->MarkModified();
  other->WriteHeader(false);
  EXPECT_TRUE(file_->ReloadHeader());
  other->Close();

  // The bytes change while file_ is still open, so the reload has to check the index count itself;
  // 31 is one more than the 30 secondary indexes allowed.
  Patch([](std::string& image) { image[33] = 31; });
  EXPECT_EQ(RaisedCode([&] { file_->ReloadHeader(); }), VASKOR_HEADERCORRUPT);
}

// ---- Open checks

TEST_F(IndexFile, OpenRefusesWhatItCannotRead) {
  struct TCase {
    const char* What;
    std::function<void(uint8_t*)> Patch;
    uint16_t Code;
  };
  // Slot 2 holds ByAmount, whose key size by its fields is 5 + 4 = 9, so the 26 written at offset
  // 61 does not fit it.
  const size_t slot2 = 512 + 2 * 768;
  const size_t slot31 = 512 + 31 * 768;
  const std::vector<TCase> cases = {
      {"old version", [](uint8_t* b) { b[8] = 5; }, VASKOR_OLDVERSION},
      {"unknown version", [](uint8_t* b) { b[8] = 7; }, VASKOR_BADSIGNATURE},
      {"foreign signature", [](uint8_t* b) { b[12] ^= 1; }, VASKOR_BADSIGNATURE},
      {"31 secondary indexes", [](uint8_t* b) { b[33] = 31; }, VASKOR_HEADERCORRUPT},
      {"key size not the fields'", [&](uint8_t* b) { PutUInt16LE(b + slot2 + 61, 26); },
       VASKOR_HEADERCORRUPT},
      {"key field not in the table", [&](uint8_t* b) { PutUInt16LE(b + slot2 + 259, 9); },
       VASKOR_HEADERCORRUPT},
      {"unknown compression", [&](uint8_t* b) { b[slot2 + 129] = 4; }, VASKOR_HEADERCORRUPT},
      {"text index key size", [&](uint8_t* b) { PutUInt16LE(b + slot31 + 61, 67); }, VASKOR_HEADERCORRUPT},
  };
  Create({Secondary("ByName", {1}), Secondary("ByAmount", {2}, false)});
  file_->Close();
  const std::string good = Image();
  for (const TCase& c : cases) {
    // Each case starts from the good bytes, so its code comes from that one change.
    std::string image = good;
    c.Patch(reinterpret_cast<uint8_t*>(image.data()));
    ASSERT_TRUE(test::WriteWholeFile(Path(), image));
    EXPECT_EQ(RaisedCode([&] { file_->Open(); }), c.Code) << c.What;
    // A refused open must leave the object closed, or the next round could not open it again.
    EXPECT_FALSE(file_->IsOpen()) << c.What;
  }
  ASSERT_TRUE(test::WriteWholeFile(Path(), good));
  EXPECT_EQ(RaisedCode([&] { file_->Open(); }), 0);
  file_->Close();

  // The default signature opens under any engine signature.
  std::string image = good;
  // The digest lies at offset 9, right after the version byte, and takes 16 bytes.
  std::memcpy(image.data() + 9, DefaultSignatureDigest().data(), 16);
  ASSERT_TRUE(test::WriteWholeFile(Path(), image));
  EXPECT_EQ(RaisedCode([&] { file_->Open(); }), 0);
  file_->Close();

  file_->SetPageSize(1000);
  // The two calls report the same bad page size differently: Open as a damaged header, CreateFile
  // as a limit.
  EXPECT_EQ(RaisedCode([&] { file_->Open(); }), VASKOR_HEADERCORRUPT);
  EXPECT_EQ(RaisedCode([&] { file_->CreateFile(); }), VASKOR_INDEXLIMIT);
  file_->SetPageSize(16392);
  EXPECT_EQ(RaisedCode([&] { file_->Open(); }), VASKOR_HEADERCORRUPT);
}

// ---- Index definitions

TEST_F(IndexFile, AddIndexRules) {
  Create();
  struct TCase {
    TIndexDescriptor Descriptor;
    uint16_t Code;
  };
  TIndexDescriptor many = Secondary("Many", {1});
  // Only the count is out of range, one above the 128 field numbers a descriptor can hold; the
  // field list itself is valid.
  many.FieldCount = 129;
  // A name must not be empty or start with a digit or a blank. A BLOB field is refused at any
  // place in the key, here as the second field.
  const std::vector<TCase> cases = {
      {Secondary("", {1}), VASKOR_INDEXNAMEREQUIRED},
      {Secondary("1st", {1}), VASKOR_INVALIDINDEXNAME},
      {Secondary(" Lead", {1}), VASKOR_INVALIDINDEXNAME},
      {Secondary("ByNotes", {2, 3}), VASKOR_SEARCHCOLREQD},
      {many, VASKOR_INDEXLIMIT},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(RaisedCode([&] { file_->AddIndexDef(Sized(c.Descriptor)); }), c.Code) << c.Descriptor.Name;
    // The rules are checked before the slot or the count is touched, so a refused index leaves the
    // file as it was.
    EXPECT_EQ(file_->GetIndexCount(), 0) << "nothing changed";
  }
  try {
    file_->AddIndexDef(Sized(Secondary("ByNotes", {3})));
    FAIL();
  } catch (const EVASKOREngineError& error) {
    EXPECT_EQ(error.ErrorField, "Notes");
    EXPECT_EQ(error.ErrorIndex, "ByNotes");
  }

  file_->AddIndexDef(Sized(Secondary("ByName ", {1})));
  // Neither the other case nor the blank at the end of the first name keeps the two names apart.
  EXPECT_EQ(RaisedCode([&] { file_->AddIndexDef(Sized(Secondary("byname", {2}))); }), VASKOR_INDEXEXISTS);
  EXPECT_TRUE(file_->HeaderModified());
  EXPECT_TRUE(file_->DescriptorsModified());
  // ByName is already index 1, so the loop starts at 2 and stops with all 30 slots in use.
  for (int n = 2; n <= kMaxSecondaryIndexes; ++n) {
    file_->AddIndexDef(Sized(Secondary("Index" + std::to_string(n), {2})));
  }
  EXPECT_EQ(file_->GetIndexCount(), 30);
  EXPECT_EQ(RaisedCode([&] { file_->AddIndexDef(Sized(Secondary("OneMore", {2}))); }), VASKOR_INDEXLIMIT);
  EXPECT_EQ(file_->GetIndexCount(), 30);
}

TEST_F(IndexFile, PrimaryIndexRules) {
  Create();
  TIndexDescriptor primary = Sized(Secondary("Ignored", {2}));
  primary.Name = "Ignored";
  // Only the default primary index can be replaced. Once a real one is set, the next call raises
  // an error until DeleteIndexDef has put the default back. The given name is dropped.
  file_->SetPrimaryIndexDef(primary);  // replaces the default one
  EXPECT_FALSE(file_->HasDefaultPrimaryIndex());
  EXPECT_TRUE(file_->GetIndexDef(0).Name.empty());
  EXPECT_EQ(file_->GetIndexDef(0).Unique, 1);
  EXPECT_EQ(RaisedCode([&] { file_->SetPrimaryIndexDef(primary); }), VASKOR_PRIMARYKEYREDEFINE);

  file_->DeleteIndexDef(0, false);
  EXPECT_EQ(file_->GetIndexDef(0), DefaultPrimaryIndex());
  try {
    file_->SetPrimaryIndexDef(Sized(Secondary("", {3})));
    FAIL();
  } catch (const EVASKOREngineError& error) {
    EXPECT_EQ(error.ErrorCode, VASKOR_SEARCHCOLREQD);
    // The primary index has no name of its own, so the error calls it "Primary".
    EXPECT_EQ(error.ErrorIndex, "Primary");
  }
  EXPECT_TRUE(file_->HasDefaultPrimaryIndex()) << "nothing changed";
}

TEST_F(IndexFile, DeletingIndexesMovesTheLaterOnes) {
  Create();
  for (int n = 1; n <= kMaxSecondaryIndexes; ++n) {
    file_->AddIndexDef(Sized(Secondary("Index" + std::to_string(n), {2})));
    // Roots and parameter pages carry the index number, so a value tells which index it came with:
    // after the delete, slot 29 must show 130 and 230, those of Index30.
    file_->SetIndexRoot(n, 100 + n);
    file_->SetIndexParamsPage(n, 200 + n);
  }
  file_->DeleteIndexDef(3, true);
  EXPECT_EQ(file_->GetIndexCount(), 29);
  EXPECT_EQ(file_->GetIndexDef(3).Name, "Index4");
  EXPECT_EQ(file_->GetIndexDef(29).Name, "Index30");
  EXPECT_EQ(file_->GetIndexRoot(29), 130);
  EXPECT_EQ(file_->GetIndexParamsPage(29), 230);
  // The slot left over at the end is cleared; otherwise Index30 would appear in both slot 29 and
  // slot 30.
  EXPECT_EQ(file_->GetIndexRoot(30), 0);
  EXPECT_EQ(file_->GetIndexDef(30), TIndexDescriptor{});

  // With false the slot and the count stay and only the root goes, so no index moves. Slot 5 holds
  // Index6 since the first delete.
  file_->DeleteIndexDef(5, false);
  EXPECT_EQ(file_->GetIndexRoot(5), 0);
  EXPECT_EQ(file_->GetIndexDef(5).Name, "Index6") << "only the root is cleared";
  EXPECT_TRUE(file_->HasDefaultPrimaryIndex());

  // Both writes are needed: the count and the roots lie in the header, the moved descriptors in
  // the slots.
  file_->WriteHeader(false);
  file_->WriteDescriptors(false);
  Reopen();
  EXPECT_EQ(file_->GetIndexCount(), 29);
  EXPECT_EQ(file_->GetIndexDef(29).Name, "Index30");
}

TEST_F(IndexFile, SetAndUpdateIndexDef) {
  Create({Secondary("ByName", {1})});
  file_->SetIndexRoot(1, 9);
  TIndexDescriptor changed = Sized(Secondary(std::string(64, 'X'), {2}));
  changed.CaseInsensitive = 1;
  // Updating keeps the root, 9, and the other settings of the index; SetIndexDef below takes over
  // the whole descriptor and clears the root, so the index starts with no pages. Both cut the
  // 64-character name to 60.
  file_->UpdateIndexDef(1, changed);
  EXPECT_EQ(file_->GetIndexDef(1).Name, std::string(60, 'X'));
  EXPECT_EQ(file_->GetIndexDef(1).FieldNumbers[0], 2);
  EXPECT_EQ(file_->GetIndexDef(1).CaseInsensitive, 0) << "only names, fields and descending flags";
  EXPECT_EQ(file_->GetIndexRoot(1), 9);
  file_->SetIndexDef(1, changed);
  EXPECT_EQ(file_->GetIndexDef(1).CaseInsensitive, 1);
  EXPECT_EQ(file_->GetIndexRoot(1), 0);
  // The slots run from 0 to 31, so 32 is the first number outside them.
  EXPECT_EQ(RaisedCode([&] { file_->GetIndexDef(32); }), VASKOR_HEADERCORRUPT);
}

TEST_F(IndexFile, RemoteHeader) {
  Create({Secondary("ByName", {1})});
  file_->SetIndexRoot(1, 5);
  // A reply carries the header and only the slots in use: the primary index, one secondary and the
  // text index, 512 + 3 * 768 = 2816 bytes.
  std::vector<uint8_t> reply(512 + 3 * 768);
  file_->CopyHeader(reply.data());
  std::vector<uint8_t> record(768);
  for (int n : {0, 1, 31}) {
    // The text index is sent right after the last secondary one, so slot 31 goes to the third
    // place; the reader has to put it back into slot 31.
    file_->GetIndexDef(n).Encode(record.data());
    std::copy(record.begin(), record.end(), reply.begin() + 512 + (n == 31 ? 2 : n) * 768);
  }
  auto remote = NewFile();
  TByteReader reader(reply.data(), reply.size());
  remote->ReadRemoteHeader(reader);
  EXPECT_EQ(remote->GetIndexCount(), 1);
  EXPECT_EQ(remote->GetIndexRoot(1), 5);
  EXPECT_EQ(remote->GetIndexDef(1), file_->GetIndexDef(1));
  EXPECT_EQ(remote->GetIndexDef(31), TextIndexDescriptor());

  // One byte too few cuts the last descriptor, which must give the coded error and not a read past
  // the end.
  TByteReader shortReader(reply.data(), reply.size() - 1);
  EXPECT_EQ(RaisedCode([&] { NewFile()->ReadRemoteHeader(shortReader); }), VASKOR_HEADERCORRUPT);

  // The same as wire items, one per header and slot.
  const auto frame = [&](size_t lastItem) {
    TFrameWriter writer(engine_);
    writer.Begin(0);
    writer.WriteParam(reply.data(), 512);
    for (size_t n = 0; n < 2; ++n) writer.WriteParam(reply.data() + 512 + n * 768, 768);
    writer.WriteParam(reply.data() + 512 + 2 * 768, lastItem);
    writer.Finish({});
    // The bytes are copied out because the writer ends with this call.
    return std::vector<uint8_t>(writer.Frame().begin(), writer.Frame().end());
  };
  TFrameReader items(engine_);
  items.Assign(frame(768));
  items.Decode(nullptr);
  auto fromItems = NewFile();
  fromItems->ReadRemoteHeader(items);
  EXPECT_TRUE(items.AtEnd());
  EXPECT_EQ(fromItems->GetIndexRoot(1), 5);
  EXPECT_EQ(fromItems->GetIndexDef(1), file_->GetIndexDef(1));
  EXPECT_EQ(fromItems->GetIndexDef(31), TextIndexDescriptor());
  items.Assign(frame(767));
  items.Decode(nullptr);
  EXPECT_EQ(RaisedCode([&] { NewFile()->ReadRemoteHeader(items); }), VASKOR_HEADERCORRUPT);
}

// ---- Encryption

TEST_F(IndexFile, EncryptedFileIsUnreadableOnDisk) {
  TDataPassword password(engine_);
  password.SetPassword("Lantern");
  // The table must be encrypted and have its password before Create, which already writes the
  // header and the slots.
  table_->SetEncrypted(true);
  table_->SetPassword(&password);
  Create({Secondary("ByName", {1})});
  // The page is filled by hand and not by AppendLeaf, so that its key holds a text that can be
  // searched for in the file.
  TPage* page = Fetch(1, 1);
  page->SetPageType(ptRootLeaf);
  std::vector<uint8_t> key(page->KeySize(), 0);
  std::memcpy(key.data(), "PLAINTEXTKEY", 12);
  int32_t position = 0;
  page->InsertEntry(key.data(), position);
  page->AdjustCompressedSize(position, true, false);
  file_->Release(page);
  file_->FlushAll();
  file_->WriteHeader(false);

  const std::string image = Image();
  ASSERT_EQ(image.size(), static_cast<size_t>(kPagesStart + kIndexPageSize));
  EXPECT_EQ(image.find("PLAINTEXTKEY"), std::string::npos);
  EXPECT_EQ(image.find("Sys Text"), std::string::npos);
  EXPECT_EQ(image.find("ByName"), std::string::npos);
  // CopyHeader gives the header as it stands in memory; the 512 bytes on disk must differ from it.
  std::vector<uint8_t> plain(512);
  file_->CopyHeader(plain.data());
  EXPECT_NE(std::memcmp(image.data(), plain.data(), 512), 0);

  Reopen();
  EXPECT_EQ(file_->GetIndexDef(1).Name, "ByName");
  page = Fetch(1, 1);
  // The key comes back whole, so the page was decrypted on its way in.
  EXPECT_EQ(std::memcmp(page->GetEntryKey(1), "PLAINTEXTKEY", 12), 0);
  file_->Release(page);
  file_->Close();

  table_->SetPassword(nullptr);
  // Without a password the file is refused for missing rights and not reported as damaged.
  EXPECT_EQ(RaisedCode([&] { file_->Open(); }), VASKOR_NOTSUFFTABLERIGHTS);
}

// ---- Damage

TEST_F(IndexFile, RandomHeaderDamageNeverCrashes) {
  Create({Secondary("ByName", {1}), Secondary("ByAmount", {2, 1}, false)});
  file_->Close();
  const std::string good = Image();
  // The fixed seed makes each run damage the same bytes, so a failure can be repeated.
  std::mt19937 random(31);
  for (int trial = 0; trial < 300; ++trial) {
    std::string image = good;
    const int flips = 1 + static_cast<int>(random() % 6);
    for (int f = 0; f < flips; ++f) {
      // The header and the slots in use, where nearly every byte matters.
      const size_t at = random() % 2 == 0 ? random() % 512 : 512 + random() % (3 * 768);
      // The mask is never 0, so each step changes its byte, though a second hit on the same byte
      // can undo the first.
      image[at] = static_cast<char>(image[at] ^ (1 + random() % 255));
    }
    ASSERT_TRUE(test::WriteWholeFile(Path(), image));
    // A new object for each trial keeps anything left by a refused open out of the next one.
    auto file = NewFile();
    const uint16_t code = RaisedCode([&] { file->Open(); });
    EXPECT_TRUE(code == 0 || code == VASKOR_HEADERCORRUPT || code == VASKOR_OLDVERSION ||
                code == VASKOR_BADSIGNATURE)
        << code;
    // Damage may fall on bytes that no check covers, such as the change count, so a clean open is
    // a valid result.
    if (code == 0) {
      // Whatever opened stays within its 30 secondary slots.
      EXPECT_LE(file->GetIndexCount(), kMaxSecondaryIndexes);
      file->Close();
    }
  }
}

TEST_F(IndexFile, DamagedPagesOnDiskRaiseIndexCorrupt) {
  Create({Secondary("ByName", {1}, false)});
  for (int i = 0; i < 4; ++i) AppendLeaf(1, 60, static_cast<uint8_t>(i));
  file_->FlushAll();
  file_->WriteHeader(false);
  file_->Close();
  const std::string good = Image();
  std::mt19937 random(8);
  int corrupt = 0;
  for (int trial = 0; trial < 200; ++trial) {
    std::string image = good;
    for (int f = 0; f < 3; ++f) {
      // The used part of one of the pages.
      const size_t at = kPagesStart + (random() % 4) * kIndexPageSize + random() % 700;
      image[at] = static_cast<char>(image[at] ^ (1 + random() % 255));
    }
    ASSERT_TRUE(test::WriteWholeFile(Path(), image));
    auto file = NewFile();
    // The damage starts behind the header area, so Open must succeed; an error here would end the
    // test.
    file->Open();
    for (int32_t number = 1; number <= 4; ++number) {
      // Cleared for each page, so that a failed fetch does not lead to the page before it being
      // released twice.
      TBuffer* buffer = nullptr;
      const uint16_t code =
          RaisedCode([&] { file->Fetch(nullptr, 1, number, false, kDirectionNone, buffer); });
      ASSERT_TRUE(code == 0 || code == VASKOR_INDEXCORRUPT) << code;
      if (code != 0) ++corrupt;
      file->Release(buffer);
    }
    file->Close();
  }
  // Some trials must be caught, or the test would also pass if pages were never checked.
  EXPECT_GT(corrupt, 0);
}

}  // namespace
}  // namespace vaskor
