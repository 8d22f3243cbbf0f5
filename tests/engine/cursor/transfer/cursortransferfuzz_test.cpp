// Mutated delimited texts and table streams through import and load, with fixed seeds so a failure
// repeats: whatever the bytes, the only outcome allowed besides stored records is a coded engine
// error. Bounded in count so the run stays within seconds under the sanitizers.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/transfer_exercise.h"

namespace vaskor {
namespace {

using test::TTransferExercise;

// Bytes that end, quote or break tokens, and numbers that stretch lengths and counts.
const char* const kTextPieces[] = {";", "\r\n", "\r", "\n", "'", "\"", "''", "\"\"", " ", "\t",
                                   "99999999999999999999", "-", ",", "31.02.2001", "25:61:61", "True", "\xff"};

// Applies one to six edits, each to the result of the one before. The position may equal the
// length, so an insertion can also append; overwriting and erasing skip that position.
std::string MutateText(std::string text, std::mt19937& random) {
  const int edits = 1 + static_cast<int>(random() % 6);
  for (int i = 0; i < edits; ++i) {
    const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
    switch (random() % 5) {
      case 0:
        if (!text.empty() && at < text.size()) text[at] = static_cast<char>(random());
        break;
      case 1:
        // Up to eight characters go; erase stops at the end of the text by itself.
        if (at < text.size()) text.erase(at, 1 + random() % 8);
        break;
      case 2: {
        std::string piece = kTextPieces[random() % std::size(kTextPieces)];
        // A NUL cannot come from the table, whose entries are C strings, so one insertion in eight
        // is replaced by it.
        if (random() % 8 == 0) piece = std::string(1, '\0');
        text.insert(at, piece);
        break;
      }
      case 3:
        // Cuts the tail off. At position 0 nothing is left, but a later edit can still insert a
        // piece into the empty text.
        text.resize(at);
        break;
      default:
        // Repeats a run of up to 40 characters from anywhere in the text, which can double fields
        // or separators.
        if (!text.empty()) text.insert(at, text.substr(random() % text.size(), 1 + random() % 40));
        break;
    }
  }
  return text;
}

// Applies up to four edits and stops once the stream is empty, since the position is drawn modulo
// its size.
std::string MutateStream(std::string stream, std::mt19937& random) {
  const int edits = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < edits && !stream.empty(); ++i) {
    const size_t at = random() % stream.size();
    switch (random() % 5) {
      case 0:
        stream[at] = static_cast<char>(random());
        break;
      case 1: {
        // A length, count or id taken to an extreme.
        static const uint32_t kExtremes[] = {0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0, 1, 65536, 1025};
        const uint32_t value = kExtremes[random() % std::size(kExtremes)];
        // Writes the value low byte first, so 65536 becomes 00 00 01 00. Near the end only the
        // bytes that fit are written, and the size stays the same.
        for (size_t k = 0; k < 4 && at + k < stream.size(); ++k) stream[at + k] = static_cast<char>(value >> (8 * k));
        break;
      }
      case 2:
        stream.resize(at);
        break;
      case 3:
        stream.erase(at, 1 + random() % 16);
        break;
      default:
        // Doubles up to 64 bytes in place, which shifts everything behind them.
        stream.insert(at, stream.substr(at, 1 + random() % 64));
        break;
    }
  }
  return stream;
}

// One exercise object is built for the whole suite and shared by its tests, so every case runs on
// what the earlier ones left behind.
class TransferFuzzTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { exercise_ = new TTransferExercise(); }
  static void TearDownTestSuite() {
    delete exercise_;
    exercise_ = nullptr;
  }
  static TTransferExercise* exercise_;
};

TTransferExercise* TransferFuzzTest::exercise_ = nullptr;

// Sends the seeds through the same calls without edits, so a failure here points to the seeds or
// the exercise and not to a mutation.
TEST_F(TransferFuzzTest, SeedsPassUnchanged) {
  EXPECT_EQ(exercise_->ImportText(exercise_->ExportedText()), "");
  for (const std::string& stream : exercise_->SavedStreams()) EXPECT_EQ(exercise_->LoadStream(stream), "");
}

TEST_F(TransferFuzzTest, MutatedTextsImportOrFailWithACode) {
  const std::string seed = exercise_->ExportedText();
  std::mt19937 random(1126);
  for (int i = 0; i < 400; ++i) {
    // Each case starts again from the intact seed, so damage does not pile up. The generator runs
    // on, however, so case i depends on the draws of all cases before it.
    const std::string text = MutateText(seed, random);
    ASSERT_EQ(exercise_->ImportText(text), "") << "case " << i;
  }
}

TEST_F(TransferFuzzTest, MutatedStreamsLoadOrFailWithACode) {
  const std::vector<std::string> seeds = exercise_->SavedStreams();
  std::mt19937 random(3129);
  for (int i = 0; i < 400; ++i) {
    // Takes the saved streams in turn, so each gets an almost equal share of the 400 cases.
    const std::string stream = MutateStream(seeds[i % seeds.size()], random);
    ASSERT_EQ(exercise_->LoadStream(stream), "") << "case " << i;
  }
}

TEST_F(TransferFuzzTest, RandomBytesImportAndLoadOrFailWithACode) {
  std::mt19937 random(7);
  for (int i = 0; i < 100; ++i) {
    // Lengths run from 0 to 199, so empty input can occur too.
    std::string bytes(random() % 200, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    ASSERT_EQ(exercise_->ImportText(bytes), "") << "case " << i;
    ASSERT_EQ(exercise_->LoadStream(bytes), "") << "case " << i;
  }
}

}  // namespace
}  // namespace vaskor
