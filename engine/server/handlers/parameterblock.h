// The parameters block of a request (statement execution, procedure calls): descriptors, values and
// BLOB bytes as a client sends them, checked item by item before anything is bound. Invariant: every
// slot lies inside the value area, and a BLOB slot holds the id of bytes the block itself owns, never an
// address.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/runtime/fielddesc.h"

namespace vaskor {

class TFrameReader;

// The most parameters (and so BLOB values) one block may carry.
inline constexpr uint16_t kMaxBlockParameters = 1024;
// Longest string value (with its terminator) and longest byte value of a parameter.
inline constexpr uint16_t kMaxStringParameterSize = 513;
inline constexpr uint16_t kMaxBytesParameterSize = 512;

struct TParameterBlock {
  // Each descriptor's offset points into `Record`, laid out here: the client's offsets only have to lie
  // inside the area the client describes. A BLOB slot is the null byte, the int32 length and the 1-based
  // id of its entry in `Blobs`.
  std::vector<TFieldDescriptor> Descriptors;
  std::vector<uint8_t> Record;
  std::vector<std::vector<uint8_t>> Blobs;  // per parameter; empty for other types

  std::vector<const TFieldDescriptor*> Pointers() const;
};

// Reads the int16 count, the descriptors and the values. 15002 for a count above 1024, an unknown type,
// a size that does not fit its type, an offset outside the value area, a value item of another size
// than its slot, or BLOB bytes of another length than the value says.
void ReadParameterBlock(TFrameReader& request, TParameterBlock& block);

}  // namespace vaskor
