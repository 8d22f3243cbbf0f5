// The index B+tree under random inserts and deletes: a checker walks every page after the work and
// compares the tree with a model of the keys (order, subtree counts, first keys, level chains, ranks).
// The pages that splits and a collapse leave are read back from the index file's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/runtime/keys.h"
#include "tests/engine/cursor/cursorfixture.h"

namespace vaskor::test {
namespace {

using TKey = std::vector<uint8_t>;

struct TreeCase {
  const char* Name;
  bool Unique;
  uint8_t Compression;
  uint16_t TextSize;  // the key field's string size
  bool NoKeyStatistics;
};

class BTreeTest : public CursorTest {
 protected:
  // A table "keys" whose index 1 "ByKey" orders the string field Key.
  TDataCursor* OpenKeyTable(const TreeCase& c, const std::string& name = "keys") {
    std::vector<TFieldDescriptor> fields = {Field(1, "Key", fdString, c.TextSize)};
    TIndexDescriptor byKey{};
    byKey.Name = "ByKey";
    byKey.FieldCount = 1;
    byKey.FieldNumbers[0] = 1;
    byKey.Unique = c.Unique ? 1 : 0;
    byKey.Compression = c.Compression;
    byKey.NoKeyStatistics = c.NoKeyStatistics ? 1 : 0;
    TDataCursor* cursor = CreateOnOneIndex(name, fields, byKey);
    keySize_ = cursor->ActiveIndexDesc().KeySize;
    return cursor;
  }

  // Text of the given length over a small alphabet (many shared prefixes and trailing zeros), then
  // the record id of an index that is not unique.
  TKey MakeKey(const std::string& text, int32_t id, bool unique) const {
    TKey key(keySize_, 0);
    key[0] = 1;
    std::memcpy(key.data() + 1, text.data(), std::min<size_t>(text.size(), keySize_ - 1u));
    if (!unique) EncodeIntegerKey(id, key.data() + keySize_ - 4);
    return key;
  }

  // `count` keys of a table not unique (texts repeating, record ids ascending), then the cursor closed and
  // opened again, so that its files start with empty caches; the keys inserted.
  std::set<TKey> FillAndReopen(TDataCursor* cursor, int count) {
    std::set<TKey> model;
    for (int i = 0; i < count; ++i) {
      const TKey key = MakeKey(std::string(1 + i % 5, static_cast<char>('a' + i % 7)), i + 1, false);
      cursor->InsertKey(key.data(), i + 1);
      model.insert(key);
    }
    cursor->CloseCursor();
    cursor->OpenCursor();
    cursor->SetActiveIndex(1);
    return model;
  }

  struct Walk {
    int32_t Depth = 0;
    std::map<int32_t, std::vector<int32_t>> Levels;  // pages of each level, left to right
    std::set<int32_t> Pages;
    std::vector<TKey> Keys;
  };

  // Checks the subtree of `number`; its key total. Expect the first key when not null.
  int64_t Check(TDataCursor* cursor, int32_t number, int32_t level, const TKey* first, Walk& walk,
                bool statistics) {
    TDataTable& table = *cursor->Table();
    EXPECT_TRUE(walk.Pages.insert(number).second) << "page " << number << " reached twice";
    TPage* page = nullptr;
    EXPECT_TRUE(table.GetPage(cursor, index_, number, page));
    const int32_t count = page->GetKeyCount();
    EXPECT_GT(count, 0) << "page " << number;
    // Compressed leaves are bounded by their compressed size, which may take more keys than that.
    if (!page->IsCompressedLeaf()) {
      EXPECT_LE(count, page->GetMaxEntries());
    }
    if (page->IsCompressedLeaf()) {
      EXPECT_LE(page->GetCompressedSize(), 1024 - kPageHeaderSize);
    }
    EXPECT_EQ(IsRoot(page->GetPageType()), level == 1);
    walk.Levels[level].push_back(number);
    if (first != nullptr && count > 0) {
      EXPECT_EQ(0, std::memcmp(page->GetEntryKey(1), first->data(), keySize_))
          << "first key, page " << number;
    }
    for (int32_t n = 2; n <= count; ++n) {
      EXPECT_LT(cursor->CompareKeys(page->GetEntryKey(n - 1), page->GetEntryKey(n), keySize_), 0);
    }
    int64_t total = 0;
    if (page->IsBranch()) {
      struct Child {
        int32_t Number;
        int32_t Count;
        TKey Key;
      };
      std::vector<Child> children;
      for (int32_t n = 1; n <= count; ++n) {
        children.push_back({page->GetEntryRef(n), page->GetEntryCount(n),
                            TKey(page->GetEntryKey(n), page->GetEntryKey(n) + keySize_)});
      }
      table.ReleasePage(page);
      for (const Child& child : children) {
        const int64_t below = Check(cursor, child.Number, level + 1, &child.Key, walk, statistics);
        if (statistics) {
          EXPECT_EQ(below, child.Count) << "count of child " << child.Number;
        }
        total += below;
      }
    } else {
      if (walk.Depth == 0) walk.Depth = level;
      EXPECT_EQ(walk.Depth, level) << "leaves at different depths";
      for (int32_t n = 1; n <= count; ++n) {
        walk.Keys.emplace_back(page->GetEntryKey(n), page->GetEntryKey(n) + keySize_);
      }
      total = count;
      table.ReleasePage(page);
    }
    return total;
  }

  static bool IsRoot(uint8_t type) { return type == ptRootBranch || type == ptRootLeaf; }

  // The whole tree against the model; ranks of every key when `ranks`.
  void Validate(TDataCursor* cursor, const std::set<TKey>& model, bool statistics, bool ranks) {
    TDataTable& table = *cursor->Table();
    const int32_t root = table.GetIndexRoot(index_);
    if (model.empty()) {
      EXPECT_EQ(root, 0);
      return;
    }
    ASSERT_NE(root, 0);
    Walk walk;
    Check(cursor, root, 1, nullptr, walk, statistics);
    maxDepth_ = std::max(maxDepth_, walk.Depth);
    ASSERT_EQ(walk.Keys.size(), model.size());
    EXPECT_TRUE(std::equal(walk.Keys.begin(), walk.Keys.end(), model.begin()));
    for (const auto& [level, pages] : walk.Levels) {
      for (size_t i = 0; i < pages.size(); ++i) {
        TPage* page = nullptr;
        ASSERT_TRUE(table.GetPage(cursor, index_, pages[i], page));
        EXPECT_EQ(page->GetPrevPage(), i == 0 ? 0 : pages[i - 1]) << "level " << level;
        EXPECT_EQ(page->GetNextPage(), i + 1 == pages.size() ? 0 : pages[i + 1]) << "level " << level;
        table.ReleasePage(page);
      }
    }
    if (ranks && statistics) {
      int32_t rank = 1;
      for (const TKey& key : model) ASSERT_EQ(cursor->KeyRecordNumber(key.data()), rank++);
    }
  }

  // Every page of the index file on the free chain, once.
  void ExpectAllPagesFree(TDataCursor* cursor) {
    TDataTable& table = *cursor->Table();
    std::set<int32_t> chain;
    int32_t next = table.GetFreePage();
    while (next != 0 && next <= table.GetPageCount()) {
      ASSERT_TRUE(chain.insert(next).second) << "free chain loops at " << next;
      TPage* page = nullptr;
      ASSERT_TRUE(table.GetPage(cursor, index_, next, page));
      next = page->GetNextPage();
      table.ReleasePage(page);
    }
    EXPECT_EQ(static_cast<int32_t>(chain.size()), table.GetPageCount());
  }

  size_t keySize_ = 0;
  int32_t maxDepth_ = 0;
  // The index the checks walk.
  uint8_t index_ = 1;
};

class BTreeRandomTest : public BTreeTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(BTreeRandomTest, RandomInsertsAndDeletesKeepTheTreeValid) {
  const TreeCase c = GetParam();
  TDataCursor* cursor = OpenKeyTable(c);
  const bool statistics = !c.NoKeyStatistics;
  std::mt19937 random(1234);
  std::set<TKey> model;
  std::vector<TKey> present;
  const int operations = c.TextSize > 100 ? 3000 : 20000;
  int32_t id = 0;
  for (int op = 0; op < operations; ++op) {
    // Insert more than delete in the first half, the other way in the second.
    const bool insert = present.empty() || random() % 100 < (op < operations / 2 ? 65u : 35u);
    if (insert) {
      std::string text(1 + random() % (c.Unique ? 16 : 6), 'a');
      for (char& ch : text) ch = static_cast<char>('a' + random() % (c.Unique ? 20 : 3));
      const TKey key = MakeKey(text, ++id, c.Unique);
      if (model.count(key) != 0) {
        const TRaisedError raised = RaisedError([&] { cursor->InsertKey(key.data(), id); });
        ASSERT_EQ(raised.Code, VASKOR_KEYVIOL);
        EXPECT_EQ(raised.Index, "ByKey");
        EXPECT_EQ(raised.Table, "keys");
        continue;
      }
      cursor->InsertKey(key.data(), id);
      model.insert(key);
      present.push_back(key);
    } else {
      const size_t at = random() % present.size();
      cursor->DeleteKey(present[at].data());
      model.erase(present[at]);
      present[at] = present.back();
      present.pop_back();
    }
    if ((op + 1) % (operations / 10) == 0) {
      ASSERT_NO_FATAL_FAILURE(Validate(cursor, model, statistics, true));
      if (HasFailure()) return;
    } else if (statistics && !model.empty() && op % 7 == 0) {
      const auto it = std::next(model.begin(), static_cast<long>(random() % model.size()));
      ASSERT_EQ(cursor->KeyRecordNumber(it->data()), std::distance(model.begin(), it) + 1);
    }
  }
  ASSERT_NO_FATAL_FAILURE(Validate(cursor, model, statistics, true));
  // Deep enough that splits, merges and shares ran at more than one branch level.
  EXPECT_GE(maxDepth_, c.TextSize > 100 ? 6 : 3);
  for (const TKey& key : model) EXPECT_TRUE(cursor->KeyExists(key.data()));
  // Everything away: an empty index and every page back on the free chain.
  std::shuffle(present.begin(), present.end(), random);
  for (size_t i = 0; i < present.size(); ++i) {
    cursor->DeleteKey(present[i].data());
    model.erase(present[i]);
    if (i % 500 == 0) {
      ASSERT_NO_FATAL_FAILURE(Validate(cursor, model, statistics, false));
    }
  }
  EXPECT_EQ(cursor->Table()->GetIndexRoot(1), 0);
  ExpectAllPagesFree(cursor);
  cursor->Destroy();
}

INSTANTIATE_TEST_SUITE_P(
    Trees, BTreeRandomTest,
    ::testing::Values(TreeCase{"UniquePlain", true, icNone, 20, false},
                      TreeCase{"UniqueDuplicateByte", true, icDuplicateByte, 20, false},
                      TreeCase{"UniqueTrailingByte", true, icTrailingByte, 20, false},
                      TreeCase{"UniqueFull", true, icFull, 20, false},
                      TreeCase{"NonUniquePlain", false, icNone, 20, false},
                      TreeCase{"NonUniqueDuplicateByte", false, icDuplicateByte, 20, false},
                      TreeCase{"NonUniqueTrailingByte", false, icTrailingByte, 20, false},
                      TreeCase{"NonUniqueFull", false, icFull, 20, false},
                      TreeCase{"NoKeyStatistics", false, icNone, 20, true},
                      // The longest key fields a 1024-byte page allows (337 bytes): two entries on
                      // every leaf and every branch.
                      TreeCase{"TwoPerPageUnique", true, icNone, 335, false},
                      TreeCase{"TwoPerPageNonUnique", false, icNone, 335, false},
                      TreeCase{"TwoPerPageNonUniqueFull", false, icFull, 335, false}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.Name); });

// The full-text index: 68-byte keys of field number, word and record id, full key compression and no
// key statistics, its words compared by the table locale.
TEST_F(BTreeTest, FullTextKeysKeepTheTreeValid) {
  TDataCursor* cursor = OpenKeyTable({"", true, icNone, 20, false});
  cursor->SetActiveIndex(kTextIndexSlot);
  index_ = kTextIndexSlot;
  keySize_ = kTextIndexKeySize;
  std::mt19937 random(99);
  std::set<TKey> model;
  std::vector<TKey> present;
  for (int op = 0; op < 6000; ++op) {
    if (present.empty() || random() % 100 < 70) {
      std::string word(1 + random() % 12, 'a');
      for (char& ch : word) ch = static_cast<char>('a' + random() % 4);
      TKey key(kTextIndexKeySize, 0);
      cursor->BuildTextKey(static_cast<uint16_t>(1 + random() % 2), word.c_str(),
                           1 + static_cast<int32_t>(random() % 50), key.data());
      if (model.count(key) != 0) {
        EXPECT_EQ(RaisedError([&] { cursor->InsertKey(key.data(), 1); }).Code, VASKOR_KEYVIOL);
        continue;
      }
      cursor->InsertKey(key.data(), 1);
      model.insert(key);
      present.push_back(key);
    } else {
      const size_t at = random() % present.size();
      cursor->DeleteKey(present[at].data());
      model.erase(present[at]);
      present[at] = present.back();
      present.pop_back();
    }
  }
  ASSERT_NO_FATAL_FAILURE(Validate(cursor, model, false, false));
  EXPECT_GE(maxDepth_, 2);
  for (const TKey& key : present) cursor->DeleteKey(key.data());
  EXPECT_EQ(cursor->Table()->GetIndexRoot(kTextIndexSlot), 0);
  ExpectAllPagesFree(cursor);
  cursor->Destroy();
}

// Keys "k0001" .. of records 1 .. n, on data records that exist (references are checked against them).
class BTreeCheckTest : public BTreeTest {
 protected:
  TDataCursor* OpenFilled(int32_t n) {
    TDataCursor* cursor = OpenKeyTable({"", true, icNone, 20, false});
    TDataTable& table = *cursor->Table();
    for (int32_t i = 1; i <= n; ++i) {
      TRecord* record = nullptr;
      EXPECT_TRUE(
          table.GetRecord(nullptr, table.GetPhysicalRecordCount() + 1, false, kDirectionNone, record));
      record->SetDirty(true);
      table.ReleaseRecord(record);
      char text[16];
      std::snprintf(text, sizeof text, "k%04d", i);
      keys_.push_back(MakeKey(text, i, true));
      cursor->InsertKey(keys_.back().data(), i);
    }
    return cursor;
  }
  // Changes page `number` of index 1 in the cache.
  template <typename F>
  void Change(TDataCursor* cursor, int32_t number, F change) {
    TPage* page = nullptr;
    ASSERT_TRUE(cursor->Table()->GetPage(cursor, 1, number, page));
    change(*page);
    cursor->Table()->ReleasePage(page);
  }
  static int32_t FirstReference(TPage& page) { return page.GetEntryRef(1); }
  void SwapKeys(TPage& page, int32_t a, int32_t b) const {
    std::swap_ranges(page.GetEntryKey(a), page.GetEntryKey(a) + keys_[0].size(), page.GetEntryKey(b));
    page.SetDirty(true);
  }
  int32_t FirstChild(TDataCursor* cursor, int32_t number) {
    int32_t child = 0;
    Change(cursor, number, [&](TPage& page) { child = page.GetEntryRef(1); });
    return child;
  }

  std::vector<TKey> keys_;
};

TEST_F(BTreeCheckTest, ValidateSubtreeFindsWrongCountsKeysAndReferences) {
  TDataCursor* cursor = OpenFilled(300);
  const int32_t root = cursor->Table()->GetIndexRoot(1);
  const int32_t leaf = FirstChild(cursor, root);
  ASSERT_NE(leaf, 0);
  EXPECT_TRUE(cursor->ValidateSubtree(root, nullptr, 300));
  EXPECT_TRUE(cursor->ValidateSubtree(root, keys_[0].data(), 300));
  EXPECT_FALSE(cursor->ValidateSubtree(root, keys_[1].data(), 300));
  EXPECT_FALSE(cursor->ValidateSubtree(root, nullptr, 299));
  EXPECT_FALSE(cursor->ValidateSubtree(cursor->Table()->GetPageCount() + 1, nullptr, 300));

  std::vector<uint8_t> nextLeafFirst;
  Change(cursor, root,
         [&](TPage& p) { nextLeafFirst.assign(p.GetEntryKey(2), p.GetEntryKey(2) + keys_[0].size()); });
  struct Damage {
    const char* Name;
    bool AtRoot;
    std::function<void(TPage&)> Do, Undo;
  };
  const Damage damages[] = {
      {"branch count", true, [](TPage& p) { p.SetEntryCount(2, p.GetEntryCount(2) + 1); },
       [](TPage& p) { p.SetEntryCount(2, p.GetEntryCount(2) - 1); }},
      {"branch key", true, [](TPage& p) { p.GetEntryKey(2)[1] ^= 0x20; },
       [](TPage& p) { p.GetEntryKey(2)[1] ^= 0x20; }},
      {"leaf reference beyond the records", false, [](TPage& p) { p.SetEntryRef(3, 301); },
       [](TPage& p) { p.SetEntryRef(3, 3); }},
      {"leaf reference 0", false, [](TPage& p) { p.SetEntryRef(3, 0); },
       [](TPage& p) { p.SetEntryRef(3, 3); }},
      {"child outside the file", true, [](TPage& p) { p.SetEntryRef(2, 9999); },
       [&](TPage& p) { p.SetEntryRef(2, 0); }},
      {"leaf keys out of order", false, [&](TPage& p) { SwapKeys(p, 3, 4); },
       [&](TPage& p) { SwapKeys(p, 3, 4); }},
      {"branch keys out of order", true, [&](TPage& p) { SwapKeys(p, 2, 3); },
       [&](TPage& p) { SwapKeys(p, 2, 3); }},
      // What a write cut short at a memory page leaves: the count names an entry whose bytes never came.
      {"leaf ending in a zero entry", false,
       [&](TPage& p) {
         std::memset(p.GetEntryKey(p.GetKeyCount()), 0, keys_[0].size());
         p.SetEntryRef(p.GetKeyCount(), 0);
       },
       [&](TPage& p) {
         const int32_t n = p.GetKeyCount();
         const int32_t reference = FirstReference(p) + n - 1;
         std::memcpy(p.GetEntryKey(n), keys_[static_cast<size_t>(reference - 1)].data(), keys_[0].size());
         p.SetEntryRef(n, reference);
       }},
      // What a death between two page writes of a split or merge leaves.
      {"leaf chain skipping a page", false, [&](TPage& p) { p.SetNextPage(p.GetNextPage() + 1000); },
       [&](TPage& p) { p.SetNextPage(p.GetNextPage() - 1000); }},
      {"leaf chain leading back wrong", false, [&](TPage& p) { p.SetPrevPage(root); },
       [&](TPage& p) { p.SetPrevPage(0); }},
      {"leaf holding a key of the next subtree", false,
       [&](TPage& p) {
         std::memcpy(p.GetEntryKey(p.GetKeyCount()), nextLeafFirst.data(), nextLeafFirst.size());
       },
       [&](TPage& p) {
         const int32_t n = p.GetKeyCount();
         std::memcpy(p.GetEntryKey(n), keys_[static_cast<size_t>(p.GetEntryRef(n) - 1)].data(),
                     keys_[0].size());
       }},
      {"root type below the root", false, [](TPage& p) { p.SetPageType(ptRootLeaf); },
       [](TPage& p) { p.SetPageType(ptLeaf); }},
  };
  for (const Damage& d : damages) {
    const int32_t page = d.AtRoot ? root : leaf;
    int32_t saved = 0;
    Change(cursor, root, [&](TPage& p) { saved = p.GetEntryRef(2); });
    Change(cursor, page, d.Do);
    EXPECT_FALSE(cursor->ValidateSubtree(root, nullptr, 300)) << d.Name;
    Change(cursor, page, d.Undo);
    Change(cursor, root, [&](TPage& p) { p.SetEntryRef(2, saved); });
    EXPECT_TRUE(cursor->ValidateSubtree(root, nullptr, 300)) << d.Name;
  }

  // A leaf entry that leads to a free slot.
  TDataTable& table = *cursor->Table();
  TRecord* record = nullptr;
  ASSERT_TRUE(table.GetRecord(nullptr, 3, false, kDirectionNone, record));
  record->SetStatus(kRecordFree);
  table.ReleaseRecord(record);
  EXPECT_FALSE(cursor->ValidateSubtree(root, nullptr, 300));
  cursor->Destroy();
}

// A separator that sends a descent one leaf too far left (what a parent page written only in part can
// do): an insert there would sort the key before the next leaf's first key, so it is refused as a
// damaged index and the leaf stays as it was.
TEST_F(BTreeCheckTest, AnInsertIntoTheWrongLeafIsRefused) {
  TDataCursor* cursor = OpenFilled(300);
  const int32_t root = cursor->Table()->GetIndexRoot(1);
  const int32_t leaf = FirstChild(cursor, root);
  int32_t leafEntries = 0;
  Change(cursor, leaf, [&](TPage& p) { leafEntries = p.GetKeyCount(); });
  // The second leaf begins with key n + 1 (references are 1-based); its separator moves up by two.
  const size_t n = static_cast<size_t>(leafEntries);
  Change(cursor, root, [&](TPage& p) {
    std::memcpy(p.GetEntryKey(2), keys_[n + 2].data(), keys_[0].size());
    p.SetDirty(true);
  });
  char text[16];
  std::snprintf(text, sizeof text, "k%04zua", n + 1);
  const TKey between = MakeKey(text, 301, true);
  EXPECT_EQ(RaisedError([&] { cursor->InsertKey(between.data(), 301); }).Code, VASKOR_INDEXCORRUPT);
  Change(cursor, leaf, [&](TPage& p) { EXPECT_EQ(p.GetKeyCount(), leafEntries); });
  cursor->Destroy();
}

// A split whose parent page was never written (its process died first): the split page's next link
// leads to the new page, which no parent names. Every key is found and counted through the next link,
// verify reports the tree, and the next insert that passes finishes the split. The root's case: the
// header still names the old root, now a leaf with a next page.
TEST_F(BTreeCheckTest, ASplitThatNoParentNamesIsFollowedAndFinishedByTheNextInsert) {
  struct Case {
    const char* Name;
    int32_t Keys;
    bool Root;
  };
  for (const Case& c : {Case{"below the root", 300, false}, Case{"of the root", 50, true}}) {
    SCOPED_TRACE(c.Name);
    keys_.clear();
    TDataCursor* cursor = OpenFilled(c.Keys);
    TDataTable& table = *cursor->Table();
    const int32_t root = table.GetIndexRoot(1);
    int32_t lost = 0;  // the page no parent names
    if (c.Root) {
      const int32_t first = FirstChild(cursor, root);
      Change(cursor, first, [&](TPage& p) { lost = p.GetNextPage(); });
      table.SetIndexRoot(1, first);
    } else {
      Change(cursor, root, [&](TPage& p) {
        ASSERT_GE(p.GetKeyCount(), 3);
        lost = p.GetEntryRef(2);
        p.SetEntryCount(1, p.GetEntryCount(1) + p.GetEntryCount(2));
        int32_t position = 2;
        p.DeleteEntry(position);
        p.SetDirty(true);
      });
    }
    ASSERT_NE(lost, 0);
    EXPECT_FALSE(cursor->ValidateSubtree(table.GetIndexRoot(1), nullptr, c.Keys)) << "verify reports it";
    for (int32_t i = 1; i <= c.Keys; ++i) {
      const TKey& key = keys_[static_cast<size_t>(i - 1)];
      EXPECT_TRUE(cursor->KeyExists(key.data())) << "key " << i;
      EXPECT_EQ(cursor->KeyRecordNumber(key.data()), i) << "key " << i;
    }
    // A key in the page no parent names.
    int32_t firstLost = 0;
    Change(cursor, lost, [&](TPage& p) { firstLost = p.GetEntryRef(1); });
    char text[24];
    std::snprintf(text, sizeof text, "k%04da", firstLost);
    const TKey added = MakeKey(text, c.Keys + 1, true);
    TRecord* record = nullptr;
    ASSERT_TRUE(table.GetRecord(nullptr, c.Keys + 1, false, kDirectionNone, record));
    record->SetDirty(true);
    table.ReleaseRecord(record);
    cursor->InsertKey(added.data(), c.Keys + 1);
    EXPECT_TRUE(cursor->ValidateSubtree(table.GetIndexRoot(1), nullptr, c.Keys + 1))
        << "the split is finished";
    EXPECT_EQ(cursor->KeyRecordNumber(added.data()), firstLost + 1);
    cursor->Destroy();
  }
}

// A page that a process took from the free chain and wrote before it died, the header still naming it
// the head: the chain is not followed past it (its link is the live page's, not the chain's), and new
// pages come from the file's end instead.
TEST_F(BTreeCheckTest, AFreeChainHeadThatHoldsKeysIsNotHandedOut) {
  TDataCursor* cursor = OpenFilled(300);
  TDataTable& table = *cursor->Table();
  const int32_t root = table.GetIndexRoot(1);
  const int32_t leaf = FirstChild(cursor, root);
  int32_t leafEntries = 0;
  Change(cursor, leaf, [&](TPage& p) { leafEntries = p.GetKeyCount(); });
  for (int32_t i = 0; i < leafEntries; ++i) cursor->DeleteKey(keys_[static_cast<size_t>(i)].data());
  ASSERT_EQ(table.GetFreePage(), leaf) << "the emptied leaf heads the free chain";
  Change(cursor, leaf, [&](TPage& p) {
    int32_t position = 0;
    p.InsertEntry(keys_[0].data(), position);
    p.SetEntryRef(position, 1);
    p.SetDirty(true);
  });
  const int32_t pages = table.GetPageCount();
  // Keys between two existing ones fill one leaf until it splits.
  int32_t added = 0;
  while (table.GetPageCount() == pages && added < 200) {
    char text[24];
    std::snprintf(text, sizeof text, "k0150%03d", added);
    ++added;
    const TKey key = MakeKey(text, added, true);
    cursor->InsertKey(key.data(), added);
  }
  EXPECT_GT(table.GetPageCount(), pages) << "no page was taken";
  Change(cursor, leaf, [&](TPage& p) { EXPECT_EQ(p.GetKeyCount(), 1) << "the live page was handed out"; });
  EXPECT_TRUE(cursor->ValidateSubtree(root, nullptr, 300 - leafEntries + added));
  cursor->Destroy();
}

TEST_F(BTreeCheckTest, CollectRangeRecordsFollowsTheLeafChainToTheEndKey) {
  TDataCursor* cursor = OpenFilled(300);
  TPage* leaf = nullptr;
  ASSERT_TRUE(
      cursor->Table()->GetPage(cursor, 1, FirstChild(cursor, cursor->Table()->GetIndexRoot(1)), leaf));
  TDataBitmap bitmap;
  bitmap.SetSize(300);
  bool restart = true;
  // From the third entry of the first leaf to key 250, across several leaves.
  EXPECT_TRUE(cursor->CollectRangeRecords(*leaf, bitmap, restart, 3, keys_[249].data()));
  EXPECT_FALSE(restart);
  EXPECT_EQ(bitmap.CountSet(), 248);
  EXPECT_FALSE(bitmap.GetBit(2));
  EXPECT_TRUE(bitmap.GetBit(3));
  EXPECT_TRUE(bitmap.GetBit(250));
  EXPECT_FALSE(bitmap.GetBit(251));
  // A record beyond the bitmap is a damaged index, never a write past it.
  TDataBitmap small;
  small.SetSize(100);
  EXPECT_EQ(
      RaisedError([&] { cursor->CollectRangeRecords(*leaf, small, restart, 1, keys_[299].data()); }).Code,
      VASKOR_INDEXCORRUPT);
  cursor->Table()->ReleasePage(leaf);
  cursor->Destroy();
}

TEST_F(BTreeTest, TwoEntryPagesReallyHoldTwo) {
  TDataCursor* cursor = OpenKeyTable({"", true, icNone, 335, false});
  ASSERT_EQ(keySize_, 337u);
  for (int i = 0; i < 3; ++i) {
    cursor->InsertKey(MakeKey(std::string(1, static_cast<char>('a' + i)), 0, true).data(), i + 1);
  }
  TPage* root = nullptr;
  ASSERT_TRUE(cursor->Table()->GetPage(cursor, index_, cursor->Table()->GetIndexRoot(1), root));
  EXPECT_EQ(root->GetMaxEntries(), 2);
  EXPECT_EQ(root->GetPageType(), ptRootBranch);
  ASSERT_EQ(root->GetKeyCount(), 2);
  // Three keys: the left leaf keeps the larger half.
  EXPECT_EQ(root->GetEntryCount(1), 2);
  EXPECT_EQ(root->GetEntryCount(2), 1);
  cursor->Table()->ReleasePage(root);
  cursor->Destroy();
}

TEST_F(BTreeTest, FirstInsertMakesARootLeafAndLastDeleteFreesIt) {
  TDataCursor* cursor = OpenKeyTable({"", true, icFull, 20, false});
  const TKey key = MakeKey("m", 0, true);
  cursor->InsertKey(key.data(), 9);
  const int32_t root = cursor->Table()->GetIndexRoot(1);
  ASSERT_NE(root, 0);
  TPage* page = nullptr;
  ASSERT_TRUE(cursor->Table()->GetPage(cursor, index_, root, page));
  EXPECT_EQ(page->GetPageType(), ptRootLeaf);
  EXPECT_EQ(page->GetEntryRef(1), 9);
  cursor->Table()->ReleasePage(page);
  EXPECT_EQ(cursor->KeyRecordNumber(key.data()), 1);
  cursor->DeleteKey(key.data());
  EXPECT_EQ(cursor->Table()->GetIndexRoot(1), 0);
  EXPECT_FALSE(cursor->KeyExists(key.data()));
  ExpectAllPagesFree(cursor);
  cursor->Destroy();
}

TEST_F(BTreeTest, MissingKeysAndDuplicatesRaise) {
  TDataCursor* cursor = OpenKeyTable({"", true, icNone, 20, false});
  const TKey key = MakeKey("x", 0, true);
  EXPECT_EQ(RaisedError([&] { cursor->DeleteKey(key.data()); }).Code, VASKOR_INDEXCORRUPT);
  cursor->InsertKey(key.data(), 1);
  const TRaisedError raised = RaisedError([&] { cursor->InsertKey(key.data(), 2); });
  EXPECT_EQ(raised.Code, VASKOR_KEYVIOL);
  EXPECT_EQ(raised.Index, "ByKey");
  EXPECT_EQ(RaisedError([&] { cursor->DeleteKey(MakeKey("y", 0, true).data()); }).Code, VASKOR_INDEXCORRUPT);
  // The failed insert left the counts alone.
  EXPECT_EQ(cursor->KeyRecordNumber(key.data()), 1);
  // A replace onto a key that is taken keeps the old key.
  const TKey other = MakeKey("w", 0, true);
  cursor->InsertKey(other.data(), 3);
  EXPECT_EQ(RaisedError([&] { cursor->ReplaceKey(other.data(), key.data(), 3); }).Code, VASKOR_KEYVIOL);
  EXPECT_TRUE(cursor->KeyExists(other.data()));
  cursor->ReplaceKey(other.data(), MakeKey("z", 0, true).data(), 3);
  EXPECT_FALSE(cursor->KeyExists(other.data()));
  EXPECT_EQ(cursor->KeyRecordNumber(MakeKey("z", 0, true).data()), 2);
  cursor->Destroy();
}

TEST_F(BTreeTest, AnInsertAfterALookupFollowsTheTreeAsItIsNow) {
  // Pages of two entries, so that every change between the lookup and the insert moves pages.
  struct Case {
    const char* name;
    std::vector<const char*> deleted;   // between the lookup of "k" and its insert
    std::vector<const char*> inserted;  // the same
  };
  const Case cases[] = {
      {"nothing in between", {}, {}},
      {"its neighbours deleted", {"j", "l", "i", "m"}, {}},
      {"all but one deleted", {"b", "d", "f", "h", "j", "l", "n", "p"}, {}},
      {"other keys inserted", {}, {"ka", "kb", "kc", "jz"}},
      {"both", {"j", "l"}, {"kz", "a"}},
  };
  int table = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDataCursor* cursor = OpenKeyTable({"", true, icNone, 335, false}, "keys" + std::to_string(++table));
    std::set<TKey> model;
    int32_t record = 0;
    const auto insert = [&](const char* text) {
      const TKey key = MakeKey(text, 0, true);
      cursor->InsertKey(key.data(), ++record);
      model.insert(key);
    };
    for (const char* text : {"b", "d", "f", "h", "i", "j", "l", "m", "n", "p", "r"}) insert(text);
    const TKey key = MakeKey("k", 0, true);
    EXPECT_FALSE(cursor->KeyExists(key.data()));
    for (const char* text : c.deleted) {
      const TKey gone = MakeKey(text, 0, true);
      cursor->DeleteKey(gone.data());
      model.erase(gone);
    }
    for (const char* text : c.inserted) insert(text);
    insert("k");
    ASSERT_NO_FATAL_FAILURE(Validate(cursor, model, true, true));
    cursor->Destroy();
  }
}

// Keys that arrive in ascending order go straight to the rightmost leaf; whatever else happens to the
// index between two of them (a key below the greatest, the greatest deleted, a duplicate of it, keys of
// another index, a second cursor's keys) must still be seen by the next one.
TEST_F(BTreeTest, AscendingKeysMeetEveryChangeBetweenThem) {
  struct Case {
    const char* Name;
    TreeCase Tree;
    bool Shared;  // the cursor shares the table with a second one
    // What happens after every `Every`-th key of the ascending run, given the key's number.
    int Every;
    std::function<void(TDataCursor*, int32_t, std::set<TKey>&)> Between;
  };
  const auto key = [this](int32_t n, const char* suffix = "") {
    char text[32];
    std::snprintf(text, sizeof text, "k%06d%s", n, suffix);
    return MakeKey(text, n, true);
  };
  const TreeCase plain{"", true, icNone, 20, false};
  std::string name;
  const Case cases[] = {
      {"nothing between", plain, false, 1, nullptr},
      {"compressed leaves", {"", true, icFull, 20, false}, false, 1, nullptr},
      {"two entries a page", {"", true, icNone, 335, false}, false, 1, nullptr},
      {"no key statistics", {"", true, icNone, 20, true}, false, 1, nullptr},
      {"a duplicate of the greatest key", plain, false, 7,
       [&](TDataCursor* cursor, int32_t n, std::set<TKey>&) {
         EXPECT_EQ(RaisedError([&] { cursor->InsertKey(key(n).data(), n); }).Code, VASKOR_KEYVIOL);
         EXPECT_TRUE(cursor->KeyExists(key(n).data()));
       }},
      {"a key below the greatest", plain, false, 5,
       [&](TDataCursor* cursor, int32_t n, std::set<TKey>& model) {
         const TKey below = key(n - 1, "a");
         EXPECT_FALSE(cursor->KeyExists(below.data()));
         cursor->InsertKey(below.data(), n);
         model.insert(below);
       }},
      {"the greatest key deleted", plain, false, 3,
       [&](TDataCursor* cursor, int32_t n, std::set<TKey>& model) {
         cursor->DeleteKey(key(n).data());
         model.erase(key(n));
         EXPECT_FALSE(cursor->KeyExists(key(n).data()));
         // A key between the one before and the one deleted belongs to the same leaf, behind its last.
         const TKey between = key(n - 1, "z");
         cursor->InsertKey(between.data(), n);
         model.insert(between);
       }},
      {"keys of the other index", plain, false, 2,
       [&](TDataCursor* cursor, int32_t n, std::set<TKey>&) {
         cursor->SetActiveIndex(0);
         TKeyBuffer primary{};
         EncodeIntegerKey(n, primary.data());
         cursor->InsertKey(primary.data(), n);
         cursor->SetActiveIndex(1);
       }},
      {"a greater key from a second cursor", plain, true, 11,
       [&](TDataCursor* cursor, int32_t n, std::set<TKey>& model) {
         TDataCursor* other = OpenCursor(name, false);
         other->SetActiveIndex(1);
         const TKey far = key(n + 1000000);
         other->InsertKey(far.data(), n);
         other->Destroy();
         model.insert(far);
         EXPECT_TRUE(cursor->KeyExists(far.data()));
         EXPECT_EQ(RaisedError([&] { cursor->InsertKey(far.data(), n); }).Code, VASKOR_KEYVIOL);
       }},
  };
  int table = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    name = "ascending" + std::to_string(++table);
    TDataCursor* cursor = OpenKeyTable(c.Tree, name);
    if (c.Shared) {
      cursor->Destroy();
      cursor = OpenCursor(name, false);
      cursor->SetActiveIndex(1);
    }
    std::set<TKey> model;
    const int32_t count = c.Tree.TextSize > 100 ? 300 : 3000;
    for (int32_t n = 1; n <= count; ++n) {
      const TKey next = key(n);
      ASSERT_FALSE(cursor->KeyExists(next.data())) << n;
      cursor->InsertKey(next.data(), n);
      model.insert(next);
      if (c.Between && n > 1 && n % c.Every == 0) c.Between(cursor, n, model);
      if (HasFailure()) break;
    }
    ASSERT_NO_FATAL_FAILURE(Validate(cursor, model, !c.Tree.NoKeyStatistics, true));
    for (const TKey& k : model) EXPECT_TRUE(cursor->KeyExists(k.data()));
    cursor->Destroy();
  }
}

// Appends at the right end interleaved with changes elsewhere, by this cursor and by a second one on the
// same table that appends and deletes too, with the whole tree checked after every step: neither cursor
// may insert along a remembered rightmost path that the other's change left stale, and the splits at the
// right end must leave every page, count and link as a search expects.
TEST_F(BTreeTest, RightEndAppendsMixedWithOtherChangesStayValidAfterEveryStep) {
  struct Case {
    const char* Name;
    TreeCase Tree;
    // One letter a step, repeated: a this cursor appends the next greatest key, o the second cursor
    // does; i inserts a key below the greatest, d deletes the greatest key, m a middle one, x has the
    // second cursor delete the greatest.
    const char* Steps;
  };
  const TreeCase pairs{"", true, icNone, 335, false};  // two entries a page: a split every other key
  const Case cases[] = {
      {"appends and keys below", pairs, "aaiaam"},
      {"the greatest deleted between appends", pairs, "aadaad"},
      {"both cursors append in turn", pairs, "aoaaoo"},
      {"the second cursor deletes the greatest", pairs, "aaoxaox"},
      {"compressed leaves", {"", true, icFull, 20, false}, "aaaaiadomxaaoo"},
      {"no key statistics", {"", true, icNone, 335, true}, "aaiadomx"},
      {"not unique", {"", false, icFull, 20, false}, "aaoaidmaxo"},
  };
  int table = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = "rightend" + std::to_string(++table);
    OpenKeyTable(c.Tree, name)->Destroy();
    TDataCursor* cursor = OpenCursor(name, false);
    TDataCursor* other = OpenCursor(name, false);
    cursor->SetActiveIndex(1);
    other->SetActiveIndex(1);
    const bool unique = c.Tree.Unique;
    std::set<TKey> model;
    int32_t n = 0;
    const auto key = [&](int32_t number, const char* suffix) {
      char text[32];
      std::snprintf(text, sizeof text, "k%06d%s", number, suffix);
      return MakeKey(text, number, unique);
    };
    const auto append = [&](TDataCursor* by) {
      ++n;
      const TKey next = key(n, "");
      ASSERT_FALSE(by->KeyExists(next.data()));
      by->InsertKey(next.data(), n);
      model.insert(next);
    };
    const auto remove = [&](TDataCursor* by, const TKey& gone) {
      by->DeleteKey(gone.data());
      model.erase(gone);
    };
    const size_t steps = c.Tree.TextSize > 100 ? 300 : 1200;
    for (size_t step = 0; step < steps && !HasFailure(); ++step) {
      const char op = c.Steps[step % std::strlen(c.Steps)];
      SCOPED_TRACE(std::string("step ") + std::to_string(step) + " " + op);
      switch (op) {
        case 'a':
          append(cursor);
          break;
        case 'o':
          append(other);
          break;
        case 'i': {
          const TKey below = key(n / 2 + 1, "i");
          if (model.count(below) == 0 && n > 1) {
            cursor->InsertKey(below.data(), n);
            model.insert(below);
          }
          break;
        }
        case 'd':
          if (!model.empty()) remove(cursor, *model.rbegin());
          break;
        case 'm':
          if (!model.empty()) remove(cursor, *std::next(model.begin(), static_cast<long>(model.size() / 2)));
          break;
        case 'x':
          if (!model.empty()) remove(other, *model.rbegin());
          break;
      }
      ASSERT_NO_FATAL_FAILURE(Validate(cursor, model, !c.Tree.NoKeyStatistics, false));
    }
    ASSERT_NO_FATAL_FAILURE(Validate(other, model, !c.Tree.NoKeyStatistics, true));
    for (const TKey& k : model) EXPECT_TRUE(cursor->KeyExists(k.data()));
    other->Destroy();
    cursor->Destroy();
  }
}

// Runs of keys behind the greatest go in as single inserts would put them: a run stops at a key that is
// not past the one before (a duplicate raises through the single insert after it), and a run after
// another cursor's change finds its leaf by a descent, never along a stale rightmost path.
TEST_F(BTreeTest, RunsOfAscendingKeysGoInBehindTheGreatestAsSingleInsertsWould) {
  struct Case {
    const char* Name;
    TreeCase Tree;
  };
  const Case cases[] = {
      {"plain", {"", true, icNone, 20, false}},
      {"compressed leaves", {"", true, icFull, 20, false}},
      {"two entries a page", {"", true, icNone, 335, false}},
      {"no key statistics", {"", true, icNone, 20, true}},
      {"not unique", {"", false, icFull, 20, false}},
  };
  int table = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = "runs" + std::to_string(++table);
    OpenKeyTable(c.Tree, name)->Destroy();
    TDataCursor* cursor = OpenCursor(name, false);
    TDataCursor* other = OpenCursor(name, false);
    cursor->SetActiveIndex(1);
    other->SetActiveIndex(1);
    const bool unique = c.Tree.Unique;
    std::mt19937 random(77);
    std::set<TKey> model;
    int32_t n = 0;
    const auto key = [&](int32_t number, const char* suffix) {
      char text[32];
      std::snprintf(text, sizeof text, "k%06d%s", number, suffix);
      return MakeKey(text, number, unique);
    };
    size_t inRuns = 0;
    size_t total = 0;
    const int batches = c.Tree.TextSize > 100 ? 60 : 200;
    for (int batch = 0; batch < batches && !HasFailure(); ++batch) {
      SCOPED_TRACE("batch " + std::to_string(batch));
      std::vector<TKey> keys;
      const int count = 1 + static_cast<int>(random() % 40);
      for (int k = 0; k < count; ++k) {
        const uint32_t roll = random() % 20;
        if (roll == 0 && n > 2) {
          keys.push_back(key(n / 2, "b"));  // below the greatest
        } else if (roll == 1 && !keys.empty() && unique) {
          keys.push_back(keys.back());  // a duplicate of the key before
        } else {
          keys.push_back(key(++n, ""));
        }
      }
      std::vector<uint8_t> run;
      std::vector<int32_t> records;
      for (const TKey& k : keys) {
        run.insert(run.end(), k.begin(), k.end());
        records.push_back(static_cast<int32_t>(records.size()) + 1);
      }
      for (size_t done = 0; done < keys.size();) {
        const size_t placed =
            cursor->AppendKeys(run.data() + done * keySize_, records.data() + done, keys.size() - done);
        ASSERT_LE(placed, keys.size() - done);
        for (size_t i = done; i < done + placed; ++i) EXPECT_TRUE(model.insert(keys[i]).second);
        inRuns += placed;
        done += placed;
        if (done == keys.size()) break;
        if (model.count(keys[done]) != 0) {
          EXPECT_EQ(RaisedError([&] { cursor->InsertKey(keys[done].data(), records[done]); }).Code,
                    VASKOR_KEYVIOL);
        } else {
          cursor->InsertKey(keys[done].data(), records[done]);
          model.insert(keys[done]);
        }
        ++done;
      }
      total += keys.size();
      if (batch % 9 == 4) {
        // The second cursor appends past the greatest and deletes it again.
        const TKey far = key(n + 1, "o");
        other->InsertKey(far.data(), 1);
        other->DeleteKey(far.data());
      } else if (batch % 9 == 7 && !model.empty()) {
        other->DeleteKey(model.rbegin()->data());
        model.erase(std::prev(model.end()));
      }
      ASSERT_NO_FATAL_FAILURE(Validate(cursor, model, !c.Tree.NoKeyStatistics, false));
    }
    ASSERT_NO_FATAL_FAILURE(Validate(other, model, !c.Tree.NoKeyStatistics, true));
    // Most keys went in by runs (with two entries a page every other one splits its leaf and ends its
    // run), so that the runs met splits at every level.
    EXPECT_GT(inRuns, c.Tree.TextSize > 100 ? total / 3 : total / 2);
    EXPECT_GE(maxDepth_, 3);
    other->Destroy();
    cursor->Destroy();
  }
}

TEST_F(BTreeTest, PagesSurviveWritingAndReopening) {
  TDataCursor* cursor = OpenKeyTable({"", false, icFull, 20, false});
  const std::set<TKey> model = FillAndReopen(cursor, 3000);
  ASSERT_NO_FATAL_FAILURE(Validate(cursor, model, true, true));
  cursor->Destroy();
}

// A leaf that a change of keys reads enters the old end of the index cache (a load sweeps over more
// leaves than the cache holds); one that a lookup reads enters the newest end, as a working set does.
TEST_F(BTreeTest, LeavesReadForKeyChangesEnterTheCacheOld) {
  struct Case {
    const char* Name;
    std::function<void(TDataCursor*, const TKey&)> Operation;
    bool EntersOld;
  };
  const Case cases[] = {
      {"a lookup", [](TDataCursor* c, const TKey& key) { c->KeyRecordNumber(key.data()); }, false},
      {"a key check", [](TDataCursor* c, const TKey& key) { c->KeyExists(key.data()); }, true},
      {"an insert",
       [](TDataCursor* c, const TKey& key) {
         TKey beside = key;  // another record id: the same leaf, or the one next to it
         beside.back() ^= 0x55;
         c->InsertKey(beside.data(), 9000);
       },
       true},
      {"a delete", [](TDataCursor* c, const TKey& key) { c->DeleteKey(key.data()); }, true},
  };
  int32_t table = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TDataCursor* cursor = OpenKeyTable({"", false, icNone, 20, false}, "old" + std::to_string(++table));
    const std::set<TKey> model = FillAndReopen(cursor, 3000);
    TIndexFile& file = cursor->Table()->IndexFile();
    ASSERT_EQ(file.CachedCount(), 0) << "reopened with an empty cache";
    const TKey& middle = *std::next(model.begin(), 1500);
    c.Operation(cursor, middle);
    const std::vector<int32_t> order = file.RecencyOrder();
    ASSERT_GE(order.size(), 2u) << "a branch and a leaf were read";
    const auto typeOf = [&](int32_t number) {
      TPage* page = nullptr;
      EXPECT_TRUE(cursor->Table()->GetPage(cursor, index_, number, page));
      const uint8_t type = page->GetPageType();
      cursor->Table()->ReleasePage(page);
      return type;
    };
    // The descent reads the root first and the leaf last.
    EXPECT_EQ(typeOf(order.front()), c.EntersOld ? ptLeaf : ptRootBranch);
    EXPECT_EQ(typeOf(order.back()) == ptLeaf, !c.EntersOld);
    cursor->Destroy();
  }
}

// ---- The pages on disk

// A table "numbers" of one integer N under a unique primary index in pages of 1 KB, filled by appends and
// read back from the bytes of its index file after the cursor is closed.
class BTreeFileTest : public CursorTest {
 protected:
  struct DiskPage {
    uint8_t Type = 0;
    int32_t Keys = 0;
    int32_t Prev = 0;
    int32_t Next = 0;
    std::vector<int32_t> Refs;    // branch: child pages
    std::vector<int32_t> Counts;  // branch: keys below each child
  };
  struct DiskIndex {
    int32_t Root = 0;
    int32_t FreeHead = 0;
    int32_t NextPage = 0;
    std::vector<uint8_t> Bytes;
    DiskPage Page(int32_t number) const {
      const size_t at = 25088 + static_cast<size_t>(number - 1) * 1024;
      EXPECT_LE(at + 1024, Bytes.size()) << "page " << number;
      DiskPage page;
      if (at + 1024 > Bytes.size()) return page;
      const uint8_t* p = Bytes.data() + at;
      page.Type = p[0];
      page.Keys = p[1] | p[2] << 8;
      page.Prev = GetInt32LE(p + 3);
      page.Next = GetInt32LE(p + 7);
      // Branch entries: key of 5 bytes (the integer's), child page, keys below.
      for (int32_t n = 0; page.Type <= 1 && n < page.Keys; ++n) {
        page.Refs.push_back(GetInt32LE(p + 13 + n * 13 + 5));
        page.Counts.push_back(GetInt32LE(p + 13 + n * 13 + 9));
      }
      return page;
    }
    std::vector<int32_t> FreeChain() const {
      std::vector<int32_t> chain;
      for (int32_t page = FreeHead; page != 0 && chain.size() < 100; page = Page(page).Next)
        chain.push_back(page);
      return chain;
    }
  };

  void Create(const std::string& name) {
    std::vector<TFieldDescriptor> fields = {Field(1, "N", fdInteger)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0].FieldNumbers[0] = 1;
    TDataCursor* creator = NewCursor(name, true);
    creator->CreateTable(0, 1, 0, false, "", "", 1024, 64, 0, nullptr, {}, {}, false, fields, 0, indexes,
                         false);
    creator->FreeCursor();
  }

  // Appends `from` to `to` to table `name` and, with `remove`, deletes every record after in the order of
  // N; closes the table.
  void Run(const std::string& name, int32_t from, int32_t to, bool remove) {
    TDataCursor* cursor = OpenCursor(name);
    std::vector<uint8_t> record(cursor->RecordSize());
    for (int32_t n = from; n <= to; ++n) {
      cursor->InitRecord(record.data());
      uint8_t value[4];
      PutInt32LE(value, n);
      cursor->PutField(1, record.data(), false, false, value);
      cursor->AppendRecord(record.data(), false, true);
    }
    cursor->SetIndexNumber(0);
    while (remove) {
      cursor->SetToBegin();
      if (cursor->GetNextRecord(record.data()) != 0) break;
      cursor->DeleteRecord(record.data(), false);
    }
    cursor->FreeCursor();
  }

  DiskIndex Read(const std::string& name) const {
    DiskIndex index;
    std::ifstream in(Path(name + ".idx"), std::ios::binary);
    index.Bytes.assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_GE(index.Bytes.size(), 25088u);
    if (index.Bytes.size() < 25088) return index;
    index.FreeHead = GetInt32LE(index.Bytes.data() + 25);
    index.NextPage = GetInt32LE(index.Bytes.data() + 29);
    index.Root = GetInt32LE(index.Bytes.data() + 34);
    return index;
  }
};

TEST_F(BTreeFileTest, ARootLeafSplitsIntoItselfAndANewPageUnderANewRoot) {
  Create("numbers");
  Run("numbers", 1, 112, false);
  const DiskIndex full = Read("numbers");
  const int32_t leaf = full.Root;
  ASSERT_EQ(full.Page(leaf).Type, ptRootLeaf);
  ASSERT_EQ(full.Page(leaf).Keys, 112) << "a full root leaf";

  Run("numbers", 113, 113, false);
  const DiskIndex split = Read("numbers");
  // The old root keeps the larger half as a leaf, the next page takes the rest and the one after is the
  // root branch above them.
  EXPECT_EQ(split.Root, leaf + 2);
  const DiskPage left = split.Page(leaf);
  const DiskPage right = split.Page(leaf + 1);
  const DiskPage root = split.Page(leaf + 2);
  EXPECT_EQ(left.Type, ptLeaf);
  EXPECT_EQ(left.Keys, 57);
  EXPECT_EQ(left.Prev, 0);
  EXPECT_EQ(left.Next, leaf + 1);
  EXPECT_EQ(right.Type, ptLeaf);
  EXPECT_EQ(right.Keys, 56);
  EXPECT_EQ(right.Prev, leaf);
  EXPECT_EQ(right.Next, 0);
  EXPECT_EQ(root.Type, ptRootBranch);
  EXPECT_EQ(root.Refs, (std::vector<int32_t>{leaf, leaf + 1}));
  EXPECT_EQ(root.Counts, (std::vector<int32_t>{57, 56}));
  EXPECT_EQ(split.NextPage, leaf + 3);
  EXPECT_EQ(split.FreeHead, 0);

  // The first leaf emptied is freed and the root of one entry gives way to the other leaf, which becomes
  // the root leaf; emptied, that one is freed last.
  Run("numbers", 0, -1, true);
  const DiskIndex empty = Read("numbers");
  EXPECT_EQ(empty.Root, 0);
  EXPECT_EQ(empty.FreeChain(), (std::vector<int32_t>{leaf + 1, leaf + 2, leaf}));
}

TEST_F(BTreeFileTest, ALeafBelowTheRootSplitsIntoItselfAndTheNextNewPage) {
  Create("numbers");
  Run("numbers", 1, 170, false);
  const DiskIndex index = Read("numbers");
  const DiskPage root = index.Page(index.Root);
  ASSERT_EQ(root.Type, ptRootBranch);
  ASSERT_EQ(root.Keys, 3);
  const int32_t leaf = root.Refs[0];
  // The second leaf, full at 170, kept the larger half; the new page after the root took the rest.
  EXPECT_EQ(root.Refs, (std::vector<int32_t>{leaf, leaf + 1, leaf + 3}));
  EXPECT_EQ(root.Counts, (std::vector<int32_t>{57, 57, 56}));
  EXPECT_EQ(index.Page(leaf + 1).Next, leaf + 3);
  EXPECT_EQ(index.Page(leaf + 3).Prev, leaf + 1);
  EXPECT_EQ(index.Page(leaf + 3).Next, 0);
  EXPECT_EQ(index.Page(leaf + 3).Type, ptLeaf);

  // Emptied, the index has no root and every page is on the free chain.
  Run("numbers", 0, -1, true);
  const DiskIndex empty = Read("numbers");
  EXPECT_EQ(empty.Root, 0);
  std::vector<int32_t> chain = empty.FreeChain();
  std::sort(chain.begin(), chain.end());
  EXPECT_EQ(chain, (std::vector<int32_t>{leaf, leaf + 1, leaf + 2, leaf + 3}));
}

TEST_F(BTreeFileTest, ARootBranchSplitsIntoItselfAndANewPageUnderANewRoot) {
  Create("numbers");
  // Ascending appends leave every left leaf with 57 keys: the root branch of 77 entries is full at the
  // 78th leaf.
  int32_t appended = 113;
  Run("numbers", 1, appended, false);
  const int32_t oldRoot = Read("numbers").Root;
  while (Read("numbers").Root == oldRoot && appended < 6000) {
    Run("numbers", appended + 1, appended + 57, false);
    appended += 57;
  }
  const DiskIndex split = Read("numbers");
  ASSERT_NE(split.Root, oldRoot) << "the root branch never split";
  const DiskPage root = split.Page(split.Root);
  const DiskPage left = split.Page(oldRoot);
  ASSERT_EQ(root.Type, ptRootBranch);
  ASSERT_EQ(root.Keys, 2);
  EXPECT_EQ(root.Refs[0], oldRoot) << "the old root keeps the first half";
  EXPECT_EQ(left.Type, ptBranch);
  EXPECT_EQ(left.Next, root.Refs[1]);
  const DiskPage right = split.Page(root.Refs[1]);
  EXPECT_EQ(right.Type, ptBranch);
  EXPECT_EQ(right.Prev, oldRoot);
  EXPECT_EQ(left.Keys + right.Keys, 78);
  EXPECT_EQ(left.Keys, 78 - 78 / 2);
  EXPECT_LT(root.Refs[1], split.Root) << "the new branch is taken before the new root";
  EXPECT_EQ(root.Counts[0] + root.Counts[1], appended);
}

}  // namespace
}  // namespace vaskor::test
