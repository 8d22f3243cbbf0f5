// Randomized damage of the three table files: small valid files made by the engine have random bytes of
// their headers, descriptors, pages, records and block chains changed (and their size cut or grown), then
// are opened, validated, read and repaired. Every step must end in success or a coded engine error, never
// a crash or another exception; and a repairing run that reports nothing it could not fix leaves a file
// that validates. The seeds are fixed; VASKOR_FUZZ_TRIALS sets the trials per file kind (300 by default).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/storage/tables/blobfile.h"
#include "engine/storage/tables/block.h"
#include "engine/storage/tables/datafile.h"
#include "engine/storage/engine.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/fielddesc.h"
#include "engine/runtime/fieldsize.h"
#include "engine/storage/tables/indexdesc.h"
#include "engine/storage/tables/indexfile.h"
#include "engine/storage/tables/page.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

constexpr uint16_t kUncoded = 0xFFFF;

int Trials() {
  const char* text = std::getenv("VASKOR_FUZZ_TRIALS");
  const int trials = text != nullptr ? std::atoi(text) : 0;
  return trials > 0 ? trials : 300;
}

// Runs one step on a damaged file: 0 when it succeeded, the code of a coded engine error, and a test
// failure for anything else.
uint16_t Outcome(const std::function<void()>& step) {
  try {
    step();
  } catch (const EVASKOREngineError& error) {
    return error.ErrorCode;
  } catch (const std::exception& error) {
    ADD_FAILURE() << "uncoded exception: " << error.what();
    return kUncoded;
  }
  return 0;
}

// A step's outcome is success or one of the codes that damage of its kind may give: what the checks
// report (8961), a damaged unit (8962 records, 8965 pages, 8963 and 8711 chains) and a unit missing from a
// cut file (9217).
void ExpectCode(uint16_t code, std::initializer_list<uint16_t> allowed, const char* step) {
  if (code == 0 || code == kUncoded) return;
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), code), allowed.end()) << step << " raised " << code;
}

// The lines of a repair that raised nothing; `fixedAll` is false when a line says it could not be fixed.
struct TRepairRun {
  uint16_t Code = 0;
  bool FixedAll = true;
};

template <typename TFile>
TRepairRun TryRepair(TFile& file, bool verifyOnly) {
  TRepairRun run;
  run.Code = Outcome([&] {
    file.Repair(
        [&](const std::string& line) {
          if (line.find("cannot be fixed") != std::string::npos) run.FixedAll = false;
        },
        verifyOnly);
  });
  return run;
}

class TDamage {
 public:
  explicit TDamage(uint32_t seed) : random_(seed) {}

  uint32_t Next(uint32_t bound) { return bound == 0 ? 0 : static_cast<uint32_t>(random_() % bound); }

  // Changes 1 to `most` bytes within [from, to) of the image, clipped to it.
  void Bytes(std::string& image, size_t from, size_t to, int most) {
    to = std::min(to, image.size());
    if (from >= to) return;
    const int count = 1 + static_cast<int>(Next(static_cast<uint32_t>(most)));
    for (int i = 0; i < count; ++i) {
      const size_t at = from + Next(static_cast<uint32_t>(to - from));
      switch (Next(4)) {
        case 0:
          image[at] = 0;
          break;
        case 1:
          image[at] = static_cast<char>(0xFF);
          break;
        default:
          image[at] = static_cast<char>(image[at] ^ (1 + Next(255)));
      }
    }
  }
  // Now and then cuts the file short or grows it by a few bytes.
  void Size(std::string& image) {
    if (Next(8) != 0) return;
    if (Next(2) == 0 && !image.empty()) {
      image.resize(image.size() - 1 - Next(static_cast<uint32_t>(std::min<size_t>(image.size() - 1, 300))));
    } else {
      image.append(1 + Next(300), static_cast<char>(Next(256)));
    }
  }

 private:
  std::mt19937 random_;
};

class TableFilesFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.Start("vaskor.lck", TServerSettings{});
    session_ = engine_.CreateSession();
    table_ = std::make_unique<TDataTable>(*session_, "Shop", "Orders");
  }
  void TearDown() override {
    table_.reset();
    engine_.Stop();
  }
  void WriteImage(const std::string& path, const std::string& image) {
    ASSERT_TRUE(test::WriteWholeFile(path, image));
  }

  test::TempDir dir_;
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  std::unique_ptr<TDataTable> table_;
};

using test::Field;

// ---- Data file

TEST_F(TableFilesFuzz, DataFile) {
  const std::string path = dir_ / "orders.dat";
  std::vector<TFieldDescriptor> fields = {Field(1, "Name", fdString, 20), Field(2, "Amount", fdInteger),
                                          Field(3, "Notes", fdBlob, 0, fsMemo), Field(4, "Price", fdBCD),
                                          Field(5, "Stamp", fdTimeStamp)};
  fields[1].DefaultValue = "12";
  uint16_t offset = kRecordHeaderSize;
  for (TFieldDescriptor& d : fields) {
    d.RecordOffset = offset;
    offset = static_cast<uint16_t>(offset + d.PhysicalSize + 1);
  }
  {
    TDataFile file(*table_);
    file.SetFileName(path);
    file.CreateFile();
    file.SetHeaderProperties(0, 1, 0, 512, 4096, "Orders", {}, false, 0);
    file.SetFieldDescriptors(fields);
    file.WriteHeader(true);
    file.WriteFieldDescriptors();
    file.ResetCache();
    for (int i = 0; i < 6; ++i) {
      TBuffer* buffer = nullptr;
      ASSERT_TRUE(file.Fetch(nullptr, 0, file.GetNextRecordNumber(), false, kDirectionNone, buffer));
      auto* record = static_cast<TRecord*>(buffer);
      record->SetRecordID(file.NextRecordID());
      record->Data()[25] = 1;
      record->Data()[26] = static_cast<uint8_t>('a' + i);
      // Records 2 and 5 are deleted: a free chain 5 -> 2.
      if (i == 1 || i == 4) {
        record->SetStatus(kRecordFree);
        record->SetNextFree(i == 4 ? 2 : 0);
      }
      file.Release(record);
    }
    file.SetFreeRecord(5);
    file.FlushAll();
    file.WriteHeader(false);
    file.Close();
  }
  const std::string good = test::ReadWholeFile(path);
  const size_t descriptorsEnd = 512 + 768 * fields.size();

  TDamage damage(20240601);
  int opened = 0;
  for (int trial = 0; trial < Trials(); ++trial) {
    SCOPED_TRACE(trial);
    std::string image = good;
    switch (damage.Next(4)) {
      case 0:
        damage.Bytes(image, 0, 200, 4);  // the header fields in use
        break;
      case 1:
        damage.Bytes(image, 512, descriptorsEnd, 6);
        break;
      case 2:
        damage.Bytes(image, descriptorsEnd, image.size(), 8);
        break;
      default:
        damage.Bytes(image, 0, image.size(), 8);
    }
    damage.Size(image);
    WriteImage(path, image);

    TDataFile file(*table_);
    file.SetFileName(path);
    const uint16_t open = Outcome([&] { file.Open(); });
    // A damaged encrypted flag asks for a password the table does not have.
    ExpectCode(open,
               {VASKOR_HEADERCORRUPT, VASKOR_OLDVERSION, VASKOR_BADSIGNATURE, VASKOR_READERR,
                VASKOR_NOTSUFFTABLERIGHTS},
               "Open");
    if (open != 0) continue;
    ++opened;
    ExpectCode(Outcome([&] { file.Validate(); }), {VASKOR_HEADERCORRUPT, VASKOR_CANNOTLOADLDDRV}, "Validate");
    const int32_t records = std::min(file.GetUnitCount(), 16);
    for (int32_t n = 1; n <= records; ++n) {
      const uint16_t code = Outcome([&] {
        TBuffer* buffer = nullptr;
        if (!file.Fetch(nullptr, 0, n, true, kDirectionForward, buffer)) return;
        auto* record = static_cast<TRecord*>(buffer);
        (void)record->GetNextFree();
        (void)record->GetRecordHash();
        file.Release(record);
      });
      ExpectCode(code, {VASKOR_FILECORRUPT, VASKOR_READERR}, "a record");
    }
    EXPECT_NE(TryRepair(file, true).Code, kUncoded);
    const TRepairRun repair = TryRepair(file, false);
    if (repair.Code == 0 && repair.FixedAll) {
      // The header repair does not check the locale, which Validate reports first.
      const uint16_t code = Outcome([&] { file.Validate(); });
      EXPECT_TRUE(code == 0 || code == VASKOR_CANNOTLOADLDDRV) << code;
    }
    Outcome([&] { file.Close(); });
  }
  EXPECT_GT(opened, Trials() / 4) << "most damage must reach the checks";
}

// ---- Index file

TEST_F(TableFilesFuzz, IndexFile) {
  const std::string path = dir_ / "orders.idx";
  std::map<uint16_t, TFieldDescriptor> fields = {{1, Field(1, "Name", fdString, 20)},
                                                 {2, Field(2, "Amount", fdInteger)},
                                                 {3, Field(3, "Notes", fdBlob, 0, fsMemo)}};
  const TKeyFieldLookup lookup = [&fields](uint16_t number) -> const TFieldDescriptor* {
    auto at = fields.find(number);
    return at == fields.end() ? nullptr : &at->second;
  };
  const auto newFile = [&] {
    auto file = std::make_unique<TIndexFile>(*table_);
    file->SetPageSize(1024);
    file->SetFileName(path);
    file->SetFieldLookup(lookup);
    return file;
  };
  {
    auto file = newFile();
    file->CreateFile();
    file->SetPrimaryIndexDef(DefaultPrimaryIndex());
    const auto secondary = [&](const std::string& name, std::vector<uint16_t> numbers, bool unique,
                               uint8_t compression) {
      TIndexDescriptor d;
      d.Name = name;
      d.Unique = unique ? 1 : 0;
      d.Compression = compression;
      d.FieldCount = static_cast<uint8_t>(numbers.size());
      for (size_t i = 0; i < numbers.size(); ++i) d.FieldNumbers[i] = numbers[i];
      d.KeySize = static_cast<uint16_t>(ComputeKeySize(d, lookup).value());
      file->AddIndexDef(d);
    };
    secondary("ByName", {1}, true, icFull);
    secondary("ByAmount", {2, 1}, false, icDuplicateByte);
    secondary("ByStamp", {2}, false, icTrailingByte);
    TIndexDescriptor text = TextIndexDescriptor();
    text.FieldCount = 2;
    text.FieldNumbers[0] = 1;
    text.FieldNumbers[1] = 3;
    file->SetIndexDef(kTextIndexSlot, text);
    file->ResetCache();
    // A leaf page for each secondary index, a branch page over the first, a parameter page and a free page.
    for (uint8_t index = 1; index <= 3; ++index) {
      TBuffer* buffer = nullptr;
      ASSERT_TRUE(file->Fetch(nullptr, index, file->GetUnitCount() + 1, false, kDirectionNone, buffer));
      auto* page = static_cast<TPage*>(buffer);
      page->SetPageType(ptRootLeaf);
      std::vector<uint8_t> key(page->KeySize(), 0);
      for (int i = 0; i < 20; ++i) {
        key[0] = 1;
        key[1] = static_cast<uint8_t>('A' + i / 4);
        key[2] = static_cast<uint8_t>(i);
        int32_t position = page->GetKeyCount();
        page->InsertEntry(key.data(), position);
        page->SetEntryRef(position, 100 + i);
        page->AdjustCompressedSize(position, true, false);
      }
      file->SetIndexRoot(index, buffer->Number());
      file->Release(page);
    }
    for (uint8_t type : {ptRootBranch, ptTextParams, ptLeaf}) {
      const uint8_t index = type == ptTextParams ? kTextIndexSlot : 1;
      TBuffer* buffer = nullptr;
      ASSERT_TRUE(file->Fetch(nullptr, index, file->GetUnitCount() + 1, false, kDirectionNone, buffer));
      auto* page = static_cast<TPage*>(buffer);
      page->SetPageType(type);
      if (type == ptRootBranch) {
        std::vector<uint8_t> key(page->KeySize(), 0x42);
        for (int32_t i = 0; i < 3; ++i) {
          int32_t position = page->GetKeyCount();
          key[1] = static_cast<uint8_t>(i);
          page->InsertEntry(key.data(), position);
          page->SetEntryRef(position, 1);
          page->SetEntryCount(position, 20);
        }
      } else if (type == ptTextParams) {
        page->ResetSize();
        std::fill(page->Data(), page->Data() + 40, static_cast<uint8_t>('w'));
        file->SetIndexParamsPage(kTextIndexSlot, buffer->Number());
      } else {
        file->SetFreePage(buffer->Number());
      }
      file->Release(page);
    }
    file->FlushAll();
    file->WriteHeader(true);
    file->WriteDescriptors(true);
    file->Close();
  }
  const std::string good = test::ReadWholeFile(path);
  const size_t pagesStart = static_cast<size_t>(kIndexFileHeaderSize);

  TDamage damage(424242);
  int opened = 0;
  for (int trial = 0; trial < Trials(); ++trial) {
    SCOPED_TRACE(trial);
    std::string image = good;
    switch (damage.Next(5)) {
      case 0:
        damage.Bytes(image, 0, 300, 3);  // the header fields in use
        break;
      case 1:
        damage.Bytes(image, 512, 512 + 4 * 768, 4);  // the slots in use
        break;
      case 2:
        damage.Bytes(image, 512 + 31 * 768, 512 + 32 * 768, 4);
        break;
      case 3:
        damage.Bytes(image, pagesStart, image.size(), 6);
        break;
      default:
        damage.Bytes(image, 0, image.size(), 8);
    }
    damage.Size(image);
    WriteImage(path, image);

    auto file = newFile();
    // Every other trial opens as a maintenance run does: pages are then decoded with whatever key size
    // and compression the damaged slots state.
    file->SetDescriptorChecks(trial % 2 == 0);
    const uint16_t open = Outcome([&] { file->Open(); });
    ExpectCode(open, {VASKOR_HEADERCORRUPT, VASKOR_OLDVERSION, VASKOR_BADSIGNATURE, VASKOR_READERR}, "Open");
    if (open != 0) continue;
    ++opened;
    ExpectCode(Outcome([&] { file->Validate(); }), {VASKOR_HEADERCORRUPT}, "Validate");
    const int32_t pages = std::min(file->GetUnitCount(), 12);
    for (int32_t n = 1; n <= pages; ++n) {
      for (uint8_t index : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{3}, uint8_t{31}, kNoIndexNumber}) {
        const uint16_t code = Outcome([&] {
          TBuffer* buffer = nullptr;
          if (!file->Fetch(nullptr, index, n, false, kDirectionNone, buffer)) return;
          auto* page = static_cast<TPage*>(buffer);
          // Every byte of every key must lie within the page's entries.
          uint32_t sum = 0;
          for (int32_t e = 1; e <= page->GetKeyCount(); ++e) {
            const uint8_t* key = page->GetEntryKey(e);
            for (int32_t k = 0; k < page->KeySize(); ++k) sum += key[k];
            sum += static_cast<uint32_t>(page->GetEntryRef(e));
          }
          (void)page->GetTotalKeys();
          (void)sum;
          file->Release(page);
        });
        ExpectCode(code, {VASKOR_INDEXCORRUPT, VASKOR_HEADERCORRUPT, VASKOR_READERR}, "a page");
        // A page stays bound to the index it was read for; the next index reads it afresh.
        file->DiscardAll();
      }
    }
    EXPECT_NE(TryRepair(*file, true).Code, kUncoded);
    const TRepairRun repair = TryRepair(*file, false);
    if (repair.Code == 0) {
      EXPECT_TRUE(repair.FixedAll);
      EXPECT_EQ(Outcome([&] { file->Validate(); }), 0) << "a repaired index header validates";
    }
    Outcome([&] { file->Close(); });
  }
  EXPECT_GT(opened, Trials() / 4) << "most damage must reach the checks";
}

// ---- BLOB file

TEST_F(TableFilesFuzz, BlobFile) {
  const std::string path = dir_ / "orders.blb";
  constexpr int32_t kBlock = 64;
  struct TChain {
    int32_t First;
    int32_t Version;
  };
  std::vector<TChain> chains;
  {
    TBlobFile file(*table_);
    file.SetFileName(path);
    file.SetBlockSize(kBlock);
    file.CreateFile();
    file.WriteHeader(true);
    file.ResetCache();
    int32_t version = 1;
    for (size_t size : {10u, 100u, 300u, 46u, 47u}) {
      std::vector<uint8_t> value(size);
      for (size_t i = 0; i < size; ++i) value[i] = static_cast<uint8_t>(i * 13 + size);
      int32_t first = 0;
      ASSERT_EQ(file.WriteChain(nullptr, first, version, value), TChainStatus::csDone);
      chains.push_back({first, version++});
    }
    // The third value's blocks make the free chain.
    ASSERT_EQ(file.FreeChain(nullptr, chains[2].First), TChainStatus::csDone);
    chains.erase(chains.begin() + 2);
    file.FlushAll();
    file.WriteHeader(false);
    file.Close();
  }
  const std::string good = test::ReadWholeFile(path);

  TDamage damage(777);
  int opened = 0;
  for (int trial = 0; trial < Trials(); ++trial) {
    SCOPED_TRACE(trial);
    std::string image = good;
    switch (damage.Next(3)) {
      case 0:
        damage.Bytes(image, 0, 40, 3);  // the header fields in use
        break;
      case 1:
        // Block headers, where the chains are linked.
        for (int i = 0; i < 3; ++i) {
          const size_t block =
              512 + kBlock * damage.Next(static_cast<uint32_t>((image.size() - 512) / kBlock));
          damage.Bytes(image, block, block + kBlockHeaderSize, 2);
        }
        break;
      default:
        damage.Bytes(image, 0, image.size(), 8);
    }
    damage.Size(image);
    WriteImage(path, image);

    TBlobFile file(*table_);
    file.SetFileName(path);
    file.SetBlockSize(kBlock);
    const uint16_t open = Outcome([&] { file.Open(); });
    ExpectCode(open, {VASKOR_OLDVERSION, VASKOR_BADSIGNATURE, VASKOR_READERR}, "Open");
    if (open != 0) continue;
    ++opened;
    ExpectCode(Outcome([&] { file.Validate(); }), {VASKOR_HEADERCORRUPT}, "Validate");
    const std::initializer_list<uint16_t> chainCodes = {VASKOR_MEMOCORRUPT, VASKOR_ENDOFBLOB, VASKOR_READERR};
    for (const TChain& chain : chains) {
      std::vector<uint8_t> value;
      ExpectCode(Outcome([&] { file.ReadChain(nullptr, chain.First, chain.Version, value); }), chainCodes,
                 "a chain");
    }
    // A chain from any block number, also one outside the file.
    std::vector<uint8_t> value;
    ExpectCode(Outcome([&] { file.ReadChain(nullptr, static_cast<int32_t>(damage.Next(20)) - 2, 1, value); }),
               chainCodes, "a chain");
    EXPECT_NE(TryRepair(file, true).Code, kUncoded);
    const TRepairRun repair = TryRepair(file, false);
    if (repair.Code == 0 && repair.FixedAll) {
      EXPECT_EQ(Outcome([&] { file.Validate(); }), 0) << "a repaired BLOB header validates";
      // A new value goes into a block the repaired header hands out.
      int32_t first = 0;
      Outcome([&] { file.WriteChain(nullptr, first, 99, std::vector<uint8_t>(80, 5)); });
    }
    Outcome([&] { file.Close(); });
  }
  EXPECT_GT(opened, Trials() / 4) << "most damage must reach the checks";
}

}  // namespace
}  // namespace vaskor
