// The parameters block (see parameterblock.h): the checks that keep a client's descriptors from
// steering a read or a write past a value.
#include "engine/server/handlers/parameterblock.h"

#include <array>
#include <cstring>

#include "engine/runtime/errors.h"
#include "engine/runtime/fieldsize.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/wire.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

// A BLOB value on the wire: null byte, int32 length, int32 slot.
constexpr size_t kWireBlobValueSize = 9;
// Here: null byte, int32 length, the 1-based id of the bytes in the block's BLOB list.
constexpr size_t kLocalBlobValueSize = 9;

[[noreturn]] void RaiseBadBlock(TFrameReader& request) {
  request.DataEngine().RaiseError(VASKOR_UNCOMPRESS);
}

// Whether the physical size is one the type can have.
bool SizeFitsType(const TFieldDescriptor& parameter) {
  const uint16_t size = parameter.PhysicalSize;
  switch (parameter.DataType) {
    case fdString:
      return size >= 1 && size <= kMaxStringParameterSize;
    case fdBytes:
    case fdVarBytes:
      return size >= 1 && size <= kMaxBytesParameterSize;
    case fdBCD:
      return size == kBcdSize;
    case fdBlob:
      return size + 1u == kWireBlobValueSize;
    default:
      return IsFixedScalarType(parameter.DataType) &&
             size == PhysicalFieldSize(parameter.DataType, parameter.SubType, 0);
  }
}

}  // namespace

std::vector<const TFieldDescriptor*> TParameterBlock::Pointers() const {
  std::vector<const TFieldDescriptor*> pointers;
  pointers.reserve(Descriptors.size());
  for (const TFieldDescriptor& descriptor : Descriptors) pointers.push_back(&descriptor);
  return pointers;
}

void ReadParameterBlock(TFrameReader& request, TParameterBlock& block) {
  block = TParameterBlock{};
  const uint16_t count = request.ReadUInt16();
  if (count > kMaxBlockParameters) RaiseBadBlock(request);
  // Each descriptor is an item of its own: the frame must still hold them all before room is made.
  if (uint64_t{count} * (kFieldDescriptorSize + 4) > request.Payload().size() - request.Position()) {
    RaiseBadBlock(request);
  }
  block.Descriptors.resize(count);
  std::array<uint8_t, kFieldDescriptorSize> image;
  uint64_t clientArea = 0;
  for (TFieldDescriptor& parameter : block.Descriptors) {
    if (request.ReadParam(image.data(), image.size()) != image.size()) RaiseBadBlock(request);
    parameter.Decode(image.data());
    if (!SizeFitsType(parameter)) RaiseBadBlock(request);
    clientArea += uint64_t{parameter.PhysicalSize} + 1;
  }
  // The client's slots lie inside the area of the summed sizes; here each gets a slot of its own.
  std::vector<size_t> offsets(count);
  size_t area = 0;
  for (uint16_t i = 0; i < count; ++i) {
    const TFieldDescriptor& parameter = block.Descriptors[i];
    if (uint64_t{parameter.RecordOffset} + parameter.PhysicalSize + 1 > clientArea) RaiseBadBlock(request);
    offsets[i] = area;
    area += parameter.DataType == fdBlob ? kLocalBlobValueSize : size_t{parameter.PhysicalSize} + 1;
  }
  if (area > UINT16_MAX) RaiseBadBlock(request);
  block.Record.assign(area, 0);
  block.Blobs.resize(count);
  for (uint16_t i = 0; i < count; ++i) {
    TFieldDescriptor& parameter = block.Descriptors[i];
    parameter.RecordOffset = static_cast<uint16_t>(offsets[i]);
    uint8_t* slot = block.Record.data() + offsets[i];
    const std::span<const uint8_t> value = request.ReadParamSpan();
    if (value.size() != size_t{parameter.PhysicalSize} + 1) RaiseBadBlock(request);
    if (parameter.DataType != fdBlob) {
      std::memcpy(slot, value.data(), value.size());
      // A string is read up to its terminator: one is always there (two bytes for wide characters).
      if (parameter.DataType == fdString) {
        slot[parameter.PhysicalSize] = 0;
        if (parameter.SubType == fsWideChar && parameter.PhysicalSize >= 2)
          slot[parameter.PhysicalSize - 1] = 0;
      }
      continue;
    }
    slot[0] = value[0];
    const int32_t length = GetInt32LE(value.data() + 1);
    const std::span<const uint8_t> bytes = request.ReadParamSpan();
    if (length < 0 || bytes.size() != static_cast<size_t>(length)) RaiseBadBlock(request);
    std::vector<uint8_t>& owned = block.Blobs[i];
    owned.assign(bytes.begin(), bytes.end());
    PutInt32LE(slot + 1, length);
    PutUInt32LE(slot + 5, static_cast<uint32_t>(i) + 1);
  }
}

}  // namespace vaskor
