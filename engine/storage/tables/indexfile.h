// The index file of a table: a 512-byte header, 32 index descriptor slots and the B+tree pages of every
// index, read and written through the buffer cache one page per unit. Invariants: pages start at 25088
// (0x6200) whatever the page size; in an encrypted table the header, the descriptor area and every page
// are encrypted, and nothing of them is ever written in the clear.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine/storage/files/bufferedfile.h"
#include "engine/storage/tables/fileheader.h"
#include "engine/storage/tables/indexdesc.h"
#include "engine/storage/tables/page.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

// File layout:
//   offset   width           field
//       0    512             header (below)
//     512    32 x 768        index descriptor slots: 0 primary, 1 to 30 secondary, 31 the full-text index
//   25088    page size each  page n (1-based) at 25088 + (n - 1) x page size
//
// Header layout, little-endian:
//   offset  width      field
//    0      33         common start of table files: free unit = first free page, next unit = next page
//   33      byte       number of secondary indexes (0 to 30)
//   34      32 x int32 root page of index 0 to 31 (0: the index has no page)
//  162      32 x int32 first parameter page of index 0 to 31 (only index 31 has one)
//  290      byte       header-modified flag (written as it is, reset after every read and write)
//  291      221        zero
inline constexpr int32_t kIndexHeaderSize = 512;
inline constexpr int32_t kIndexSlotCount = 32;
inline constexpr int32_t kMaxSecondaryIndexes = 30;
inline constexpr int32_t kTextIndexSlot = 31;
inline constexpr int32_t kIndexDescriptorAreaOffset = kIndexHeaderSize;
inline constexpr int32_t kIndexDescriptorAreaSize =
    kIndexSlotCount * static_cast<int32_t>(kIndexDescriptorSize);
inline constexpr int64_t kIndexFileHeaderSize = kIndexHeaderSize + kIndexDescriptorAreaSize;  // 0x6200
inline constexpr int32_t kMinIndexPageSize = 1024;
inline constexpr int32_t kMaxIndexPageSize = 16384;
// Index numbers that bind a page to no index.
inline constexpr uint8_t kNoIndexNumber = 255;

// 1024 to 16384 and a multiple of 8, so that every byte of a page is encrypted.
bool IsValidIndexPageSize(int32_t pageSize);

class TFrameReader;

class TIndexFile : public TBufferedFile {
 public:
  explicit TIndexFile(TDataTable& table);
  ~TIndexFile() override;

  // The table's index page size, set by the table from its data header before the file is created or
  // opened.
  int32_t PageSize() const { return pageSize_; }
  void SetPageSize(int32_t pageSize) { pageSize_ = pageSize; }
  // The table's fields, for the key sizes and the key field checks of the index definitions; without
  // one, field numbers other than RecordID and RecordHash name no field.
  void SetFieldLookup(TKeyFieldLookup lookup) { fieldLookup_ = std::move(lookup); }
  // Whether Open refuses slots whose key sizes are not those their fields give (on by default, so that
  // no page is decoded with a key size the cursor does not build). A maintenance run turns it off to
  // reach what Repair mends; pages then stay bounded by the stored key size, and Validate still refuses.
  void SetDescriptorChecks(bool on) { descriptorChecks_ = on; }

  // ---- Engine file

  // The table's name: every error of the file names the table.
  std::string GetFileName() const override;
  // Base open, then the header: 8961 for a page size out of range, 12035 or 12036 for the version byte
  // or a foreign signature, 8961 for more than 30 secondary indexes; then the descriptors, whose key
  // sizes must be those their fields give (8961; not with the descriptor checks off). A failed open
  // leaves the file closed.
  void Open() override;
  // Clears the descriptor slots, then the base close.
  void Close() override;
  // An empty header and empty slots: version 6, the engine's signature digest, next page number 1,
  // header modified. 9487 for a page size out of range.
  void CreateFile() override;

  // ---- Buffered file

  std::unique_ptr<TBuffer> NewBuffer() override;
  // VASKOR_INDEXCORRUPT (8965).
  [[noreturn]] void RaiseBuffersCorrupt() override;
  // 9479 when the logical size exceeds the engine's maximum file size.
  void CheckFull() override;
  void AppendUnit() override;
  int32_t GetMaxBuffers() override;
  int32_t GetReserve() override { return 1; }
  int32_t GetUnitSize() override { return pageSize_; }
  int32_t GetPayloadSize() override { return pageSize_ - kPageHeaderSize; }
  int64_t GetHeaderSize() override { return kIndexFileHeaderSize; }
  int32_t GetUnitCount() override { return header_.NextUnitNumber - 1; }
  int32_t GetChangeCount() override { return header_.ChangeCount; }
  int32_t GetProbeDepth() override { return 2; }
  int32_t GetGrowth() override { return 4; }
  // 512 bytes at offset 0, decrypted in an encrypted table; the header-modified flag is then 0.
  void ReadHeader() override;
  // When forced or modified: change counter + 1, the 512 bytes (an encrypted copy in an encrypted table)
  // at offset 0, the table marked written, the flag cleared; true. Otherwise false, nothing written.
  bool WriteHeader(bool force) override;
  void MarkModified() override;
  // The base empty (the file cut back to 25088 bytes), then no pages: every root and parameter page 0.
  void Empty() override;
  // The header and descriptor checks (indexfilecheck.cpp): 8961 at the first inconsistency, the stored
  // key sizes compared with those the fields give. A slot 31 that was never defined (all zero) is a
  // table without a full-text index definition and passes.
  void Validate() override;
  // One log line per finding; unless verify only, the fixes go into the header and the slots (both
  // marked modified) and the slots marked for removal are deleted.
  bool Repair(const TRepairLog& log, bool verifyOnly) override;
  // Re-reads the header; true when the change counter moved. 8961 for more than 30 secondary indexes.
  bool ReloadHeader() override;

  // ---- Descriptors (slots 0 to 31; a slot number outside raises 8961)

  // The descriptor area from offset 512 (decrypted), slots 0 to the secondary count and 31; every other
  // slot is cleared.
  void ReadDescriptors();
  // When forced or modified: a zero-filled area with slots 0 to the secondary count and 31, encrypted in
  // an encrypted table, written at offset 512; true. Otherwise false.
  bool WriteDescriptors(bool force);
  bool DescriptorsModified() const { return descriptorsModified_; }

  const TIndexDescriptor& GetIndexDef(int32_t n) const;
  int32_t GetIndexCount() const { return secondaryCount_; }
  void SetIndexCount(int32_t count);
  bool HasDefaultPrimaryIndex() const { return slots_[0].IsDefaultPrimary(); }
  // Name (cut to 60), key size, descending option, case-insensitive, unique, compression, field count,
  // NoKeyStatistics, field numbers and descending flags into slot n; root page n := 0; header and
  // descriptors modified. No checks: used for slot 31 at creation.
  void SetIndexDef(int32_t n, const TIndexDescriptor& descriptor);
  // Only the name, the field numbers and the descending flags; descriptors modified.
  void UpdateIndexDef(int32_t n, const TIndexDescriptor& descriptor);
  // Slot 0 from the descriptor (unique, empty name). 9993 when a primary index other than the default
  // one exists, 9487 for more than 128 key fields, 12292 for a BLOB key field; nothing changes on a raise.
  void SetPrimaryIndexDef(const TIndexDescriptor& descriptor);
  // The next secondary slot from the descriptor. 9487 for a 31st index or more than 128 key fields,
  // 10010 for an empty name, 10022 for a name that does not start like an identifier, 10027 for a name
  // already used, 12292 for a BLOB key field; nothing changes on a raise.
  void AddIndexDef(const TIndexDescriptor& descriptor);
  // With `remove`, secondary slot n goes and the later slots move down with their roots and parameter
  // pages; otherwise root n is cleared and slot 0 becomes the default primary index.
  void DeleteIndexDef(int32_t n, bool remove);
  // Slots 0 to the secondary count, name compared without regard to case.
  bool IndexNameExists(const std::string& name) const;

  // ---- Header

  int32_t GetIndexRoot(int32_t n) const;
  void SetIndexRoot(int32_t n, int32_t page);
  int32_t GetIndexParamsPage(int32_t n) const;
  void SetIndexParamsPage(int32_t n, int32_t page);
  // The head of the free chain, or the next page number when the chain is empty.
  int32_t GetFreePage() const;
  void SetFreePage(int32_t page);
  int32_t GetNextPageNumber() const { return header_.NextUnitNumber; }
  // 0 always; otherwise 1 to the page count.
  bool IsValidPageRef(int32_t page);
  bool HeaderModified() const { return modified_; }
  const TFileHeader& CommonHeader() const { return header_; }
  // The 512-byte header image as held in memory (decrypted).
  void CopyHeader(uint8_t* destination) const;
  // From a remote reply, in order: the 512-byte header, slots 0 to the secondary count (768 bytes each)
  // and slot 31. 8961 when the reply is short or names more than 30 secondary indexes.
  void ReadRemoteHeader(TByteReader& reply);
  // The same from a reply of wire items: one item for the header and one for each slot; an item of
  // another size is 8961 too.
  void ReadRemoteHeader(TFrameReader& reply);

  // ---- Key changes: while one runs, the leaf pages it reads enter the old part of the cache (see
  // TPage::EntersOld). Loads change keys in an order of their own and sweep over more leaves than the
  // cache holds; finds and walks read leaves as a working set and enter them as the newest.

  void BeginKeyChange() { ++keyChanges_; }
  void EndKeyChange() { --keyChanges_; }
  bool ChangingKeys() const { return keyChanges_ > 0; }

  // ---- Encryption of units (in place; nothing in a plain table; 10498 for an encrypted table without
  // its password)

  void EncryptBytes(uint8_t* bytes, int32_t length);
  void DecryptBytes(uint8_t* bytes, int32_t length);

 private:
  [[noreturn]] void Raise(uint16_t code, const std::string& field = {}, const std::string& index = {}) const;
  void EncodeHeader(uint8_t* image) const;
  void DecodeHeader(const uint8_t* image);
  void ClearHeader();
  void ClearSlots();
  // Every slot as a default descriptor.
  void BlankSlots();
  void MarkHeader() { modified_ = true; }
  void CheckSlot(int32_t n) const;
  // 9487 for more than 128 key fields, 12292 for a BLOB key field (named with the index name).
  void CheckKeyFields(const TIndexDescriptor& descriptor, const std::string& indexName) const;
  // 8961 unless every slot in use has a known compression and the key size its fields give.
  void CheckDescriptors() const;

  int32_t pageSize_ = 0;
  TKeyFieldLookup fieldLookup_;
  TFileHeader header_;
  int32_t secondaryCount_ = 0;
  std::array<int32_t, kIndexSlotCount> roots_{};
  std::array<int32_t, kIndexSlotCount> paramsPages_{};
  bool modified_ = false;
  std::array<TIndexDescriptor, kIndexSlotCount> slots_;
  bool descriptorsModified_ = false;
  bool descriptorChecks_ = true;
  int32_t keyChanges_ = 0;
};

}  // namespace vaskor
