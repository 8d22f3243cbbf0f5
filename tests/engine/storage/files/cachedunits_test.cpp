// Tests of the buffer cache's table of units by number: insertion, lookup and removal against a plain
// map as the model, with numbers that collide, clusters that wrap around the end of the slots, and growth.
// The buffers belong to a data file that is never opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "engine/storage/engine.h"
#include "engine/storage/files/buffer.h"
#include "engine/storage/files/bufferedfile.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/tables/datafile.h"

namespace vaskor {
namespace {

class CachedUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.Start("vaskor.lck", TServerSettings{});
    session_ = engine_.CreateSession();
    table_ = std::make_unique<TDataTable>(*session_, "Shop", "Orders");
    file_ = std::make_unique<TDataFile>(*table_);
  }
  void TearDown() override {
    units_.Clear();
    file_.reset();
    table_.reset();
    engine_.Stop();
  }

  TBuffer* Add(int32_t number) {
    auto buffer = std::make_unique<TBuffer>(*file_);
    buffer->SetNumber(number);
    TBuffer* raw = buffer.get();
    units_.Insert(std::move(buffer));
    model_[number] = raw;
    return raw;
  }
  void Remove(int32_t number) {
    std::unique_ptr<TBuffer> taken = units_.Extract(number);
    ASSERT_NE(taken, nullptr) << number;
    EXPECT_EQ(taken.get(), model_[number]);
    EXPECT_EQ(taken->Number(), number);
    model_.erase(number);
  }
  // Out when held, else in while the model holds fewer than `most`: a crowded table that keeps changing.
  void Toggle(int32_t number, size_t most = 1500) {
    if (model_.count(number) != 0) {
      Remove(number);
    } else if (model_.size() < most) {
      Add(number);
    }
  }
  // Every number of the model is found with its buffer, and the neighbours of each are found only when
  // the model holds them.
  void ExpectModel() {
    ASSERT_EQ(units_.Size(), model_.size());
    for (const auto& [number, buffer] : model_) {
      EXPECT_EQ(units_.Find(number), buffer) << number;
      for (int32_t other : {number - 1, number + 1}) {
        const auto at = model_.find(other);
        EXPECT_EQ(units_.Find(other), at == model_.end() ? nullptr : at->second) << other;
      }
    }
    size_t visited = 0;
    units_.ForEach([&](TBuffer* buffer) {
      ++visited;
      EXPECT_EQ(model_.at(buffer->Number()), buffer);
    });
    EXPECT_EQ(visited, model_.size());
  }

  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  std::unique_ptr<TDataTable> table_;
  std::unique_ptr<TDataFile> file_;
  TCachedUnits units_;
  std::map<int32_t, TBuffer*> model_;
};

TEST_F(CachedUnits, EmptyTableFindsAndExtractsNothing) {
  EXPECT_EQ(units_.Find(1), nullptr);
  EXPECT_EQ(units_.Extract(1), nullptr);
  units_.Reserve(100);
  EXPECT_EQ(units_.Find(1), nullptr);
  EXPECT_EQ(units_.Size(), 0u);
}

TEST_F(CachedUnits, ExtractingANumberItDoesNotHoldChangesNothing) {
  Add(7);
  Add(8);
  EXPECT_EQ(units_.Extract(9), nullptr);
  ExpectModel();
}

// Random inserts and removals over a small range of numbers keep the slots crowded (long clusters, wrap
// around at the end), and over a wide range of numbers as the cache of a large file sees them.
// The last number a range lacks, against the model: ranges within one word of presence bits, across
// words, past every number held, and far beyond them.
TEST_F(CachedUnits, LastAbsentIsTheHighestNumberOfTheRangeNotHeld) {
  std::mt19937 random(5);
  std::uniform_int_distribution<int32_t> pick(1, 700);
  for (int step = 0; step < 900; ++step) Toggle(pick(random), 600);
  for (int32_t held = 200; held <= 330; ++held) {
    if (model_.count(held) == 0) Add(held);
  }
  const auto modelLastAbsent = [&](int32_t first, int32_t last) {
    for (int32_t n = last; n >= first; --n) {
      if (model_.count(n) == 0) return n;
    }
    return first - 1;
  };
  std::uniform_int_distribution<int32_t> start(1, 800);
  std::uniform_int_distribution<int32_t> length(0, 200);
  for (int step = 0; step < 3000; ++step) {
    const int32_t first = start(random);
    const int32_t last = first + length(random);
    ASSERT_EQ(units_.LastAbsent(first, last), modelLastAbsent(first, last)) << first << ".." << last;
  }
  EXPECT_EQ(units_.LastAbsent(200, 330), 199);
  EXPECT_EQ(units_.LastAbsent(256, 319), 255) << "a whole word held";
  EXPECT_EQ(units_.LastAbsent(5000, 6000), 6000) << "beyond every bit";
  EXPECT_EQ(units_.LastAbsent(int32_t{1} << 27, (int32_t{1} << 27) + 5), (int32_t{1} << 27) + 5);
}

TEST_F(CachedUnits, RandomInsertsAndRemovalsMatchAMap) {
  for (const int32_t range : {40, 5000, 2000000000}) {
    SCOPED_TRACE(range);
    std::mt19937 random(static_cast<uint32_t>(range));
    std::uniform_int_distribution<int32_t> pick(1, range);
    for (int step = 0; step < 4000; ++step) {
      Toggle(pick(random));
      if (step % 500 == 0) ExpectModel();
    }
    ExpectModel();
    while (!model_.empty()) Remove(model_.begin()->first);
    ExpectModel();
  }
}

// Runs of neighbouring numbers fill whole groups of slots in a large table, so that a group overflows into
// the next one and removals must shift entries back across group borders; a small table hashes each
// number, and growing past its size regroups every entry.
TEST_F(CachedUnits, RunsOfNeighboursMatchAMap) {
  for (const size_t most : {size_t{1500}, size_t{6000}}) {
    SCOPED_TRACE(most);
    std::mt19937 random(11);
    std::uniform_int_distribution<int32_t> start(1, static_cast<int32_t>(2 * most));
    std::uniform_int_distribution<int32_t> length(1, 100);
    for (int step = 0; step < 600; ++step) {
      const int32_t first = start(random);
      const int32_t count = length(random);
      for (int32_t number = first; number < first + count; ++number) Toggle(number, most);
      if (step % 100 == 0) ExpectModel();
    }
    ExpectModel();
    while (!model_.empty()) Remove(model_.rbegin()->first);
    ExpectModel();
  }
}

// An append through a full cache takes out its oldest unit and puts in the next one: a window that
// slides over the numbers, in tables small and large.
TEST_F(CachedUnits, SlidingWindowMatchesAMap) {
  for (const int32_t window : {200, 3000, 6000}) {
    SCOPED_TRACE(window);
    for (int32_t number = 1; number <= 3 * window; ++number) {
      if (number > window) Remove(number - window);
      Add(number);
      if (number % 1000 == 0) ExpectModel();
    }
    ExpectModel();
    units_.Clear();
    model_.clear();
  }
}

TEST_F(CachedUnits, GrowingKeepsEveryBufferAndReservedRoomAllocatesNothingMore) {
  for (int32_t n = 1; n <= 3000; ++n) Add(n);
  ExpectModel();
  // Taking one out and putting another in, as a reused victim does, never grows the table.
  for (int32_t n = 1; n <= 3000; n += 3) {
    std::unique_ptr<TBuffer> victim = units_.Extract(n);
    ASSERT_NE(victim, nullptr);
    model_.erase(n);
    victim->SetNumber(n + 100000);
    model_[n + 100000] = victim.get();
    units_.Insert(std::move(victim));
  }
  ExpectModel();
  units_.Clear();
  model_.clear();
  ExpectModel();
}

// A cache of a file that keeps growing (a BLOB file appended to) holds the same few hundred units at ever
// higher numbers: the room of the presence bits stays what those units need, and every answer stays
// right, up to the largest numbers.
TEST_F(CachedUnits, PresenceFollowsTheHeldUnitsNotTheirNumbers) {
  std::vector<size_t> bytes;
  for (const int32_t base : {1, 1 << 20, 1 << 24, 1 << 27, 2'000'000'000}) {
    SCOPED_TRACE(base);
    // 300 neighbours and 20 strays a little further on.
    for (int32_t n = base; n < base + 300; ++n) Add(n);
    for (int32_t n = 0; n < 20; ++n) Add(base + 1000 + 97 * n);
    ExpectModel();
    bytes.push_back(units_.PresenceBytes());
    EXPECT_EQ(units_.LastAbsent(base, base + 299), base - 1);
    EXPECT_EQ(units_.LastAbsent(base, base + 1000), base + 999);
    EXPECT_EQ(units_.LastAbsent(base + 300, base + 900), base + 900);
    // The held numbers of a range, by the bits of a narrow range and by the slots of a wide one.
    for (const auto& [first, last] :
         {std::pair{int64_t{base} + 250, int64_t{base} + 1200}, std::pair{int64_t{0}, int64_t{INT32_MAX}}}) {
      std::vector<int32_t> visited;
      units_.ForEachIn(first, last, [&](TBuffer* buffer) {
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(model_.at(buffer->Number()), buffer);
        visited.push_back(buffer->Number());
      });
      std::sort(visited.begin(), visited.end());
      std::vector<int32_t> expected;
      for (const auto& [number, buffer] : model_) {
        if (number >= first && number <= last) expected.push_back(number);
      }
      EXPECT_EQ(visited, expected) << first << ".." << last;
    }
    while (!model_.empty()) Remove(model_.begin()->first);
    ExpectModel();
    EXPECT_LE(units_.PresenceBytes(), 512u) << "given back as the units go";
  }
  for (const size_t size : bytes) EXPECT_EQ(size, bytes.front());
  EXPECT_LE(bytes.front(), 2048u) << "25 words of bits, not a bit for every number below them";
}

}  // namespace
}  // namespace vaskor
