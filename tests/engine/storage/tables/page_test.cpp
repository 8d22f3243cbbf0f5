// Tests of index pages: the worked layouts of the key compression modes byte for byte, round trips of
// random sorted key sets in every mode and key size, the compressed size against an independent
// recomputation after every insert and delete, page size limits, raw parameter pages, and damaged pages,
// which must raise 8965 and never read outside the page. Pages belong to an index file of 4096-byte pages
// whose slot 1 carries the index settings under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/runtime/errors.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/tables/indexdesc.h"
#include "engine/storage/tables/indexfile.h"
#include "engine/storage/tables/page.h"
#include "platform/rtl/bytes.h"
#include "tests/support/error_code.h"

namespace vaskor {
namespace {

using TKey = std::vector<uint8_t>;

// With the 13 header bytes taken off, a page of this size has 4083 bytes for entries, and the size
// checks below rest on that figure.
constexpr int32_t kPageSize = 4096;
constexpr int32_t kSlot = 1;

using test::RaisedCode;

// ---- An independent model of the compression rules

bool UsesD(uint8_t compression) {
  // A mode that uses the d byte, the count of leading bytes a key shares with the key before it.
  return compression == icDuplicateByte || compression == icFull;
}

bool UsesT(uint8_t compression) {
  // A mode that uses the t byte, the count of dropped zero bytes. icFull uses both, and then d
  // stands before t in each entry.
  return compression == icTrailingByte || compression == icFull;
}

// Counts the leading bytes in which key equals previous, up to 254. Both keys must have the same
// length. For 41 41 41 42 followed by 41 41 41 43 the result is 3, so only the last byte is
// stored. Two equal keys give the whole key size, within the same cap.
int ModelD(const TKey& previous, const TKey& key) {
  int d = 0;
  while (d < static_cast<int>(key.size()) && d < 254 && previous[d] == key[d]) ++d;
  return d;
}

// Counts zero bytes backwards from the end of the key. In an index that is not unique, the last
// four bytes are the record identification, so counting starts just before them. For 12 34 00 00
// 00 00 A1 A2 A3 A4, last is 5 and four zeros are found before 34 stops the loop.
int ModelT(const TPageFormat& format, const TKey& key, int d) {
  const int k = static_cast<int>(key.size());
  int last = k - 1;
  // Bytes already covered by d are not counted a second time, so d + t never exceeds the key size.
  int limit = k - d;
  if (!format.Unique) {
    // With fewer than five bytes left after d, none of them lies before the record identification,
    // so there is nothing to drop. An example is K 10 with d 9, where one byte remains.
    if (k - d < 5) return 0;
    last = k - 5;
    limit = k - d - 4;
  }
  int t = 0;
  while (t < limit && t < 254 && key[last - t] == 0) ++t;
  return t;
}

// The disk form of sorted keys as the layout tables describe it.
TKey ModelEntries(const TPageFormat& format, const std::vector<TKey>& keys,
                  const std::vector<int32_t>& refs) {
  // Writes each entry as its counters, the stored key bytes and a four-byte reference, with no gap
  // between entries. This model shares no counting code with TPage, so a mistake in the page's
  // counters shows as a difference.
  TKey out;
  const int k = format.KeySize;
  for (size_t i = 0; i < keys.size(); ++i) {
    const TKey& key = keys[i];
    // The first entry has no predecessor on the page, so its d is 0 and its key is stored from the
    // first byte.
    const int d = UsesD(format.Compression) && i > 0 ? ModelD(keys[i - 1], key) : 0;
    const int t = UsesT(format.Compression) ? ModelT(format, key, format.Compression == icFull ? d : 0) : 0;
    if (UsesD(format.Compression)) out.push_back(static_cast<uint8_t>(d));
    if (UsesT(format.Compression)) out.push_back(static_cast<uint8_t>(t));
    const bool split = !format.Unique && t > 0;
    // head is the index where the stored front part of the key ends. With K 10, t 4 and a split,
    // head is 2: bytes 0 and 1 are written, four zeros are skipped and the last four bytes follow.
    // Without a split, the zeros dropped are simply the end of the key.
    const int head = split ? k - 4 - t : k - t;
    out.insert(out.end(), key.begin() + d, key.begin() + head);
    if (split) out.insert(out.end(), key.end() - 4, key.end());
    uint8_t ref[4];
    PutInt32LE(ref, refs[i]);
    out.insert(out.end(), ref, ref + 4);
  }
  return out;
}

// Distinct sorted keys rich in shared prefixes and zero tails: each key is an earlier one changed at one
// place, sometimes with its tail (or, when not unique, the part before its record identification) zeroed.
std::vector<TKey> RandomKeys(std::mt19937& random, int keySize, bool unique, size_t count) {
  // So few byte values make shared prefixes and zeros frequent. 0x7F and 0xFF also order
  // differently as signed and unsigned bytes, so a signed comparison in the page would disagree
  // with the std::sort below.
  static const uint8_t kAlphabet[] = {0x00, 0x01, 0x41, 0x42, 0x7F, 0xFF};
  std::vector<TKey> keys;
  TKey first(keySize);
  for (uint8_t& b : first) b = kAlphabet[random() % 6];
  keys.push_back(first);
  // The number of attempts is limited because short keys can run out: one-byte keys over this
  // alphabet have six values, and a count of 400 would never be reached. Callers must therefore
  // accept fewer keys than they asked for.
  for (size_t attempts = 0; keys.size() < count && attempts < count * 20; ++attempts) {
    TKey key = keys[random() % keys.size()];
    key[random() % keySize] = kAlphabet[random() % 6];
    if (random() % 3 == 0) {
      // The zeroed range stops before the last four bytes of a key that is not unique, so that
      // zeros pile up where t can count them.
      const int end = unique || keySize < 5 ? keySize : keySize - 4;
      // The start may equal end, in which case nothing is zeroed.
      std::fill(key.begin() + random() % (end + 1), key.begin() + end, 0);
    }
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Gives each test a started engine, a session, a table and an index file. NewPage, Save and Load
// work on that one file, so all pages of a test share the settings of slot 1.
class Page : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.Start("vaskor.lck", TServerSettings{});
    session_ = engine_.CreateSession();
    table_ = std::make_unique<TDataTable>(*session_, "Shop", "Orders");
    file_ = std::make_unique<TIndexFile>(*table_);
    file_->SetPageSize(kPageSize);
  }
  void TearDown() override {
    // The index file is built on the table and the table on the session, so they are released in
    // reverse order, before the engine stops.
    file_.reset();
    table_.reset();
    engine_.Stop();
  }

  // A cleared page of `type`, bound to slot 1 holding the format.
  std::unique_ptr<TPage> NewPage(const TPageFormat& format, uint8_t type = ptLeaf) {
    // This replaces the definition in slot 1 for the whole file. A later Load binds to whatever
    // format was set last, so units have to be loaded before NewPage is called with another
    // format.
    TIndexDescriptor descriptor;
    descriptor.Name = "Test";
    descriptor.KeySize = format.KeySize;
    descriptor.Unique = format.Unique ? 1 : 0;
    descriptor.Compression = format.Compression;
    descriptor.NoKeyStatistics = format.NoKeyStatistics ? 1 : 0;
    file_->SetIndexDef(kSlot, descriptor);
    auto page = std::make_unique<TPage>(*file_);
    // Clear binds the page to the slot and resets its type, so the type has to be set after it.
    page->Clear(kSlot);
    page->SetPageType(type);
    return page;
  }
  std::vector<uint8_t> Save(TPage& page) {
    // The filler makes unwritten bytes visible: a byte that SaveToDisk leaves alone stays 0xEE and
    // fails the comparisons that expect zeros or an equal unit.
    std::vector<uint8_t> unit(kPageSize, 0xEE);
    page.SaveToDisk(unit.data());
    return unit;
  }
  // A fresh page of the same binding loaded from a copy of `unit`.
  std::unique_ptr<TPage> Load(std::vector<uint8_t> unit) {
    auto page = std::make_unique<TPage>(*file_);
    page->Clear(kSlot);
    page->LoadFromDisk(unit.data());
    return page;
  }

  TDataEngine engine_;
  // A plain pointer obtained from the engine. The fixture never deletes it.
  TDataSession* session_ = nullptr;
  std::unique_ptr<TDataTable> table_;
  std::unique_ptr<TIndexFile> file_;
};

// Inserts as the B+tree does: after the keys that sort before it, then the counts.
int32_t InsertKey(TPage& page, const TKey& key, int32_t ref) {
  // FindEntry returns how many keys sort before this one, and InsertEntry turns that number into
  // the new entry's own number, counted from 1. For a key that belongs between two held keys,
  // position goes from 1 to 2. The reference and the counts are then set through the new number.
  int32_t position = page.FindEntry(key.data());
  page.InsertEntry(key.data(), position);
  page.SetEntryRef(position, ref);
  page.AdjustCompressedSize(position, true, false);
  return position;
}

// The order is the reverse of InsertKey: the counts are adjusted while the entry is still on the
// page, and only then is it removed. DeleteEntry may change the position it is given, but n is a
// copy, so the caller's number stays as it was.
void DeleteKey(TPage& page, int32_t n) {
  page.AdjustCompressedSize(n, false, false);
  page.DeleteEntry(n);
}

// Copies the keys out, because GetEntryKey returns a pointer and tests go on changing or releasing
// the page. Entries are numbered from 1.
std::vector<TKey> KeysOf(const TPage& page) {
  std::vector<TKey> keys;
  for (int32_t n = 1; n <= page.GetKeyCount(); ++n) {
    const uint8_t* key = page.GetEntryKey(n);
    keys.emplace_back(key, key + page.KeySize());
  }
  return keys;
}

// The compressed size of the page's keys by the model.
int ModelCompressedSize(const TPageFormat& format, const std::vector<TKey>& keys) {
  // Without compression the page reports 0, not the space its entries take.
  if (format.Compression == icNone) return 0;
  // Zero references are enough here, since a reference takes four bytes whatever its value.
  return static_cast<int>(ModelEntries(format, keys, std::vector<int32_t>(keys.size(), 0)).size());
}

// ---- Entry layouts of each compression, byte for byte

TEST_F(Page, DuplicateByteLayout) {
  auto page = NewPage({.KeySize = 4, .Unique = true, .Compression = icDuplicateByte});
  // The larger key goes in first, so inserting the smaller one before it must recount an existing
  // entry: its d rises from 0 to 3. The sizes are then 1 + 4 + 4 = 9 and 1 + 1 + 4 = 6, together
  // 15.
  InsertKey(*page, {0x41, 0x41, 0x41, 0x43}, 9);
  InsertKey(*page, {0x41, 0x41, 0x41, 0x42}, 7);
  EXPECT_EQ(page->GetCompressedSize(), 15);
  EXPECT_EQ(page->GetDuplicateCount(1), 0);
  EXPECT_EQ(page->GetDuplicateCount(2), 3);

  const std::vector<uint8_t> unit = Save(*page);
  // clang-format off
  const std::vector<uint8_t> expected = {
      ptLeaf, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15, 0,  // header: type, count, prev, next, size
      0x00, 0x41, 0x41, 0x41, 0x42, 7, 0, 0, 0,      // entry 1: 9 bytes
      0x03, 0x43, 9, 0, 0, 0};                       // entry 2: 6 bytes
  // clang-format on
  ASSERT_EQ(std::vector<uint8_t>(unit.begin(), unit.begin() + expected.size()), expected);
  // The unit was filled with 0xEE, so these zeros must have been written by the page.
  EXPECT_TRUE(std::all_of(unit.begin() + expected.size(), unit.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(Page, TrailingByteKeepsRecordIdentificationOfNonUniqueIndex) {
  auto page = NewPage({.KeySize = 10, .Unique = false, .Compression = icTrailingByte});
  const TKey key = {0x12, 0x34, 0, 0, 0, 0, 0xA1, 0xA2, 0xA3, 0xA4};
  InsertKey(*page, key, 5);
  EXPECT_EQ(page->GetTrailingCount(1), 4);
  // One counter byte, 10 - 4 = 6 key bytes and 4 reference bytes make 11.
  EXPECT_EQ(page->GetCompressedSize(), 11);
  const std::vector<uint8_t> unit = Save(*page);
  const std::vector<uint8_t> entry = {4, 0x12, 0x34, 0xA1, 0xA2, 0xA3, 0xA4, 5, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(unit.begin() + kPageHeaderSize, unit.begin() + kPageHeaderSize + 11), entry);
  EXPECT_EQ(KeysOf(*Load(unit)), std::vector<TKey>{key});
}

TEST_F(Page, FullCompressionOfNonUniqueIndex) {
  auto page = NewPage({.KeySize = 10, .Unique = false, .Compression = icFull});
  InsertKey(*page, {1, 2, 3, 4, 5, 6, 0, 0, 0, 1}, 1);
  InsertKey(*page, {1, 2, 3, 4, 5, 6, 0, 0, 0, 2}, 2);
  // Shares all but 4 bytes: only the record identification remains, and t is 0.
  InsertKey(*page, {1, 2, 3, 4, 5, 6, 1, 0, 0, 0}, 3);
  // Shares 4 bytes: one zero before the record identification is dropped.
  InsertKey(*page, {1, 2, 3, 4, 6, 0, 0, 0, 0, 5}, 4);
  EXPECT_EQ(page->GetDuplicateCount(2), 9);
  EXPECT_EQ(page->GetTrailingCount(2), 0);
  EXPECT_EQ(page->GetDuplicateCount(3), 6);
  EXPECT_EQ(page->GetTrailingCount(3), 0);
  EXPECT_EQ(page->GetDuplicateCount(4), 4);
  EXPECT_EQ(page->GetTrailingCount(4), 1);
  // Each entry takes 2 counter bytes, 10 - d - t key bytes and 4 reference bytes: 2 + 10 + 4, 2 +
  // 1 + 4, 2 + 4 + 4 and 2 + 5 + 4.
  EXPECT_EQ(page->GetCompressedSize(), 16 + 7 + 10 + 11);
  const std::vector<uint8_t> unit = Save(*page);
  const std::vector<uint8_t> entries = {0, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0, 1, 1, 0, 0, 0,  // entry 1
                                        9, 0, 2, 2, 0, 0, 0,                             // entry 2
                                        6, 0, 1, 0, 0, 0, 3, 0, 0, 0,                    // entry 3
                                        4, 1, 6, 0, 0, 0, 5, 4, 0, 0, 0};                // entry 4
  EXPECT_EQ(std::vector<uint8_t>(unit.begin() + kPageHeaderSize, unit.begin() + kPageHeaderSize + 44),
            entries);

  // Zeros of the record identification are never counted.
  auto alone = NewPage({.KeySize = 10, .Unique = false, .Compression = icFull});
  // The key ends in five zeros, but four of them belong to the record identification, so t is 1.
  InsertKey(*alone, {1, 2, 3, 4, 5, 0, 0, 0, 0, 0}, 1);
  EXPECT_EQ(alone->GetTrailingCount(1), 1);
}

TEST_F(Page, CountersStopAt254) {
  auto page = NewPage({.KeySize = 300, .Unique = true, .Compression = icFull});
  TKey a(300, 0x41);
  TKey b = a;
  // The keys share 299 bytes, yet d stops at 254, so the second entry stores 46 key bytes, 45 of
  // which repeat the first key.
  b[299] = 0x42;
  InsertKey(*page, a, 1);
  InsertKey(*page, b, 2);
  EXPECT_EQ(page->GetDuplicateCount(2), 254);
  TKey zeros(300, 0);
  // This leaves 299 trailing zeros. t covers 254 of them and the other 45 are stored as ordinary
  // key bytes, which the round trip below must put back together.
  zeros[0] = 0x01;
  auto other = NewPage({.KeySize = 300, .Unique = true, .Compression = icTrailingByte});
  InsertKey(*other, zeros, 1);
  EXPECT_EQ(other->GetTrailingCount(1), 254);
  EXPECT_EQ(KeysOf(*Load(Save(*other))), std::vector<TKey>{zeros});
}

// ---- Round trips

struct TCodecCase {
  uint8_t Compression;
  int KeySize;
  bool Unique;
};

std::string CaseName(const ::testing::TestParamInfo<TCodecCase>& info) {
  // Indexed by the compression value, so the order has to follow the ic constants. Test names may
  // hold only letters, digits and underscores and must be unique, which is why mode, key size and
  // uniqueness all go into them.
  static const char* kNames[] = {"None", "DuplicateByte", "TrailingByte", "Full"};
  return std::string(kNames[info.param.Compression]) + "_K" + std::to_string(info.param.KeySize) +
         (info.param.Unique ? "_Unique" : "_NotUnique");
}

std::vector<TCodecCase> CodecCases() {
  std::vector<TCodecCase> cases;
  for (uint8_t compression : {icNone, icDuplicateByte, icTrailingByte, icFull}) {
    // The sizes 300 and 1000 exceed the counter limit of 254, and 1 is the smallest possible key.
    for (int k : {1, 4, 68, 300, 1000}) cases.push_back({compression, k, true});
    // Keys that are not unique start at 5 bytes: the four of the record identification and at
    // least one in front of them.
    for (int k : {5, 12, 68, 300, 1000}) cases.push_back({compression, k, false});
  }
  return cases;
}

// Runs the tests below once for each mode, key size and uniqueness that CodecCases lists, with the
// Page fixture set up anew each time.
class PageCodec : public Page, public ::testing::WithParamInterface<TCodecCase> {
 protected:
  TPageFormat Format() const {
    return {.KeySize = static_cast<uint16_t>(GetParam().KeySize),
            .Unique = GetParam().Unique,
            .Compression = GetParam().Compression};
  }
};

TEST_P(PageCodec, RandomSortedKeysRoundTrip) {
  const TPageFormat format = Format();
  // The seed is derived from the parameters, so a failing case repeats with the same random
  // numbers.
  std::mt19937 random(1234 + GetParam().KeySize * 7 + GetParam().Compression);
  for (int round = 0; round < 4; ++round) {
    std::vector<TKey> keys = RandomKeys(random, format.KeySize, format.Unique, 400);
    // Inserted in random order, so that every insert finds neighbours to recount.
    std::vector<size_t> order(keys.size());
    // order is a shuffled list of indexes into the sorted keys. Key i gets reference i + 1, so a
    // reference that ends up at the wrong key is noticed.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    auto page = NewPage(format);
    std::vector<TKey> stored;
    for (size_t i : order) {
      InsertKey(*page, keys[i], static_cast<int32_t>(i) + 1);
      // A page may go over its limit by an insert and only then report that it is full. The key
      // just added is taken out again and the loop goes on, since with compression a later key may
      // still fit.
      if (page->IsFull()) {
        // FindEntry gives the number of smaller keys, so the key itself is the entry after that.
        int32_t position = page->FindEntry(keys[i].data()) + 1;
        DeleteKey(*page, position);
        continue;
      }
      stored.push_back(keys[i]);
    }
    // The keys were collected in insertion order. std::sort on byte vectors gives the unsigned
    // byte order the page must keep.
    std::sort(stored.begin(), stored.end());
    ASSERT_EQ(KeysOf(*page), stored);
    ASSERT_GT(stored.size(), 0u);

    std::vector<int32_t> refs;
    for (int32_t n = 1; n <= page->GetKeyCount(); ++n) refs.push_back(page->GetEntryRef(n));
    const std::vector<uint8_t> unit = Save(*page);
    const TKey model = ModelEntries(format, stored, refs);
    ASSERT_LE(static_cast<int>(model.size()), kPageSize - kPageHeaderSize);
    // The entry bytes are compared with the model first, so that an encoder and a decoder with the
    // same mistake cannot pass by agreeing with each other.
    EXPECT_EQ(TKey(unit.begin() + kPageHeaderSize, unit.begin() + kPageHeaderSize + model.size()), model);
    EXPECT_EQ(GetUInt16LE(unit.data() + 1), stored.size());
    EXPECT_EQ(GetUInt16LE(unit.data() + kPageCompressedSizeOffset),
              format.Compression == icNone ? 0 : model.size());

    auto loaded = Load(unit);
    EXPECT_EQ(KeysOf(*loaded), stored);
    for (int32_t n = 1; n <= loaded->GetKeyCount(); ++n) EXPECT_EQ(loaded->GetEntryRef(n), refs[n - 1]);
    EXPECT_EQ(loaded->GetCompressedSize(), page->GetCompressedSize());
    // Encoding is repeatable: a loaded page writes the same 4096 bytes again, header and zeroed
    // rest included.
    EXPECT_EQ(Save(*loaded), unit);
  }
}

TEST_P(PageCodec, CompressedSizeExactAfterEveryInsertAndDelete) {
  const TPageFormat format = Format();
  std::mt19937 random(99 + GetParam().KeySize + GetParam().Compression * 1000);
  const std::vector<TKey> pool = RandomKeys(random, format.KeySize, format.Unique, 120);
  auto page = NewPage(format);
  std::vector<bool> present(pool.size(), false);
  for (int step = 0; step < 600; ++step) {
    // Each step toggles one key of the pool: it is inserted when absent and deleted when present,
    // so the page both grows and shrinks at random places.
    const size_t i = random() % pool.size();
    if (!present[i]) {
      // IsFull is not consulted here, so the page can grow past what a unit holds. Counts and
      // sizes have to stay exact then too, because a page about to split is in that state.
      InsertKey(*page, pool[i], static_cast<int32_t>(i));
      present[i] = true;
    } else {
      DeleteKey(*page, page->FindEntry(pool[i].data()) + 1);
      present[i] = false;
    }
    const std::vector<TKey> keys = KeysOf(*page);
    ASSERT_EQ(page->GetCompressedSize(), ModelCompressedSize(format, keys)) << "step " << step;
    for (int32_t n = 1; n <= page->GetKeyCount(); ++n) {
      // Every entry is checked, not only the changed one, because an insert or delete also changes
      // what the following entry shares with its predecessor.
      const int d = UsesD(format.Compression) && n > 1 ? ModelD(keys[n - 2], keys[n - 1]) : 0;
      ASSERT_EQ(page->GetDuplicateCount(n), d) << "step " << step << " entry " << n;
      const int t =
          UsesT(format.Compression) ? ModelT(format, keys[n - 1], format.Compression == icFull ? d : 0) : 0;
      ASSERT_EQ(page->GetTrailingCount(n), t) << "step " << step << " entry " << n;
    }
    // A page over its limit cannot be saved, so the disk form is compared only when the entries
    // fit.
    if (step % 50 == 0 && !page->IsFull()) {
      const std::vector<uint8_t> unit = Save(*page);
      EXPECT_EQ(GetUInt16LE(unit.data() + kPageCompressedSizeOffset), page->GetCompressedSize());
      EXPECT_EQ(KeysOf(*Load(unit)), keys);
    }
  }
}

// A split moves the tail of a page in one copy: both pages must then hold exactly what entry-by-entry
// inserts would have left, counts, compressed sizes and disk bytes included, whether the target page is
// empty or already holds keys that sort before the moved ones.
TEST_P(PageCodec, MovedEntriesMatchTheModelOnBothPages) {
  const TPageFormat format = Format();
  std::mt19937 random(7 + GetParam().KeySize * 3 + GetParam().Compression * 100);
  const std::vector<TKey> keys = RandomKeys(random, format.KeySize, format.Unique, 300);
  std::vector<TKey> held;
  auto full = NewPage(format);
  for (const TKey& key : keys) {
    InsertKey(*full, key, static_cast<int32_t>(held.size()) + 1);
    if (full->IsFull()) {
      // The keys go in ascending order, so the one that overfilled the page is the last entry.
      DeleteKey(*full, full->GetKeyCount());
      break;
    }
    held.push_back(key);
  }
  const int32_t count = static_cast<int32_t>(held.size());
  // Two held keys are the least that lets a move start at the second entry and leave something
  // behind.
  ASSERT_GE(count, 2);
  // Held key n (from 0) carries reference n + 1 on whichever page it lies.
  const auto expect = [&](TPage& page, const std::vector<int32_t>& numbers) {
    // Compares a page with the held keys of the given numbers, in their order: keys, references,
    // both counters, compressed size and, if it fits, the disk bytes.
    std::vector<TKey> expected;
    std::vector<int32_t> refs;
    for (const int32_t n : numbers) {
      expected.push_back(held[n]);
      refs.push_back(n + 1);
    }
    ASSERT_EQ(KeysOf(page), expected);
    for (int32_t n = 1; n <= page.GetKeyCount(); ++n) {
      ASSERT_EQ(page.GetEntryRef(n), refs[n - 1]) << "entry " << n;
      const int d = UsesD(format.Compression) && n > 1 ? ModelD(expected[n - 2], expected[n - 1]) : 0;
      ASSERT_EQ(page.GetDuplicateCount(n), d) << "entry " << n;
      const int t = UsesT(format.Compression)
                        ? ModelT(format, expected[n - 1], format.Compression == icFull ? d : 0)
                        : 0;
      ASSERT_EQ(page.GetTrailingCount(n), t) << "entry " << n;
    }
    ASSERT_EQ(page.GetCompressedSize(), ModelCompressedSize(format, expected));
    // Keys ahead of the moved ones may share less with them than their old neighbours did.
    if (page.IsFull()) return;
    const std::vector<uint8_t> unit = Save(page);
    const TKey model = ModelEntries(format, expected, refs);
    EXPECT_EQ(TKey(unit.begin() + kPageHeaderSize, unit.begin() + kPageHeaderSize + model.size()), model);
  };
  // The moves start at the first entry, which empties the page, at the second, in the middle and
  // at the last, which moves a single entry.
  for (const int32_t first : {1, 2, count / 2 + 1, count}) {
    for (const int32_t ahead : {0, 1, 3}) {
      // The first moved entry has to be on the source page. With ahead at or above first, it would
      // already lie on the target.
      if (ahead >= first) continue;
      SCOPED_TRACE("from " + std::to_string(first) + ", " + std::to_string(ahead) + " ahead");
      // The target holds held keys 0 .. ahead - 1, the page the rest; entry `first` of the whole run moves.
      auto page = NewPage(format);
      auto target = NewPage(format);
      for (int32_t n = 0; n < ahead; ++n) InsertKey(*target, held[n], n + 1);
      for (int32_t n = ahead; n < count; ++n) InsertKey(*page, held[n], n + 1);
      // The source starts at held key ahead, so entry first of the whole run has a smaller number
      // here. With first 5 and ahead 3, the source begins with held[3], and its entry 2 is
      // held[4], the fifth key.
      page->MoveEntriesTo(first - ahead, *target);
      EXPECT_TRUE(page->Dirty());
      EXPECT_TRUE(target->Dirty());
      std::vector<int32_t> kept;
      std::vector<int32_t> moved;
      for (int32_t n = 0; n < count; ++n) {
        // The target ends up with its own keys and the moved tail, while the source keeps the
        // range from ahead up to first - 2.
        if (n < ahead || n >= first - 1) {
          moved.push_back(n);
        } else {
          kept.push_back(n);
        }
      }
      // An ASSERT inside the lambda only returns from the lambda. This wrapper makes such a
      // failure stop the test as well.
      ASSERT_NO_FATAL_FAILURE(expect(*page, kept));
      ASSERT_NO_FATAL_FAILURE(expect(*target, moved));
    }
  }
  // Nothing to move, or a page of another entry form, is a damaged page.
  auto branch = NewPage(format, ptBranch);
  auto page = NewPage(format);
  InsertKey(*page, held[0], 1);
  // The source holds one entry, so a move from entry 2 has nothing to move.
  EXPECT_EQ(RaisedCode([&] { page->MoveEntriesTo(2, *NewPage(format)); }), VASKOR_INDEXCORRUPT);
  EXPECT_EQ(RaisedCode([&] { page->MoveEntriesTo(1, *branch); }), VASKOR_INDEXCORRUPT);
  // Neither refused move may have taken the entry from the source.
  EXPECT_EQ(page->GetKeyCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, PageCodec, ::testing::ValuesIn(CodecCases()), CaseName);

TEST_F(Page, CountsOnlyLeavesTheSizeForTheRecomputation) {
  auto page = NewPage({.KeySize = 8, .Unique = true, .Compression = icFull});
  const std::vector<TKey> keys = {
      {1, 2, 3, 0, 0, 0, 0, 0}, {1, 2, 4, 4, 0, 0, 0, 0}, {1, 2, 4, 5, 6, 0, 0, 0}};
  for (const TKey& key : keys) {
    int32_t position = page->FindEntry(key.data());
    page->InsertEntry(key.data(), position);
    // The last argument limits the work to the d and t counts. The compressed size stays 0 until
    // ComputeCompressedSize below, which both returns and stores it.
    page->AdjustCompressedSize(position, true, true);
  }
  EXPECT_EQ(page->GetCompressedSize(), 0);
  // The entries take 2 + 3 + 4, 2 + 2 + 4 and 2 + 2 + 4 bytes, together 25.
  EXPECT_EQ(page->ComputeCompressedSize(), ModelCompressedSize(page->Format(), keys));
  EXPECT_EQ(page->GetCompressedSize(), ModelCompressedSize(page->Format(), keys));
}

TEST_F(Page, StaleCountsNeverLoseKeyBytes) {
  auto page = NewPage({.KeySize = 6, .Unique = true, .Compression = icFull});
  const TKey a = {1, 2, 3, 4, 0, 0};
  const TKey b = {1, 2, 9, 9, 9, 0};
  InsertKey(*page, a, 1);
  InsertKey(*page, b, 2);
  // A key replaced without its recount, and counts set by hand beyond what the keys allow.
  const TKey c = {7, 7, 7, 7, 7, 7};
  // SetEntryKey leaves the counts alone, so entry 2 still has the d of 2 that b shared with a.
  // Written with that count, c would lose its first two bytes and come back starting with 1 2.
  page->SetEntryKey(c.data(), 2);
  // The first entry has no predecessor to share bytes with, and it ends in two zeros, not five.
  // Save has to write both keys whole despite these counts.
  page->SetDuplicateCount(1, 3);
  page->SetTrailingCount(1, 5);
  const std::vector<uint8_t> unit = Save(*page);
  EXPECT_EQ(KeysOf(*Load(unit)), (std::vector<TKey>{a, c}));
  // Read after Save, the page's own size has to agree with the size that was written to the unit.
  EXPECT_EQ(page->GetCompressedSize(), GetUInt16LE(unit.data() + kPageCompressedSizeOffset));
  EXPECT_EQ(page->GetCompressedSize(), page->ComputeCompressedSize());
}

// ---- Limits and entry operations

// (1024 - 13) / (20 + 8) on a branch that keeps subtree counts, else (1024 - 13) / (20 + 4).
TEST_F(Page, MaxEntriesOfAKilobytePageByKind) {
  file_->SetPageSize(1024);
  EXPECT_EQ(NewPage({.KeySize = 20}, ptBranch)->GetMaxEntries(), 36);
  EXPECT_EQ(NewPage({.KeySize = 20, .NoKeyStatistics = true}, ptRootBranch)->GetMaxEntries(), 42);
  // The limit counts entries at full width even in a compressed index, so the result equals that
  // of the uncompressed entry of 24 bytes.
  EXPECT_EQ(NewPage({.KeySize = 20, .Compression = icFull}, ptLeaf)->GetMaxEntries(), 42);
}

TEST_F(Page, FullPagesAndTheirWrite) {
  auto plain = NewPage({.KeySize = 20, .Unique = true});
  TKey key(20, 0);
  for (int i = 0; i < plain->GetMaxEntries(); ++i) {
    // The number is written with its high byte first, so the keys ascend in byte order.
    key[0] = static_cast<uint8_t>(i >> 8);
    key[1] = static_cast<uint8_t>(i);
    InsertKey(*plain, key, i);
  }
  // Holding exactly the maximum, 4083 / 24 = 170 entries, is not yet full. IsFull turns true with
  // the entry beyond it.
  EXPECT_FALSE(plain->IsFull());
  EXPECT_NO_THROW(Save(*plain));
  key[0] = 0xFF;
  InsertKey(*plain, key, 0);
  EXPECT_TRUE(plain->IsFull());
  EXPECT_EQ(RaisedCode([&] { Save(*plain); }), VASKOR_INDEXCORRUPT) << "never written past the page";

  // Compressed: full exactly when the entries exceed the payload.
  auto packed = NewPage({.KeySize = 20, .Unique = true, .Compression = icDuplicateByte});
  std::mt19937 random(5);
  int i = 0;
  // Remembers where the latest key went. When the loop ends, this is the entry that pushed the
  // page over its limit, and deleting it must make the page writable again.
  int32_t last = 0;
  while (!packed->IsFull()) {
    TKey k(20);
    for (uint8_t& b : k) b = static_cast<uint8_t>(random());
    last = InsertKey(*packed, k, ++i);
    EXPECT_EQ(packed->IsFull(), packed->GetCompressedSize() > kPageSize - kPageHeaderSize);
  }
  EXPECT_GT(packed->GetCompressedSize(), kPageSize - kPageHeaderSize);
  EXPECT_EQ(RaisedCode([&] { Save(*packed); }), VASKOR_INDEXCORRUPT);
  DeleteKey(*packed, last);
  EXPECT_FALSE(packed->IsFull());
  EXPECT_NO_THROW(Save(*packed));
}

TEST_F(Page, InsertAndDeletePositions) {
  auto page = NewPage({.KeySize = 2, .Unique = true});
  int32_t position = 0;
  // position goes in as the number of entries that stay in front, 0 to the key count, and comes
  // out as the number of the new entry.
  page->InsertEntry(TKey{5, 5}.data(), position);
  EXPECT_EQ(position, 1);
  position = 0;
  page->InsertEntry(TKey{1, 1}.data(), position);
  EXPECT_EQ(position, 1);
  position = 2;
  page->InsertEntry(TKey{9, 9}.data(), position);
  EXPECT_EQ(position, 3);
  EXPECT_EQ(KeysOf(*page), (std::vector<TKey>{{1, 1}, {5, 5}, {9, 9}}));
  // FindEntry counts only the keys strictly below the one given. For a key that is present, the
  // result is therefore one less than its entry number.
  EXPECT_EQ(page->FindEntry(TKey{5, 5}.data()), 1);
  EXPECT_EQ(page->FindEntry(TKey{6, 0}.data()), 2);
  EXPECT_EQ(page->FindEntry(TKey{0xFF, 0}.data()), 3);

  position = 3;
  page->DeleteEntry(position);
  EXPECT_EQ(position, 2) << "a position past the end becomes the key count";
  position = 1;
  page->DeleteEntry(position);
  EXPECT_EQ(position, 1);
  EXPECT_EQ(KeysOf(*page), (std::vector<TKey>{{5, 5}}));

  for (int32_t bad : {-1, 3}) {
    // The calls take the position by reference, so each gets a variable of its own. The page holds
    // one key at this point.
    int32_t at = bad;
    EXPECT_EQ(RaisedCode([&] { page->InsertEntry(TKey{0, 0}.data(), at); }), VASKOR_INDEXCORRUPT);
  }
  for (int32_t bad : {0, 2}) {
    int32_t at = bad;
    EXPECT_EQ(RaisedCode([&] { page->DeleteEntry(at); }), VASKOR_INDEXCORRUPT);
    EXPECT_EQ(RaisedCode([&] { page->GetEntryKey(bad); }), VASKOR_INDEXCORRUPT);
  }
  position = 1;
  page->DeleteEntry(position);
  // References behave differently from keys on an empty page: reading one gives 0 instead of
  // raising, and setting one has no effect.
  EXPECT_EQ(page->GetEntryRef(1), 0) << "an empty page has no references";
  page->SetEntryRef(1, 7);
  EXPECT_EQ(page->GetKeyCount(), 0);
}

TEST_F(Page, SubtreeCountsOfBranchPages) {
  auto branch = NewPage({.KeySize = 4}, ptBranch);
  EXPECT_EQ(branch->GetEntryCount(1), 0) << "empty";
  for (int i = 0; i < 4; ++i) {
    // Inserting after i entries appends, so entry i + 1 gets reference 100 + i and subtree count
    // 10 * (i + 1).
    int32_t position = i;
    branch->InsertEntry(TKey{0, 0, 0, static_cast<uint8_t>(i)}.data(), position);
    branch->SetEntryRef(position, 100 + i);
    branch->SetEntryCount(position, 10 * (i + 1));
  }
  branch->IncEntryCount(2);
  branch->DecEntryCount(4);
  EXPECT_EQ(branch->GetEntryCount(2), 21);
  // The counts 10, 20, 30 and 40 have become 10, 21, 30 and 39, so the total is still 100.
  EXPECT_EQ(branch->GetTotalKeys(), 10 + 21 + 30 + 39);
  EXPECT_EQ(branch->GetKeysBefore(1), 0);
  // GetKeysBefore adds the counts of the entries in front: 10 + 21 = 31 for entry 3. One past the
  // last entry gives the total.
  EXPECT_EQ(branch->GetKeysBefore(3), 31);
  EXPECT_EQ(branch->GetKeysBefore(5), 100);
  // Knowing the page's total (its parent's count), the count is taken from the shorter side: the same
  // result wherever the entry lies, also past either end.
  for (int32_t n = -1; n <= 6; ++n) {
    // For entry 4 the shorter way is to subtract from the end: 100 - 39 = 61, the same as 10 + 21
    // + 30.
    EXPECT_EQ(branch->GetKeysBefore(n, branch->GetTotalKeys()), branch->GetKeysBefore(n)) << "entry " << n;
  }

  auto loaded = Load(Save(*branch));
  EXPECT_EQ(loaded->GetEntryCount(4), 39);
  EXPECT_EQ(loaded->GetEntryRef(4), 103);

  auto bare = NewPage({.KeySize = 4, .NoKeyStatistics = true}, ptBranch);
  int32_t position = 0;
  bare->InsertEntry(TKey{1, 2, 3, 4}.data(), position);
  bare->SetEntryRef(1, 5);
  // Setting and raising a count have to be ignored quietly on an index without key statistics,
  // because its entries have no field for one.
  bare->SetEntryCount(1, 50);
  bare->IncEntryCount(1);
  EXPECT_EQ(bare->GetEntryCount(1), 0) << "no statistics kept";
  const std::vector<uint8_t> unit = Save(*bare);
  // The reference directly follows the four key bytes. With statistics, a count would stand in the
  // next four bytes, which are checked to be zero here.
  EXPECT_EQ(GetInt32LE(unit.data() + kPageHeaderSize + 4), 5);
  EXPECT_TRUE(std::all_of(unit.begin() + kPageHeaderSize + 8, unit.end(), [](uint8_t b) { return b == 0; }))
      << "entries of K + 4 bytes";

  auto leaf = NewPage({.KeySize = 4}, ptRootLeaf);
  for (int i = 0; i < 3; ++i) InsertKey(*leaf, TKey{0, 0, 0, static_cast<uint8_t>(i)}, i);
  // Each leaf entry stands for one key, so a count set on it is ignored and GetEntryCount returns
  // 1.
  leaf->SetEntryCount(1, 9);
  EXPECT_EQ(leaf->GetEntryCount(1), 1);
  EXPECT_EQ(leaf->GetTotalKeys(), 3);
  EXPECT_EQ(leaf->GetKeysBefore(3), 2);
  EXPECT_EQ(leaf->GetKeysBefore(3, 3), 2);
}

TEST_F(Page, HeaderSettersMarkDirtyOnlyOnChange) {
  auto page = NewPage({.KeySize = 4});
  ASSERT_TRUE(page->Dirty());  // the type changed from the cleared 0
  // Each setter is given the value the page already has. A page marked dirty by such a call would
  // be taken for changed.
  page->SetDirty(false);
  page->SetPageType(ptLeaf);
  page->SetPrevPage(0);
  page->SetNextPage(0);
  page->SetKeyCount(0);
  EXPECT_FALSE(page->Dirty());
  page->SetNextPage(12);
  EXPECT_TRUE(page->Dirty());
  page->SetDirty(false);
  // Raising the key count without inserting adds entries, and their references must read as 0.
  page->SetKeyCount(3);
  EXPECT_TRUE(page->Dirty());
  EXPECT_EQ(page->PayloadSize(), 3 * (4 + 4)) << "entries in memory as on the disk";
  EXPECT_EQ(page->GetEntryRef(3), 0);
}

TEST_F(Page, TextParameterPagesAreRaw) {
  auto page = NewPage({.KeySize = 68, .Compression = icFull, .NoKeyStatistics = true}, ptTextParams);
  // ResetSize gives the page its full payload of 4083 bytes, and Data may be filled over that
  // length only afterwards.
  page->ResetSize();
  ASSERT_EQ(page->PayloadSize(), kPageSize - kPageHeaderSize);
  // The pattern repeats only after 256 bytes, so content shifted by a few bytes does not compare
  // equal.
  for (int i = 0; i < page->PayloadSize(); ++i) page->Data()[i] = static_cast<uint8_t>(i * 13);
  page->SetNextPage(44);
  const std::vector<uint8_t> unit = Save(*page);
  EXPECT_EQ(unit[0], ptTextParams);
  // A raw page has no entries, so its key count is 0 even though its index is compressed.
  EXPECT_EQ(GetUInt16LE(unit.data() + 1), 0);
  EXPECT_EQ(GetInt32LE(unit.data() + 7), 44);
  EXPECT_EQ(std::memcmp(unit.data() + kPageHeaderSize, page->Data(), page->PayloadSize()), 0);
  auto loaded = Load(unit);
  EXPECT_EQ(loaded->GetPageType(), ptTextParams);
  EXPECT_TRUE(loaded->SameAs(*page));
}

TEST_F(Page, AssignAndClear) {
  auto page = NewPage({.KeySize = 4, .Unique = true, .Compression = icDuplicateByte});
  InsertKey(*page, {1, 2, 3, 4}, 8);
  InsertKey(*page, {1, 2, 3, 5}, 9);
  page->SetPrevPage(3);
  auto copy = std::make_unique<TPage>(*file_);
  // The copy starts without an index and with key size 0, so Assign has to bring over the format
  // along with the entries.
  copy->Clear(kNoIndexNumber);
  copy->Assign(*page);
  EXPECT_EQ(KeysOf(*copy), KeysOf(*page));
  EXPECT_EQ(copy->GetPrevPage(), 3);
  EXPECT_EQ(copy->GetCompressedSize(), page->GetCompressedSize());
  EXPECT_EQ(Save(*copy), Save(*page));

  copy->Clear(kNoIndexNumber);
  EXPECT_EQ(copy->KeySize(), 0);
  EXPECT_EQ(copy->GetKeyCount(), 0);
  EXPECT_EQ(copy->GetPageType(), ptRootBranch);
  EXPECT_FALSE(copy->Dirty());
}

// A cleared page keeps its old bytes in memory (a cache reuses it for another unit without a wipe), yet
// nothing of them shows: not in the entries it takes next, a raw page's reset, a load or its image.
TEST_F(Page, APageClearedForReuseShowsNothingOfItsOldEntries) {
  const struct {
    TPageFormat Format;
    uint8_t Type;
  } cases[] = {{{.KeySize = 4, .Unique = true}, ptLeaf},
               {{.KeySize = 20, .Unique = false, .Compression = icFull}, ptLeaf},
               {{.KeySize = 8, .Unique = true}, ptBranch},
               {{.KeySize = 68, .Compression = icFull, .NoKeyStatistics = true}, ptTextParams}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "K " << c.Format.KeySize << " type " << int{c.Type});
    auto fresh = NewPage(c.Format, c.Type);
    // The reused page starts as a leaf even in the raw case, because it needs entries to leave old
    // bytes behind.
    auto reused = NewPage(c.Format, c.Type == ptTextParams ? ptLeaf : c.Type);
    // Neither 0xAB nor the reference bytes 0x5A occur in the entries added later, so anything left
    // over stands out in the comparison.
    const TKey full(c.Format.KeySize, 0xAB);
    while (reused->GetKeyCount() < reused->GetMaxEntries()) InsertKey(*reused, full, 0x5A5A5A5A);
    reused->Clear(kSlot);
    reused->SetPageType(c.Type);
    if (c.Type == ptTextParams) {
      fresh->ResetSize();
      reused->ResetSize();
      const std::vector<uint8_t> zeros(static_cast<size_t>(kPageSize - kPageHeaderSize), 0);
      ASSERT_EQ(reused->PayloadSize(), static_cast<int32_t>(zeros.size()));
      EXPECT_EQ(std::memcmp(reused->Data(), zeros.data(), zeros.size()), 0);
    } else {
      // Three short rows of small keys cover only the start of the old content. Most of the former
      // entries lie beyond them and must not reach the saved unit.
      for (uint8_t k = 1; k <= 3; ++k) {
        const TKey key(c.Format.KeySize, k);
        InsertKey(*fresh, key, k);
        InsertKey(*reused, key, k);
      }
      EXPECT_EQ(KeysOf(*reused), KeysOf(*fresh));
    }
    const std::vector<uint8_t> image = Save(*fresh);
    EXPECT_EQ(Save(*reused), image);
    reused->Clear(kSlot);
    // LoadFromDisk gets a temporary copy that lives until the call returns, so image stays
    // unchanged for the comparison below.
    reused->LoadFromDisk(std::vector<uint8_t>(image).data());
    EXPECT_TRUE(reused->SameAs(*fresh));
    EXPECT_EQ(Save(*reused), image);
  }
}

// A page made in a cache slot keeps its entries there while they fit, lends them to the heap while it
// holds more (a page about to split, expanded keys), and takes them back once well below the slot.
TEST_F(Page, EntriesLeaveTheirSlotOnlyWhileTheyDoNotFit) {
  const TPageFormat formats[] = {{.KeySize = 4, .Unique = true},
                                 {.KeySize = 20, .Unique = false, .Compression = icFull},
                                 {.KeySize = 8, .Unique = true}};
  const uint8_t types[] = {ptLeaf, ptLeaf, ptBranch};
  for (size_t c = 0; c < std::size(formats); ++c) {
    SCOPED_TRACE(c);
    NewPage(formats[c]);  // binds the slot to the format
    const int32_t payload = kPageSize - kPageHeaderSize;
    // The slot belongs to the test, and the page only works inside it. It is declared before the
    // page, so it is destroyed after it.
    std::vector<uint8_t> slot(static_cast<size_t>(payload), 0xCC);
    auto page = std::make_unique<TPage>(*file_, TBufferPlace{slot.data(), payload});
    page->Clear(kSlot);
    page->SetPageType(types[c]);
    ASSERT_EQ(page->Data(), slot.data());

    std::vector<TKey> model;
    std::mt19937 random(static_cast<uint32_t>(c));
    bool left = false;
    // Filling goes on until the entries have left the slot and also exceed the maximum count. The
    // limit of 2000 keys ends the loop if that never happens, and the assertion after it then
    // fails.
    while (model.size() < 2000 && !(left && page->GetKeyCount() > page->GetMaxEntries())) {
      TKey key(formats[c].KeySize);
      for (uint8_t& b : key) b = static_cast<uint8_t>(random());
      // Random keys may repeat, and model must hold the same distinct keys as the page.
      if (std::find(model.begin(), model.end(), key) != model.end()) continue;
      model.insert(std::upper_bound(model.begin(), model.end(), key), key);
      InsertKey(*page, key, static_cast<int32_t>(model.size()));
      left = left || page->Data() != slot.data();
    }
    ASSERT_TRUE(left) << "expanded entries outgrew the slot";
    EXPECT_EQ(KeysOf(*page), model);

    // Down to half, as a split leaves it: back in the slot with every key.
    while (page->GetKeyCount() > page->GetMaxEntries() / 2) {
      // Both the page and model are sorted, so the last entry and the last element are the same
      // key.
      DeleteKey(*page, page->GetKeyCount());
      model.pop_back();
    }
    EXPECT_EQ(page->Data(), slot.data());
    EXPECT_EQ(KeysOf(*page), model);
    EXPECT_EQ(Load(Save(*page))->GetKeyCount(), static_cast<int32_t>(model.size()));

    // Cleared for another unit while on the heap: back in the slot, empty.
    const TKey high(formats[c].KeySize, 0xFF);
    while (page->Data() == slot.data()) InsertKey(*page, high, 0);
    // Clear has to give up the heap buffer as well as the entries, otherwise Data would not point
    // to the slot again.
    page->Clear(kSlot);
    EXPECT_EQ(page->Data(), slot.data());
    EXPECT_EQ(page->GetKeyCount(), 0);
  }
}

// A page holds its entries at their width on the disk where the form allows it: as many entries as the
// unit takes stay in the unit's slot, so that a cache of pages holds as many as that much file.
TEST_F(Page, AFullPageStaysInItsSlot) {
  const struct {
    TPageFormat Format;
    uint8_t Type;
  } cases[] = {{{.KeySize = 34, .Unique = false}, ptLeaf},
               {{.KeySize = 4, .Unique = true}, ptRootLeaf},
               {{.KeySize = 34, .Unique = false}, ptBranch},
               {{.KeySize = 8, .Unique = true, .NoKeyStatistics = true}, ptRootBranch}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "K " << c.Format.KeySize << " type " << int{c.Type});
    NewPage(c.Format);
    const int32_t payload = kPageSize - kPageHeaderSize;
    std::vector<uint8_t> slot(static_cast<size_t>(payload), 0xCC);
    auto page = std::make_unique<TPage>(*file_, TBufferPlace{slot.data(), payload});
    page->Clear(kSlot);
    page->SetPageType(c.Type);
    // The maximum is 4083 divided by the disk width: 107 entries for the leaf of K 34, 510 for K
    // 4, 97 for the branch with counts and 340 for the one without.
    for (int32_t i = 0; i < page->GetMaxEntries(); ++i) {
      TKey key(c.Format.KeySize, 0);
      key[0] = static_cast<uint8_t>(i >> 8);  // ascending
      key[1] = static_cast<uint8_t>(i);
      // As i entries are already present, inserting after them appends.
      int32_t position = i;
      page->InsertEntry(key.data(), position);
      page->SetEntryRef(position, 1000 + i);
      page->SetEntryCount(position, 7);
    }
    EXPECT_EQ(page->Data(), slot.data());
    const std::vector<uint8_t> unit = Save(*page);
    auto loaded = Load(unit);
    EXPECT_EQ(KeysOf(*loaded), KeysOf(*page));
    EXPECT_EQ(Save(*loaded), unit);
    const int32_t last = page->GetMaxEntries();
    EXPECT_EQ(loaded->GetEntryRef(last), 1000 + last - 1);
    // The 7 set above survives only on a branch that keeps statistics. A leaf answers 1 for each
    // entry, and a branch without statistics answers 0.
    EXPECT_EQ(loaded->GetEntryCount(last), !page->IsBranch() ? 1 : c.Format.NoKeyStatistics ? 0 : 7);
  }
}

// A page that turns from leaf to branch or back with its entries keeps every key and reference.
TEST_F(Page, ChangingTypeKeepsKeysAndReferences) {
  const struct {
    TPageFormat Format;
    uint8_t From;
    uint8_t To;
  } cases[] = {{{.KeySize = 6, .Unique = true}, ptLeaf, ptBranch},
               {{.KeySize = 6, .Unique = true}, ptRootBranch, ptRootLeaf},
               {{.KeySize = 6, .Unique = true, .Compression = icFull}, ptLeaf, ptRootBranch},
               {{.KeySize = 6, .Unique = true, .Compression = icFull}, ptBranch, ptLeaf},
               {{.KeySize = 6, .Unique = true, .NoKeyStatistics = true}, ptBranch, ptLeaf}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << int{c.From} << " to " << int{c.To});
    auto page = NewPage(c.Format, c.From);
    std::vector<TKey> keys;
    for (uint8_t i = 0; i < 20; ++i) {
      keys.push_back({1, 2, i, 0, 0, 0});
      InsertKey(*page, keys.back(), 500 + i);
      // Branches that keep statistics now hold counts, which a leaf has no room for. The change of
      // type must drop or add that field without shifting keys or references.
      page->SetEntryCount(i + 1, 3);
    }
    page->SetPageType(c.To);
    // Recomputed after the change of type and before Save, so that the size belongs to the page's
    // new type.
    page->ComputeCompressedSize();
    EXPECT_EQ(KeysOf(*page), keys);
    for (int32_t n = 1; n <= 20; ++n) EXPECT_EQ(page->GetEntryRef(n), 500 + n - 1);
    auto loaded = Load(Save(*page));
    EXPECT_EQ(KeysOf(*loaded), keys);
    EXPECT_EQ(loaded->GetEntryRef(20), 519);
  }
}

// ---- Damaged pages

TEST_F(Page, DamagedCountsRaiseIndexCorrupt) {
  const TPageFormat unique{.KeySize = 6, .Unique = true, .Compression = icFull};
  auto page = NewPage(unique);
  InsertKey(*page, {1, 2, 3, 0, 0, 0}, 1);
  InsertKey(*page, {1, 2, 4, 0, 0, 0}, 2);
  const std::vector<uint8_t> good = Save(*page);
  ASSERT_NO_THROW(Load(good));
  // Entry 2 has d 2 and t 3, so it takes 2 counter bytes, 1 key byte and 4 reference bytes, 7 in
  // all. The entries together take 9 + 7 = 16, which puts entry 2 at offset 13 + 16 - 7 = 22.
  const int second = kPageHeaderSize + page->GetCompressedSize() - (6 - 2 - 3 + 6);

  struct TDamage {
    const char* What;
    std::function<void(std::vector<uint8_t>&)> Apply;
  };
  // Each case breaks a different rule. In "d + t above K" the values 4 and 3 are both valid alone,
  // but their sum of 7 exceeds K 6 and would leave a negative number of stored key bytes.
  const std::vector<TDamage> damages = {
      {"d above K", [&](auto& u) { u[second] = 7; }},
      {"t above K", [&](auto& u) { u[second + 1] = 7; }},
      {"d + t above K", [&](auto& u) { u[second] = 4, u[second + 1] = 3; }},
      {"key count beyond the entries", [&](auto& u) { PutUInt16LE(u.data() + 1, 3); }},
      {"key count far beyond the page", [&](auto& u) { PutUInt16LE(u.data() + 1, 65535); }},
      {"compressed size not the entries'", [&](auto& u) { u[kPageCompressedSizeOffset] += 1; }},
  };
  for (const TDamage& damage : damages) {
    // Every case starts from the undamaged unit, so the damages do not add up.
    std::vector<uint8_t> unit = good;
    damage.Apply(unit);
    EXPECT_EQ(RaisedCode([&] { Load(unit); }), VASKOR_INDEXCORRUPT) << damage.What;
  }

  // The first entry's d byte is not read.
  std::vector<uint8_t> unit = good;
  unit[kPageHeaderSize] = 200;
  EXPECT_EQ(KeysOf(*Load(unit)), KeysOf(*page));

  // Not unique: t may not reach into the record identification.
  auto other = NewPage({.KeySize = 8, .Unique = false, .Compression = icTrailingByte});
  InsertKey(*other, {9, 0, 0, 0, 1, 2, 3, 4}, 1);
  std::vector<uint8_t> raw = Save(*other);
  ASSERT_EQ(raw[kPageHeaderSize], 3);
  raw[kPageHeaderSize] = 5;
  // The size is changed to match the false t: 1 + (8 - 5) + 4 = 8. The error must then come from
  // the check of t, which may be at most 4 here, and not from a size that disagrees.
  raw[kPageCompressedSizeOffset] = static_cast<uint8_t>(8 - 5 + 5);
  EXPECT_EQ(RaisedCode([&] { Load(raw); }), VASKOR_INDEXCORRUPT);
}

TEST_F(Page, FailedLoadKeepsWhatTheBufferHeld) {
  auto page = NewPage({.KeySize = 4, .Unique = true});
  InsertKey(*page, {1, 2, 3, 4}, 1);
  std::vector<uint8_t> unit = Save(*page);
  std::vector<uint8_t> bad = unit;
  // 1000 entries of 8 bytes cannot fit in a page.
  PutUInt16LE(bad.data() + 1, 1000);
  // The damaged unit goes into the page that already holds an entry, not into a fresh one, so that
  // a partly overwritten buffer would show.
  EXPECT_EQ(RaisedCode([&] { page->LoadFromDisk(bad.data()); }), VASKOR_INDEXCORRUPT);
  EXPECT_EQ(KeysOf(*page), (std::vector<TKey>{{1, 2, 3, 4}}));
}

TEST_F(Page, RandomDamageNeverCrashes) {
  std::mt19937 random(77);
  for (uint8_t compression : {icNone, icDuplicateByte, icTrailingByte, icFull}) {
    for (bool unique : {true, false}) {
      const TPageFormat format{.KeySize = 12, .Unique = unique, .Compression = compression};
      for (uint8_t type : {ptRootBranch, ptLeaf}) {
        auto page = NewPage(format, type);
        for (const TKey& key : RandomKeys(random, 12, unique, 300)) {
          InsertKey(*page, key, static_cast<int32_t>(random()));
          if (page->IsFull()) {
            DeleteKey(*page, page->FindEntry(key.data()) + 1);
            break;
          }
        }
        const std::vector<uint8_t> good = Save(*page);
        // An estimate of how many bytes of the unit are in use: the compressed size on a
        // compressed leaf, otherwise the key count times 16 bytes on a leaf or 20 on a branch.
        const int used = kPageHeaderSize + (type == ptLeaf && compression != icNone
                                                ? page->GetCompressedSize()
                                                : page->GetKeyCount() * (12 + (type == ptLeaf ? 4 : 8)));
        for (int trial = 0; trial < 1500; ++trial) {
          std::vector<uint8_t> unit = good;
          const int flips = 1 + static_cast<int>(random() % 4);
          for (int f = 0; f < flips; ++f) {
            // Mostly where the header and entries lie, sometimes anywhere.
            const int at = random() % 4 == 0 ? static_cast<int>(random() % kPageSize)
                                             : static_cast<int>(random() % std::max(used, 1));
            // The XOR value lies between 1 and 255, so each single flip does change its byte.
            unit[at] ^= static_cast<uint8_t>(1 + random() % 255);
          }
          std::unique_ptr<TPage> loaded;
          const uint16_t code = RaisedCode([&] { loaded = Load(unit); });
          if (code != 0) {
            // Damage may be detected or may happen to give another valid page, but no other error
            // code is accepted.
            ASSERT_EQ(code, VASKOR_INDEXCORRUPT);
            continue;
          }
          // What decoded must encode again and come back the same.
          std::vector<uint8_t> again;
          // RaisedCode gives 0 when nothing was raised, so every page that loads must also be
          // accepted by Save.
          ASSERT_EQ(RaisedCode([&] { again = Save(*loaded); }), 0);
          auto reloaded = Load(again);
          // Keys are compared rather than units, because a load can ignore a damaged byte, such as
          // d of the first entry, that Save then writes differently.
          ASSERT_EQ(KeysOf(*reloaded), KeysOf(*loaded));
        }
      }
    }
  }
}

}  // namespace
}  // namespace vaskor
