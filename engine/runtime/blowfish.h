// Blowfish (64-bit blocks, 16 rounds, initial tables from the hexadecimal digits of pi) in CBC mode,
// and the engine's buffer rules on top of it: whole 8-byte blocks in place, the tail left clear,
// and the chain reset to the IV after every buffer, so each buffer is encrypted on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vaskor {

// Field order as the engine has always laid out the context (4184 bytes).
struct TBlowfishContext {
  uint8_t IV[8];
  uint8_t Chain[8];  // the CBC feedback block
  uint32_t S[4][256];
  uint32_t P[18];
};

// Standard tables, IV (zeros when `iv` is nullptr), chain := IV, then the standard key schedule.
// The key bytes repeat cyclically; false (and no key mixed in) when the key is empty.
[[nodiscard]] bool BlowfishInit(TBlowfishContext& context, const void* key, size_t keyLength,
                                const uint8_t* iv = nullptr);

// One 8-byte block; `input` and `output` may be the same buffer.
void BlowfishEncryptCBC(TBlowfishContext& context, const uint8_t* input, uint8_t* output);
void BlowfishDecryptCBC(TBlowfishContext& context, const uint8_t* input, uint8_t* output);
void BlowfishResetChain(TBlowfishContext& context);

// The context of a password: key = the MD5 digest of the password text (16 bytes), zero IV.
std::unique_ptr<TBlowfishContext> MakeBlowfishContext(std::string_view password);

// Encrypt or decrypt the first length div 8 blocks of `buffer` in place, chained across the
// buffer; the last length mod 8 bytes stay as they are. The chain is reset to the IV afterwards.
void BlowfishEncryptBuffer(TBlowfishContext& context, void* buffer, size_t length);
void BlowfishDecryptBuffer(TBlowfishContext& context, void* buffer, size_t length);

}  // namespace vaskor
