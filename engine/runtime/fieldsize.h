// The size rules of the field data types: bytes in a record and in a key, default sizes, which default,
// minimum and maximum texts suit a type, and the order-preserving key bytes of a field value.
// Invariant: a physical size never wraps; a declared size too large for 16 bits saturates at 65535, which
// no record can hold, so the record-size check refuses it.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/runtime/fielddesc.h"
#include "engine/runtime/fieldtypes.h"

namespace vaskor {

// Bytes of a value of the type in a record (the presence byte not counted).
uint16_t PhysicalFieldSize(TFieldDataType type, TFieldSubType subType, uint16_t size);
// Physical size := the rule of the type applied to the declared size.
void CalcPhysicalFieldSize(TFieldDescriptor& descriptor);
// Physical decimals := decimals.
void SetPhysicalDecimals(TFieldDescriptor& descriptor);
// The field's share of an index key, its null byte not counted: 8 for BCD, else the physical size.
uint16_t FieldDataSize(const TFieldDescriptor& descriptor);
// Whether the type is a scalar of one size (dates, times, numbers, logicals): PhysicalFieldSize gives
// that size whatever size is declared.
bool IsFixedScalarType(TFieldDataType type);
// The size used when none is declared (custom function results, component field definitions); 0 for a
// type without one.
uint16_t DefaultFieldSize(TFieldDataType type, TFieldSubType subType);
// Whether a default, minimum or maximum text suits the type; an empty text always does.
bool IsValidFieldValueText(std::string_view text, TFieldDataType type);

// Writes the key bytes of the value (physical-size bytes at `value`) after the field's null byte:
// `key` points at that null byte, which the caller sets, and FieldDataSize bytes follow it. Strings are
// copied up to their terminator (two zero bytes for wide characters) with the rest of the slot zeroed,
// then upper-cased by the locale when `upperCase` is set.
void FieldValueToKey(const TFieldDescriptor& descriptor, const uint8_t* value, uint8_t* key, uint32_t locale,
                     bool upperCase);

}  // namespace vaskor
