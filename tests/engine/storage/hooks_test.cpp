// Tests of the engine hooks: the built-in cipher and compression and their replacement by hooks,
// the full-text word splitter and its defaults, the custom function table across start and stop,
// the application-session mark of triggers and error events, and the server events.
#include "engine/storage/hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/runtime/blowfish.h"
#include "engine/runtime/localestringlist.h"
#include "engine/runtime/md5.h"
#include "engine/runtime/zlibcomp.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/session.h"
#include "platform/rtl/exception.h"

namespace vaskor {
namespace {

// Checks the points where an application can replace or extend the engine: cipher, compression,
// text splitting, custom functions, triggers, error events and server events. Most tests set hooks
// on a fresh engine, call the engine method that runs them, and compare what the hook saw with
// what the caller got back. Hooks capture locals or a recorder object by reference, so those must
// be alive whenever the engine calls them. Output arguments are usually filled with marker values
// beforehand, which shows whether the engine cleared, replaced or left them.
std::vector<uint8_t> Bytes(size_t n, uint8_t first = 1) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// 0 means that nothing was raised. An exception of another class gives 1, so it is not mistaken
// for success.
uint16_t ErrorCodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EVASKOREngineError& error) {
    return error.ErrorCode;
  } catch (...) {
    return 1;  // any other exception
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Encryption

class EngineCryptoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine gets the 16-byte digest as its key, whereas MakeBlowfishContext in the first test
    // takes the password itself. The two agree only if both end up with the same key.
    const TMD5Digest key = MD5DigestString("secret");
    context_ = engine_.CryptoInit(key.data(), key.size());
  }

  TDataEngine engine_;
  std::unique_ptr<TCipherContext> context_;
};

TEST_F(EngineCryptoTest, BuiltInContextIsBlowfishKeyedWithTheDigest) {
  ASSERT_NE(context_, nullptr);
  EXPECT_EQ(context_->Size, 4184u);

  // The engine's buffer encryption is the runtime's Blowfish of the password digest.
  auto expected = Bytes(24);
  auto reference = MakeBlowfishContext("secret");
  BlowfishEncryptBuffer(*reference, expected.data(), expected.size());
  // The same plain text as above, three blocks of eight bytes. Equality therefore covers the
  // chaining from block to block as well as the cipher.
  auto actual = Bytes(24);
  engine_.EncryptBuffer(*context_, actual.data(), actual.size());
  EXPECT_EQ(actual, expected);
}

TEST_F(EngineCryptoTest, TwentyBytesAreTwoBlocksAndTheTailStaysClear) {
  const auto plain = Bytes(20);
  auto buffer = plain;
  engine_.EncryptBuffer(*context_, buffer.data(), buffer.size());
  // Each block is compared on its own, so one block left in clear cannot hide behind the other. 20
  // bytes hold two blocks, and bytes 16 to 19 stay as they were.
  EXPECT_NE(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 8),
            std::vector<uint8_t>(plain.begin(), plain.begin() + 8));
  EXPECT_NE(std::vector<uint8_t>(buffer.begin() + 8, buffer.begin() + 16),
            std::vector<uint8_t>(plain.begin() + 8, plain.begin() + 16));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 16, buffer.end()),
            std::vector<uint8_t>(plain.begin() + 16, plain.end()));

  // Needs the same length as the encryption, so that it stops at the same block and leaves the
  // four clear bytes alone.
  engine_.DecryptBuffer(*context_, buffer.data(), buffer.size());
  EXPECT_EQ(buffer, plain);
}

// The context holds the chain state, so it has to be put back after each buffer. Otherwise the
// result would depend on what was encrypted before, and a buffer could not be decrypted on its
// own.
TEST_F(EngineCryptoTest, EveryBufferStartsItsOwnChain) {
  std::vector<uint8_t> first(16, 0x5A);  // two equal blocks
  auto second = first;
  engine_.EncryptBuffer(*context_, first.data(), first.size());
  engine_.EncryptBuffer(*context_, second.data(), second.size());
  EXPECT_EQ(first, second);
  // Within a buffer the blocks are chained, so equal plain blocks differ.
  EXPECT_NE(std::memcmp(first.data(), first.data() + 8, 8), 0);

  // A decryption that follows an encryption of another buffer is not disturbed by its chain.
  auto other = Bytes(16);
  engine_.EncryptBuffer(*context_, other.data(), other.size());
  engine_.DecryptBuffer(*context_, first.data(), first.size());
  EXPECT_EQ(first, std::vector<uint8_t>(16, 0x5A));
}

TEST_F(EngineCryptoTest, BuffersShorterThanABlockAreLeftAlone) {
  for (size_t length : {0u, 1u, 7u}) {
    // For length 0 a buffer of one byte is still made, so that the engine gets a real pointer and
    // the length alone decides that nothing happens.
    const auto plain = Bytes(length == 0 ? 1 : length);
    auto buffer = plain;
    engine_.EncryptBuffer(*context_, buffer.data(), length);
    EXPECT_EQ(buffer, plain) << length;
    engine_.DecryptBuffer(*context_, buffer.data(), length);
    EXPECT_EQ(buffer, plain) << length;
  }
  engine_.EncryptBuffer(*context_, nullptr, 16);  // no buffer, nothing to do
}

// A cipher of hooks that adds a running counter to each byte, so the chain and its reset are visible.
struct TCountingCipher {
  int inits = 0;
  int encrypts = 0;
  int decrypts = 0;
  int resets = 0;
  int failAtBlock = -1;  // encrypt raises at this block (0-based over all encrypts)

  // The hooks keep a pointer to this object, so it has to be alive for as long as the engine may
  // call them.
  void Install(TDataEngine& engine) {
    // The engine supplies an empty context and the hook fills it. Data and Size must agree, since
    // the built-in cipher judges a context by its size.
    engine.SetCryptoInitHook([this](const void*, size_t keyLength, TCipherContext& context) {
      ++inits;
      context.Data.reset(new uint8_t[1]());
      context.Size = 1;
      context.Data[0] = static_cast<uint8_t>(keyLength);  // the chain counter starts at the key length
    });
    engine.SetEncryptBlockHook([this](TCipherContext& context, uint8_t* block) {
      // The count goes up before the exception, so a block that fails is counted too, while its
      // bytes stay untouched. The default of -1 never matches, because counting starts at 0.
      if (encrypts++ == failAtBlock) throw std::runtime_error("cipher down");
      for (int i = 0; i < 8; ++i) block[i] = static_cast<uint8_t>(block[i] + context.Data[0]);
      ++context.Data[0];
    });
    engine.SetDecryptBlockHook([this](TCipherContext& context, uint8_t* block) {
      ++decrypts;
      // Undoes the addition byte by byte; both wrap at 256. It works only if the counter runs
      // through the same values as during encryption.
      for (int i = 0; i < 8; ++i) block[i] = static_cast<uint8_t>(block[i] - context.Data[0]);
      ++context.Data[0];
    });
    engine.SetCryptoResetHook([this](TCipherContext& context) {
      ++resets;
      // A fixed value, not the key length. It equals the starting value only because the tests use
      // the three-byte key "abc"; with another key length the second buffer would start
      // differently from the first.
      context.Data[0] = 3;
    });
  }
};

// With all four hooks set, the engine only cuts the buffer into blocks and calls the reset once
// after each buffer.
TEST(EngineCryptoHooks, HooksReplaceBlowfish) {
  TDataEngine engine;
  TCountingCipher cipher;
  cipher.Install(engine);

  auto context = engine.CryptoInit("abc", 3);
  EXPECT_EQ(cipher.inits, 1);
  ASSERT_EQ(context->Size, 1u);

  // The counter starts at 3, so block 0 becomes 10 + 3 = 13 and block 1 becomes 10 + 4 = 14. The
  // last four bytes stay 10. The reset to 3 then lets the decryption subtract 3 and 4 again.
  std::vector<uint8_t> buffer(20, 10);
  engine.EncryptBuffer(*context, buffer.data(), buffer.size());
  EXPECT_EQ(cipher.encrypts, 2);
  EXPECT_EQ(cipher.resets, 1);
  std::vector<uint8_t> expected(20, 10);
  for (int i = 0; i < 8; ++i) expected[i] = 13;
  for (int i = 8; i < 16; ++i) expected[i] = 14;
  EXPECT_EQ(buffer, expected);

  engine.DecryptBuffer(*context, buffer.data(), buffer.size());
  EXPECT_EQ(cipher.decrypts, 2);
  EXPECT_EQ(cipher.resets, 2);
  EXPECT_EQ(buffer, std::vector<uint8_t>(20, 10));
}

TEST(EngineCryptoHooks, ChainIsResetWhenABlockRaises) {
  TDataEngine engine;
  TCountingCipher cipher;
  // Block 0 is encrypted with 3 and moves the counter to 4; block 1 raises. The exception must
  // reach the caller, but the reset has to run first, or the next buffer would start its chain at
  // 4.
  cipher.failAtBlock = 1;
  cipher.Install(engine);
  auto context = engine.CryptoInit("abc", 3);

  std::vector<uint8_t> buffer(24, 0);
  EXPECT_THROW(engine.EncryptBuffer(*context, buffer.data(), buffer.size()), std::runtime_error);
  EXPECT_EQ(cipher.encrypts, 2);  // the third block is not tried
  EXPECT_EQ(cipher.resets, 1);
  EXPECT_EQ(context->Data[0], 3);
}

TEST(EngineCryptoHooks, BuiltInCipherRefusesAForeignContext) {
  TDataEngine engine;
  TCountingCipher cipher;
  cipher.Install(engine);
  auto context = engine.CryptoInit("abc", 3);  // one byte, made by the hook
  // Null brings the built-in cipher back, while the context is still the hook's single byte. Its
  // size has to be checked before the first block, because the Blowfish state is far larger and
  // would be read beyond the end of the data.
  engine.SetEncryptBlockHook(nullptr);
  engine.SetCryptoResetHook(nullptr);

  std::vector<uint8_t> buffer(16, 0);
  EXPECT_THROW(engine.EncryptBuffer(*context, buffer.data(), buffer.size()), Exception);
  // Still zeros: the refusal comes before a block is changed.
  EXPECT_EQ(buffer, std::vector<uint8_t>(16, 0));
}

// ---------------------------------------------------------------------------------------------
// Compression

TEST(EngineCompression, BuiltInZlibRoundTrip) {
  TDataEngine engine;
  const std::string text(5000, 'x');
  std::vector<uint8_t> packed;
  engine.Compress(text.data(), text.size(), packed, 6);
  EXPECT_LT(packed.size(), text.size());
  // The engine adds no header of its own: the result is byte for byte what the runtime function
  // gives at the same level.
  EXPECT_EQ(packed, CompressBuffer(text.data(), text.size(), 6));

  // The two old bytes must not survive in front of the unpacked text.
  std::vector<uint8_t> unpacked{9, 9};
  engine.Decompress(packed.data(), packed.size(), unpacked);
  EXPECT_EQ(std::string(unpacked.begin(), unpacked.end()), text);

  // Null with length 0 is valid input. It still gives a stream that can be unpacked, and the
  // result is empty.
  engine.Compress(nullptr, 0, packed, 9);
  engine.Decompress(packed.data(), packed.size(), unpacked);
  EXPECT_TRUE(unpacked.empty());
}

TEST(EngineCompression, HooksReplaceZlib) {
  TDataEngine engine;
  int levelSeen = -1;
  // A format that is easy to recognise: the bytes unchanged plus one 0xEE at the end, so 10 bytes
  // become 11. The level is handed to the hook as the caller gave it.
  engine.SetCompressHook([&](const void* buffer, size_t length, std::vector<uint8_t>& out, int level) {
    levelSeen = level;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    out.assign(bytes, bytes + length);
    out.push_back(0xEE);
  });
  engine.SetDecompressHook([](const void* buffer, size_t length, std::vector<uint8_t>& out) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // Drops the marker again, which needs at least one byte of input.
    out.assign(bytes, bytes + length - 1);
  });

  const auto data = Bytes(10);
  std::vector<uint8_t> packed;
  engine.Compress(data.data(), data.size(), packed, 4);
  EXPECT_EQ(levelSeen, 4);
  ASSERT_EQ(packed.size(), 11u);
  EXPECT_EQ(packed.back(), 0xEE);
  std::vector<uint8_t> unpacked;
  engine.Decompress(packed.data(), packed.size(), unpacked);
  EXPECT_EQ(unpacked, data);
}

TEST(EngineCompression, EveryFailureBecomesTheEngineCode) {
  const auto stream = CompressBuffer("hello hello hello", 17, 6);
  auto corrupt = stream;
  // Turns over a byte in the middle of the packed data and the last byte, which belongs to zlib's
  // check value at the end of the stream.
  corrupt[corrupt.size() / 2] ^= 0xFF;
  corrupt.back() ^= 0xFF;
  // Five bytes are too few for the data and the check value, so unpacking runs out of input.
  const std::vector<uint8_t> truncated(stream.begin(), stream.begin() + 5);

  struct TCase {
    const char* name;
    std::function<void(TDataEngine&, std::vector<uint8_t>&)> run;
    uint16_t code;
  };
  // Each row runs on an engine of its own, so a hook set by one row does not reach the next. The
  // code names the operation that failed, whatever the cause was.
  const std::vector<TCase> cases = {
      {"compress hook raises",
       [](TDataEngine& engine, std::vector<uint8_t>& out) {
         // The hook leaves four bytes in the output before it raises. The caller must not see
         // them, which the check for an empty result below covers.
         engine.SetCompressHook([](const void*, size_t, std::vector<uint8_t>& o, int) {
           o.assign(4, 1);
           throw std::runtime_error("no");
         });
         engine.Compress("abc", 3, out, 6);
       },
       VASKOR_COMPRESS},
      {"zlib refuses the level",
       [](TDataEngine& engine, std::vector<uint8_t>& out) { engine.Compress("abc", 3, out, 12); },
       VASKOR_COMPRESS},
      {"decompress hook raises",
       [](TDataEngine& engine, std::vector<uint8_t>& out) {
         engine.SetDecompressHook([](const void*, size_t, std::vector<uint8_t>& o) {
           o.assign(4, 1);
           throw std::runtime_error("no");
         });
         engine.Decompress("abc", 3, out);
       },
       VASKOR_UNCOMPRESS},
      {"decompress hook raises another engine error",
       [](TDataEngine& engine, std::vector<uint8_t>& out) {
         // The hook raises the engine's own exception with the compression code. Decompress still
         // reports VASKOR_UNCOMPRESS, so a caller need not know what the hook raised.
         engine.SetDecompressHook(
             [&engine](const void*, size_t, std::vector<uint8_t>&) { engine.RaiseError(VASKOR_COMPRESS); });
         engine.Decompress("abc", 3, out);
       },
       VASKOR_UNCOMPRESS},
      {"corrupt stream",
       [&corrupt](TDataEngine& engine, std::vector<uint8_t>& out) {
         engine.Decompress(corrupt.data(), corrupt.size(), out);
       },
       VASKOR_UNCOMPRESS},
      {"truncated stream",
       [&truncated](TDataEngine& engine, std::vector<uint8_t>& out) {
         engine.Decompress(truncated.data(), truncated.size(), out);
       },
       VASKOR_UNCOMPRESS},
  };
  for (const auto& c : cases) {
    TDataEngine engine;
    // Filled beforehand so that an empty vector after the failure proves that the engine cleared
    // it.
    std::vector<uint8_t> out{7, 7, 7};
    EXPECT_EQ(ErrorCodeOf([&] { c.run(engine, out); }), c.code) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

// Two checks are at work. A zlib stream is measured first and refused without calling the hook;
// other input goes to the hook, and the size of its result is compared afterwards.
TEST(EngineCompression, BoundedDecompressionHoldsItsLimit) {
  const std::string text(100, 'z');
  const auto stream = CompressBuffer(text.data(), text.size(), 6);
  const std::vector<uint8_t> foreign = {'h', 'o', 'o', 'k'};  // a hook's own format, no zlib stream
  // hkEcho returns its input and hkFifty returns 50 bytes whatever comes in, so the size of a
  // hook's result is known in advance.
  enum THook { hkNone, hkEcho, hkFifty };
  struct TCase {
    const char* what;
    // A reference, so the vectors declared above must outlive the table.
    const std::vector<uint8_t>& input;
    THook hook;
    size_t limit;
    size_t size;  // of the result; 0 with a code
    uint16_t code;
    bool hookCalled;
  };
  // The limit is inclusive: 100 bytes pass at 100 and fail at 99. In the fourth row the hook would
  // give only 50 bytes, yet the stream itself unpacks to 100, so it is refused before the hook is
  // called. Row six fails after the call, with 50 against 49.
  const TCase cases[] = {
      {"zlib at the limit", stream, hkNone, 100, 100, 0, false},
      {"zlib without a limit", stream, hkNone, SIZE_MAX, 100, 0, false},
      {"zlib beyond the limit", stream, hkNone, 99, 0, VASKOR_UNCOMPRESS, false},
      {"measured before the hook runs", stream, hkFifty, 99, 0, VASKOR_UNCOMPRESS, false},
      {"the hook's own format", foreign, hkEcho, 4, 4, 0, true},
      {"the hook's result beyond the limit", foreign, hkFifty, 49, 0, VASKOR_UNCOMPRESS, true},
      {"no zlib stream and no hook", foreign, hkNone, 100, 0, VASKOR_UNCOMPRESS, false},
  };
  for (const TCase& c : cases) {
    TDataEngine engine;
    bool called = false;
    if (c.hook != hkNone) {
      engine.SetDecompressHook(
          [&, hook = c.hook](const void* buffer, size_t length, std::vector<uint8_t>& out) {
            called = true;
            const auto* bytes = static_cast<const uint8_t*>(buffer);
            if (hook == hkEcho) out.assign(bytes, bytes + length);
            if (hook == hkFifty) out.assign(50, 1);
          });
    }
    std::vector<uint8_t> out{7};
    EXPECT_EQ(ErrorCodeOf([&] { engine.DecompressBounded(c.input.data(), c.input.size(), out, c.limit); }),
              c.code)
        << c.what;
    // 0 in the failing rows, although the vector held one byte before the call.
    EXPECT_EQ(out.size(), c.size) << c.what;
    EXPECT_EQ(called, c.hookCalled) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// Full text

TEST(EngineTextIndexDefaults, CharacterSets) {
  const TCharSet space = TDataEngine::DefaultSpaceChars();
  const TCharSet include = TDataEngine::DefaultIncludeChars();
  // A set has one bit for each character: byte c / 8, bit c % 8. For 'A', 65, that is bit 1 of
  // byte 8. The shift binds tighter than the &, so no further parentheses are needed.
  auto in = [](const TCharSet& set, int c) { return (set[c / 8] >> (c % 8) & 1) != 0; };

  for (int c = 0; c < 256; ++c) {
    const bool operatorChar =
        std::string_view("*+,-./:;<=>\\`").find(static_cast<char>(c)) != std::string_view::npos && c != 0;
    // Separators are the characters 1 to 32 and the listed punctuation. Character 0 is not one of
    // them.
    EXPECT_EQ(in(space, c), (c >= 1 && c <= 32) || operatorChar) << c;
    // 255 is left out, while 128 to 254 count as word characters. 0, 255 and punctuation such as
    // '!' are therefore in neither set, which the splitter treats as a case of its own.
    const bool identChar = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           c == '_' || (c >= 128 && c <= 254);
    EXPECT_EQ(in(include, c), identChar) << c;
  }
}

TEST(EngineTextIndexDefaults, StopWordsAndSets) {
  TDataEngine engine;
  TLocaleStringList stopWords;
  // Must be gone afterwards: the defaults replace the list instead of being added to it.
  stopWords.Add("leftover");
  TCharSet space{};
  TCharSet include{};
  engine.GetDefaultTextIndexParams(stopWords, space, include);

  const std::vector<std::string> expected = {"A",   "AN",   "AND",  "BE",    "FOR",  "HOW", "IN",   "IS",
                                             "IT",  "OF",   "ON",   "OR",    "THAT", "THE", "THIS", "TO",
                                             "WAS", "WHAT", "WHEN", "WHICH", "WHY",  "WILL"};
  std::vector<std::string> actual;
  for (int i = 0; i < stopWords.Count(); ++i) actual.push_back(stopWords[i]);
  EXPECT_EQ(actual, expected);
  int index = 0;
  // The stop words are stored in capitals, so the lookup of a word from a text has to ignore case.
  EXPECT_TRUE(stopWords.Find("the", index));  // found whatever the case
  EXPECT_EQ(space, TDataEngine::DefaultSpaceChars());
  EXPECT_EQ(include, TDataEngine::DefaultIncludeChars());
}

class EngineWordSplitTest : public ::testing::Test {
 protected:
  using TWords = std::vector<std::pair<std::string, intptr_t>>;

  // Returns the words in the order of the list, each with the number stored beside it: how often
  // it occurs when counting is true, otherwise the offset of its first occurrence. The "stale"
  // entry checks that the splitter empties the list first.
  TWords Split(std::string_view text, bool counting, bool wildcards = false) {
    TLocaleStringList words;
    words.Add("stale");
    engine_.SplitTextIndexWords("customer", "notes", text, words, TDataEngine::DefaultSpaceChars(),
                                TDataEngine::DefaultIncludeChars(), counting, wildcards);
    TWords result;
    for (int i = 0; i < words.Count(); ++i) result.emplace_back(words[i], words.Objects(i));
    return result;
  }

  TDataEngine engine_;
};

TEST_F(EngineWordSplitTest, SeparatorsAndIgnoredCharacters) {
  EXPECT_EQ(Split("alpha-beta.gamma", true), (TWords{{"alpha", 1}, {"beta", 1}, {"gamma", 1}}));
  // Characters of neither set neither end a word nor enter it.
  EXPECT_EQ(Split(std::string_view("  ab!c\0d  e", 11), false), (TWords{{"abcd", 2}, {"e", 10}}));
  EXPECT_EQ(Split("", true), TWords{});
  // Separators in a row give no empty words.
  EXPECT_EQ(Split(" .,;- ", false), TWords{});
}

TEST_F(EngineWordSplitTest, RepeatedWordsInAnyCase) {
  // The words are merged without regard to case and the first spelling is kept. Counting gives 2
  // for Hello; without counting it keeps offset 0, not the 13 of the second occurrence.
  EXPECT_EQ(Split("Hello world, HELLO", true), (TWords{{"Hello", 2}, {"world", 1}}));
  EXPECT_EQ(Split("Hello world, HELLO", false), (TWords{{"Hello", 0}, {"world", 6}}));
}

TEST_F(EngineWordSplitTest, WildcardAsteriskOnlyWhenAllowed) {
  // The asterisk belongs to the default separators, so it normally ends the word. With wildcards
  // allowed it becomes part of the word, and even stands alone as one.
  EXPECT_EQ(Split("wor* the", false, true), (TWords{{"the", 5}, {"wor*", 0}}));
  EXPECT_EQ(Split("wor* the", false, false), (TWords{{"the", 5}, {"wor", 0}}));
  EXPECT_EQ(Split("*", true, true), (TWords{{"*", 1}}));
}

TEST_F(EngineWordSplitTest, LongWordsAreCutAt60Characters) {
  // The long word starts at 2 and has 70 characters. The ten b's beyond the limit are dropped and
  // do not become a word of their own, while offsets still count them: y is at 2 + 70 + 1 = 73.
  std::string text = "x " + std::string(60, 'a') + std::string(10, 'b') + " y";
  EXPECT_EQ(Split(text, false), (TWords{{std::string(60, 'a'), 2}, {"x", 0}, {"y", 73}}));
}

TEST_F(EngineWordSplitTest, CountStopsAt65535) {
  std::string text;
  // Two more than the limit. A 16-bit counter that wrapped would end at 1 instead of 65535.
  for (int i = 0; i < 65537; ++i) text += "ab ";
  EXPECT_EQ(Split(text, true), (TWords{{"ab", 65535}}));
}

TEST_F(EngineWordSplitTest, TokenFilterDecidesAndNeverFails) {
  std::vector<std::string> asked;
  engine_.SetTextIndexTokenFilterHook(
      [&](const std::string& table, const std::string& field, const std::string& word, bool& include) {
        EXPECT_EQ(table, "customer");
        EXPECT_EQ(field, "notes");
        EXPECT_TRUE(include);
        asked.push_back(word);
        if (word == "the") include = false;
        if (word == "boom") {
          // Set before the exception on purpose: the answer of a filter that fails is thrown away
          // and the word stays in.
          include = false;
          throw std::runtime_error("filter down");
        }
      });
  EXPECT_EQ(Split("the cat boom", true), (TWords{{"boom", 1}, {"cat", 1}}));
  // The filter sees the words in the order of the text, while the result above is sorted. This has
  // to be compared before the direct calls below, which go through the same hook and add to the
  // list.
  EXPECT_EQ(asked, (std::vector<std::string>{"the", "cat", "boom"}));
  EXPECT_FALSE(engine_.DoTextIndexTokenFilter("customer", "notes", "the"));
  EXPECT_TRUE(engine_.DoTextIndexTokenFilter("customer", "notes", "boom"));
}

TEST(EngineTextIndexFilter, ReplacesTheTextOrLeavesItAsItIs) {
  TDataEngine engine;
  // No value means that the caller goes on with its own text. That is the answer without a hook
  // and also when the hook fails.
  EXPECT_EQ(engine.DoTextIndexFilter("t", "f", "plain"), std::nullopt);

  engine.SetTextIndexFilterHook([](const std::string& table, const std::string& field, std::string& text) {
    if (text == "boom") throw std::runtime_error("filter down");
    text = table + "." + field + ":" + text;
  });
  EXPECT_EQ(engine.DoTextIndexFilter("t", "f", "plain"), std::optional<std::string>("t.f:plain"));
  EXPECT_EQ(engine.DoTextIndexFilter("t", "f", "boom"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Custom functions

std::unique_ptr<TFunctionDefinition> Definition(std::string name, uint8_t params) {
  auto definition = std::make_unique<TFunctionDefinition>();
  definition->Name = std::move(name);
  definition->ResultType = fdString;
  definition->ParamCount = params;
  return definition;
}

TEST(EngineCustomFunctions, LoadedAtStartFreedAtStop) {
  TDataEngine engine;
  size_t maxSeen = 0;
  // Setting the hook loads nothing yet: the lookup before Start still finds no function.
  engine.SetLoadFunctionsHook([&](TFunctionTable& functions, size_t maxCount) {
    maxSeen = maxCount;
    functions.push_back(Definition("Reverse", 1));
    functions.push_back(Definition("REVERSE", 2));  // shadowed by the first
    functions.push_back(Definition("Pad", 3));
  });
  EXPECT_EQ(engine.FindFunction("reverse"), nullptr);

  engine.Start("vaskor.lck", {});
  EXPECT_EQ(maxSeen, 1023u);
  // The shadowed definition is counted although no lookup by name reaches it.
  EXPECT_EQ(engine.FunctionCount(), 3u);
  // Names are matched without regard to case and the first match wins, so the one with a single
  // parameter is found and not the one with two.
  const TFunctionDefinition* found = engine.FindFunction("rEvErSe");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ParamCount, 1);
  ASSERT_NE(engine.FindFunction("PAD"), nullptr);
  EXPECT_EQ(engine.FindFunction("PAD")->ParamCount, 3);
  // A name has to match in full; the beginning of "Pad" is not enough.
  EXPECT_EQ(engine.FindFunction("Pa"), nullptr);

  // Frees the definitions, so found must not be used from here on.
  engine.Stop();
  EXPECT_EQ(engine.FunctionCount(), 0u);
  EXPECT_EQ(engine.FindFunction("Reverse"), nullptr);

  engine.Start("vaskor.lck", {});  // a restart loads the table afresh, not on top
  EXPECT_EQ(engine.FunctionCount(), 3u);
  engine.Stop();
}

TEST(EngineCustomFunctions, TableKeepsAtMost1023RealDefinitions) {
  TDataEngine engine;
  engine.SetLoadFunctionsHook([](TFunctionTable& functions, size_t) {
    // The null entry is removed without costing a place. F0 to F1022 therefore fill the 1023
    // places, and F1023 is the first one cut off.
    functions.push_back(nullptr);
    for (int i = 0; i < 1100; ++i) functions.push_back(Definition("F" + std::to_string(i), 0));
  });
  engine.Start("vaskor.lck", {});
  EXPECT_EQ(engine.FunctionCount(), 1023u);
  EXPECT_NE(engine.FindFunction("f1022"), nullptr);
  EXPECT_EQ(engine.FindFunction("f1023"), nullptr);
  engine.Stop();
}

TEST(EngineCustomFunctions, FailingLoaderLeavesTheEngineInactiveAndTheTableEmpty) {
  TDataEngine engine;
  // Fails after one definition has been added. Start passes the exception on, and neither a
  // half-filled table nor an active engine may remain.
  engine.SetLoadFunctionsHook([](TFunctionTable& functions, size_t) {
    functions.push_back(Definition("Half", 1));
    throw std::runtime_error("bad collection");
  });
  EXPECT_THROW(engine.Start("vaskor.lck", {}), std::runtime_error);
  EXPECT_FALSE(engine.IsActive());
  EXPECT_EQ(engine.FunctionCount(), 0u);
}

TEST(EngineCustomFunctions, CallPassesArgumentsAndClearsTheResult) {
  TDataEngine engine;
  // Holds a value so that the clearing shows. With no hook set the result has no value at all,
  // which differs from an empty one.
  std::optional<std::vector<uint8_t>> result = std::vector<uint8_t>{1, 2};
  engine.DoCustomFunction("REVERSE", 0, {}, nullptr, fdString, fsNone, result);
  EXPECT_FALSE(result.has_value());

  // The table has 1024 entries, all null here, while the count passed with it is 1. The hook must
  // go by the count and not by the size of the span.
  TFieldDescriptor* descriptors[1024] = {};
  // Not taken apart by the test; what counts is that the hook gets this very pointer and not a
  // copy of the bytes.
  const uint8_t record[] = {1, 'a', 'b', 0};
  engine.SetCustomFunctionHook([&](const std::string& name, int32_t count,
                                   std::span<TFieldDescriptor* const> params, const uint8_t* values,
                                   TFieldDataType type, TFieldSubType subType,
                                   std::optional<std::vector<uint8_t>>& out) {
    EXPECT_EQ(name, "REVERSE");
    EXPECT_EQ(count, 1);
    EXPECT_EQ(params.data(), descriptors);
    EXPECT_EQ(params.size(), 1024u);
    EXPECT_EQ(values, record);
    EXPECT_EQ(type, fdString);
    EXPECT_EQ(subType, fsFixedChar);
    // The old result is cleared before the hook runs, so a hook that does nothing leaves no value
    // from an earlier call.
    EXPECT_FALSE(out.has_value());
    out = std::vector<uint8_t>{'b', 'a', 0};
  });
  result = std::vector<uint8_t>{1, 2};
  engine.DoCustomFunction("REVERSE", 1, descriptors, record, fdString, fsFixedChar, result);
  EXPECT_EQ(result, (std::vector<uint8_t>{'b', 'a', 0}));
}

// ---------------------------------------------------------------------------------------------
// Triggers and error events

class EngineSessionHookTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = engine_.CreateSession(); }

  TDataEngine engine_;
  TDataSession* session_ = nullptr;
};

TEST_F(EngineSessionHookTest, TriggerMarksTheSessionOnlyDuringTheCall) {
  uint8_t record[4] = {};
  uint8_t oldRecord[4] = {};
  std::vector<bool> marks;
  engine_.SetTriggerHook([&](uint8_t kind, TDataSession* session, uint8_t* rec, uint8_t* old, int32_t number,
                             TDataCursor* cursor, TDataDirectory* database) {
    EXPECT_EQ(kind, kTriggerBeforeUpdate);
    EXPECT_EQ(rec, record);
    EXPECT_EQ(old, oldRecord);
    EXPECT_EQ(number, 17);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(database, nullptr);
    // Read inside the call, since the mark is meant to be set at that time only. The checks after
    // DoTrigger look at what remains.
    marks.push_back(session->IsApplicationSession());
  });

  engine_.DoTrigger(kTriggerBeforeUpdate, session_, record, oldRecord, 17, nullptr, nullptr);
  EXPECT_EQ(marks, std::vector<bool>{true});
  EXPECT_FALSE(session_->IsApplicationSession());

  session_->SetApplicationSession(true);  // a component session keeps its mark
  // The mark has to go back to its earlier value. Simply clearing it after the call would take it
  // from a session that had it before.
  engine_.DoTrigger(kTriggerBeforeUpdate, session_, record, oldRecord, 17, nullptr, nullptr);
  EXPECT_TRUE(session_->IsApplicationSession());
}

TEST_F(EngineSessionHookTest, TriggerExceptionsPassAndTheMarkIsRemoved) {
  engine_.DoTrigger(kTriggerAfterInsert, session_, nullptr, nullptr, -1, nullptr,
                    nullptr);  // no hook: nothing
  EXPECT_FALSE(session_->IsApplicationSession());

  engine_.SetTriggerHook([](uint8_t, TDataSession*, uint8_t*, uint8_t*, int32_t, TDataCursor*,
                            TDataDirectory*) { throw std::runtime_error("rejected"); });
  // A trigger rejects a change by raising, so the exception must reach the caller unchanged. The
  // mark has to be removed on that way out too.
  EXPECT_THROW(engine_.DoTrigger(kTriggerBeforeInsert, session_, nullptr, nullptr, -1, nullptr, nullptr),
               std::runtime_error);
  EXPECT_FALSE(session_->IsApplicationSession());
  // Without a session there is nothing to mark, but the hook still runs, as its exception shows.
  EXPECT_THROW(engine_.DoTrigger(kTriggerBeforeInsert, nullptr, nullptr, nullptr, -1, nullptr, nullptr),
               std::runtime_error);
}

TEST_F(EngineSessionHookTest, ErrorEventSetsTheAction) {
  const std::runtime_error failure("key violation");
  // The answer stays as the caller set it when no hook is there to change it.
  TDataAction action = daFail;
  engine_.DoErrorEvent(kErrorEventInsert, session_, action, failure, nullptr, -1, nullptr, nullptr);
  EXPECT_EQ(action, daFail);

  bool marked = false;
  engine_.SetErrorEventHook([&](uint8_t kind, TDataSession* session, TDataAction& answer,
                                const std::exception& error, uint8_t*, int32_t number, TDataCursor*,
                                TDataDirectory*) {
    EXPECT_EQ(kind, kErrorEventDelete);
    // Compares addresses: the hook gets the original exception object, so its real class is still
    // visible.
    EXPECT_EQ(&error, &failure);
    EXPECT_EQ(number, 5);
    marked = session->IsApplicationSession();
    answer = daRetry;
  });
  engine_.DoErrorEvent(kErrorEventDelete, session_, action, failure, nullptr, 5, nullptr, nullptr);
  EXPECT_EQ(action, daRetry);
  EXPECT_TRUE(marked);
  EXPECT_FALSE(session_->IsApplicationSession());
}

// ---------------------------------------------------------------------------------------------
// Server events

// Installs every server hook, counting the calls.
struct TServerHookRecorder {
  int calls = 0;
  std::vector<std::string> seen;

  // Each hook writes down its arguments and then changes what it is allowed to change. The user
  // data shows the links between the calls: connect sets it to this object, reconnect and login
  // must see it, logout receives it by reference and clears it, and disconnect must find it null.
  void Install(TDataEngine& engine) {
    engine.SetServerStartHook([this] { Note("start"); });
    engine.SetServerStopHook([this] { Note("stop"); });
    engine.SetServerLogEventHook([this](const TServerLogRecord& record) {
      Note("log event " + std::to_string(record[0]) + "/" + std::to_string(record[415]));
    });
    engine.SetServerLogCountHook([this](int32_t& count) {
      Note("log count");
      count = 12;
    });
    engine.SetServerLogRecordHook([this](int32_t number, TServerLogRecord& record) {
      // Notes a byte before writing to the record. The caller filled it with 0xAA, so a 0 here
      // proves that the engine cleared the record before the call; otherwise the note would read
      // 170.
      Note("log record " + std::to_string(record[10]));
      record[0] = static_cast<uint8_t>(number);
    });
    engine.SetServerConnectHook([this](bool encrypted, const std::string& address, void*& userData) {
      Note("connect " + std::to_string(encrypted) + " " + address + " " +
           std::to_string(userData == nullptr));
      userData = this;
    });
    engine.SetServerReconnectHook([this](bool encrypted, const std::string& address, void* userData) {
      Note("reconnect " + std::to_string(encrypted) + " " + address + " " + std::to_string(userData == this));
    });
    engine.SetServerLoginHook([this](const std::string& user, void* userData) {
      Note("login " + user + " " + std::to_string(userData == this));
    });
    engine.SetServerLogoutHook([this](void*& userData) {
      Note("logout " + std::to_string(userData == this));
      userData = nullptr;
    });
    engine.SetServerDisconnectHook([this](void* userData, const std::string& address) {
      Note("disconnect " + std::to_string(userData == nullptr) + " " + address);
    });
    engine.SetServerScheduledEventHook([this](const std::string& name, bool& completed) {
      Note("scheduled " + name + " " + std::to_string(completed));
      completed = true;
    });
    engine.SetServerProcedureHook([this](TDataSession* session, const std::string& name,
                                         const TProcedureParams& params, TProcedureResults& results) {
      Note("procedure " + name + " " + std::to_string(params.Count) + " " +
           std::to_string(session->IsApplicationSession()) + " " + std::to_string(results.Record.empty()));
      results.Count = 1;
      results.Record = {1, 42};
    });
  }
  // Keeps the counter and the list in step, so one test can check the number of calls and another
  // the exact order.
  void Note(std::string text) {
    ++calls;
    seen.push_back(std::move(text));
  }
};

// Raises each server event once in a fixed order and hands the outputs back by reference. Two
// tests share it, so the same calls run on an engine that is a server and on one that is not.
void RunServerEvents(TDataEngine& engine, TDataSession* session, int32_t& logCount, void*& userData,
                     TServerLogRecord& logRecord, bool& completed, TProcedureResults& results) {
  engine.DoServerStart();
  TServerLogRecord event{};
  event[0] = 1;
  event[415] = 2;
  engine.DoServerLogEvent(event);
  logCount = engine.DoServerLogCount();
  logRecord.fill(0xAA);
  engine.DoServerLogRecord(7, logRecord);
  userData = engine.DoServerConnect(true, "10.0.0.5");
  engine.DoServerReconnect(false, "10.0.0.6", userData);
  engine.DoServerLogin("admin", userData);
  engine.DoServerLogout(userData);
  engine.DoServerDisconnect(userData, "10.0.0.6");
  engine.DoServerScheduledEvent("nightly", completed);
  // Old values that the engine must clear before the procedure hook runs, or instead of running
  // it.
  results.Count = 9;
  results.Record = {9};
  engine.DoServerProcedure(session, "Sum",
                           TProcedureParams{.Count = 2, .Descriptors = {}, .Record = nullptr, .Blobs = {}},
                           results);
  engine.DoServerStop();
}

TEST(EngineServerEvents, NothingHappensOnANonServerEngine) {
  TDataEngine engine;
  TServerHookRecorder recorder;
  recorder.Install(engine);
  TDataSession* session = engine.CreateSession();

  // The starting values differ from the expected ones, so 0 and null below must have come from the
  // engine and not from the initialisation.
  int32_t logCount = -1;
  void* userData = &logCount;
  TServerLogRecord logRecord{};
  bool completed = true;
  TProcedureResults results;
  RunServerEvents(engine, session, logCount, userData, logRecord, completed, results);

  // The hooks are installed, yet none runs: being a server is a condition of its own. The outputs
  // still get their defaults.
  EXPECT_EQ(recorder.calls, 0);
  EXPECT_EQ(logCount, 0);
  EXPECT_EQ(userData, nullptr);
  EXPECT_EQ(logRecord, TServerLogRecord{});
  EXPECT_TRUE(completed) << "the caller's flag is left alone";
  EXPECT_EQ(results.Count, 0);
  EXPECT_TRUE(results.Record.empty());
}

TEST(EngineServerEvents, ServerEngineCallsEveryHook) {
  TDataEngine engine;
  // The one difference to the test above, apart from the starting values of the outputs.
  engine.SetServerEngine(true);
  TServerHookRecorder recorder;
  recorder.Install(engine);
  TDataSession* session = engine.CreateSession();

  int32_t logCount = -1;
  void* userData = nullptr;
  TServerLogRecord logRecord{};
  bool completed = false;
  TProcedureResults results;
  RunServerEvents(engine, session, logCount, userData, logRecord, completed, results);

  // The digits are the recorded checks in order. "procedure Sum 2 1 1", for example, means two
  // parameters, a marked session and empty results on entry.
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"start", "log event 1/2", "log count", "log record 0",
                                                     "connect 1 10.0.0.5 1", "reconnect 0 10.0.0.6 1",
                                                     "login admin 1", "logout 1", "disconnect 1 10.0.0.6",
                                                     "scheduled nightly 0", "procedure Sum 2 1 1", "stop"}));
  EXPECT_EQ(logCount, 12);
  // The record number that the hook wrote into the cleared record, which shows that its changes
  // reach the caller.
  EXPECT_EQ(logRecord[0], 7);
  EXPECT_EQ(userData, nullptr);  // the logout hook cleared it
  EXPECT_TRUE(completed);
  EXPECT_EQ(results.Count, 1);
  EXPECT_EQ(results.Record, (std::vector<uint8_t>{1, 42}));
  // As with triggers, the mark lasts no longer than the procedure call.
  EXPECT_FALSE(session->IsApplicationSession());
}

TEST(EngineServerEvents, ServerHooksUnsetGiveTheDefaults) {
  TDataEngine engine;
  engine.SetServerEngine(true);
  EXPECT_EQ(engine.DoServerLogCount(), 0);
  EXPECT_EQ(engine.DoServerConnect(false, "x"), nullptr);
  bool completed = false;
  engine.DoServerScheduledEvent("e", completed);
  EXPECT_FALSE(completed);
  TServerLogRecord record;
  // A server without hooks must still clear the record, or the caller would read these bytes as a
  // log entry.
  record.fill(0xFF);
  engine.DoServerLogRecord(1, record);
  EXPECT_EQ(record, TServerLogRecord{});
}

TEST(EngineServerEvents, ScheduledEventPassesTheCallersFlagInAndOut) {
  enum THookAction { haNone, haLeave, haSetTrue, haSetFalse };
  struct TCase {
    bool Server;
    THookAction Action;
    bool In;
    bool Out;
  };
  // The first four rows show that the hook's last word counts, including a true turned back to
  // false. The fifth has a hook that would clear the flag, but on an engine that is no server; the
  // sixth is a server without a hook. In both the flag stays true.
  const TCase cases[] = {
      {true, haLeave, true, true},    {true, haLeave, false, false},   {true, haSetFalse, true, false},
      {true, haSetTrue, false, true}, {false, haSetFalse, true, true}, {true, haNone, true, true},
  };
  for (const TCase& item : cases) {
    TDataEngine engine;
    engine.SetServerEngine(item.Server);
    std::vector<bool> seen;
    if (item.Action != haNone) {
      engine.SetServerScheduledEventHook([&](const std::string&, bool& completed) {
        seen.push_back(completed);
        if (item.Action == haSetTrue) completed = true;
        if (item.Action == haSetFalse) completed = false;
      });
    }
    bool completed = item.In;
    engine.DoServerScheduledEvent("nightly", completed);
    // Both conditions are needed for a call, and the list of flags seen must be empty when one is
    // missing.
    const bool called = item.Server && item.Action != haNone;
    // Names the row in the message of a failing check, since the loop runs the same lines for all
    // six.
    SCOPED_TRACE(testing::Message() << "server " << item.Server << ", action " << item.Action << ", in "
                                    << item.In);
    EXPECT_EQ(completed, item.Out);
    EXPECT_EQ(seen, called ? std::vector<bool>{item.In} : std::vector<bool>{}) << "the hook sees the flag";
  }
}

}  // namespace
}  // namespace vaskor
