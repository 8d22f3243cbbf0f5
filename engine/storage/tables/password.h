// A password: its text, its MD5 digest (the cipher key and the password's identity) and the cipher
// context made from that key. Invariant: a copy made with `Assign` uses its source's context without
// owning it, so it must not outlive the source; only an owning password frees a context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/runtime/md5.h"
#include "engine/storage/hooks.h"

namespace vaskor {

class TDataEngine;
class TDataSession;

class TDataPassword {
 public:
  // Empty text, no context. `session` is the owner (none for a table's password).
  explicit TDataPassword(TDataEngine& engine, TDataSession* session = nullptr);
  TDataPassword(const TDataPassword&) = delete;
  TDataPassword& operator=(const TDataPassword&) = delete;

  TDataSession* Session() const { return session_; }
  const std::string& Text() const { return text_; }
  const TMD5Digest& Digest() const { return digest_; }
  // Null until a text was set or assigned.
  TCipherContext* Context() const { return context_; }
  // The size of the owned context; 0 when this object owns none.
  size_t ContextSize() const { return owned_ ? owned_->Size : 0; }

  // Text, its digest and a new owned context from the engine's crypto init.
  void SetPassword(const std::string& text);
  // True when the 16 stored bytes, decrypted with this password's cipher, give this password's digest.
  // False without a context.
  bool MatchesDigest(const uint8_t* stored) const;
  // Case-sensitive equality with the password's text.
  bool HasText(const std::string& text) const;
  // Text, digest and a reference to the other's context; an owned context of this object is freed.
  void Assign(const TDataPassword& other);

  // The 16-byte check value a table stores: the digest encrypted with this password's cipher.
  TMD5Digest CheckValue() const;
  // In place through the engine's buffer encryption (whole 8-byte blocks, the chain restarted after the
  // buffer). Nothing without a context.
  void EncryptBuffer(void* buffer, size_t length) const;
  void DecryptBuffer(void* buffer, size_t length) const;

 private:
  TDataEngine& engine_;
  TDataSession* session_;
  std::string text_;
  TMD5Digest digest_{};
  std::unique_ptr<TCipherContext> owned_;
  TCipherContext* context_ = nullptr;  // owned_ or another password's context
};

}  // namespace vaskor
