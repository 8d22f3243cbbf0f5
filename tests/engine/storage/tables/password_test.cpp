// Tests of passwords: digest, recognition of a stored check value, text comparison and the non-owning
// copy made by Assign.
#include "engine/storage/tables/password.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "engine/runtime/md5.h"
#include "engine/storage/engine.h"

namespace vaskor {
namespace {

// Each case builds its passwords on the fixture's engine, which supplies the cipher setup and the
// buffer encryption. SetPassword turns text into an MD5 digest and a cipher context keyed by it;
// the check value is that digest encrypted under its own context, and MatchesDigest decides
// whether stored bytes belong to the password. The later cases pin down who owns the context after
// Assign and what survives when creating one throws.
class Password : public ::testing::Test {
 protected:
  // Outlives the passwords, which are locals of the test bodies and are built on this object.
  TDataEngine engine_;
};

TEST_F(Password, NewPasswordHasNothing) {
  TDataPassword password(engine_);
  EXPECT_EQ(password.Session(), nullptr);
  EXPECT_TRUE(password.Text().empty());
  EXPECT_EQ(password.Context(), nullptr);
  EXPECT_EQ(password.ContextSize(), 0u);
  // The digest's value is irrelevant here: with no context set, a password must refuse whatever it
  // is given.
  const TMD5Digest any = MD5DigestString("x");
  EXPECT_FALSE(password.MatchesDigest(any.data()));
}

TEST_F(Password, SetPasswordDerivesDigestAndContext) {
  TDataPassword password(engine_);
  password.SetPassword("Secret");
  EXPECT_EQ(password.Text(), "Secret");
  EXPECT_EQ(password.Digest(), MD5DigestString("Secret"));
  ASSERT_NE(password.Context(), nullptr);
  EXPECT_EQ(password.ContextSize(), 4184u) << "the built-in Blowfish context";
}

TEST_F(Password, CheckValueIsTheDigestEncryptedWithItself) {
  TDataPassword password(engine_);
  password.SetPassword("Secret");
  TMD5Digest expected = MD5DigestString("Secret");
  // The digest is both key and data, so the context has to be made first: the next call overwrites
  // these 16 bytes in place.
  auto context = engine_.CryptoInit(expected.data(), 16);
  engine_.EncryptBuffer(*context, expected.data(), 16);
  EXPECT_EQ(password.CheckValue(), expected);
  EXPECT_NE(password.CheckValue(), password.Digest());
}

TEST_F(Password, SameTextMatchesOtherCaseDoesNot) {
  TDataPassword first(engine_);
  TDataPassword second(engine_);
  TDataPassword other(engine_);
  first.SetPassword("Secret");
  second.SetPassword("Secret");
  other.SetPassword("secret");
  EXPECT_EQ(first.Digest(), second.Digest());

  const TMD5Digest stored = first.CheckValue();
  const TMD5Digest before = stored;
  EXPECT_TRUE(first.MatchesDigest(stored.data()));
  EXPECT_TRUE(second.MatchesDigest(stored.data()));
  EXPECT_FALSE(other.MatchesDigest(stored.data()));
  EXPECT_EQ(stored, before) << "the stored bytes are decrypted on a copy";
  // The chain restarts for every buffer: recognising twice gives the same answer.
  EXPECT_TRUE(second.MatchesDigest(stored.data()));
  // The plain digest is not a check value.
  EXPECT_FALSE(first.MatchesDigest(first.Digest().data()));

  EXPECT_TRUE(first.HasText("Secret"));
  EXPECT_FALSE(first.HasText("secret"));
  EXPECT_FALSE(first.HasText("Secret "));
}

TEST_F(Password, EncryptBufferRoundTrips) {
  TDataPassword password(engine_);
  password.SetPassword("pw");
  // Blowfish works on 8-byte blocks, so 20 bytes give two full blocks (0 to 15) and a tail of four
  // (16 to 19).
  uint8_t bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>(i);
  password.EncryptBuffer(bytes, sizeof bytes);
  EXPECT_NE(bytes[0], 0);
  EXPECT_EQ(bytes[16], 16) << "a tail shorter than a block stays plain";
  password.DecryptBuffer(bytes, sizeof bytes);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(bytes[i], i);
}

TEST_F(Password, AssignSharesTheContextWithoutOwningIt) {
  TDataPassword source(engine_);
  source.SetPassword("Secret");
  const TMD5Digest stored = source.CheckValue();
  {
    TDataPassword copy(engine_);
    copy.SetPassword("other");  // an owned context, freed by the assignment
    copy.Assign(source);
    EXPECT_EQ(copy.Text(), "Secret");
    EXPECT_EQ(copy.Digest(), source.Digest());
    EXPECT_EQ(copy.Context(), source.Context());
    // Size 0 beside a non-null pointer marks a borrowed context, so a zero size does not mean that
    // there is none.
    EXPECT_EQ(copy.ContextSize(), 0u);
    EXPECT_TRUE(copy.MatchesDigest(stored.data()));
  }
  // The copy is gone; the source's context is intact (ASan would see a double free or a dangling use).
  EXPECT_EQ(source.ContextSize(), 4184u);
  EXPECT_TRUE(source.MatchesDigest(stored.data()));
  source.Assign(source);
  EXPECT_EQ(source.ContextSize(), 4184u) << "assigning to itself keeps the owned context";
}

TEST_F(Password, CryptoInitHookProvidesTheContext) {
  int calls = 0;
  engine_.SetCryptoInitHook([&](const void* key, size_t length, TCipherContext& context) {
    ++calls;
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(std::memcmp(key, MD5DigestString("pw").data(), 16), 0);
    // Four bytes cannot be mistaken for the built-in 4184, so the size checked below shows that
    // the hook's context was taken.
    context.Data = std::make_unique<uint8_t[]>(4);
    context.Size = 4;
  });
  TDataPassword password(engine_);
  password.SetPassword("pw");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(password.ContextSize(), 4u);

  // Replaces the first hook. The old text and the 4-byte context survive the throw only if
  // SetPassword obtains the new context before it changes its own state.
  engine_.SetCryptoInitHook([](const void*, size_t, TCipherContext&) { throw std::runtime_error("no"); });
  EXPECT_THROW(password.SetPassword("new"), std::runtime_error);
  EXPECT_EQ(password.Text(), "pw") << "a failed init leaves the password as it was";
  EXPECT_EQ(password.ContextSize(), 4u);
}

}  // namespace
}  // namespace vaskor
