// Speed of the key comparisons the index layer runs most: bytes, text by locale, double encoding.
// Locale texts are short words, as in name and city columns.
#include <array>
#include <cstring>

#include <benchmark/benchmark.h>

#include "engine/runtime/keys.h"

namespace {

void BM_CompareMemory64(benchmark::State& state) {
  std::array<uint8_t, 64> left{};
  std::array<uint8_t, 64> right{};
  // The cast keeps the low byte: element 37 is 259 - 256 = 3. Element 63 is 185, which the flip
  // below turns into 184 on the right.
  for (size_t i = 0; i < left.size(); ++i) left[i] = right[i] = static_cast<uint8_t>(i * 7);
  right[63] ^= 1;  // differ at the last byte: the whole key is read
  for (auto _ : state) {
    benchmark::DoNotOptimize(vaskor::CompareMemory(left.data(), right.data(), left.size(), false));
  }
}
BENCHMARK(BM_CompareMemory64);

// Neighbours differ in case, accent, apostrophe or spelling. The escapes are single-byte
// characters and end where a non-hex letter follows.
const char* const kWords[] = {"Anderson", "anders",  "M\xFCller", "Mueller", "Zimmermann",
                              "Schmidt",  "schmitt", "O'Neil",    "Oneal",   "\xC9tienne"};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// Compares each word with its successor, wrapping from the last to the first, so the time is an
// average over ten pairs. The index is local, so threads share no counter.
void CompareWords(benchmark::State& state, uint32_t locale, bool caseInsensitive) {
  size_t i = 0;
  for (auto _ : state) {
    const char* left = kWords[i % kWordCount];
    const char* right = kWords[(i + 1) % kWordCount];
    benchmark::DoNotOptimize(vaskor::CompareLocaleStrings(locale, left, right, 0, caseInsensitive));
    ++i;
  }
}

void BM_CompareLocaleStringsAnsi(benchmark::State& state) {
  CompareWords(state, 0, false);
}
BENCHMARK(BM_CompareLocaleStringsAnsi);

void BM_CompareLocaleStringsAnsiNoCase(benchmark::State& state) {
  CompareWords(state, 0, true);
}
BENCHMARK(BM_CompareLocaleStringsAnsiNoCase);

void BM_CompareLocaleStringsEnglish(benchmark::State& state) {
  CompareWords(state, 0x0409, false);
}
BENCHMARK(BM_CompareLocaleStringsEnglish);

void BM_CompareLocaleStringsEnglishNoCase(benchmark::State& state) {
  CompareWords(state, 0x0409, true);
}
BENCHMARK(BM_CompareLocaleStringsEnglishNoCase);

// Same work as the single-threaded English case, so a difference in time per comparison points to
// the cost of running four threads at once.
void BM_CompareLocaleStringsEnglishThreads(benchmark::State& state) {
  CompareWords(state, 0x0409, false);
}
BENCHMARK(BM_CompareLocaleStringsEnglishThreads)->Threads(4);

void BM_EncodeDoubleKey(benchmark::State& state) {
  uint8_t key[8];
  double value = -1234.5678;
  for (auto _ : state) {
    vaskor::EncodeDoubleKey(value, key);
    benchmark::DoNotOptimize(key);
    // A changing input keeps the encoding from being computed once and reused. The value turns
    // positive after 4939 steps, so both signs are encoded in a longer run.
    value += 0.25;
  }
}
BENCHMARK(BM_EncodeDoubleKey);

}  // namespace
