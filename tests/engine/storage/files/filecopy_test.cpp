// Tests of compressed file copies: the stored layout, byte-identical restores at every level, images
// inside a larger file, progress reports, damaged images from disk (15002, 9217, never a crash), and
// failing reads and writes reported instead of a copy passed off as done.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/runtime/md5.h"
#include "engine/runtime/zlibcomp.h"
#include "engine/storage/engine.h"
#include "engine/storage/files/enginefile.h"
#include "engine/storage/files/memoryfile.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

// Record-like bytes: compressible, but not trivially.
std::string Contents(size_t length, uint32_t seed = 7) {
  // The generator is seeded, so equal length and seed always give equal bytes.
  std::mt19937 random(seed);
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    // Of every 50 bytes the first 30 cycle through the letters a to w and the other 20 are random.
    // Those random bytes set a floor under the compressed size, about 80000 for 200000 bytes,
    // which the failing write limits below rely on.
    bytes[i] = (i % 50 < 30) ? static_cast<char>('a' + i % 23) : static_cast<char>(random());
  }
  return bytes;
}

// Reads four bytes as a little-endian number, so 10 27 00 00 in hex gives 10000. The cast to
// uint8_t keeps bytes above 127 from being sign-extended into the higher bits. The caller must
// make sure that offset + 4 lies within the string.
uint32_t LengthAt(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
  return value;
}

// The inverse of LengthAt: overwrites four existing bytes in place and leaves the size of the
// string alone.
void PutLength(std::string& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

// Returns 0 when the action raises nothing, and then leaves the table untouched. Exceptions of
// other types pass through and fail the test.
uint16_t RaisedCodeAndTable(const std::function<void()>& action, std::string* table = nullptr) {
  try {
    action();
  } catch (const EVASKOREngineError& error) {
    if (table != nullptr) *table = error.ErrorTable;
    return error.ErrorCode;
  }
  return 0;
}

// Fixture for copies between files on disk, files in memory and images embedded in a larger file.
// Source files come from Filled, restores go through Restored or an explicit target, and both are
// checked byte for byte against the generated contents.
class FileCopyTest : public ::testing::Test {
 protected:
  std::unique_ptr<TEngineFile> Make(const std::string& name, bool memory = false) {
    auto file = std::make_unique<TEngineFile>(engine_);
    file->SetFileName(name);
    file->SetInMemory(memory);
    return file;
  }
  // A new open file with the given contents.
  std::unique_ptr<TEngineFile> Filled(const std::string& name, const std::string& contents,
                                      bool memory = false) {
    auto file = Make(name, memory);
    file->CreateFile();
    // The position is left behind the last byte, so an image copied into a file made here is
    // appended to its contents.
    file->WriteBuffer(contents.data(), static_cast<int32_t>(contents.size()));
    return file;
  }
  // Moves the file's position to its end; a test that goes on reading the file must seek first.
  std::string ReadAll(TEngineFile& file) {
    std::string bytes(static_cast<size_t>(file.GetSize()), '\0');
    file.Seek(soBeginning, 0);
    file.ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    return bytes;
  }
  // Restores the copy at `path` into a new file beside it and returns its contents.
  std::string Restored(const std::string& path) {
    // The same target name serves every call, so a shorter restore after a longer one also shows
    // that creating the file drops its former contents.
    auto target = Make(dir_ / "restored.dat");
    target->CreateFile();
    target->CopyFrom(path, 0, 10, nullptr);
    return ReadAll(*target);
  }

  test::TempDir dir_;
  TDataEngine engine_;
};

TEST_F(FileCopyTest, CompressedCopyLayoutAndRestore) {
  // Two full chunks of 65536 bytes and a rest of 18928.
  const std::string contents = Contents(150000);
  auto source = Filled(dir_ / "s.dat", contents);
  const std::string copyPath = dir_ / "s.vcp";
  source->CopyTo(copyPath, 6, 10, nullptr);
  int32_t index = 0;
  EXPECT_FALSE(engine_.FindFile(copyPath, false, index));  // closed through the registry

  const std::string copy = test::ReadWholeFile(copyPath);
  ASSERT_GT(copy.size(), 17u);
  // A compressed copy starts with the 16-byte digest of this text and one byte for the level. From
  // offset 17 on come the chunks, each a four-byte length followed by that many compressed bytes.
  const TMD5Digest marker = MD5DigestString("VASKOR_COMP");
  EXPECT_EQ(std::memcmp(copy.data(), marker.data(), 16), 0);
  EXPECT_EQ(copy[16], 6);
  std::vector<size_t> chunkSizes;
  std::string joined;
  size_t offset = 17;
  while (offset < copy.size()) {
    // Both bounds are asserted before the bytes are used, so a wrong length ends the test instead
    // of reading past the string.
    ASSERT_LE(offset + 4, copy.size());
    const uint32_t length = LengthAt(copy, offset);
    ASSERT_LE(offset + 4 + length, copy.size());
    // Each chunk unpacks without the ones before it.
    const std::vector<uint8_t> plain = DecompressBuffer(copy.data() + offset + 4, length);
    chunkSizes.push_back(plain.size());
    joined.append(plain.begin(), plain.end());
    offset += 4 + length;
  }
  EXPECT_EQ(chunkSizes, (std::vector<size_t>{65536, 65536, 18928}));
  EXPECT_TRUE(joined == contents);
  EXPECT_TRUE(Restored(copyPath) == contents);
}

TEST_F(FileCopyTest, LevelZeroAndUnmarkedFilesAreRaw) {
  // Nothing at all, less than a chunk, exactly one chunk, and three chunks with a rest of 3392
  // bytes.
  for (const size_t length : {size_t{0}, size_t{1000}, size_t{65536}, size_t{200000}}) {
    const std::string contents = Contents(length, static_cast<uint32_t>(length));
    auto source = Filled(dir_ / "raw.dat", contents);
    source->CopyTo(dir_ / "raw.copy", 0, 10, nullptr);
    EXPECT_TRUE(test::ReadWholeFile(dir_ / "raw.copy") == contents) << length;
    EXPECT_TRUE(Restored(dir_ / "raw.copy") == contents) << length;
  }
  // Any file without the marker restores as it stands.
  ASSERT_TRUE(test::WriteWholeFile(dir_ / "plain.txt", "just some text"));
  // At 14 bytes this text is even shorter than the 16-byte marker, so the look for a marker must
  // cope with a file that ends early.
  EXPECT_EQ(Restored(dir_ / "plain.txt"), "just some text");
}

TEST_F(FileCopyTest, EmptyFileImageHoldsNoChunk) {
  auto source = Filled(dir_ / "empty.dat", "");
  source->CopyTo(dir_ / "empty.vcp", 6, 10, nullptr);
  // Just the marker and the level byte, 16 + 1.
  EXPECT_EQ(test::ReadWholeFile(dir_ / "empty.vcp").size(), 17u);
  EXPECT_EQ(Restored(dir_ / "empty.vcp"), "");

  // Inside another file, the empty image is followed by other data that must stay unread.
  auto backup = Filled(dir_ / "backup.bak", "");
  source->CopyToFile(*backup, 6, 10, nullptr);
  backup->WriteBuffer("NEXT", 4);
  backup->Seek(soBeginning, 0);
  auto target = Make("Memory/e.dat", true);
  target->CreateFile();
  // The last argument is the size of the original file. With 0 the restore has to stop after the
  // 17 header bytes, or it would take NEXT for the length of a chunk.
  target->CopyFromFile(*backup, 10, nullptr, 0);
  EXPECT_EQ(target->GetSize(), 0);
  char next[4] = {};
  backup->ReadBuffer(next, 4);
  EXPECT_EQ(std::string(next, 4), "NEXT");
}

TEST_F(FileCopyTest, ImagesInsideABackup) {
  const std::string first = Contents(150000, 1);
  const std::string second = Contents(1000, 2);
  auto a = Filled("Memory/a.dat", first, true);
  auto b = Filled(dir_ / "b.dat", second);
  auto backup = Filled(dir_ / "all.bak", "HEAD");
  // The backup becomes HEAD, a compressed image, a raw image of 1000 bytes and TAIL. The raw image
  // has no marker and no lengths, so only the size passed on restoring tells where it ends.
  a->CopyToFile(*backup, 6, 10, nullptr);
  b->CopyToFile(*backup, 0, 10, nullptr);
  backup->WriteBuffer("TAIL", 4);

  auto restoredA = Filled("Memory/ra.dat", std::string(300000, 'x'), true);  // longer than the image
  auto restoredB = Make(dir_ / "rb.dat");
  restoredB->CreateFile();
  backup->Seek(soBeginning, 4);
  // The two restores depend on their order: each begins where the one before left the backup's
  // position.
  restoredA->CopyFromFile(*backup, 10, nullptr, static_cast<int64_t>(first.size()));
  restoredB->CopyFromFile(*backup, 10, nullptr, static_cast<int64_t>(second.size()));
  char tail[4] = {};
  backup->ReadBuffer(tail, 4);
  EXPECT_EQ(std::string(tail, 4), "TAIL");
  EXPECT_TRUE(ReadAll(*restoredA) == first);  // nothing of the former contents left behind
  EXPECT_TRUE(ReadAll(*restoredB) == second);

  // Skipping reads past both images to the same place.
  backup->Seek(soBeginning, 4);
  // The image passed over is in the backup; the file the method is called on keeps its contents.
  restoredA->SkipImage(*backup, static_cast<int64_t>(first.size()));
  restoredA->SkipImage(*backup, static_cast<int64_t>(second.size()));
  backup->ReadBuffer(tail, 4);
  EXPECT_EQ(std::string(tail, 4), "TAIL");
  EXPECT_TRUE(ReadAll(*restoredA) == first);  // skipping writes nothing
}

TEST_F(FileCopyTest, ProgressInSteps) {
  auto source = Filled("Memory/p.dat", Contents(1000000), true);
  std::vector<int> reports;
  std::vector<std::string> names;
  const TCopyProgress progress = [&](const std::string& name, int percent) {
    names.push_back(name);
    reports.push_back(percent);
  };
  source->CopyTo("Memory/p.copy", 0, 10, progress);
  // A chunk of 65536 bytes is about 6.55 percent of the file, so a step of 10 is first reached
  // after two chunks, at 13. After 91 the next chunk stands at 98, less than a step further, and
  // the end is reported as 100 even though it is only 9 above 91.
  EXPECT_EQ(reports, (std::vector<int>{0, 13, 26, 39, 52, 65, 78, 91, 100}));
  for (const std::string& name : names) EXPECT_EQ(name, "Memory/p.dat");

  reports.clear();
  auto target = Make("Memory/p2.dat", true);
  target->CreateFile();
  target->CopyFrom("Memory/p.copy", 0, 25, progress);
  // Four chunks make 26 percent, the first value at or above the step of 25.
  EXPECT_EQ(reports, (std::vector<int>{0, 26, 52, 78, 100}));

  reports.clear();
  source->CopyTo("Memory/p6.copy", 6, 0, progress);  // step 0: every chunk
  // The file has 15 full chunks and a rest of 16960 bytes, so 16 reports come on top of the one at
  // the start and the one at the end.
  EXPECT_EQ(reports.size(), 2u + 16u);
  EXPECT_EQ(reports.front(), 0);
  EXPECT_EQ(reports.back(), 100);
}

// Damaged copies read from disk: every stored length and the level byte are checked before use.
TEST_F(FileCopyTest, DamagedCopiesAreRefused) {
  auto source = Filled(dir_ / "d.dat", Contents(150000));
  source->CopyTo(dir_ / "good.vcp", 6, 10, nullptr);
  const std::string good = test::ReadWholeFile(dir_ / "good.vcp");
  // The first chunk's length is at offset 17, behind marker and level. Adding its four bytes and
  // its data gives the offset of the second chunk's length, which the cases below damage or cut
  // near.
  const uint32_t firstLength = LengthAt(good, 17);
  const size_t second = 17 + 4 + firstLength;

  struct Case {
    const char* Name;
    std::function<void(std::string&)> Damage;
    uint16_t Expected;
  };
  // Values that cannot be right, such as a zero length, a level outside 1 to 9 or data that does
  // not unpack, give VASKOR_UNCOMPRESS. Where the stored values are plausible but the file ends
  // too soon, the code is VASKOR_READERR. The length 131073 is one more than two chunks of 65536,
  // while 100000 is below that and fails only because fewer bytes follow.
  const Case cases[] = {
      {"length 0", [](std::string& b) { PutLength(b, 17, 0); }, VASKOR_UNCOMPRESS},
      {"length above the buffer", [](std::string& b) { PutLength(b, 17, 131073); }, VASKOR_UNCOMPRESS},
      {"length 0xFFFFFFFF", [](std::string& b) { PutLength(b, 17, 0xFFFFFFFF); }, VASKOR_UNCOMPRESS},
      {"level 0", [](std::string& b) { b[16] = 0; }, VASKOR_UNCOMPRESS},
      {"level 10", [](std::string& b) { b[16] = 10; }, VASKOR_UNCOMPRESS},
      {"scrambled data",
       [](std::string& b) {
         // The compressed data of the first chunk starts at offset 21, so these 30 bytes lie
         // inside it and its length stays valid.
         for (size_t i = 30; i < 60; ++i) b[i] = static_cast<char>(~b[i]);
       },
       VASKOR_UNCOMPRESS},
      {"length beyond the end", [&](std::string& b) { PutLength(b, second, 100000); }, VASKOR_READERR},
      {"cut inside a chunk", [&](std::string& b) { b.resize(second + 100); }, VASKOR_READERR},
      {"cut inside a length", [&](std::string& b) { b.resize(second + 2); }, VASKOR_READERR},
      {"cut after the marker", [](std::string& b) { b.resize(16); }, VASKOR_READERR},
  };
  for (const Case& item : cases) {
    // Each case damages its own copy of the good image, so the damages don't add up.
    std::string damaged = good;
    item.Damage(damaged);
    ASSERT_TRUE(test::WriteWholeFile(dir_ / "bad.vcp", damaged));
    auto target = Make(dir_ / "bad.dat");
    target->CreateFile();
    std::string table;
    EXPECT_EQ(RaisedCodeAndTable([&] { target->CopyFrom(dir_ / "bad.vcp", 0, 10, nullptr); }, &table),
              item.Expected)
        << item.Name;
    // The error names the file being restored, not the damaged copy it was read from.
    EXPECT_EQ(table, dir_ / "bad.dat") << item.Name;
    // The copy was closed again, whatever happened.
    int32_t index = 0;
    EXPECT_FALSE(engine_.FindFile(dir_ / "bad.vcp", false, index)) << item.Name;
  }
}

TEST_F(FileCopyTest, ImageSizeMustMatchTheImage) {
  const std::string contents = Contents(100000);
  auto source = Filled("Memory/i.dat", contents, true);
  for (const int level : {0, 6}) {
    auto backup = Filled("Memory/i.bak", "", true);
    source->CopyToFile(*backup, level, 10, nullptr);
    auto target = Make("Memory/it.dat", true);
    target->CreateFile();
    backup->Seek(soBeginning, 0);
    // One byte more than the image holds: at both levels the restore runs out of data.
    EXPECT_EQ(RaisedCodeAndTable([&] { target->CopyFromFile(*backup, 10, nullptr, 100001); }), VASKOR_READERR)
        << level;
    // Level 0 is left out because a raw image carries no lengths: its first 1000 bytes would
    // simply be taken as the whole. A compressed image gives itself away, as its first chunk
    // unpacks to 65536 bytes.
    if (level > 0) {
      // Fewer bytes than a chunk holds: the image does not belong to that size.
      backup->Seek(soBeginning, 0);
      EXPECT_EQ(RaisedCodeAndTable([&] { target->CopyFromFile(*backup, 10, nullptr, 1000); }),
                VASKOR_UNCOMPRESS);
    }
    backup->Seek(soBeginning, 0);
    // A negative size is refused before it can be used as a count, whatever the level of the
    // image.
    EXPECT_EQ(RaisedCodeAndTable([&] { target->SkipImage(*backup, -1); }), VASKOR_UNCOMPRESS);
    backup->Close();
    engine_.DeleteFile("Memory/i.bak", true);
  }
}

// A file object whose transfers start failing after a number of bytes: a full disk or a bad sector.
class TFailingFile : public TMemoryFile {
 public:
  // The two limits are independent, so a test can let one direction fail and pass INT64_MAX to
  // keep the other working.
  TFailingFile(TDataEngine& engine, int64_t readLimit, int64_t writeLimit)
      : TMemoryFile(engine, "Memory/failing.dat"), readLimit_(readLimit), writeLimit_(writeLimit) {}
  int32_t Read(int32_t handle, void* buffer, int32_t count) override {
    // Adds up the bytes asked for, not those delivered, and does so before the check. The call
    // that crosses the limit transfers nothing, and as the total is never lowered, later reads
    // fail too. With a limit of 70000 and reads of 65536 bytes, the first succeeds and the second,
    // at 131072, returns -1.
    if ((read_ += count) > readLimit_) return -1;
    return TMemoryFile::Read(handle, buffer, count);
  }
  int32_t Write(int32_t handle, const void* buffer, int32_t count) override {
    // Same counting as in Read, but with a total of its own.
    if ((written_ += count) > writeLimit_) return -1;
    return TMemoryFile::Write(handle, buffer, count);
  }

 private:
  int64_t readLimit_;
  int64_t writeLimit_;
  int64_t read_ = 0;
  int64_t written_ = 0;
};

TEST_F(FileCopyTest, FailingTransfersAreReported) {
  const std::string contents = Contents(200000);
  for (const int level : {0, 6}) {
    // The file objects are built directly and handed to the engine with their handles. At this
    // level a failure comes back as a negative error code and nothing is raised.
    TMemoryFile source(engine_, "Memory/src.dat");
    const int32_t sourceHandle = source.CreateFile();
    source.Write(sourceHandle, contents.data(), static_cast<int32_t>(contents.size()));

    // The limit of 20000 bytes lies below the size of the copy at either level, since the random
    // part of the contents alone is 80000 bytes.
    TFailingFile fullDisk(engine_, INT64_MAX, 20000);
    const int32_t fullHandle = fullDisk.CreateFile();
    EXPECT_EQ(engine_.CopyIntoFile(&source, sourceHandle, 10, nullptr, level, &fullDisk, fullHandle),
              -VASKOR_WRITEERR)
        << level;

    TFailingFile badSource(engine_, 70000, INT64_MAX);
    const int32_t badHandle = badSource.CreateFile();
    // Filling the source counts only as writing, so the 70000 bytes it may read are still
    // untouched when the copy starts.
    badSource.Write(badHandle, contents.data(), static_cast<int32_t>(contents.size()));
    TMemoryFile image(engine_, "Memory/image.dat");
    const int32_t imageHandle = image.CreateFile();
    EXPECT_EQ(engine_.CopyIntoFile(&badSource, badHandle, 10, nullptr, level, &image, imageHandle),
              -VASKOR_READERR)
        << level;

    // Reading an image back into a file that fills up.
    image.Seek(imageHandle, soBeginning, 0);
    image.Truncate(imageHandle);
    // Asserted, because the restore below needs a complete image to show that the failure comes
    // from the target.
    ASSERT_EQ(engine_.CopyIntoFile(&source, sourceHandle, 10, nullptr, level, &image, imageHandle), 0);
    image.Seek(imageHandle, soBeginning, 0);
    TFailingFile fullTarget(engine_, INT64_MAX, 70000);
    const int32_t targetHandle = fullTarget.CreateFile();
    // In CopyOutOfFile the first file is the one written; the image keeps the last place, as in
    // CopyIntoFile.
    EXPECT_EQ(engine_.CopyOutOfFile(&fullTarget, targetHandle, 10, nullptr, 200000, &image, imageHandle),
              -VASKOR_WRITEERR)
        << level;
  }
}

// A real write failure of the operating system: a file-size limit in a child process.
TEST_F(FileCopyTest, FullDiskFailsTheCopy) {
  const std::string sourcePath = dir_ / "big.dat";
  const std::string copyPath = dir_ / "limited.copy";
  // The limit set below holds for a whole process and could not simply be lifted again, so the
  // work is done in a child with an engine of its own.
  test::TChildProcess child([&](test::TChildProcess&) {
    try {
      TDataEngine engine;
      TEngineFile source(engine);
      source.SetFileName(sourcePath);
      source.CreateFile();
      const std::string contents = Contents(300000);
      source.WriteBuffer(contents.data(), static_cast<int32_t>(contents.size()));
      // Without this, a write past the limit would end the process by signal. With the signal
      // ignored, the write fails with an error that the engine can report.
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{100000, 100000};
      // Set only after the source's 300000 bytes are written, as they would exceed the limit too.
      // The raw copy is equally long and must fail at 100000.
      setrlimit(RLIMIT_FSIZE, &limit);
      source.CopyTo(copyPath, 0, 10, nullptr);
    } catch (const EVASKOREngineError& error) {
      // The exit code tells the outcomes apart: 0 for the expected error naming the source, 2 for
      // a different code or file, and 1 below for no error at all.
      return error.ErrorCode == VASKOR_WRITEERR && error.ErrorTable == sourcePath ? 0 : 2;
    }
    return 1;  // the copy was reported as done
  });
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Finish(), 0);
}

// Copies beside opens and closes of the same file: the destination is created before the source's
// lock is taken, so the registry's lock and the file lock are never awaited in opposite orders.
TEST_F(FileCopyTest, CopiesBesideOpensOfTheSameFile) {
  const std::string path = dir_ / "busy.dat";
  ASSERT_TRUE(test::WriteWholeFile(path, Contents(200000)));
  auto source = Make(path);
  // Stays open throughout, so the opens in the second thread meet a file already in use by the
  // copier.
  source->Open();
  std::thread copier([&] {
    // Every round replaces the same destination; only this thread uses the source object until it
    // is joined.
    for (int i = 0; i < 50; ++i) source->CopyTo(dir_ / "busy.copy", 1, 10, nullptr);
  });
  std::thread opener([&] {
    for (int i = 0; i < 500; ++i) {
      // A separate object for each round, since a TEngineFile carries its own handle; only the
      // engine and the path are shared between the threads.
      TEngineFile other(engine_);
      other.SetFileName(path);
      other.Open();
      other.Close();
    }
  });
  // Both threads must be done before the comparison, which moves the source's position. If the
  // locks were awaited in opposite orders, the test could hang here.
  copier.join();
  opener.join();
  EXPECT_TRUE(Restored(dir_ / "busy.copy") == ReadAll(*source));
}

}  // namespace
}  // namespace vaskor
