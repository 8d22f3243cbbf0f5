// The base of every engine object whose address is handed out as a handle. A live object carries
// the signature "UCEQMJ_WGB"; the destructor clears its length byte, so a freed or foreign pointer
// fails `IsValid` before the engine uses it.
#pragma once

#include <cstdint>

namespace vaskor {

class TSafeObject {
 public:
  TSafeObject();
  virtual ~TSafeObject();
  TSafeObject(const TSafeObject&) = delete;
  TSafeObject& operator=(const TSafeObject&) = delete;

  // False for nullptr, for an object that was destroyed and for an address that cannot be read.
  static bool IsValid(const TSafeObject* object);

 private:
  uint8_t signature_[11];  // length byte, then the characters
};

}  // namespace vaskor
