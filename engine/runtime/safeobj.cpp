// The handle signature: written by the constructor, its length byte cleared by the destructor.
// `IsValid` reads the 11 bytes through the kernel (`ReadOwnMemory`), so an unmapped or freed address
// gives false instead of a fault (and the sanitizers never see the read).
#include "engine/runtime/safeobj.h"

#include <cstddef>
#include <cstring>

#include "platform/os/os.h"

namespace vaskor {

namespace {

constexpr uint8_t kLiveSignature[11] = {10, 'U', 'C', 'E', 'Q', 'M', 'J', '_', 'W', 'G', 'B'};

}  // namespace

TSafeObject::TSafeObject() {
  std::memcpy(signature_, kLiveSignature, sizeof(signature_));
}

TSafeObject::~TSafeObject() {
  // Volatile: a store into an object that is ending would otherwise be dropped as dead.
  *static_cast<volatile uint8_t*>(&signature_[0]) = 0;
}

bool TSafeObject::IsValid(const TSafeObject* object) {
  if (object == nullptr) return false;
  // The signature's offset is taken from a live object: forming `object->signature_` itself would
  // be a member access through a pointer that may not point at an object.
  static const ptrdiff_t offset = [] {
    TSafeObject probe;
    return reinterpret_cast<const uint8_t*>(probe.signature_) - reinterpret_cast<const uint8_t*>(&probe);
  }();
  uint8_t read[sizeof(kLiveSignature)];
  if (!ReadOwnMemory(reinterpret_cast<const uint8_t*>(object) + offset, read, sizeof(read))) return false;
  // The length byte and as many characters as it states; a destroyed object states 0.
  return read[0] == kLiveSignature[0] && std::memcmp(read, kLiveSignature, read[0] + 1u) == 0;
}

}  // namespace vaskor
