// Pieces the storage and cursor test fixtures share: field descriptors placed one after the other, the
// plain Name/Amount table with the default primary and the full-text index, and lock retries short enough
// that a conflicting lock fails at once instead of after minutes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/runtime/fieldsize.h"
#include "engine/storage/engine.h"
#include "engine/storage/tables/datafile.h"
#include "engine/storage/tables/indexdesc.h"
#include "engine/storage/tables/indexfile.h"

namespace vaskor::test {

inline TFieldDescriptor Field(uint16_t number, const std::string& name, TFieldDataType type,
                              uint16_t size = 0, TFieldSubType subType = fsNone) {
  TFieldDescriptor d;
  d.FieldNumber = number;
  d.Name = name;
  d.DataType = type;
  d.SubType = subType;
  d.Size = size;
  CalcPhysicalFieldSize(d);
  return d;
}

// Record offsets one after the other from the record header on.
inline void Place(std::vector<TFieldDescriptor>& fields) {
  uint16_t offset = kRecordHeaderSize;
  for (TFieldDescriptor& d : fields) {
    d.RecordOffset = offset;
    offset = static_cast<uint16_t>(offset + d.PhysicalSize + 1);
  }
}

// Name (string of 20) at offset 25 and Amount (integer).
inline std::vector<TFieldDescriptor> NameAmountFields() {
  std::vector<TFieldDescriptor> fields = {Field(1, "Name", fdString, 20), Field(2, "Amount", fdInteger)};
  Place(fields);
  return fields;
}

// The default primary index and the full-text slot, nothing else.
inline std::array<TIndexDescriptor, kIndexSlotCount> PrimaryAndTextIndexes() {
  std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
  indexes[0] = DefaultPrimaryIndex();
  indexes[kTextIndexSlot] = TextIndexDescriptor();
  return indexes;
}

// Few, short retries on table locks: a lock that conflicts fails at once instead of after minutes.
inline void UseShortLockRetries(TDataEngine& engine) {
  engine.SetTableReadLockRetryCount(2);
  engine.SetTableReadLockWaitTime(1);
  engine.SetTableWriteLockRetryCount(2);
  engine.SetTableWriteLockWaitTime(1);
  engine.SetTableTransLockRetryCount(2);
  engine.SetTableTransLockWaitTime(1);
}

}  // namespace vaskor::test
