// Passwords (see password.h).
// Invariant: the stored check value is recognised only by decrypting a copy, never the caller's bytes.
#include "engine/storage/tables/password.h"

#include <cstring>

#include "engine/storage/engine.h"

namespace vaskor {

TDataPassword::TDataPassword(TDataEngine& engine, TDataSession* session)
    : engine_(engine), session_(session) {}

void TDataPassword::SetPassword(const std::string& text) {
  const TMD5Digest digest = MD5DigestString(text);
  // The context first: when the crypto hook raises, the password keeps its old state whole.
  auto context = engine_.CryptoInit(digest.data(), digest.size());
  text_ = text;
  digest_ = digest;
  owned_ = std::move(context);
  context_ = owned_.get();
}

bool TDataPassword::MatchesDigest(const uint8_t* stored) const {
  if (context_ == nullptr || stored == nullptr) return false;
  TMD5Digest copy;
  std::memcpy(copy.data(), stored, copy.size());
  engine_.DecryptBuffer(*context_, copy.data(), copy.size());
  return SameDigest(copy, digest_);
}

bool TDataPassword::HasText(const std::string& text) const {
  return text == text_;
}

void TDataPassword::Assign(const TDataPassword& other) {
  if (&other == this) return;
  text_ = other.text_;
  digest_ = other.digest_;
  owned_.reset();
  context_ = other.context_;
}

TMD5Digest TDataPassword::CheckValue() const {
  TMD5Digest value = digest_;
  EncryptBuffer(value.data(), value.size());
  return value;
}

void TDataPassword::EncryptBuffer(void* buffer, size_t length) const {
  if (context_ != nullptr) engine_.EncryptBuffer(*context_, buffer, length);
}

void TDataPassword::DecryptBuffer(void* buffer, size_t length) const {
  if (context_ != nullptr) engine_.DecryptBuffer(*context_, buffer, length);
}

}  // namespace vaskor
