// The engine's locale list: entry 0 and the sorted entries, lookups by id and name, collation orders
// (identity, locale order, stable order of equal characters, one build under concurrent first use),
// format settings of locale 0, of real locales and of unknown ids, and the process-wide settings.
#include "engine/storage/locales.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/keys.h"
#include "engine/storage/engine.h"
#include "platform/locale/locale.h"

namespace vaskor {
namespace {

// Each test gets its own engine, because gtest builds a new fixture object per test. SetUp starts
// the engine, which fills the locale list, and TearDown stops it. Collation orders are built on
// first request and kept by their entry, so a test that checks OrderBuilt depends on no earlier
// test having asked for that order. The plain TEST cases further down make their own engine,
// either to control Start and Stop themselves or because they need no started engine.
class LocaleListTest : public testing::Test {
 protected:
  void SetUp() override { engine.Start("vaskor.lck", TServerSettings{}); }
  void TearDown() override { engine.Stop(); }

  // An order maps place to character, so the index of c is its rank, and a smaller result means c
  // sorts earlier. A character missing from the order would give order.size(), which is greater
  // than every real place.
  size_t PositionOf(const TCollationOrder& order, uint8_t c) {
    return static_cast<size_t>(std::find(order.begin(), order.end(), c) - order.begin());
  }

  TDataEngine engine;
};

TEST_F(LocaleListTest, EntryZeroIsAnsiStandard) {
  ASSERT_GT(engine.LocaleCount(), 1u);
  const TDataLocale* first = engine.LocaleAt(0);
  // ASSERT rather than EXPECT, since the lines below dereference the pointer and a null must end
  // the test here.
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->LocaleId(), 0u);
  EXPECT_EQ(first->Name(), "ANSI Standard");
  EXPECT_EQ(first->ShortName(), "ANSI");
  EXPECT_EQ(&first->DataEngine(), &engine);
  // The last valid index is LocaleCount() - 1. One past it must give null, not a reference to some
  // entry.
  EXPECT_EQ(engine.LocaleAt(engine.LocaleCount()), nullptr);
}

TEST_F(LocaleListTest, HoldsEverySupportedLocaleOnceSortedByName) {
  // The platform's table (phone book included) plus entry 0.
  EXPECT_EQ(engine.LocaleCount(), SupportedLocales().size() + 1);
  std::set<uint32_t> ids;
  for (size_t i = 1; i < engine.LocaleCount(); ++i) {
    const TDataLocale* entry = engine.LocaleAt(i);
    // insert().second is false when the id is already in the set, so a locale listed twice fails
    // at its second entry.
    EXPECT_TRUE(ids.insert(entry->LocaleId()).second) << std::hex << entry->LocaleId();
    EXPECT_NE(entry->LocaleId(), 0u);
    EXPECT_FALSE(entry->ShortName().empty());
    // Entry 0 stays in front whatever its name, so the first pair compared is entries 1 and 2.
    if (i > 1) {
      const std::string& previous = engine.LocaleAt(i - 1)->Name();
      // CompareLocaleText must return 1 for the earlier name to count as sorting before the later
      // one. This differs from CompareCharByLocale below, whose result is tested against zero.
      // Requiring 1 for each pair also rules out neighbours whose names compare as equal.
      EXPECT_EQ(CompareLocaleText(kUserDefaultLocale, 0, previous.c_str(), -1, entry->Name().c_str(), -1), 1)
          << previous << " / " << entry->Name();
    }
  }
}

// The entries are found by id because their index depends on the name sort. 0x10407 is 0x0407 with
// one more bit set above the low sixteen, so a lookup that cut ids to 16 bits would mix up the
// two.
TEST_F(LocaleListTest, HoldsGermanyAndThePhoneBook) {
  const TDataLocale* germany = nullptr;
  const TDataLocale* phoneBook = nullptr;
  for (size_t i = 0; i < engine.LocaleCount(); ++i) {
    const TDataLocale* entry = engine.LocaleAt(i);
    if (entry->LocaleId() == 0x0407) germany = entry;
    if (entry->LocaleId() == 0x10407) phoneBook = entry;
  }
  ASSERT_NE(germany, nullptr);
  ASSERT_NE(phoneBook, nullptr);
  EXPECT_EQ(germany->Name(), "German (Germany)");
  EXPECT_EQ(germany->ShortName(), "DEU");
  EXPECT_EQ(phoneBook->Name(), "German (German Phone Book)");
  EXPECT_EQ(phoneBook->ShortName(), "DEP");
}

TEST_F(LocaleListTest, ValidLocales) {
  EXPECT_TRUE(engine.IsValidLocale(0));
  EXPECT_TRUE(engine.IsValidLocale(0x0409));
  EXPECT_TRUE(engine.IsValidLocale(0x10407));
  EXPECT_FALSE(engine.IsValidLocale(0x9999));
  EXPECT_FALSE(engine.IsValidLocale(0xFFFFFFFF));
}

// LocaleIdFromName returns 0 both for entry 0 and for a name it does not find. Only
// LocaleNameExists tells them apart: "ANSI Standard" gives true and 0, "German" gives false and 0.
// Callers that must know the difference need both calls.
TEST_F(LocaleListTest, LookupByNameIgnoresCase) {
  struct TNameCase {
    const char* Name;
    bool Exists;
    uint32_t Id;
  };
  const TNameCase cases[] = {
      {"ANSI Standard", true, 0},
      {"ansi standard", true, 0},
      {"German (Germany)", true, 0x0407},
      {"GERMAN (GERMANY)", true, 0x0407},
      {"german (german phone book)", true, 0x10407},
      {"English (United States)", true, 0x0409},
      {"German", false, 0},  // a prefix is no match
      {"German (Germany) ", false, 0},
      {"Klingon (Qo'noS)", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine.LocaleNameExists(c.Name), c.Exists) << c.Name;
    EXPECT_EQ(engine.LocaleIdFromName(c.Name), c.Id) << c.Name;
  }
}

TEST_F(LocaleListTest, IdentityOrderForAnsiStandardAndUnknownIds) {
  for (uint32_t id : {0u, 0x9999u, 0xFFFFFFFFu}) {
    const TCollationOrder& order = engine.GetLocaleSortTable(id);
    for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i) << std::hex << id;
  }
  // An unknown id shares entry 0's order and builds nothing else.
  EXPECT_EQ(&engine.GetLocaleSortTable(0x9999), &engine.GetLocaleSortTable(0));
  // Asking for entry 0's order marks it as built, although the result is the plain identity.
  EXPECT_TRUE(engine.LocaleAt(0)->OrderBuilt());
}

TEST_F(LocaleListTest, LocaleOrderKeepsControlCharactersAndSortsTheRest) {
  for (uint32_t id : {0x0409u, 0x0407u, 0x10407u, 0x0419u, 0x041Fu, 0x0411u}) {
    SCOPED_TRACE(testing::Message() << std::hex << "locale " << id);
    const TCollationOrder& order = engine.GetLocaleSortTable(id);
    // Places 0 to 31 hold the control characters at their own byte values, so the locale's
    // comparison applies only from place 32 on.
    for (size_t i = 0; i < 32; ++i) ASSERT_EQ(order[i], i);
    // Sorting a copy shows that the order is a permutation. If 'a' (97) stood in it twice and 'b'
    // (98) were missing, sorted[98] would be 97 and the check would fail.
    std::vector<uint8_t> sorted(order.begin(), order.end());
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);  // every character once
    // Ascending by the locale; characters it holds equal stay in byte order.
    for (size_t i = 32; i + 1 < order.size(); ++i) {
      int result = CompareCharByLocale(id, order[i], order[i + 1]);
      ASSERT_LE(result, 0) << int(order[i]) << " " << int(order[i + 1]);
      if (result == 0) {
        // Breaking ties by byte value leaves one possible result for each locale, whichever sort
        // algorithm builds the order.
        ASSERT_LT(order[i], order[i + 1]);
      }
    }
  }
}

// Byte order would fail the first check, as 'B' is 66 and 'a' is 97. The case checks together
// require the sequence a, A, b.
TEST_F(LocaleListTest, EnglishOrderInterleavesCases) {
  const TCollationOrder& order = engine.GetLocaleSortTable(0x0409);
  EXPECT_LT(PositionOf(order, 'a'), PositionOf(order, 'B'));
  EXPECT_LT(PositionOf(order, 'B'), PositionOf(order, 'c'));
  EXPECT_LT(PositionOf(order, 'a'), PositionOf(order, 'A'));  // case counts, lower case first
  EXPECT_LT(PositionOf(order, 'A'), PositionOf(order, 'b'));
  // Accents do not count: a and a-acute are equal and keep their byte order.
  EXPECT_LT(PositionOf(order, 'a'), PositionOf(order, 0xE1));
  // 0xE1 is 225, far above 'b' (98), so this holds only if the locale really moved the accented
  // letter.
  EXPECT_LT(PositionOf(order, 0xE1), PositionOf(order, 'b'));
}

TEST_F(LocaleListTest, PhoneBookSortsUmlautsAsSpelledOut) {
  // a-umlaut is "ae" in the phone book, after every accented a; in the dictionary order it equals a
  // and so keeps its byte place among the accented a's (before a-ring, 0xE5).
  const TCollationOrder& dictionary = engine.GetLocaleSortTable(0x0407);
  const TCollationOrder& phoneBook = engine.GetLocaleSortTable(0x10407);
  // Compares the contents of the two orders, not their addresses.
  EXPECT_NE(dictionary, phoneBook);
  EXPECT_LT(PositionOf(dictionary, 0xE4), PositionOf(dictionary, 0xE5));
  // The byte values 0xE4 and 0xE5 would give the opposite result, so this holds only if the phone
  // book's own rule is applied. The next check keeps the letter ahead of 'b', since "ae" still
  // begins with a.
  EXPECT_GT(PositionOf(phoneBook, 0xE4), PositionOf(phoneBook, 0xE5));
  EXPECT_LT(PositionOf(phoneBook, 0xE4), PositionOf(phoneBook, 'b'));
}

TEST_F(LocaleListTest, ConcurrentFirstUseSeesTheWholeOrder) {
  // Each round takes a locale no thread has asked for yet, so all threads race to build it.
  const uint32_t locales[] = {0x0405, 0x040E, 0x0415, 0x041D, 0x0408};
  constexpr int kThreads = 8;
  for (uint32_t id : locales) {
    const TDataLocale* entry = nullptr;
    for (size_t i = 0; i < engine.LocaleCount(); ++i) {
      if (engine.LocaleAt(i)->LocaleId() == id) entry = engine.LocaleAt(i);
    }
    ASSERT_NE(entry, nullptr);
    // If the order were already built, the threads would only read it and the race would not be
    // exercised.
    ASSERT_FALSE(entry->OrderBuilt());
    // No thread passes the latch until all eight have arrived, so their calls start close
    // together. A latch counts down only once, hence a new one for each locale.
    std::latch start(kThreads);
    // Both vectors get their full size before the threads start. Each thread then writes only its
    // own slot, with no lock and no reallocation.
    std::vector<TCollationOrder> seen(kThreads);
    std::vector<const TCollationOrder*> where(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it. The rest is captured by
      // reference and stays alive until the join below.
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        const TCollationOrder& order = engine.GetLocaleSortTable(id);
        where[t] = &order;
        seen[t] = order;  // copied at once: a partial order would show here
      });
    }
    // The join makes the threads' writes visible to this one. It also comes before the next
    // ASSERT, which returns from the test on failure: destroying a thread that is still joinable
    // calls std::terminate.
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(entry->OrderBuilt());
    std::vector<uint8_t> sorted(seen[0].begin(), seen[0].end());
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i) << std::hex << id;
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(seen[t], seen[0]) << std::hex << id;
      // Equal addresses show that all threads were given one shared order, not equal copies.
      EXPECT_EQ(where[t], where[0]);
    }
  }
}

TEST(LocaleList, EmptyBeforeStartAndRebuiltAtEveryStart) {
  TDataEngine engine;
  EXPECT_EQ(engine.LocaleCount(), 0u);
  EXPECT_EQ(engine.LocaleAt(0), nullptr);
  EXPECT_EQ(engine.LocaleIdFromName("ANSI Standard"), 0u);
  EXPECT_FALSE(engine.LocaleNameExists("ANSI Standard"));
  // With no entries to look up, even a real locale id falls back to the identity order.
  EXPECT_EQ(engine.GetLocaleSortTable(0x0409), IdentityCollationOrder());

  engine.Start("vaskor.lck", TServerSettings{});
  size_t count = engine.LocaleCount();
  // A copy, not a reference, because it is compared after Stop has emptied the list.
  TCollationOrder english = engine.GetLocaleSortTable(0x0409);
  engine.Stop();
  EXPECT_EQ(engine.LocaleCount(), 0u);

  engine.Start("vaskor.lck", TServerSettings{});
  EXPECT_EQ(engine.LocaleCount(), count);
  EXPECT_EQ(engine.LocaleAt(0)->Name(), "ANSI Standard");
  EXPECT_EQ(engine.LocaleIdFromName("English (United States)"), 0x0409u);
  // Fresh entries: the order is built again, to the same result.
  for (size_t i = 0; i < engine.LocaleCount(); ++i) EXPECT_FALSE(engine.LocaleAt(i)->OrderBuilt());
  EXPECT_EQ(engine.GetLocaleSortTable(0x0409), english);
  engine.Stop();
}

// ---- Format settings

TEST(LocaleFormatSettings, AnsiStandardIsFixed) {
  // The engine is never started here: format settings do not depend on the locale list.
  TDataEngine engine;
  TLocaleFormatSettings settings;
  settings.CurrencyString = "stale";  // every field is written
  settings.ShortMonthNames[3] = "stale";
  engine.GetLocaleFormatSettings(0, settings);
  EXPECT_EQ(settings.CurrencyString, "");
  EXPECT_EQ(settings.CurrencyFormat, 0);
  EXPECT_EQ(settings.NegCurrFormat, 0);
  EXPECT_EQ(settings.ThousandSeparator, ',');
  EXPECT_EQ(settings.DecimalSeparator, '.');
  EXPECT_EQ(settings.CurrencyDecimals, 2);
  EXPECT_EQ(settings.DateSeparator, '-');
  EXPECT_EQ(settings.ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(settings.LongDateFormat, "dddd, mmmm dd, yyyy");
  EXPECT_EQ(settings.TimeSeparator, ':');
  EXPECT_EQ(settings.TimeAMString, "AM");
  EXPECT_EQ(settings.TimePMString, "PM");
  EXPECT_EQ(settings.ShortTimeFormat, "hh:mm");
  EXPECT_EQ(settings.LongTimeFormat, "hh:mm:ss");
  const std::array<std::string, 12> shortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::array<std::string, 12> longMonths = {"January",   "February", "March",    "April",
                                                  "May",       "June",     "July",     "August",
                                                  "September", "October",  "November", "December"};
  const std::array<std::string, 7> shortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const std::array<std::string, 7> longDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                               "Thursday", "Friday", "Saturday"};
  EXPECT_EQ(settings.ShortMonthNames, shortMonths);
  EXPECT_EQ(settings.LongMonthNames, longMonths);
  EXPECT_EQ(settings.ShortDayNames, shortDays);
  EXPECT_EQ(settings.LongDayNames, longDays);
}

TEST(LocaleFormatSettings, GermanConventions) {
  TDataEngine engine;
  TLocaleFormatSettings settings;
  engine.GetLocaleFormatSettings(0x0407, settings);
  EXPECT_EQ(settings.CurrencyString, "\x80");  // the euro sign of code page 1252
  EXPECT_EQ(settings.CurrencyFormat, 3);
  EXPECT_EQ(settings.NegCurrFormat, 8);
  EXPECT_EQ(settings.ThousandSeparator, '.');
  EXPECT_EQ(settings.DecimalSeparator, ',');
  EXPECT_EQ(settings.CurrencyDecimals, 2);
  EXPECT_EQ(settings.DateSeparator, '.');
  EXPECT_EQ(settings.ShortDateFormat, "dd.mm.yyyy");
  EXPECT_EQ(settings.LongDateFormat, "dddd, d. mmmm yyyy");
  EXPECT_EQ(settings.TimeSeparator, ':');
  EXPECT_EQ(settings.ShortTimeFormat, "hh:mm");  // leading zero, 24-hour clock
  EXPECT_EQ(settings.LongTimeFormat, "hh:mm:ss");
  EXPECT_EQ(settings.LongMonthNames[0], "Januar");
  // A hex escape takes in every hex digit that follows it. The r ends it here, so the string is
  // the four bytes M, 0xE4, r, z.
  EXPECT_EQ(settings.LongMonthNames[2], "M\xE4rz");
  EXPECT_EQ(settings.ShortMonthNames[9], "Okt");
  EXPECT_EQ(settings.LongDayNames[0], "Sonntag");  // Sunday first
  EXPECT_EQ(settings.LongDayNames[1], "Montag");
  EXPECT_EQ(settings.ShortDayNames[6], "Sa");
}

TEST(LocaleFormatSettings, EnglishConventions) {
  TDataEngine engine;
  TLocaleFormatSettings settings;
  engine.GetLocaleFormatSettings(0x0409, settings);
  EXPECT_EQ(settings.CurrencyString, "$");
  EXPECT_EQ(settings.CurrencyFormat, 0);
  EXPECT_EQ(settings.NegCurrFormat, 1);
  EXPECT_EQ(settings.DecimalSeparator, '.');
  EXPECT_EQ(settings.ThousandSeparator, ',');
  EXPECT_EQ(settings.DateSeparator, '/');
  EXPECT_EQ(settings.ShortDateFormat, "m/d/yyyy");
  EXPECT_EQ(settings.LongDateFormat, "dddd, mmmm d, yyyy");
  EXPECT_EQ(settings.ShortTimeFormat, "h:mm AMPM");  // 12-hour clock without a leading zero
  EXPECT_EQ(settings.LongTimeFormat, "h:mm:ss AMPM");
  EXPECT_EQ(settings.LongDayNames[0], "Sunday");
  EXPECT_EQ(settings.LongDayNames[6], "Saturday");
  EXPECT_EQ(settings.ShortMonthNames[11], "Dec");
}

// Unlike the collation order, format settings of an unknown id do not fall back to those of id 0.
// The currency is "$" instead of empty and the date separator '/' instead of '-'.
TEST(LocaleFormatSettings, UnknownLocaleTakesTheDefaults) {
  TDataEngine engine;
  TLocaleFormatSettings settings;
  engine.GetLocaleFormatSettings(0x9999, settings);
  EXPECT_EQ(settings.CurrencyString, "$");
  EXPECT_EQ(settings.CurrencyFormat, 0);
  EXPECT_EQ(settings.NegCurrFormat, 0);
  EXPECT_EQ(settings.ThousandSeparator, ',');
  EXPECT_EQ(settings.DecimalSeparator, '.');
  EXPECT_EQ(settings.CurrencyDecimals, 0);  // nothing to read gives 0, not 2
  EXPECT_EQ(settings.DateSeparator, '/');
  // The capital M is part of the expected default, while the patterns of known locales above use
  // lower case throughout.
  EXPECT_EQ(settings.ShortDateFormat, "M/d/yyyy");
  EXPECT_EQ(settings.LongDateFormat, "dddd, MMMM dd, yyyy");
  EXPECT_EQ(settings.TimeSeparator, ':');
  EXPECT_EQ(settings.TimeAMString, "AM");
  EXPECT_EQ(settings.TimePMString, "PM");
  EXPECT_EQ(settings.ShortTimeFormat, "h:mm AMPM");
  EXPECT_EQ(settings.LongTimeFormat, "h:mm:ss AMPM");
  EXPECT_EQ(settings.LongMonthNames, TLocaleFormatSettings{}.LongMonthNames);
  EXPECT_EQ(settings.ShortDayNames, TLocaleFormatSettings{}.ShortDayNames);
}

// The settings belong to the process, not to the engine object, so a test that changes them must
// put them back. The first check also relies on this, as it expects that no earlier test left
// other settings behind.
TEST(LocaleFormatSettings, SaveAndRestoreTheProcessSettings) {
  TDataEngine engine;
  TLocaleFormatSettings original;
  engine.SaveFormatSettings(original);
  EXPECT_EQ(original, TLocaleFormatSettings{});  // the process starts with ANSI Standard

  TLocaleFormatSettings german;
  engine.GetLocaleFormatSettings(0x0407, german);
  // The lock is held across install, read-back and put-back, so anyone else who takes it never
  // finds the German settings in place. Both settings calls must therefore work while the calling
  // thread already holds the lock.
  engine.Lock();
  engine.RestoreFormatSettings(german);
  TLocaleFormatSettings installed;
  engine.SaveFormatSettings(installed);
  EXPECT_EQ(installed, german);
  EXPECT_EQ(CurrentFormatSettings().DecimalSeparator, ',');
  engine.RestoreFormatSettings(original);
  engine.Unlock();
  EXPECT_EQ(CurrentFormatSettings(), original);
}

TEST(LocaleFormatSettings, ReadersNeverSeeAHalfInstalledRecord) {
  TDataEngine engine;
  TLocaleFormatSettings original;
  engine.SaveFormatSettings(original);
  TLocaleFormatSettings german;
  engine.GetLocaleFormatSettings(0x0407, german);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Even rounds install the German record and odd rounds the original. The last round, 1999, is
    // odd, so the writer finishes with the original in place.
    for (int i = 0; i < 2000; ++i) engine.RestoreFormatSettings(i % 2 == 0 ? german : original);
    done = true;
  });
  int torn = 0;
  while (!done) {
    TLocaleFormatSettings seen;
    engine.SaveFormatSettings(seen);
    // Only two records are ever installed, so anything else is a mixture, such as the German
    // decimal ',' together with the original date separator '-'.
    if (seen != german && seen != original) ++torn;
  }
  // The writer uses engine, done and both records by reference, so it must end before they go out
  // of scope.
  writer.join();
  EXPECT_EQ(torn, 0);
  engine.RestoreFormatSettings(original);
}

}  // namespace
}  // namespace vaskor
