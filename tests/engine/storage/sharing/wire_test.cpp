// Tests of the client/server frame: the request code table, byte-exact frames (header, items, padding,
// compression byte, encryption), decoding and its checks against damaged and hostile frames, the
// transport over a loopback socket pair, error replies, callbacks, parameter lists and the reconnect
// rule of one exchange.
#include "engine/storage/sharing/wire.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/runtime/md5.h"
#include "engine/storage/engine.h"
#include "platform/net/socket.h"
#include "platform/rtl/bytes.h"

// The live heap bytes of this program, kept by the replaced global allocation functions, so a test can
// see the most that one step held at once. Each block carries its size in front. Every form that is not
// over-aligned is replaced, since a runtime may supply each one on its own. Out of line: inlined into a
// delete expression, the call of free would look mismatched to the compiler.
namespace {
// The slot is a whole alignment unit rather than sizeof(size_t), so that the pointer behind it
// keeps the alignment malloc gives. Where that unit is 16, a request for 100 bytes takes 116 from
// malloc and the caller gets the address 16 bytes in.
constexpr size_t kSizeSlot = alignof(std::max_align_t);
// Counts requested sizes without the slot in front. It is atomic because some tests send and
// receive on two threads, and constant-initialized, so allocations made before main by other
// static objects are counted correctly too.
std::atomic<int64_t> liveHeapBytes{0};
// The highest live count since THeapPeak last reset it. Freeing leaves it alone.
std::atomic<int64_t> peakHeapBytes{0};

// Shared by the throwing and the nothrow forms: failure comes back as null, before either counter
// is touched, and the caller decides whether that becomes an exception.
void* CountedAllocate(std::size_t size) noexcept {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kSizeSlot));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  // fetch_add returns the count before the addition, so the size is added once more to get the
  // total including this block: with 500 live, a request for 100 gives 600.
  const int64_t live = liveHeapBytes.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t peak = peakHeapBytes.load();
  // A failed exchange reloads peak with the current value, so the loop ends either when this
  // thread has stored its total or when another thread has published one at least as high. The
  // weak form may fail without cause, which costs just another round.
  while (live > peak && !peakHeapBytes.compare_exchange_weak(peak, live)) {
  }
  return block + kSizeSlot;
}

// Accepts nothing but null or a pointer from CountedAllocate, since it reads the size from the
// slot in front. Null must be let through because deleting a null pointer is valid.
void CountedFree(void* pointer) noexcept {
  if (pointer == nullptr) return;
  // Back to the address malloc returned; that one, not the caller's pointer, has to go to free.
  auto* block = static_cast<unsigned char*>(pointer) - kSizeSlot;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  liveHeapBytes.fetch_sub(static_cast<int64_t>(size));
  std::free(block);
}
}  // namespace

// All the replaced forms must stay together: a block from CountedAllocate released by a runtime's
// own delete, or the other way round, would be freed at the wrong address.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (void* block = CountedAllocate(size)) return block;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) {
  if (void* block = CountedAllocate(size)) return block;
  throw std::bad_alloc();
}
// The nothrow forms report failure as null and so pass the result of CountedAllocate straight on.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return CountedAllocate(size);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return CountedAllocate(size);
}
[[gnu::noinline]] void operator delete(void* pointer) noexcept {
  CountedFree(pointer);
}
[[gnu::noinline]] void operator delete[](void* pointer) noexcept {
  CountedFree(pointer);
}
// The size given by the caller is not needed, as the slot in front of the block holds it. Sized
// and unsized deletes thus subtract the same amount.
[[gnu::noinline]] void operator delete(void* pointer, std::size_t) noexcept {
  CountedFree(pointer);
}
[[gnu::noinline]] void operator delete[](void* pointer, std::size_t) noexcept {
  CountedFree(pointer);
}
// A nothrow new expression calls this form when the constructor of the object throws, so it has to
// match the counted allocation as well.
[[gnu::noinline]] void operator delete(void* pointer, const std::nothrow_t&) noexcept {
  CountedFree(pointer);
}
[[gnu::noinline]] void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
  CountedFree(pointer);
}

namespace vaskor {
namespace {

// The most heap this scope held beyond what was live when it began.
class THeapPeak {
 public:
  // Starts the measurement by pulling the global peak down to what is live now. The peak is shared
  // by the whole program, so a second THeapPeak made while this one is in use would reset it and
  // spoil the first reading.
  THeapPeak() : base_(liveHeapBytes.load()) { peakHeapBytes.store(base_); }
  // With 1000 bytes live at the start and 1600 at the highest moment this gives 600, even if
  // everything has been freed since. Freeing a block that was live before the scope began makes
  // room that later allocations fill without showing here.
  int64_t Extra() const { return peakHeapBytes.load() - base_; }

 private:
  int64_t base_;
};

constexpr int32_t kGenerous = 10000;  // a wait that must not end by time-out in a sound test

// Turns the outcome of an action into one number for EXPECT_EQ: 0 when nothing was thrown, the
// engine's code for an engine error, and 1 for anything else. A wrong exception type therefore
// fails a comparison with an expected code instead of ending the test.
uint16_t FrameErrorCode(const std::function<void()>& action) {
  try {
    action();
  } catch (const EVASKOREngineError& error) {
    return error.ErrorCode;
  } catch (...) {
    return 1;  // any other exception
  }
  return 0;
}

// A pattern in steps of 3, wrapping at 256: Bytes(4) is 1, 4, 7, 10 and Bytes(4, 9) is 9, 12, 15,
// 18. As 3 and 256 have no common factor, it repeats only after 256 bytes, so data shifted by a
// few bytes does not compare equal.
std::vector<uint8_t> Bytes(size_t n, uint8_t first = 1) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i * 3);
  return bytes;
}

// Makes an owned copy of a view, so that a frame can still be compared after its writer or reader
// has gone on to another one.
std::vector<uint8_t> Copy(std::span<const uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

// ---------------------------------------------------------------------------------------------
// Request codes

TEST(RequestCodeTest, EveryCodeHasItsNumberAndName) {
  // Pairs the constant from the header with its number written out, so that renumbering a constant
  // shows up here although the rest of the program would follow it silently.
  struct TEntry {
    uint16_t constant;
    uint16_t number;
    const char* name;
  };
  const TEntry entries[] = {
      {REQUEST_CONNECTPARAMS, 0, "REQUEST_CONNECTPARAMS"},
      {REQUEST_PING, 1, "REQUEST_PING"},
      {REQUEST_RECONNECT, 10, "REQUEST_RECONNECT"},
      {REQUEST_LOGIN, 20, "REQUEST_LOGIN"},
      {REQUEST_LOGOUT, 30, "REQUEST_LOGOUT"},
      {REQUEST_SESSIONPARAMS, 40, "REQUEST_SESSIONPARAMS"},
      {REQUEST_DELALLMEMTABLES, 41, "REQUEST_DELALLMEMTABLES"},
      {REQUEST_GETTABLENAMES, 50, "REQUEST_GETTABLENAMES"},
      {REQUEST_OPENDATADIR, 60, "REQUEST_OPENDATADIR"},
      {REQUEST_CLOSEDATADIR, 70, "REQUEST_CLOSEDATADIR"},
      {REQUEST_ADDPASSWORD, 80, "REQUEST_ADDPASSWORD"},
      {REQUEST_DELPASSWORD, 90, "REQUEST_DELPASSWORD"},
      {REQUEST_DELALLPASSWORDS, 100, "REQUEST_DELALLPASSWORDS"},
      {REQUEST_STARTTRANS, 110, "REQUEST_STARTTRANS"},
      {REQUEST_COMMITTRANS, 120, "REQUEST_COMMITTRANS"},
      {REQUEST_ROLLBACKTRANS, 130, "REQUEST_ROLLBACKTRANS"},
      {REQUEST_BACKUP, 131, "REQUEST_BACKUP"},
      {REQUEST_BACKUPINFO, 132, "REQUEST_BACKUPINFO"},
      {REQUEST_RESTORE, 133, "REQUEST_RESTORE"},
      {REQUEST_CREATECURSOR, 140, "REQUEST_CREATECURSOR"},
      {REQUEST_OPENCURSOR, 150, "REQUEST_OPENCURSOR"},
      {REQUEST_CLOSECURSOR, 160, "REQUEST_CLOSECURSOR"},
      {REQUEST_FREECURSOR, 170, "REQUEST_FREECURSOR"},
      {REQUEST_SETINDEXNAME, 180, "REQUEST_SETINDEXNAME"},
      {REQUEST_SETTOBEGIN, 190, "REQUEST_SETTOBEGIN"},
      {REQUEST_SETTOEND, 200, "REQUEST_SETTOEND"},
      {REQUEST_SETTORECNO, 210, "REQUEST_SETTORECNO"},
      {REQUEST_SETTOCURSOR, 220, "REQUEST_SETTOCURSOR"},
      {REQUEST_GETCURRECORD, 230, "REQUEST_GETCURRECORD"},
      {REQUEST_CLONECURRECORD, 240, "REQUEST_CLONECURRECORD"},
      {REQUEST_GETNEXTRECORD, 250, "REQUEST_GETNEXTRECORD"},
      {REQUEST_GETPRIORRECORD, 260, "REQUEST_GETPRIORRECORD"},
      {REQUEST_APPENDRECORD, 270, "REQUEST_APPENDRECORD"},
      {REQUEST_MODIFYRECORD, 280, "REQUEST_MODIFYRECORD"},
      {REQUEST_DELETERECORD, 290, "REQUEST_DELETERECORD"},
      {REQUEST_CANCELRECORD, 300, "REQUEST_CANCELRECORD"},
      {REQUEST_FLUSHBUFFERS, 310, "REQUEST_FLUSHBUFFERS"},
      {REQUEST_FLUSHOSBUFFERS, 320, "REQUEST_FLUSHOSBUFFERS"},
      {REQUEST_REFRESH, 330, "REQUEST_REFRESH"},
      {REQUEST_SETTOBOOKMARK, 340, "REQUEST_SETTOBOOKMARK"},
      {REQUEST_FIND, 350, "REQUEST_FIND"},
      {REQUEST_LOCATE, 360, "REQUEST_LOCATE"},
      {REQUEST_SETRANGE, 370, "REQUEST_SETRANGE"},
      {REQUEST_RESETRANGE, 380, "REQUEST_RESETRANGE"},
      {REQUEST_LOCKTABLE, 390, "REQUEST_LOCKTABLE"},
      {REQUEST_UNLOCKTABLE, 400, "REQUEST_UNLOCKTABLE"},
      {REQUEST_UNLOCKRECORD, 410, "REQUEST_UNLOCKRECORD"},
      {REQUEST_LOCKSEMAPHORE, 420, "REQUEST_LOCKSEMAPHORE"},
      {REQUEST_UNLOCKSEMAPHORE, 430, "REQUEST_UNLOCKSEMAPHORE"},
      {REQUEST_GETDATAHEADER, 440, "REQUEST_GETDATAHEADER"},
      {REQUEST_TABLEEXISTS, 450, "REQUEST_TABLEEXISTS"},
      {REQUEST_TABLESIZE, 451, "REQUEST_TABLESIZE"},
      {REQUEST_CREATETABLE, 470, "REQUEST_CREATETABLE"},
      {REQUEST_ALTERTABLE, 480, "REQUEST_ALTERTABLE"},
      {REQUEST_REPAIRTABLE, 490, "REQUEST_REPAIRTABLE"},
      {REQUEST_UPGRADETABLE, 500, "REQUEST_UPGRADETABLE"},
      {REQUEST_EMPTYTABLE, 510, "REQUEST_EMPTYTABLE"},
      {REQUEST_DELETETABLE, 520, "REQUEST_DELETETABLE"},
      {REQUEST_RENAMETABLE, 530, "REQUEST_RENAMETABLE"},
      {REQUEST_OPTIMIZETABLE, 540, "REQUEST_OPTIMIZETABLE"},
      {REQUEST_COPYTABLE, 550, "REQUEST_COPYTABLE"},
      {REQUEST_IMPORTTABLE, 560, "REQUEST_IMPORTTABLE"},
      {REQUEST_EXPORTTABLE, 570, "REQUEST_EXPORTTABLE"},
      {REQUEST_LOADFROMSTREAM, 580, "REQUEST_LOADFROMSTREAM"},
      {REQUEST_SAVETOSTREAM, 590, "REQUEST_SAVETOSTREAM"},
      {REQUEST_ADDPRIMARYINDEX, 600, "REQUEST_ADDPRIMARYINDEX"},
      {REQUEST_ADDSECONDARYINDEX, 610, "REQUEST_ADDSECONDARYINDEX"},
      {REQUEST_DELETEINDEX, 620, "REQUEST_DELETEINDEX"},
      {REQUEST_DELETEALLINDEXES, 630, "REQUEST_DELETEALLINDEXES"},
      {REQUEST_OPENBLOB, 640, "REQUEST_OPENBLOB"},
      {REQUEST_FREEBLOB, 650, "REQUEST_FREEBLOB"},
      {REQUEST_FREEALLBLOBS, 660, "REQUEST_FREEALLBLOBS"},
      {REQUEST_GETBLOB, 670, "REQUEST_GETBLOB"},
      {REQUEST_PUTBLOB, 680, "REQUEST_PUTBLOB"},
      {REQUEST_TRUNCATEBLOB, 690, "REQUEST_TRUNCATEBLOB"},
      {REQUEST_GETBLOBSIZE, 700, "REQUEST_GETBLOBSIZE"},
      {REQUEST_TEXTINDEXPARAMS, 710, "REQUEST_TEXTINDEXPARAMS"},
      {REQUEST_ADDEXPRFILTER, 720, "REQUEST_ADDEXPRFILTER"},
      {REQUEST_ADDCALLBACKFILTER, 730, "REQUEST_ADDCALLBACKFILTER"},
      {REQUEST_DROPFILTER, 740, "REQUEST_DROPFILTER"},
      {REQUEST_ACTIVATEFILTER, 750, "REQUEST_ACTIVATEFILTER"},
      {REQUEST_DEACTIVATEFILTER, 760, "REQUEST_DEACTIVATEFILTER"},
      {REQUEST_GETFILTEROPTIMIZELEVEL, 770, "REQUEST_GETFILTEROPTIMIZELEVEL"},
      {REQUEST_CALLBACKRESPONSE, 780, "REQUEST_CALLBACKRESPONSE"},
      {REQUEST_CREATESTMT, 790, "REQUEST_CREATESTMT"},
      {REQUEST_PREPARESTMT, 800, "REQUEST_PREPARESTMT"},
      {REQUEST_EXECUTESTMT, 810, "REQUEST_EXECUTESTMT"},
      {REQUEST_FREESTMT, 820, "REQUEST_FREESTMT"},
      {REQUEST_SAVERESULT, 830, "REQUEST_SAVERESULT"},
      {REQUEST_GETUSERNAMES, 850, "REQUEST_GETUSERNAMES"},
      {REQUEST_ADDUSER, 860, "REQUEST_ADDUSER"},
      {REQUEST_MODIFYUSER, 870, "REQUEST_MODIFYUSER"},
      {REQUEST_DELETEUSER, 880, "REQUEST_DELETEUSER"},
      {REQUEST_GETUSER, 890, "REQUEST_GETUSER"},
      {REQUEST_GETDBNAMES, 900, "REQUEST_GETDBNAMES"},
      {REQUEST_GETPROCNAMES, 901, "REQUEST_GETPROCNAMES"},
      {REQUEST_ADDDB, 910, "REQUEST_ADDDB"},
      {REQUEST_ADDPROC, 911, "REQUEST_ADDPROC"},
      {REQUEST_MODIFYDB, 920, "REQUEST_MODIFYDB"},
      {REQUEST_MODIFYPROC, 921, "REQUEST_MODIFYPROC"},
      {REQUEST_DELETEDB, 930, "REQUEST_DELETEDB"},
      {REQUEST_DELETEPROC, 931, "REQUEST_DELETEPROC"},
      {REQUEST_GETDB, 940, "REQUEST_GETDB"},
      {REQUEST_GETPROC, 941, "REQUEST_GETPROC"},
      {REQUEST_GETDBUSERNAMES, 950, "REQUEST_GETDBUSERNAMES"},
      {REQUEST_GETPROCUSERNAMES, 951, "REQUEST_GETPROCUSERNAMES"},
      {REQUEST_ADDDBUSER, 960, "REQUEST_ADDDBUSER"},
      {REQUEST_ADDPROCUSER, 961, "REQUEST_ADDPROCUSER"},
      {REQUEST_MODIFYDBUSER, 970, "REQUEST_MODIFYDBUSER"},
      {REQUEST_MODIFYPROCUSER, 971, "REQUEST_MODIFYPROCUSER"},
      {REQUEST_DELETEDBUSER, 980, "REQUEST_DELETEDBUSER"},
      {REQUEST_DELETEPROCUSER, 981, "REQUEST_DELETEPROCUSER"},
      {REQUEST_GETDBUSER, 990, "REQUEST_GETDBUSER"},
      {REQUEST_GETPROCUSER, 991, "REQUEST_GETPROCUSER"},
      {REQUEST_GETEVENTNAMES, 1000, "REQUEST_GETEVENTNAMES"},
      {REQUEST_ADDEVENT, 1010, "REQUEST_ADDEVENT"},
      {REQUEST_MODIFYEVENT, 1020, "REQUEST_MODIFYEVENT"},
      {REQUEST_DELETEEVENT, 1030, "REQUEST_DELETEEVENT"},
      {REQUEST_GETEVENT, 1040, "REQUEST_GETEVENT"},
      {REQUEST_MODIFYCONFIG, 1050, "REQUEST_MODIFYCONFIG"},
      {REQUEST_GETCONFIG, 1060, "REQUEST_GETCONFIG"},
      {REQUEST_GETLOGCOUNT, 1070, "REQUEST_GETLOGCOUNT"},
      {REQUEST_GETLOGRECORD, 1080, "REQUEST_GETLOGRECORD"},
      {REQUEST_GETSERVERNAME, 1090, "REQUEST_GETSERVERNAME"},
      {REQUEST_GETSERVERDESC, 1100, "REQUEST_GETSERVERDESC"},
      {REQUEST_STARTSERVER, 1110, "REQUEST_STARTSERVER"},
      {REQUEST_STOPSERVER, 1120, "REQUEST_STOPSERVER"},
      {REQUEST_GETUPTIME, 1130, "REQUEST_GETUPTIME"},
      {REQUEST_GETMEMORYUSAGE, 1140, "REQUEST_GETMEMORYUSAGE"},
      {REQUEST_GETMAINPORT, 1150, "REQUEST_GETMAINPORT"},
      {REQUEST_GETADMINPORT, 1160, "REQUEST_GETADMINPORT"},
      {REQUEST_GETMAINADDRESS, 1170, "REQUEST_GETMAINADDRESS"},
      {REQUEST_GETMAINTHREADCACHESIZE, 1171, "REQUEST_GETMAINTHREADCACHESIZE"},
      {REQUEST_GETADMINADDRESS, 1180, "REQUEST_GETADMINADDRESS"},
      {REQUEST_GETADMINTHREADCACHESIZE, 1181, "REQUEST_GETADMINTHREADCACHESIZE"},
      {REQUEST_GETSESSIONS, 1190, "REQUEST_GETSESSIONS"},
      {REQUEST_GETCONNECTEDSESSIONS, 1200, "REQUEST_GETCONNECTEDSESSIONS"},
      {REQUEST_GETSESSIONINFO, 1210, "REQUEST_GETSESSIONINFO"},
      {REQUEST_DISCONNECTSESSION, 1220, "REQUEST_DISCONNECTSESSION"},
      {REQUEST_REMOVESESSION, 1230, "REQUEST_REMOVESESSION"},
      {REQUEST_GETDATETIME, 1240, "REQUEST_GETDATETIME"},
      {REQUEST_GETUTCDATETIME, 1250, "REQUEST_GETUTCDATETIME"},
      {REQUEST_PROCEDURE, 1251, "REQUEST_PROCEDURE"},
      {REQUEST_READNEXTRECORDBLOCK, 1270, "REQUEST_READNEXTRECORDBLOCK"},
      {REQUEST_READPRIORRECORDBLOCK, 1280, "REQUEST_READPRIORRECORDBLOCK"},
      {REQUEST_READFIRSTRECORDBLOCK, 1290, "REQUEST_READFIRSTRECORDBLOCK"},
      {REQUEST_READLASTRECORDBLOCK, 1300, "REQUEST_READLASTRECORDBLOCK"},
      {REQUEST_READABSOLUTERECORDBLOCK, 1310, "REQUEST_READABSOLUTERECORDBLOCK"},
      {REQUEST_READBOOKMARKRECORDBLOCK, 1320, "REQUEST_READBOOKMARKRECORDBLOCK"},
      {REQUEST_REFRESHRECORDBLOCK, 1330, "REQUEST_REFRESHRECORDBLOCK"},
      {REQUEST_ADDRECORDBLOCK, 1340, "REQUEST_ADDRECORDBLOCK"},
      {REQUEST_UPDATERECORDBLOCK, 1350, "REQUEST_UPDATERECORDBLOCK"},
      {REQUEST_DELETERECORDBLOCK, 1360, "REQUEST_DELETERECORDBLOCK"},
  };
  // Stops here if the table and kRequestCodeCount differ, which happens when a code and the count
  // are added without an entry above.
  ASSERT_EQ(std::size(entries), kRequestCodeCount);
  for (const TEntry& entry : entries) {
    EXPECT_EQ(entry.constant, entry.number) << entry.name;
    // Both lookups are given the literal number, not the constant, so a name is tied to the value
    // that travels in a frame. The two functions must agree for the whole table.
    EXPECT_EQ(RequestName(entry.number), entry.name);
    EXPECT_EQ(GetRequestName(entry.number), entry.name);
  }
}

TEST(RequestCodeTest, CodesWithoutANameReadEmpty) {
  // Numbers taken from the gaps: 2 and 9 lie between 1 and 10, 452 follows 451, 840 lies between
  // 830 and 850, 1252 follows 1251, 1361 is one past the highest code, and 65535 is the end of the
  // range.
  for (uint16_t code : {2, 9, 452, 840, 1252, 1361, 65535}) EXPECT_EQ(GetRequestName(code), "") << code;
  int named = 0;
  // The counter is wider than a code on purpose: a uint16_t would wrap from 65535 to 0 and the
  // loop would not end.
  for (uint32_t code = 0; code <= 65535; ++code)
    named += RequestName(static_cast<uint16_t>(code)).empty() ? 0 : 1;
  // Going through the whole range catches what the table test cannot: a number that has a name but
  // is missing from the table raises this count.
  EXPECT_EQ(named, 153);
}

TEST(RequestCodeTest, AdministrationCodes) {
  // The calls pin the edges of the administration codes: at the lower end 850 belongs and 830 does
  // not, at the upper end 1250 belongs and its direct neighbour 1251 does not. The request to
  // change one's own password stays outside.
  EXPECT_FALSE(IsAdminRequest(kRequestChangeOwnPassword));
  EXPECT_TRUE(IsAdminRequest(REQUEST_GETUSERNAMES));
  EXPECT_TRUE(IsAdminRequest(REQUEST_GETUTCDATETIME));
  EXPECT_FALSE(IsAdminRequest(REQUEST_PROCEDURE));
  EXPECT_FALSE(IsAdminRequest(REQUEST_SAVERESULT));
}

// ---------------------------------------------------------------------------------------------
// Building frames

class FrameTest : public ::testing::Test {
 protected:
  // The cipher key is the 16-byte MD5 digest of a fixed text, so encrypted frames come out the
  // same in each run and can be compared byte by byte.
  void SetUp() override {
    const TMD5Digest key = MD5DigestString("wire secret");
    cipher_ = engine_.CryptoInit(key.data(), key.size());
  }

  // Finishes and copies, because the frame belongs to the writer and the next Begin builds over
  // it. Default options give an uncompressed and unencrypted frame.
  std::vector<uint8_t> Finish(TFrameWriter& writer, const TFrameOptions& options = {}) {
    writer.Finish(options);
    return Copy(writer.Frame());
  }

  // A finished frame of `code` whose payload is `payloadLength` bytes of items (one item).
  std::vector<uint8_t> FrameWithPayload(size_t payloadLength, const TFrameOptions& options) {
    TFrameWriter writer(engine_);
    writer.Begin(REQUEST_GETBLOB);
    // Four bytes of the payload are the item's length word, so a payloadLength of 5 leaves one
    // data byte. The argument must be at least 4, since below that the unsigned subtraction would
    // wrap to a huge size.
    const std::vector<uint8_t> data = Bytes(payloadLength - 4);
    writer.WriteParam(data);
    return Finish(writer, options);
  }

  // Assign brings in the raw frame and Decode checks it and makes its items readable. The cipher
  // must be the one the frame was finished with, or null for a plain frame.
  void Decode(TFrameReader& reader, const std::vector<uint8_t>& frame, TCipherContext* cipher = nullptr) {
    reader.Assign(frame);
    reader.Decode(cipher);
  }

  // Declared before the cipher made from it, so that it is destroyed after the cipher.
  TDataEngine engine_;
  std::unique_ptr<TCipherContext> cipher_;
};

// Pins the header layout: digest in bytes 0 to 15, total length at 16, compression byte at 20,
// code at 21, payload length at 23, payload from 27. Without items the 27 bytes are padded to the
// next multiple of 8, which is 32.
TEST_F(FrameTest, AnEmptyRequestIsThirtyTwoBytes) {
  TFrameWriter writer(engine_);
  writer.Begin(REQUEST_COMMITTRANS);
  const std::vector<uint8_t> frame = Finish(writer);
  ASSERT_EQ(frame.size(), 32u);
  EXPECT_EQ(std::memcmp(frame.data(), engine_.SignatureDigest().data(), 16), 0);
  EXPECT_EQ(GetInt32LE(frame.data() + 16), 32);
  EXPECT_EQ(frame[20], 0);
  // The code and the payload length lie at odd offsets, so they are read through the byte helpers
  // and not through a cast pointer. Both are little-endian.
  EXPECT_EQ(GetUInt16LE(frame.data() + 21), REQUEST_COMMITTRANS);
  EXPECT_EQ(GetInt32LE(frame.data() + 23), 0);
  for (size_t i = 27; i < 32; ++i) EXPECT_EQ(frame[i], 0) << i;

  const TFrameHeader& header = writer.FinishedHeader();
  EXPECT_EQ(header.TotalLength, 32);
  EXPECT_EQ(header.Code, REQUEST_COMMITTRANS);
  // The header the writer hands out must be the one in the frame, field for field. The frame is
  // plain here, so its bytes can be decoded directly.
  EXPECT_EQ(header, TFrameHeader::Decode(frame.data()));
}

// Checks the item bytes against a list written by hand, which a round trip through the reader
// could not do: an error made the same way in both directions would cancel out.
TEST_F(FrameTest, ItemsAreALengthAndTheBytes) {
  TFrameWriter writer(engine_);
  writer.Begin(REQUEST_OPENDATADIR);
  writer.WriteStringParam("abc");
  writer.WriteStringParam("");
  writer.WriteBool(true);
  writer.WriteUInt16(0x1234);
  writer.WriteInt32(-2);
  writer.WriteInt64(43200);
  const std::vector<uint8_t> frame = Finish(writer);

  const std::vector<uint8_t> payload = {3, 0, 0, 0, 'a',  'b',  'c',                      // string
                                        0, 0, 0, 0,                                       // empty string
                                        1, 0, 0, 0, 1,                                    // flag
                                        2, 0, 0, 0, 0x34, 0x12,                           // word
                                        4, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF,               // integer
                                        8, 0, 0, 0, 0xC0, 0xA8, 0,    0,    0, 0, 0, 0};  // 64-bit integer
  // The items take 7 + 4 + 5 + 6 + 8 + 12 = 42 bytes. The payload length field holds that 42,
  // while 27 + 42 = 69 is padded to a frame of 72, so the padding shows only in the total length.
  EXPECT_EQ(GetInt32LE(frame.data() + 23), static_cast<int32_t>(payload.size()));
  EXPECT_EQ(frame.size(), FrameTotalLength(payload.size()));
  EXPECT_EQ(frame.size() % 8, 0u);
  EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 27, frame.begin() + 27 + payload.size()), payload);
}

// 27 + 5 is already 32. An empty request has the same total, so only the payload length tells a
// reader whether the last five bytes are an item or padding.
TEST_F(FrameTest, AFiveBytePayloadNeedsNoPadding) {
  const std::vector<uint8_t> frame = FrameWithPayload(5, {});
  EXPECT_EQ(frame.size(), 32u);
  EXPECT_EQ(GetInt32LE(frame.data() + 16), 32);
  EXPECT_EQ(GetInt32LE(frame.data() + 23), 5);
}

TEST_F(FrameTest, PaddingCarriesNothingOfAnEarlierRequest) {
  TFrameWriter writer(engine_);
  writer.Begin(REQUEST_LOGIN);
  // This fills 44 bytes from byte 27 on. The PING frame that follows reuses the buffer, and its
  // bytes 27 to 31 would still hold parts of this item if Finish did not clear them.
  writer.WriteStringParam(std::string(40, 'P'));
  writer.Finish({});
  writer.Begin(REQUEST_PING);
  const std::vector<uint8_t> frame = Finish(writer);
  ASSERT_EQ(frame.size(), 32u);
  for (size_t i = 27; i < 32; ++i) EXPECT_EQ(frame[i], 0) << i;
}

// Encryption starts at byte 20 and works on blocks of 8. A frame's total is a multiple of 8, so
// four bytes are left over: in a 32-byte frame 12 bytes follow the clear part, one block and 4
// more. A 300-byte payload makes a frame of 328, with 308 bytes after byte 20, 38 blocks and again
// 4 more.
TEST_F(FrameTest, EncryptionCoversWholeBlocksFromByteTwenty) {
  struct TCase {
    const char* what;
    size_t payload;
  };
  for (const TCase& c : {TCase{"empty request", 0}, TCase{"five-byte payload", 5}, TCase{"longer", 300}}) {
    TFrameWriter writer(engine_);
    writer.Begin(REQUEST_GETBLOB);
    // An item costs at least its four-byte length word, so a payload of 0 can only be made by
    // writing no item.
    if (c.payload != 0) writer.WriteParam(Bytes(c.payload - 4));
    const std::vector<uint8_t> plain = Finish(writer);
    // Begin without a code has to keep the code of the request before: the result is compared with
    // an encryption of the REQUEST_GETBLOB frame.
    writer.Begin();
    if (c.payload != 0) writer.WriteParam(Bytes(c.payload - 4));
    const std::vector<uint8_t> secret = Finish(writer, {.Cipher = cipher_.get()});
    ASSERT_EQ(secret.size(), plain.size()) << c.what;

    std::vector<uint8_t> expected = plain;
    // Builds the expected frame from the plain one through the engine's own call, so the writer is
    // held to the right range and to a fresh chain, not to a copy of the cipher in this test.
    engine_.EncryptBuffer(*cipher_, expected.data() + 20, expected.size() - 20);
    EXPECT_EQ(secret, expected) << c.what;
    // Digest and length travel clear, and so do the last four bytes.
    EXPECT_EQ(std::vector<uint8_t>(secret.begin(), secret.begin() + 20),
              std::vector<uint8_t>(plain.begin(), plain.begin() + 20));
    EXPECT_EQ(std::vector<uint8_t>(secret.end() - 4, secret.end()),
              std::vector<uint8_t>(plain.end() - 4, plain.end()))
        << c.what;
    // The comparisons above would also hold if the cipher changed nothing, as both sides go
    // through the same engine. This one makes sure that the first block really differs.
    EXPECT_NE(std::vector<uint8_t>(secret.begin() + 20, secret.begin() + 28),
              std::vector<uint8_t>(plain.begin() + 20, plain.begin() + 28));
    // The chain starts again with every frame: the same frame encrypts the same way.
    writer.Begin();
    if (c.payload != 0) writer.WriteParam(Bytes(c.payload - 4));
    EXPECT_EQ(Finish(writer, {.Cipher = cipher_.get()}), secret) << c.what;
    // The header copy is the plain one.
    EXPECT_EQ(writer.FinishedHeader(), TFrameHeader::Decode(plain.data()));
  }
}

// The byte carries two levels. When they differ, the tens digit is the configured level and the
// units digit the one used: 60 is configured 6 but sent uncompressed, 61 is configured 6 but sent
// at level 1. A single digit stands for both, so 6 means configured and used 6.
TEST_F(FrameTest, CompressionByteForEachPeerVersion) {
  struct TCase {
    int configured;
    size_t payload;
    int64_t peer;
    uint8_t byte;
  };
  // Up to 16 payload bytes go uncompressed, 17 to 1024 at level 1 and more at the configured
  // level, provided the peer is at least 41100. For 41099 even 10 bytes are compressed at level 6.
  // The pairs 16 and 17, 1024 and 1025, 41100 and 41099 sit on both sides of each limit.
  const TCase cases[] = {
      {6, 10, 43200, 60},  // small payload: sent uncompressed, configured level kept in the byte
      {6, 16, 43200, 60},  {6, 17, 43200, 61},  // 17 to 1024 bytes at level 1
      {6, 500, 43200, 61}, {6, 1024, 43200, 61}, {6, 1025, 43200, 6},
      {6, 2000, 43200, 6},                       // larger: at the configured level
      {6, 10, 41100, 60},  {6, 500, 41100, 61},  // 4.11 is the first version with the rule
      {6, 10, 41099, 6},   {6, 500, 40000, 6},   // an older peer always gets C
      {1, 500, 43200, 1},  {1, 10, 43200, 10},   {9, 10, 43200, 90},
      {0, 10, 43200, 0},   {0, 2000, 43200, 0},
  };
  for (const TCase& c : cases) {
    const std::vector<uint8_t> frame =
        FrameWithPayload(c.payload, {.CompressionLevel = c.configured, .PeerVersion = c.peer});
    EXPECT_EQ(frame[20], c.byte) << c.configured << " " << c.payload << " " << c.peer;
    // The level chosen for sending and the level a reader takes from the byte have to match, or
    // the reader would inflate a plain payload or leave a compressed one packed.
    EXPECT_EQ(ChooseCompressionLevel(c.configured, c.payload, c.peer), UsedCompressionLevel(c.byte));
    EXPECT_EQ(ConfiguredCompressionLevel(c.byte), c.configured);

    TFrameReader reader(engine_);
    Decode(reader, frame);
    // After decoding, the lengths describe the inflated payload and no longer the bytes that
    // travelled.
    EXPECT_EQ(reader.Header().PayloadLength, static_cast<int32_t>(c.payload));
    // This total has no padding either: for a payload of 10 it is 37, not 40. It must not be used
    // as the size of the raw frame.
    EXPECT_EQ(reader.Header().TotalLength, static_cast<int32_t>(27 + c.payload));
    EXPECT_EQ(reader.Header().Compression, c.byte);
    // The receiver learns the configured level even from a frame that was sent uncompressed or at
    // level 1.
    EXPECT_EQ(reader.ConfiguredCompression(), c.configured);
    EXPECT_EQ(Copy(reader.ReadParamSpan()), Bytes(c.payload - 4));
    EXPECT_TRUE(reader.AtEnd());
  }
}

// The payload of 3004 bytes is above 1024, so the configured level 6 is used. The frame must hold
// exactly what the engine's Compress makes of the whole item list.
TEST_F(FrameTest, ACompressedPayloadIsTheEnginesCompression) {
  TFrameWriter writer(engine_);
  writer.Begin(REQUEST_PUTBLOB);
  writer.WriteParam(std::vector<uint8_t>(3000, 'z'));
  const std::vector<uint8_t> frame = Finish(writer, {.CompressionLevel = 6, .PeerVersion = kEngineVersion});

  // The length word of the item is compressed together with its data, so the expected input starts
  // with these four bytes.
  std::vector<uint8_t> raw(4, 0);
  PutInt32LE(raw.data(), 3000);
  raw.insert(raw.end(), 3000, 'z');
  std::vector<uint8_t> packed;
  engine_.Compress(raw.data(), raw.size(), packed, 6);
  // The length field counts the compressed bytes, and the padding is worked out from them as well.
  ASSERT_EQ(GetInt32LE(frame.data() + 23), static_cast<int32_t>(packed.size()));
  EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 27, frame.begin() + 27 + packed.size()), packed);
  EXPECT_EQ(frame.size(), FrameTotalLength(packed.size()));
  EXPECT_EQ(writer.FinishedHeader().PayloadLength, static_cast<int32_t>(packed.size()));
}

TEST_F(FrameTest, TheCompressionHooksCarryThePayload) {
  // A "compression" that reverses the bytes and marks them, so the carried payload shows who made it.
  engine_.SetCompressHook([](const void* buffer, size_t length, std::vector<uint8_t>& out, int) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    out.assign(bytes, bytes + length);
    std::reverse(out.begin(), out.end());
    out.push_back(0xAB);
  });
  // Refuses anything without the marker at its end, so a string that reads back correctly proves
  // that this function, and not the built-in decompression, undid the payload.
  engine_.SetDecompressHook([](const void* buffer, size_t length, std::vector<uint8_t>& out) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if (length == 0 || bytes[length - 1] != 0xAB) throw std::runtime_error("not mine");
    out.assign(bytes, bytes + length - 1);
    std::reverse(out.begin(), out.end());
  });
  TFrameWriter writer(engine_);
  writer.Begin(REQUEST_PUTBLOB);
  writer.WriteStringParam(std::string(2000, 'q'));
  const std::vector<uint8_t> frame = Finish(writer, {.CompressionLevel = 3, .PeerVersion = kEngineVersion});
  // The string and its length word make 2004 bytes and the marker is appended to them, so it
  // stands at 27 + 2004. The payload has to be above 1024 bytes here for the configured level to
  // be used.
  EXPECT_EQ(frame[27 + 2004], 0xAB);

  TFrameReader reader(engine_);
  Decode(reader, frame);
  EXPECT_EQ(reader.ReadString(), std::string(2000, 'q'));

  // Whatever type of exception a compression function throws, Finish has to report it under the
  // engine's own code; a std::runtime_error passing through would give 1 here.
  engine_.SetCompressHook(
      [](const void*, size_t, std::vector<uint8_t>&, int) { throw std::runtime_error("no"); });
  writer.Begin();
  writer.WriteStringParam(std::string(2000, 'q'));
  EXPECT_EQ(FrameErrorCode([&] { writer.Finish({.CompressionLevel = 3, .PeerVersion = kEngineVersion}); }),
            VASKOR_COMPRESS);
}

TEST_F(FrameTest, RoundTripOfEveryValueKindCompressedAndEncrypted) {
  // Six runs: no compression, the lowest and the highest level, each with and without the cipher.
  // The payload is above 1024 bytes, so the level is used as configured.
  for (int level : {0, 1, 9}) {
    for (TCipherContext* cipher : {static_cast<TCipherContext*>(nullptr), cipher_.get()}) {
      TFrameWriter writer(engine_);
      writer.Begin(REQUEST_MODIFYRECORD);
      writer.WriteBool(true);
      writer.WriteUInt8(200);
      writer.WriteUInt16(65535);
      writer.WriteInt16(-300);
      writer.WriteUInt32(0xDEADBEEF);
      writer.WriteInt32(-123456);
      // Needs more than 32 bits, so a value cut to an int32 on the way would not come back.
      writer.WriteInt64(-(int64_t{1} << 40));
      // A quarter is exact in binary, which allows comparing the double with EXPECT_EQ.
      writer.WriteDouble(45000.25);
      // The length is given because a C string would end at the zero byte after 9 characters
      // instead of 14. The length word of an item, not a terminator, ends a string.
      writer.WriteStringParam(std::string_view("text with\0zero", 14));
      writer.WriteStringParam("");
      writer.WriteParam(Bytes(5000));
      const std::vector<uint8_t> frame = Finish(writer, {level, kEngineVersion, cipher});

      TFrameReader reader(engine_);
      Decode(reader, frame, cipher);
      EXPECT_EQ(reader.Code(), REQUEST_MODIFYRECORD);
      EXPECT_TRUE(reader.ReadBool());
      EXPECT_EQ(reader.ReadUInt8(), 200);
      EXPECT_EQ(reader.ReadUInt16(), 65535);
      EXPECT_EQ(reader.ReadInt16(), -300);
      EXPECT_EQ(reader.ReadUInt32(), 0xDEADBEEFu);
      EXPECT_EQ(reader.ReadInt32(), -123456);
      EXPECT_EQ(reader.ReadInt64(), -(int64_t{1} << 40));
      EXPECT_EQ(reader.ReadDouble(), 45000.25);
      EXPECT_EQ(reader.ReadString(), std::string("text with\0zero", 14));
      EXPECT_EQ(reader.ReadString(), "");
      std::vector<uint8_t> block(6000);
      // The buffer may be larger than the item: the call returns the 5000 bytes it filled out of
      // 6000, and the rest is cut off before comparing.
      EXPECT_EQ(reader.ReadParam(block.data(), block.size()), 5000u);
      block.resize(5000);
      EXPECT_EQ(block, Bytes(5000));
      EXPECT_TRUE(reader.AtEnd());
      // Decoding again only rewinds: the frame is not decrypted a second time.
      reader.Decode(cipher);
      EXPECT_TRUE(reader.ReadBool());
    }
  }
}

// A reply kept apart from the reader it came in: a compressed and encrypted reply's payload, then a
// shorter one into the same kept reader, each read with exactly its own items and bounds.
TEST_F(FrameTest, AKeptPayloadReadsAsAPlainFrameOfItsOwn) {
  // Lives outside the loop while the items shrink from 5000 bytes to 3 to none, so bytes left by a
  // longer reply would be found if the bounds were not set anew each time.
  TFrameReader kept(engine_);
  for (const size_t size : {size_t{5000}, size_t{3}, size_t{0}}) {
    TFrameWriter writer(engine_);
    writer.Begin(REQUEST_GETNEXTRECORD);
    writer.WriteInt16(-7);
    if (size > 0) writer.WriteParam(Bytes(size));
    const std::vector<uint8_t> frame = Finish(writer, {9, kEngineVersion, cipher_.get()});
    TFrameReader reply(engine_);
    Decode(reply, frame, cipher_.get());
    // Takes the payload after decryption and inflation, with the header of the reply it came in.
    kept.AssignPlain(reply.Header(), reply.Payload());
    // No cipher here, although the reply was encrypted: the kept bytes are plain already, and
    // deciphering them would garble them.
    kept.Decode(nullptr);
    EXPECT_EQ(kept.Code(), REQUEST_GETNEXTRECORD);
    // The reply's header may name a compression level, but the kept frame has to say 0, or the
    // Decode above would try to inflate plain items.
    EXPECT_EQ(kept.Header().Compression, 0);
    EXPECT_EQ(kept.Payload().size(), reply.Payload().size());
    // The size is that of a regular frame built around the plain payload, including its padding,
    // and not that of the compressed frame that arrived.
    EXPECT_EQ(kept.RawFrame().size(), FrameTotalLength(reply.Payload().size()));
    EXPECT_EQ(kept.ReadInt16(), -7);
    if (size > 0) {
      EXPECT_EQ(Copy(kept.ReadParamSpan()), Bytes(size));
    }
    EXPECT_TRUE(kept.AtEnd());
    EXPECT_EQ(FrameErrorCode([&] { kept.ReadInt16(); }), VASKOR_UNCOMPRESS) << "past the kept items";
  }
}

TEST_F(FrameTest, AFinishedFrameIsKeptForAResend) {
  TFrameWriter writer(engine_);
  writer.Begin(REQUEST_APPENDRECORD);
  writer.WriteParam(Bytes(3000));
  const std::vector<uint8_t> first = Finish(writer, {6, kEngineVersion, cipher_.get()});
  // A second Finish changes nothing, and a copy of the writer gives the same bytes back.
  EXPECT_EQ(Finish(writer, {6, kEngineVersion, cipher_.get()}), first);
  // The copy has to own its bytes, because the original is then used for a RECONNECT frame. This
  // is how a request can be put aside while a reconnect runs and be sent afterwards exactly as it
  // was.
  const TFrameWriter saved = writer;
  writer.Begin(REQUEST_RECONNECT);
  writer.WriteInt64(kEngineVersion);
  writer.Finish({});
  writer = saved;
  EXPECT_EQ(Copy(writer.Frame()), first);
  EXPECT_EQ(writer.FinishedHeader().Code, REQUEST_APPENDRECORD);
}

// Buffers grow in steps of kFrameBufferStep. Shrink keeps whatever was reached up to
// kKeptFrameBufferSize and falls back to one step beyond that, so ordinary requests avoid new
// allocations while one very large frame does not hold its memory for good.
TEST_F(FrameTest, BuffersKeepABoundedRoomBetweenRequests) {
  TFrameWriter writer(engine_);
  EXPECT_EQ(writer.Capacity(), kFrameBufferStep);
  // A frame within the kept room leaves it grown for the next request, which then needs no growth.
  writer.Begin(REQUEST_PUTBLOB);
  writer.WriteParam(Bytes(200000));
  const std::vector<uint8_t> frame = Finish(writer);
  EXPECT_EQ(writer.Capacity() % kFrameBufferStep, 0u);
  EXPECT_GE(writer.Capacity(), frame.size());
  // The checks below depend on this frame fitting the kept room, so the test stops if the limit is
  // ever set lower.
  ASSERT_LE(writer.Capacity(), kKeptFrameBufferSize);
  const size_t kept = writer.Capacity();
  // Gives up the frame but not the room: the capacity stays the same and Frame is empty
  // afterwards.
  writer.Shrink();
  EXPECT_EQ(writer.Capacity(), kept);
  EXPECT_TRUE(writer.Frame().empty());
  // A shorter frame after it carries none of the earlier bytes, in its items or its padding.
  writer.Begin(REQUEST_GETBLOB);
  writer.WriteInt32(7);
  const std::vector<uint8_t> small = Finish(writer);
  TFrameWriter fresh(engine_);
  fresh.Begin(REQUEST_GETBLOB);
  fresh.WriteInt32(7);
  // Equality with a writer that has held nothing else covers all bytes of the small frame, not
  // just its padding.
  EXPECT_EQ(small, Finish(fresh));

  // A frame beyond the kept room gives its room back when the request ends.
  writer.Begin(REQUEST_PUTBLOB);
  // Past the limit by 1000 bytes, besides the length word and header, so the buffer has to grow
  // beyond the kept room.
  writer.WriteParam(Bytes(kKeptFrameBufferSize + 1000));
  const std::vector<uint8_t> large = Finish(writer);
  EXPECT_GT(writer.Capacity(), kKeptFrameBufferSize);
  writer.Shrink();
  EXPECT_EQ(writer.Capacity(), kFrameBufferStep);

  TFrameReader reader(engine_);
  Decode(reader, large);
  EXPECT_EQ(reader.ReadParamSpan().size(), kKeptFrameBufferSize + 1000);
  // Drops the items as well, so views taken from ReadParamSpan must not be used after it.
  reader.Shrink();
  EXPECT_TRUE(reader.AtEnd());
  // The reader has just given up its large buffer and has to grow again for 200000 bytes.
  Decode(reader, frame);
  EXPECT_EQ(reader.ReadParamSpan().size(), 200000u);
  reader.Shrink();
  // A shorter frame read into the kept room reads as itself.
  Decode(reader, small);
  EXPECT_EQ(reader.ReadInt32(), 7);
  EXPECT_TRUE(reader.AtEnd());
}

TEST_F(FrameTest, APayloadNoPeerWouldTakeIsRefusedWhileWriting) {
  TFrameWriter writer(engine_);
  writer.Begin(REQUEST_PUTBLOB);
  const uint8_t byte = 0;
  // The length alone decides: the bytes are never read.
  EXPECT_EQ(FrameErrorCode([&] { writer.WriteParam(&byte, kMaxPayloadSize); }), VASKOR_COMPRESS);
  // A refused item must not leave its length word behind, or the next item would be read as part
  // of it.
  EXPECT_EQ(writer.PayloadLength(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Reading items

TEST_F(FrameTest, ItemsThatRunPastTheEndOrDoNotFit) {
  TFrameWriter writer(engine_);
  writer.Begin(REQUEST_GETCURRECORD);
  writer.WriteInt32(7);
  writer.WriteStringParam("longer than four");
  const std::vector<uint8_t> frame = Finish(writer);

  TFrameReader reader(engine_);
  Decode(reader, frame);
  EXPECT_EQ(FrameErrorCode([&] { reader.ReadInt16(); }), VASKOR_UNCOMPRESS);  // item of 4 bytes, not 2
  // Decoding a second time rewinds to the first item, which makes the next reads independent of
  // where the failed one left the position.
  reader.Decode(nullptr);
  EXPECT_EQ(reader.ReadInt32(), 7);
  char small[4];
  // The string has 16 characters and the buffer 4. The read is refused instead of delivering the
  // first 4.
  EXPECT_EQ(FrameErrorCode([&] { reader.ReadParam(small, sizeof(small)); }), VASKOR_UNCOMPRESS);
  reader.Decode(nullptr);
  // Skipping needs just the length word, so it works for an item of any kind, here an integer and
  // a string.
  reader.SkipParam();
  reader.SkipParam();
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_EQ(FrameErrorCode([&] { reader.ReadInt32(); }), VASKOR_UNCOMPRESS);

  // A payload of 3 bytes cannot hold the length word of a 4-byte item; one whose length word runs
  // past the end, or is negative, holds no item either.
  const std::vector<std::vector<uint8_t>> payloads = {
      {4, 0, 0},
      {4, 0, 0, 0, 1, 2, 3},
      {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4},
      {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4},
  };
  // These frames have a correct header, so Decode accepts them and the fault shows only when the
  // item is read. The last payload claims 2147483647 bytes: added to a position in 32 bits, that
  // would overflow and could pass for a small end.
  for (const std::vector<uint8_t>& payload : payloads) {
    std::vector<uint8_t> raw(FrameTotalLength(payload.size()), 0);
    // The fields are digest, total length, compression byte, code and payload length, in the order
    // they have in the frame.
    TFrameHeader header{engine_.SignatureDigest(), static_cast<int32_t>(raw.size()), 0, 0,
                        static_cast<int32_t>(payload.size())};
    header.Encode(raw.data());
    std::memcpy(raw.data() + 27, payload.data(), payload.size());
    Decode(reader, raw);
    EXPECT_EQ(FrameErrorCode([&] { reader.ReadInt32(); }), VASKOR_UNCOMPRESS) << payload.size();
  }
}

// ---------------------------------------------------------------------------------------------
// Damaged and hostile frames given to the decoder

// A frame with the given header fields and `payload` bytes after the header.
std::vector<uint8_t> RawFrame(TDataEngine& engine, int32_t total, uint8_t compression, int32_t payloadLength,
                              const std::vector<uint8_t>& payload, size_t size) {
  // The size of the buffer is separate from the total written in its header, so a frame can claim
  // more or less than it has.
  std::vector<uint8_t> raw(size, 0);
  TFrameHeader header{engine.SignatureDigest(), total, compression, 0, payloadLength};
  // A buffer too short for a header is left all zero, since Encode writes 27 bytes.
  if (size >= 27) header.Encode(raw.data());
  // Worked out with a test first, because size - 27 is unsigned and would wrap for a short buffer.
  // The copy below is cut to this room.
  const size_t room = size > 27 ? size - 27 : 0;
  if (!payload.empty() && room != 0)
    std::memcpy(raw.data() + 27, payload.data(), std::min(payload.size(), room));
  return raw;
}

TEST_F(FrameTest, DamagedFramesGiveCodedErrors) {
  struct TCase {
    const char* what;
    std::vector<uint8_t> frame;
  };
  const std::vector<uint8_t> garbage = Bytes(40);
  // Each entry breaks a rule of the header or of the payload: 24 is a multiple of 8 but less than
  // 27, 33 is not a multiple of 8, 48 is more than the 40 bytes present, and a payload of 6 would
  // end at 33 in a frame of 32. A compressed payload of no bytes is refused because nothing at all
  // is not a valid stream.
  const TCase cases[] = {
      {"shorter than a header", std::vector<uint8_t>(20, 0)},
      {"total below the header", RawFrame(engine_, 24, 0, 0, {}, 32)},
      {"total not a multiple of 8", RawFrame(engine_, 33, 0, 0, {}, 40)},
      {"total beyond what came", RawFrame(engine_, 48, 0, 0, {}, 40)},
      {"payload longer than the frame", RawFrame(engine_, 32, 0, 6, {}, 32)},
      {"negative payload length", RawFrame(engine_, 32, 0, -1, {}, 32)},
      {"compression byte above 99", RawFrame(engine_, 32, 100, 0, {}, 32)},
      {"payload that does not decompress", RawFrame(engine_, 72, 6, 40, garbage, 72)},
      {"compressed empty payload", RawFrame(engine_, 32, 6, 0, {}, 32)},
  };
  for (const TCase& c : cases) {
    TFrameReader reader(engine_);
    reader.Assign(c.frame);
    EXPECT_EQ(FrameErrorCode([&] { reader.Decode(nullptr); }), VASKOR_UNCOMPRESS) << c.what;
    // A refused frame must offer no items, so that a caller who goes on reading does not get bytes
    // that were not checked.
    EXPECT_TRUE(reader.AtEnd()) << c.what;
  }
  TFrameReader reader(engine_);
  EXPECT_EQ(FrameErrorCode([&] { reader.Decode(nullptr); }), VASKOR_UNCOMPRESS) << "nothing received";
}

TEST_F(FrameTest, ACompressedPayloadMayNotInflateBeyondTheLimit) {
  // A zlib stream of more zeros than the limit, made chunk by chunk so the test never holds them.
  z_stream stream{};
  ASSERT_EQ(deflateInit(&stream, 9), Z_OK);
  const std::vector<uint8_t> zeros(1 << 20, 0);
  std::vector<uint8_t> packed(1 << 20);
  size_t produced = 0;
  // The chunks are of 1 MiB, and eight more than the whole chunks in the limit put the inflated
  // size more than 7 MiB beyond it.
  const size_t chunks = kMaxPayloadSize / zeros.size() + 8;
  for (size_t i = 0; i < chunks; ++i) {
    // zlib declares its input pointer without const unless told otherwise, but deflate does not
    // write through it. The same block of zeros serves as input for each chunk.
    stream.next_in = const_cast<Bytef*>(zeros.data());
    stream.avail_in = static_cast<uInt>(zeros.size());
    // The last chunk has to finish the stream. Otherwise the end would be missing, and the frame
    // could be refused as damaged rather than as too large.
    const int flush = i + 1 == chunks ? Z_FINISH : Z_NO_FLUSH;
    do {
      if (produced == packed.size()) packed.resize(packed.size() * 2);
      // Set again in each round, since growing the vector may have moved it.
      stream.next_out = packed.data() + produced;
      stream.avail_out = static_cast<uInt>(packed.size() - produced);
      deflate(&stream, flush);
      // Counts from the start of the buffer what has been filled. A round that used up all the
      // output space may have more to deliver, so the loop goes round again with a larger buffer.
      produced = packed.size() - stream.avail_out;
    } while (stream.avail_out == 0 || (flush == Z_FINISH && stream.avail_in != 0));
  }
  deflateEnd(&stream);
  packed.resize(produced);

  std::vector<uint8_t> frame(FrameTotalLength(packed.size()), 0);
  // Compression byte 9 means configured and used level 9. The payload length is that of the packed
  // bytes, which is within the limit, so the header itself gives no reason for a refusal.
  TFrameHeader header{engine_.SignatureDigest(), static_cast<int32_t>(frame.size()), 9, 0,
                      static_cast<int32_t>(packed.size())};
  header.Encode(frame.data());
  std::memcpy(frame.data() + 27, packed.data(), packed.size());
  // The decompression proper is never reached: the size is refused before anything is inflated into
  // memory.
  bool inflated = false;
  // Replaces the decompression by a flag, so the test can tell a refusal beforehand from a failure
  // during or after inflating.
  engine_.SetDecompressHook([&inflated](const void*, size_t, std::vector<uint8_t>&) { inflated = true; });
  TFrameReader reader(engine_);
  reader.Assign(frame);
  EXPECT_EQ(FrameErrorCode([&] { reader.Decode(nullptr); }), VASKOR_UNCOMPRESS);
  EXPECT_FALSE(inflated);
}

TEST_F(FrameTest, ACompressedPayloadIsInflatedIntoOneBufferOfItsSize) {
  // Megabytes that travel as a few kilobytes: a buffer grown step by step while inflating would hold
  // the payload about twice over at its peak, which near the limit is twice the limit.
  constexpr size_t kPayload = 6u << 20;
  TFrameWriter writer(engine_);
  writer.Begin(REQUEST_GETBLOB);
  // Four bytes less than kPayload, so that the payload with the length word is exactly 6 MiB.
  writer.WriteParam(std::vector<uint8_t>(kPayload - 4, 'x'));
  const std::vector<uint8_t> frame = Finish(writer, {.CompressionLevel = 9, .PeerVersion = kEngineVersion});
  // Below 62915 bytes. The packed size thus tells nothing about the room needed, and a reader that
  // guessed from it would have to grow its buffer many times.
  ASSERT_LT(frame.size(), kPayload / 100);

  TFrameReader reader(engine_);
  reader.Assign(frame);
  // Made after Assign, so the compressed frame held by the reader counts as the base and only what
  // Decode adds is measured.
  const THeapPeak peak;
  reader.Decode(nullptr);
  // The payload once plus 256 KiB for everything else: 6291456 + 262144 = 6553600 bytes. A buffer
  // that moves to a larger one while the old one is still held goes well beyond this. Only memory
  // from operator new is counted, not what a library takes from malloc directly.
  EXPECT_LE(peak.Extra(), static_cast<int64_t>(kPayload + (256u << 10))) << "heap held while decoding";
  ASSERT_EQ(reader.Payload().size(), kPayload);
  const std::span<const uint8_t> item = reader.ReadParamSpan();
  EXPECT_EQ(item.size(), kPayload - 4);
  EXPECT_TRUE(std::all_of(item.begin(), item.end(), [](uint8_t b) { return b == 'x'; }));
}

// ---------------------------------------------------------------------------------------------
// Transport over a loopback socket pair

class TransportTest : public FrameTest {
 protected:
  // Port 0 lets the system pick a free port, which LocalPort then tells. Connecting before
  // accepting works on one thread because the system completes the connection while it waits in
  // the listener's queue. A failed ASSERT here keeps the test body from running without sockets.
  void SetUp() override {
    FrameTest::SetUp();
    ASSERT_TRUE(listener_.Listen("127.0.0.1", 0));
    ASSERT_TRUE(client_.Connect({.Address = "127.0.0.1", .Port = listener_.LocalPort()}, kGenerous));
    server_ = listener_.Accept(kGenerous);
    ASSERT_NE(server_, nullptr);
  }

  // Receives on the server's end with a short time-out.
  TReceiveResult ReceiveOnServer(TFrameReader& reader, int32_t timeoutMs = 100) {
    return reader.Receive(*server_, {.TimeoutMs = timeoutMs});
  }

  // Stays open after the first pair, so that tests can connect further clients to it.
  TListenSocket listener_;
  TSocket client_;
  std::unique_ptr<TSocket> server_;
};

TEST_F(TransportTest, AFrameTravelsWithProgressReports) {
  TFrameWriter writer(engine_);
  writer.Begin(REQUEST_PUTBLOB);
  writer.WriteParam(Bytes(1 << 20));
  writer.Finish({3, kEngineVersion, cipher_.get()});

  struct TReport {
    int64_t bytes;
    int percent;
  };
  std::vector<TReport> sent;
  std::vector<TReport> received;
  TFrameReader reader(engine_);
  TReceiveResult result;
  // Receiving needs a thread of its own: the frame may be larger than the socket buffers hold, and
  // a sender that waits for room would stand still if this thread were also the reader. The
  // reports and the result written there are read only after the join.
  std::thread receiver([&] {
    result = reader.Receive(*server_,
                            {.TimeoutMs = kGenerous, .ProgressSteps = 20, .Progress = [&](int64_t b, int p) {
                               received.push_back({b, p});
                             }});
  });
  // The result is kept and asserted after the join. A fatal assertion returns from the test, and
  // destroying a thread that has not been joined would end the whole program.
  const bool ok = SendFrame(client_, writer.Frame(),
                            {.TimeoutMs = kGenerous, .ProgressSteps = 20, .Progress = [&](int64_t b, int p) {
                               sent.push_back({b, p});
                             }});
  receiver.join();
  ASSERT_TRUE(ok);
  ASSERT_EQ(result.Status, frSuccess);
  EXPECT_EQ(Copy(reader.RawFrame()), Copy(writer.Frame()));
  reader.Decode(cipher_.get());
  EXPECT_EQ(Copy(reader.ReadParamSpan()), Bytes(1 << 20));

  for (const std::vector<TReport>* reports : {&sent, &received}) {
    ASSERT_GE(reports->size(), 2u);
    EXPECT_EQ(reports->front().bytes, 0);
    EXPECT_EQ(reports->front().percent, 0);
    // The byte counts refer to the finished frame as it travels, here compressed and encrypted,
    // and not to the 1 MiB of data.
    EXPECT_EQ(reports->back().bytes, static_cast<int64_t>(writer.Frame().size()));
    EXPECT_EQ(reports->back().percent, 100);
    int hundreds = 0;
    for (size_t i = 1; i < reports->size(); ++i) {
      // With 20 steps, consecutive reports have to be at least 100 / 20 = 5 points apart. This
      // holds for the last one too: 95 may be followed by 100, but 97 may not.
      EXPECT_GE((*reports)[i].percent, (*reports)[i - 1].percent + 5);
      hundreds += (*reports)[i].percent == 100 ? 1 : 0;
    }
    // The closing report must not come twice, once as a regular step and once as the end.
    EXPECT_EQ(hundreds, 1);
  }
}

// Frames written in one go (a callback and the reply after it, a burst of small replies) are read one
// by one: what a receive brought beyond a frame waits for the next Receive, whatever the frames' sizes.
TEST_F(TransportTest, FramesThatArriveTogetherAreReadOneByOne) {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> stream;
  // The sizes mix very small frames with two large ones, so ends of frames fall at different
  // places within what one receive brings.
  for (const size_t size : {size_t{1}, size_t{100}, size_t{40000}, size_t{16384}, size_t{10}}) {
    TFrameWriter writer(engine_);
    writer.Begin(REQUEST_GETBLOB);
    writer.WriteParam(Bytes(size));
    frames.push_back(Finish(writer, {}));
    stream.insert(stream.end(), frames.back().begin(), frames.back().end());
  }
  // Sends about 56 KB before anything is read, on the same thread, and so counts on the loopback
  // buffers taking them within the wait.
  ASSERT_TRUE(client_.SendAll(stream.data(), stream.size(), kGenerous));
  TFrameReader reader(engine_);
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(ReceiveOnServer(reader, kGenerous).Status, frSuccess) << i;
    EXPECT_EQ(Copy(reader.RawFrame()), frames[i]) << i;
  }
  // The wait is short because it has to run out: a frame still found here would be one that was
  // read twice.
  EXPECT_EQ(ReceiveOnServer(reader, 20).Status, frTimeout) << "nothing is left over";
}

// Bytes kept from one connection never start a frame read from another.
TEST_F(TransportTest, BytesKeptFromOneConnectionAreNotReadFromAnother) {
  const auto frameOf = [this](int32_t value) {
    TFrameWriter writer(engine_);
    writer.Begin(REQUEST_PING);
    writer.WriteInt32(value);
    return Finish(writer, {});
  };
  std::vector<uint8_t> both = frameOf(1);
  const std::vector<uint8_t> second = frameOf(2);
  both.insert(both.end(), second.begin(), second.end());
  // Both frames go out in one call, so the first Receive may already bring in the second frame and
  // keep it in the reader.
  ASSERT_TRUE(client_.SendAll(both.data(), both.size(), kGenerous));
  TFrameReader reader(engine_);
  ASSERT_EQ(ReceiveOnServer(reader, kGenerous).Status, frSuccess);

  TSocket otherClient;
  ASSERT_TRUE(otherClient.Connect({.Address = "127.0.0.1", .Port = listener_.LocalPort()}, kGenerous));
  const std::unique_ptr<TSocket> otherServer = listener_.Accept(kGenerous);
  ASSERT_NE(otherServer, nullptr);
  const std::vector<uint8_t> third = frameOf(3);
  ASSERT_TRUE(otherClient.SendAll(third.data(), third.size(), kGenerous));
  // The same reader now gets another socket. What it may have kept belongs to the first connection
  // and has to be dropped, or the frame with value 2 would be taken for an answer from this peer.
  ASSERT_EQ(reader.Receive(*otherServer, {.TimeoutMs = kGenerous}).Status, frSuccess);
  EXPECT_EQ(Copy(reader.RawFrame()), third);
}

TEST_F(TransportTest, NoProgressStepsReportsOnlyTheEnds) {
  TFrameWriter writer(engine_);
  writer.Begin(REQUEST_PUTBLOB);
  writer.WriteParam(Bytes(300000));
  writer.Finish({});
  std::vector<int> percents;
  TFrameReader reader(engine_);
  std::thread receiver([&] { reader.Receive(*server_, {.TimeoutMs = kGenerous}); });
  // The reports come on the thread that sends, so the vector needs no lock. With zero steps the
  // start and the end are left, which also shows that 0 is not used as a divisor.
  EXPECT_TRUE(SendFrame(client_, writer.Frame(),
                        {.ProgressSteps = 0, .Progress = [&](int64_t, int p) { percents.push_back(p); }}));
  receiver.join();
  EXPECT_EQ(percents, (std::vector<int>{0, 100}));
}

TEST_F(TransportTest, NothingWithinTheTimeOutIsATimeOut) {
  TFrameReader reader(engine_);
  const TReceiveResult result = ReceiveOnServer(reader, 20);
  EXPECT_EQ(result.Status, frTimeout);
  // A time-out before the first byte leaves the connection usable, unlike one in the middle of a
  // frame, which is reported as a failure because the rest could not be told from a new frame.
  EXPECT_TRUE(server_->Connected());
}

TEST_F(TransportTest, AFrameArrivingInTinyChunksIsWhole) {
  TFrameWriter writer(engine_);
  writer.Begin(REQUEST_LOGIN);
  writer.WriteStringParam("user");
  writer.Finish({});
  const std::vector<uint8_t> frame = Copy(writer.Frame());
  std::thread sender([&] {
    // The frame has 40 bytes: 27 of header, 8 for the item and 5 of padding. The pause between
    // them makes it likely that Receive has to put together digest, length and payload from many
    // pieces.
    for (uint8_t byte : frame) {
      client_.SendAll(&byte, 1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  TFrameReader reader(engine_);
  const TReceiveResult result = ReceiveOnServer(reader, kGenerous);
  sender.join();
  ASSERT_EQ(result.Status, frSuccess);
  reader.Decode(nullptr);
  EXPECT_EQ(reader.ReadString(), "user");
}

TEST_F(TransportTest, TheDefaultSignatureIsAlwaysAccepted) {
  TDataEngine plainEngine;  // the default signature
  TDataEngine otherEngine;
  otherEngine.SetEngineSignature("another signature");
  engine_.SetEngineSignature("yet another signature");
  TFrameReader reader(engine_);
  // The order matters. The frame with the default digest is read whole and leaves the stream
  // intact, while the other one is refused and leaves it unusable, so it has to come last.
  for (TDataEngine* sender : {&plainEngine, &otherEngine}) {
    TFrameWriter writer(*sender);
    writer.Begin(REQUEST_PING);
    writer.Finish({});
    ASSERT_TRUE(SendFrame(client_, writer.Frame(), {}));
    // The last one leaves the stream broken: nothing is read after it.
    EXPECT_EQ(ReceiveOnServer(reader).Status, sender == &plainEngine ? frSuccess : frFailure);
  }
}

TEST_F(TransportTest, HostileOrBrokenStreamsFailQuickly) {
  struct TCase {
    const char* what;
    std::function<std::vector<uint8_t>()> bytes;
    // The peer closes after its bytes instead of falling silent, which must give a different
    // socket error.
    bool closeAfter;
    uint16_t code;
    // 0 means that the socket error is not checked, as the refusal comes from the content and not
    // from the socket.
    int32_t socketError;
  };
  // Just the digest and the total length, 20 bytes. A receiver has to judge the total from these,
  // before it makes room or waits for the rest.
  auto head = [this](int32_t total) {
    std::vector<uint8_t> bytes(20, 0);
    std::memcpy(bytes.data(), engine_.SignatureDigest().data(), 16);
    PutInt32LE(bytes.data() + 16, total);
    return bytes;
  };
  // The totals are chosen so that one rule alone refuses each: 0x7FFFFFF8 and -32 are multiples of
  // 8, 24 is one too but below 27, and 36 is large enough but not a multiple. A bad total counts
  // as damaged data, while a wrong digest, a stall or a close counts as a lost connection.
  const TCase cases[] = {
      {"wrong digest", [] { return std::vector<uint8_t>(20, 7); }, false, VASKOR_REMOTECOMMLOST, 0},
      {"huge total", [&] { return head(0x7FFFFFF8); }, false, VASKOR_UNCOMPRESS, 0},
      {"total just above the maximum", [&] { return head(static_cast<int32_t>(kMaxFrameSize) + 8); }, false,
       VASKOR_UNCOMPRESS, 0},
      {"negative total", [&] { return head(-32); }, false, VASKOR_UNCOMPRESS, 0},
      {"total below the header", [&] { return head(24); }, false, VASKOR_UNCOMPRESS, 0},
      {"total not a multiple of 8", [&] { return head(36); }, false, VASKOR_UNCOMPRESS, 0},
      {"stalls after the length", [&] { return head(64); }, false, VASKOR_REMOTECOMMLOST, WSAETIMEDOUT},
      {"stalls within the digest", [] { return std::vector<uint8_t>(10, 1); }, false, VASKOR_REMOTECOMMLOST,
       WSAETIMEDOUT},
      {"stalls within the payload",
       [&] {
         // Claims 64 bytes and delivers 40, so the header is whole and 24 bytes are missing.
         std::vector<uint8_t> bytes = head(64);
         bytes.resize(40, 0);
         return bytes;
       },
       false, VASKOR_REMOTECOMMLOST, WSAETIMEDOUT},
      {"closes within the payload",
       [&] {
         std::vector<uint8_t> bytes = head(64);
         bytes.resize(40, 0);
         return bytes;
       },
       true, VASKOR_REMOTECOMMLOST, WSAECONNRESET},
      {"closes within the digest", [] { return std::vector<uint8_t>(3, 1); }, true, VASKOR_REMOTECOMMLOST,
       WSAECONNRESET},
  };
  for (const TCase& c : cases) {
    // A fresh pair per case: a broken stream cannot be read on.
    TSocket client;
    ASSERT_TRUE(client.Connect({.Address = "127.0.0.1", .Port = listener_.LocalPort()}, kGenerous));
    std::unique_ptr<TSocket> server = listener_.Accept(kGenerous);
    ASSERT_NE(server, nullptr);
    const std::vector<uint8_t> bytes = c.bytes();
    ASSERT_TRUE(client.SendAll(bytes.data(), bytes.size()));
    // What was sent before the close can still be read. The reader then meets the end of the
    // stream, which inside a frame has to be reported as a reset.
    if (c.closeAfter) client.Close();
    TFrameReader reader(engine_);
    // Bounds the cases that stall. The others have to fail from what has arrived already.
    const TReceiveResult result = reader.Receive(*server, {.TimeoutMs = 50});
    EXPECT_EQ(result.Status, frFailure) << c.what;
    EXPECT_EQ(result.ErrorCode, c.code) << c.what;
    if (c.socketError != 0) {
      EXPECT_EQ(result.SocketError, c.socketError) << c.what;
    }
    // Nothing of the claimed size was set aside.
    EXPECT_LE(reader.RawFrame().size(), kFrameBufferStep) << c.what;
  }
}

TEST_F(TransportTest, SendingOnALostConnectionFails) {
  server_->Close();
  TFrameWriter writer(engine_);
  writer.Begin(REQUEST_PUTBLOB);
  writer.WriteParam(Bytes(1 << 20));
  writer.Finish({});
  bool failed = false;
  // The first sends after the peer has closed can still succeed, because the system merely puts
  // the bytes in its buffer. The loop repeats until the loss is noticed and is limited so that it
  // cannot run on.
  for (int i = 0; i < 50 && !failed; ++i) failed = !SendFrame(client_, writer.Frame(), {});
  EXPECT_TRUE(failed);
  EXPECT_NE(client_.LastError(), 0);
  EXPECT_FALSE(SendFrame(client_, writer.Frame(), {}));  // not connected any more
}

TEST_F(TransportTest, ASendToAPeerThatReadsNothingGivesUp) {
  TFrameWriter writer(engine_);
  writer.Begin(REQUEST_PUTBLOB);
  // 64 MiB, to be well beyond what the socket buffers on both ends take, so the send is bound to
  // stall with nobody reading.
  writer.WriteParam(Bytes(64 << 20));
  writer.Finish({});
  // The wait is for progress of the send, so the call has to return false and leave the time-out
  // as the socket's last error.
  EXPECT_FALSE(SendFrame(client_, writer.Frame(), {.TimeoutMs = 50}));
  EXPECT_EQ(client_.LastError(), WSAETIMEDOUT);
}

// ---------------------------------------------------------------------------------------------
// Error replies

class ErrorReplyTest : public FrameTest {
 protected:
  // The reply a server of `serverVersion` sends to a client of `clientVersion` for `error`, read back
  // and raised by the client; the exception the client sees.
  EVASKOREngineError RaisedOnClient(const std::exception& error, int64_t clientVersion,
                                    int64_t serverVersion) {
    // The first half plays the server: the exception becomes a code and a set of items, and
    // WriteErrorReply starts the frame itself, with the error code in the place of the request
    // code. The second half plays the client, which gets the server's name from its own
    // connection.
    TFrameWriter writer(engine_);
    TRemoteError items;
    const uint16_t code = RemoteErrorFromException(error, items);
    // The server writes by the client's version and the client later reads by the server's, so
    // each side decides from what it knows of the other.
    WriteErrorReply(writer, code, items, clientVersion);
    writer.Finish({.CompressionLevel = 1, .PeerVersion = clientVersion, .Cipher = cipher_.get()});
    TFrameReader reader(engine_);
    reader.Assign(writer.Frame());
    reader.Decode(cipher_.get());
    try {
      RaiseReplyError(engine_, reader, serverVersion, "dbhost");
    } catch (const EVASKOREngineError& raised) {
      return raised;
    }
    // FAIL cannot be used here because it returns without a value. ADD_FAILURE records the fault
    // and lets the function return a placeholder.
    ADD_FAILURE() << "nothing raised";
    return EVASKOREngineError(0, engine_);
  }

  // An engine error with every text and the position set.
  EVASKOREngineError ServerError() {
    // The error is thrown and caught, not built by hand, so that it carries the message the engine
    // makes from the context. The server name is one that must not reach the client.
    try {
      engine_.RaiseError(VASKOR_KEYVIOL, {.Server = "ignored",
                                          .User = "anna",
                                          .Database = "Sales",
                                          .Table = "Cust",
                                          .Field = "Name",
                                          .Index = "ByName",
                                          .Message = "detail",
                                          .Procedure = "Proc",
                                          .Event = "Nightly",
                                          .Line = 12,
                                          .Column = 34});
    } catch (const EVASKOREngineError& error) {
      return error;
    }
    // Reached only if RaiseError returns; the code 0 would then fail the comparisons in the tests.
    return EVASKOREngineError(0, engine_);
  }
};

TEST_F(ErrorReplyTest, AnEngineErrorIsRaisedAgainWithItsWholeContext) {
  const EVASKOREngineError original = ServerError();
  const EVASKOREngineError raised = RaisedOnClient(original, kEngineVersion, kEngineVersion);
  {
    // The context is shared by all users of the engine, so it may be read only under its lock.
    std::lock_guard guard(engine_.ErrorContextLock());
    EXPECT_EQ(engine_.ErrorContext().Code, VASKOR_KEYVIOL);
    // Server and client share one engine in this test, so the name shows that the context was set
    // again by the client's raise and is not left from ServerError.
    EXPECT_EQ(engine_.ErrorContext().Server, "dbhost");
    EXPECT_EQ(engine_.ErrorContext().Line, 12);
  }
  EXPECT_EQ(raised.ErrorCode, VASKOR_KEYVIOL);
  EXPECT_EQ(raised.ErrorServer, "dbhost");
  EXPECT_EQ(raised.ErrorUser, "anna");
  EXPECT_EQ(raised.ErrorDatabase, "Sales");
  EXPECT_EQ(raised.ErrorTable, "Cust");
  EXPECT_EQ(raised.ErrorField, "Name");
  EXPECT_EQ(raised.ErrorIndex, "ByName");
  EXPECT_EQ(raised.ErrorMessage, "detail");
  EXPECT_EQ(raised.ErrorProcedure, "Proc");
  EXPECT_EQ(raised.ErrorEvent, "Nightly");
  EXPECT_EQ(raised.ErrorLine, 12);
  EXPECT_EQ(raised.ErrorColumn, 34);
  // The texts have to match although the two errors name different servers, so the message of this
  // code does not contain the server.
  EXPECT_EQ(raised.Message(), original.Message());
}

TEST_F(ErrorReplyTest, LineAndColumnTravelOnlyBetweenPeersOfFourNine) {
  struct TCase {
    int64_t client;
    int64_t server;
    int32_t line;
  };
  // Both sides need 40900. In the last case the reply is written for a client of 40900 and does
  // contain line and column, but the client takes the server for 40800 and must not look for them.
  for (const TCase& c : {TCase{40900, 40900, 12}, TCase{40800, 40800, 0}, TCase{40900, 40800, 0}}) {
    const EVASKOREngineError raised = RaisedOnClient(ServerError(), c.client, c.server);
    EXPECT_EQ(raised.ErrorCode, VASKOR_KEYVIOL);
    EXPECT_EQ(raised.ErrorLine, c.line) << c.client << " " << c.server;
    EXPECT_EQ(raised.ErrorEvent, "Nightly");
  }
  TFrameWriter writer(engine_);
  WriteErrorReply(writer, VASKOR_KEYVIOL, {}, 40800);
  writer.Finish({});
  TFrameReader reader(engine_);
  reader.Assign(writer.Frame());
  reader.Decode(nullptr);
  // Counts the items in the frame itself: for 40800 there are eight, and the two numbers are not
  // sent at all. The test above could not tell this from numbers that are sent and ignored.
  for (int i = 0; i < 8; ++i) reader.SkipParam();
  EXPECT_TRUE(reader.AtEnd());
}

TEST_F(ErrorReplyTest, AnyOtherFailureTravelsAsUnknownWithItsMessage) {
  const EVASKOREngineError raised =
      RaisedOnClient(std::runtime_error("disk on fire"), kEngineVersion, kEngineVersion);
  // An exception that is not an engine error has no code of its own. Its text travels as the
  // message item, and the client gets a code that says the failure happened at the server.
  EXPECT_EQ(raised.ErrorCode, VASKOR_REMOTEUNKNOWN);
  EXPECT_EQ(raised.ErrorMessage, "disk on fire");
  EXPECT_EQ(raised.ErrorServer, "dbhost");
  EXPECT_EQ(raised.ErrorTable, "");
  EXPECT_NE(raised.Message().find("disk on fire"), std::string::npos);
  EXPECT_NE(raised.Message().find("dbhost"), std::string::npos);
}

TEST_F(ErrorReplyTest, ARejectedConnectCarriesItsCodeAlone) {
  TFrameWriter writer(engine_);
  writer.Begin(VASKOR_REMOTEVERSION);
  writer.Finish({});
  TFrameReader reader(engine_);
  reader.Assign(writer.Frame());
  reader.Decode(nullptr);
  try {
    // The version is 0 because a refused connect ends before the server's version is known. The
    // reply has no items at all, which has to leave the texts empty and not count as a damaged
    // list.
    RaiseReplyError(engine_, reader, 0, "10.0.0.9");
    FAIL() << "nothing raised";
  } catch (const EVASKOREngineError& raised) {
    EXPECT_EQ(raised.ErrorCode, VASKOR_REMOTEVERSION);
    EXPECT_EQ(raised.ErrorServer, "10.0.0.9");
    EXPECT_EQ(raised.ErrorUser, "");
  }
}

TEST_F(ErrorReplyTest, ADamagedItemListIsAnError) {
  TFrameWriter writer(engine_);
  writer.Begin(VASKOR_KEYVIOL);
  writer.WriteStringParam("user");
  const uint8_t cut[] = {50, 0, 0, 0, 'x'};  // a length word promising more than there is
  // Written as an ordinary item first, so it gets a length word of its own in front; the steps
  // below take that word away.
  writer.WriteStringParam(std::string_view(reinterpret_cast<const char*>(cut), sizeof(cut)));
  writer.Finish({});
  std::vector<uint8_t> frame = Copy(writer.Frame());
  // Unwrap the second item, leaving its inner bytes as the next item header.
  const size_t second = 27 + 4 + 4;
  // Moves the five bytes over the length word in front of them, which now makes 50, 0, 0, 0 the
  // length word of the second item. The ranges overlap by one byte, hence memmove.
  std::memmove(frame.data() + second, frame.data() + second + 4, sizeof(cut));
  // The payload is now 4 + 4 + 5 = 13 bytes, four fewer than before. The total stays 48, and the
  // freed bytes merely count as padding, so Decode accepts the frame and only the reading of the
  // items fails.
  PutInt32LE(frame.data() + 23, static_cast<int32_t>(4 + 4 + sizeof(cut)));
  TFrameReader reader(engine_);
  reader.Assign(frame);
  reader.Decode(nullptr);
  EXPECT_EQ(FrameErrorCode([&] { RaiseReplyError(engine_, reader, kEngineVersion, "h"); }),
            VASKOR_UNCOMPRESS);
}

// ---------------------------------------------------------------------------------------------
// Callbacks

TEST_F(FrameTest, EveryCallbackKindAndItsAnswerRoundTrip) {
  TCallback filter{.Kind = kCallbackFilterRecord, .Record = Bytes(37), .Number = 42};
  TCallback progress{.Kind = kCallbackProgress, .Percent = 40};
  TCallback stepped{.Kind = kCallbackSteppedProgress, .Percent = 55, .Abort = true};
  TCallback status{.Kind = kCallbackStatus, .Percent = 70, .Text = "Copying"};
  TCallback log{.Kind = kCallbackLog, .Text = "a log line"};
  TCallback loss{
      .Kind = kCallbackDataLoss, .Text = "field cut", .Cause = 3, .Continue = true, .StopAsking = true};
  TCallback procedure{.Kind = kCallbackProcedureProgress, .Percent = 99, .Text = "Working", .Abort = false};
  TCallback update{.Kind = kCallbackUpdateError,
                   .Record = Bytes(20),
                   .OtherRecord = Bytes(20, 9),
                   .Number = -7,
                   .UpdateType = 1,
                   .Extra = 5,
                   .Error = {.Table = "Cust", .Message = "Key violation", .Line = 1, .Column = 2},
                   .ErrorCode = VASKOR_KEYVIOL};
  TCallback password{.Kind = kCallbackPassword};

  // Each kind makes the whole trip: written by the server, read by the client, answered, and the
  // answer read by the server.
  for (TCallback* sent :
       {&password, &filter, &progress, &stepped, &status, &log, &loss, &procedure, &update}) {
    TFrameWriter writer(engine_);
    WriteCallback(writer, *sent, kEngineVersion);
    writer.Finish({});
    TFrameReader reader(engine_);
    reader.Assign(writer.Frame());
    reader.Decode(nullptr);
    EXPECT_EQ(reader.Code(), VASKOR_REMOTECALLBACK);
    TCallback read;
    ReadCallback(reader, read, kEngineVersion);
    // The reader must have used up exactly what was written for this kind, or the two sides
    // disagree about its items.
    EXPECT_TRUE(reader.AtEnd()) << sent->Kind;
    EXPECT_EQ(read.Kind, sent->Kind);
    // All fields are compared for each kind. Those a kind does not carry must still have their
    // initial values after reading.
    EXPECT_EQ(read.Record, sent->Record);
    EXPECT_EQ(read.OtherRecord, sent->OtherRecord);
    EXPECT_EQ(read.Number, sent->Number);
    EXPECT_EQ(read.Percent, sent->Percent);
    EXPECT_EQ(read.Text, sent->Text);
    EXPECT_EQ(read.Cause, sent->Cause);
    EXPECT_EQ(read.UpdateType, sent->UpdateType);
    EXPECT_EQ(read.Extra, sent->Extra);
    EXPECT_EQ(read.Error, sent->Error);
    EXPECT_EQ(read.ErrorCode, sent->ErrorCode);
    EXPECT_EQ(read.Abort, sent->Abort);
    // For this kind the two flags travel in both directions: the server sends its present setting,
    // and the client may change it in the answer.
    if (sent->Kind == kCallbackDataLoss) {
      EXPECT_TRUE(read.Continue);
      EXPECT_TRUE(read.StopAsking);
    }

    // The answer: flags the client sets, read back by the server for the same kind.
    read.Continue = true;
    read.StopAsking = false;
    read.Passes = true;
    read.Abort = true;
    read.Action = 2;
    writer.Begin();
    WriteCallbackAnswer(writer, read);
    writer.Finish({});
    reader.Assign(writer.Frame());
    reader.Decode(nullptr);
    EXPECT_EQ(reader.Code(), REQUEST_CALLBACKRESPONSE);
    // A kind that waits for no answer gives a frame without items, and a kind that does must give
    // at least one.
    EXPECT_EQ(reader.AtEnd(), !CallbackHasAnswer(sent->Kind)) << sent->Kind;
    // The kind has to be set before reading, because it decides which items are expected. The
    // server knows it from the question it asked.
    TCallback answer{.Kind = sent->Kind};
    ReadCallbackAnswer(reader, answer);
    EXPECT_TRUE(reader.AtEnd());
    switch (sent->Kind) {
      case kCallbackPassword:
        EXPECT_TRUE(answer.Continue);
        break;
      case kCallbackFilterRecord:
        EXPECT_TRUE(answer.Passes);
        break;
      case kCallbackSteppedProgress:
      case kCallbackProcedureProgress:
        EXPECT_TRUE(answer.Abort);
        break;
      case kCallbackDataLoss:
        EXPECT_TRUE(answer.Continue);
        EXPECT_FALSE(answer.StopAsking);
        break;
      case kCallbackUpdateError:
        EXPECT_EQ(answer.Action, 2);
        break;
      default:
        break;
    }
  }
}

TEST_F(FrameTest, TheUpdateErrorsExtraByteTravelsFromFourNineteen) {
  const TCallback update{.Kind = kCallbackUpdateError,
                         .Record = Bytes(4),
                         .OtherRecord = Bytes(4),
                         .Extra = 5,
                         .Error = {.Message = "m", .Line = 3}};
  // One version on each side of the limit. Writer and reader are given the same one, as two
  // connected peers would have agreed on it.
  for (int64_t version : {int64_t{41800}, int64_t{41900}}) {
    TFrameWriter writer(engine_);
    WriteCallback(writer, update, version);
    writer.Finish({});
    TFrameReader reader(engine_);
    reader.Assign(writer.Frame());
    reader.Decode(nullptr);
    TCallback read;
    ReadCallback(reader, read, version);
    EXPECT_TRUE(reader.AtEnd());
    // For 41800 the byte is not in the frame, so the 5 is lost and the field stays 0. The message
    // and the line after it still read correctly, which shows that both sides left out the same
    // byte.
    EXPECT_EQ(read.Extra, version >= 41900 ? 5 : 0);
    EXPECT_EQ(read.Error.Message, "m");
    EXPECT_EQ(read.Error.Line, 3);
  }
}

// The code of an update error follows the error items; a peer that writes the items alone, and stops there,
// leaves it 0.
TEST_F(FrameTest, TheUpdateErrorsCodeFollowsItsItems) {
  TFrameWriter writer(engine_);
  const TCallback update{.Kind = kCallbackUpdateError,
                         .Record = Bytes(4),
                         .OtherRecord = Bytes(4, 2),
                         .Number = 12,
                         .Error = {.Message = "m"},
                         .ErrorCode = VASKOR_KEYVIOL};
  WriteCallback(writer, update, kEngineVersion);
  writer.Finish({});
  const std::vector<uint8_t> withCode(writer.Frame().begin(), writer.Frame().end());
  // Writes the callback by hand with all its items but the code, as WriteCallback cannot leave
  // that out.
  writer.Begin(VASKOR_REMOTECALLBACK);
  writer.WriteUInt16(kCallbackUpdateError);
  writer.WriteParam(update.Record);
  writer.WriteParam(update.OtherRecord);
  writer.WriteInt32(update.Number);
  // The update type and the extra byte, both left at 0 in the callback above.
  writer.WriteUInt8(0);
  writer.WriteUInt8(0);
  WriteErrorItems(writer, update.Error, kEngineVersion);
  writer.Finish({});
  const std::vector<uint8_t> itemsAlone(writer.Frame().begin(), writer.Frame().end());
  // The end of the payload tells the two forms apart: a reader that finds nothing after the error
  // items leaves the code at 0 instead of failing.
  for (const auto& [frame, code] :
       {std::pair{withCode, uint16_t{VASKOR_KEYVIOL}}, std::pair{itemsAlone, uint16_t{0}}}) {
    TFrameReader reader(engine_);
    reader.Assign(frame);
    reader.Decode(nullptr);
    TCallback read;
    ReadCallback(reader, read, kEngineVersion);
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(read.Number, 12);
    EXPECT_EQ(read.Error.Message, "m");
    EXPECT_EQ(read.ErrorCode, code);
  }
}

// A filter verdict is read from an item of 1 to 4 bytes, as a byte or an int32 comes; any non-zero
// byte passes. No bytes or more than four are malformed.
TEST_F(FrameTest, AFilterVerdictOfOneToFourBytesIsRead) {
  struct TVerdict {
    std::vector<uint8_t> Bytes;
    int Expected;  // 1 passes, 0 fails, -1 malformed
  };
  // The bytes {0, 1, 0, 0} are the int32 256, which passes although its first byte is 0, so
  // looking at one byte would not do. The last two entries are just outside the allowed length of
  // 1 to 4.
  const TVerdict verdicts[] = {{{1}, 1},          {{0}, 0},          {{0, 1}, 1},
                               {{0, 0, 0}, 0},    {{0, 0, 0, 1}, 1}, {{0, 1, 0, 0}, 1},
                               {{0, 0, 0, 0}, 0}, {{}, -1},          {{1, 0, 0, 0, 0}, -1}};
  for (const TVerdict& verdict : verdicts) {
    TFrameWriter writer(engine_);
    writer.Begin(REQUEST_CALLBACKRESPONSE);
    writer.WriteParam(verdict.Bytes.data(), verdict.Bytes.size());
    writer.Finish({});
    TFrameReader reader(engine_);
    reader.Assign(writer.Frame());
    reader.Decode(nullptr);
    TCallback answer{.Kind = kCallbackFilterRecord};
    uint16_t code = 0;
    try {
      ReadCallbackAnswer(reader, answer);
    } catch (const std::exception& error) {
      // Goes through the engine's own mapping from exceptions to codes, and leaves code at 0 when
      // nothing was thrown.
      code = TDataEngine::GetErrorCode(error);
    }
    if (verdict.Expected < 0) {
      EXPECT_EQ(code, VASKOR_UNCOMPRESS) << verdict.Bytes.size();
    } else {
      EXPECT_EQ(code, 0) << verdict.Bytes.size();
      EXPECT_EQ(answer.Passes, verdict.Expected == 1) << verdict.Bytes.size();
    }
  }
}

TEST(CallbackTest, KindsThatWaitForAnAnswer) {
  // Indexed by the number of the kind, 0 to 8. The six true entries match the six kinds whose
  // answers are checked in the round trip above. A server that waited for one of the others would
  // wait in vain, as the client sends nothing back.
  const bool expected[] = {true, true, false, true, false, false, true, true, true};
  for (uint16_t kind = 0; kind < 9; ++kind) EXPECT_EQ(CallbackHasAnswer(kind), expected[kind]) << kind;
  // The first number beyond the known kinds must not make the server wait.
  EXPECT_FALSE(CallbackHasAnswer(9));
}

TEST_F(TransportTest, AProgressCallbackIsFollowedByTheNextReplyWithoutARequest) {
  // The server's side: a progress callback, then the final reply, back to back.
  TFrameWriter reply(engine_);
  WriteCallback(reply, {.Kind = kCallbackProgress, .Percent = 50}, kEngineVersion);
  reply.Finish({});
  ASSERT_TRUE(SendFrame(*server_, reply.Frame(), {}));
  reply.Begin(VASKOR_NONE);
  reply.WriteInt32(99);
  reply.Finish({});
  ASSERT_TRUE(SendFrame(*server_, reply.Frame(), {}));

  TFrameReader reader(engine_);
  // This receive may bring both frames in at once. The reader then keeps the second for the next
  // call, so nothing has to be sent in between.
  ASSERT_EQ(reader.Receive(client_, {.TimeoutMs = kGenerous}).Status, frSuccess);
  reader.Decode(nullptr);
  TCallback callback;
  ReadCallback(reader, callback, kEngineVersion);
  EXPECT_EQ(callback.Kind, kCallbackProgress);
  EXPECT_EQ(callback.Percent, 50);
  ASSERT_EQ(reader.Receive(client_, {.TimeoutMs = kGenerous}).Status, frSuccess);
  reader.Decode(nullptr);
  EXPECT_EQ(reader.Code(), VASKOR_NONE);
  EXPECT_EQ(reader.ReadInt32(), 99);
}

// ---------------------------------------------------------------------------------------------
// Parameter lists

TEST_F(FrameTest, AParameterListRoundTripsWithItsBlobs) {
  TFieldDescriptor number;
  number.FieldNumber = 1;
  number.Name = "Amount";
  number.DataType = fdInteger;
  number.PhysicalSize = 4;
  number.RecordOffset = 0;
  TFieldDescriptor memo;
  memo.FieldNumber = 2;
  memo.Name = "Notes";
  memo.DataType = fdBlob;
  memo.SubType = fsMemo;
  memo.PhysicalSize = 8;
  memo.RecordOffset = 5;
  const std::vector<TFieldDescriptor> params = {number, memo};
  // The two slots fill the record exactly: 1 flag byte and 4 bytes of integer at offset 0, then 1
  // flag byte and 8 bytes of blob slot at offset 5, which makes 14.
  std::vector<uint8_t> record(14, 0);
  // RecordOffset points at the flag byte of a slot, and its value starts one byte later.
  record[0] = 1;
  PutInt32LE(record.data() + 1, 1234);
  record[5] = 1;
  // The blob slot holds the length, 11 for the text below, and then the id in another four bytes.
  PutInt32LE(record.data() + 6, 11);
  PutInt32LE(record.data() + 10, 3);  // the slot's id, meaningful only to the sender
  const std::string text = "hello memo!";

  TFrameWriter writer(engine_);
  writer.Begin(REQUEST_EXECUTESTMT);
  // The function is asked for the bytes of blob parameters alone, so it has to see index 1 and not
  // 0. The span it returns points into text, which must live until the list is written.
  WriteParamList(writer, params, record, [&](size_t index) {
    EXPECT_EQ(index, 1u);
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  });
  writer.WriteStringParam("after");
  writer.Finish({});

  TFrameReader reader(engine_);
  reader.Assign(writer.Frame());
  reader.Decode(nullptr);
  TParamList list;
  ReadParamList(reader, list);
  ASSERT_EQ(list.Descriptors.size(), 2u);
  EXPECT_EQ(list.Descriptors[0], number);
  EXPECT_EQ(list.Descriptors[1], memo);
  EXPECT_EQ(list.Record, record);
  // There is one entry for each parameter, empty for those that are not blobs, so the same index
  // fits descriptors and blobs.
  ASSERT_EQ(list.Blobs.size(), 2u);
  EXPECT_TRUE(list.Blobs[0].empty());
  EXPECT_EQ(std::string(list.Blobs[1].begin(), list.Blobs[1].end()), text);
  // The item after the list shows that ReadParamList stops exactly at its end.
  EXPECT_EQ(reader.ReadString(), "after");

  // A slot beyond the record cannot be sent.
  memo.RecordOffset = 10;
  writer.Begin();
  // The slot would run from 10 to 10 + 1 + 8 = 19 in a record of 14. The blob function is empty on
  // purpose: calling it would throw an exception of another type, so the expected code also shows
  // that the slot is checked first.
  EXPECT_EQ(FrameErrorCode([&] { WriteParamList(writer, std::vector<TFieldDescriptor>{memo}, record, {}); }),
            VASKOR_COMPRESS);
}

TEST_F(FrameTest, ADamagedParameterListIsAnError) {
  TFieldDescriptor number;
  number.DataType = fdInteger;
  number.PhysicalSize = 4;
  std::array<uint8_t, kFieldDescriptorSize> image{};
  number.Encode(image.data());
  struct TCase {
    const char* what;
    std::function<void(TFrameWriter&)> write;
  };
  // Each entry writes a list that goes wrong at a later point: in the descriptor, in the value
  // after it, or in the number of parameters.
  const TCase cases[] = {
      {"short descriptor",
       [&](TFrameWriter& w) {
         // Announces one parameter, whose descriptor is then a byte too short.
         w.WriteUInt16(1);
         w.WriteParam(image.data(), image.size() - 1);
       }},
      {"value of the wrong size",
       [&](TFrameWriter& w) {
         w.WriteUInt16(1);
         w.WriteParam(image.data(), image.size());
         // An integer slot takes its flag byte and 4 bytes of value, so 5 bytes are due and 4 are
         // not enough.
         w.WriteParam(Bytes(4));
       }},
      {"more parameters than items",
       [&](TFrameWriter& w) {
         // Announces 65535 parameters with one descriptor behind them. Reading has to stop with an
         // error when the items run out and must not rely on the number.
         w.WriteUInt16(65535);
         w.WriteParam(image.data(), image.size());
       }},
  };
  for (const TCase& c : cases) {
    TFrameWriter writer(engine_);
    writer.Begin(REQUEST_EXECUTESTMT);
    c.write(writer);
    writer.Finish({});
    TFrameReader reader(engine_);
    reader.Assign(writer.Frame());
    reader.Decode(nullptr);
    TParamList list;
    EXPECT_EQ(FrameErrorCode([&] { ReadParamList(reader, list); }), VASKOR_UNCOMPRESS) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// The reconnect rule

class ExchangeTest : public ::testing::Test {
 protected:
  // Stands for the error of a lost connection. Its text is what Run returns, so the tests can tell
  // it from the other exceptions by comparing strings.
  struct TCommLost : std::runtime_error {
    TCommLost() : std::runtime_error("comm lost") {}
  };
  struct TSilentAbort : std::runtime_error {
    TSilentAbort() : std::runtime_error("abort") {}
  };

  // Runs the exchange; `transmitFailures` sends fail first, then the wait fails `waitFailures` times
  // with `waitError`.
  std::string Run(int transmitFailures, int waitFailures, std::function<void()> waitError,
                  bool reconnectFails = false) {
    // Runs the exchange with steps that do nothing but count and fail on demand. The counters are
    // members and are not reset here; a fresh fixture object for each test starts them at 0, so
    // Run is meant to be called once per test.
    TExchangeSteps steps;
    steps.Transmit = [&] {
      // Counted before the failure is thrown, so failed attempts are included: with one failure
      // wanted, the first call throws and the second passes, and the count ends at 2.
      ++transmits;
      if (transmits <= transmitFailures) throw TCommLost();
    };
    steps.WaitForReply = [&] {
      ++waits;
      // The action has to throw, since returning would count as a reply that arrived.
      if (waits <= waitFailures) waitError();
    };
    steps.Reconnect = [&] {
      ++reconnects;
      // The text differs from that of a lost connection, so a test can see which of the two errors
      // reached the caller.
      if (reconnectFails) throw std::runtime_error("cannot connect");
    };
    steps.IsSilentAbort = [](const std::exception& e) {
      return dynamic_cast<const TSilentAbort*>(&e) != nullptr;
    };
    // Has to throw and not return, as the exchange relies on it to leave with the error.
    steps.RaiseCommLost = [&] {
      ++commLost;
      throw TCommLost();
    };
    try {
      ExchangeWithReconnect(steps);
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  int transmits = 0;
  int waits = 0;
  int reconnects = 0;
  int commLost = 0;
};

// A request that could not be sent may be sent again: the exchange reconnects once, repeats the
// send and then waits for one reply.
TEST_F(ExchangeTest, AFailedSendIsSentAgainAfterAReconnect) {
  EXPECT_EQ(Run(1, 0, [] {}), "ok");
  EXPECT_EQ(transmits, 2);
  EXPECT_EQ(reconnects, 1);
  EXPECT_EQ(waits, 1);
}

// The resend gets no second chance. There is no further reconnect and no wait for a reply to a
// request that did not go out.
TEST_F(ExchangeTest, ASecondFailedSendGivesUp) {
  EXPECT_EQ(Run(2, 0, [] {}), "comm lost");
  EXPECT_EQ(transmits, 2);
  EXPECT_EQ(reconnects, 1);
  EXPECT_EQ(waits, 0);
}

// Once a request is out, the server may have carried it out even if the reply is lost, and sending
// it again could do the work twice. The reconnect merely restores the connection for later
// requests, and the caller still gets the error.
TEST_F(ExchangeTest, ALostReplyReconnectsButNeverSendsAgain) {
  EXPECT_EQ(Run(0, 1, [] { throw TCommLost(); }), "comm lost");
  EXPECT_EQ(transmits, 1);
  EXPECT_EQ(reconnects, 1);
  EXPECT_EQ(commLost, 1);
}

// The failure of the reconnect must not hide the first error: the caller has to see the lost
// connection and not "cannot connect".
TEST_F(ExchangeTest, ALostReplyIsReportedEvenWhenTheReconnectFails) {
  EXPECT_EQ(Run(
                0, 1, [] { throw TCommLost(); }, true),
            "comm lost");
  EXPECT_EQ(transmits, 1);
  EXPECT_EQ(reconnects, 1);
}

// An exchange reconnects at most once. Here the failed send has used that up, so losing the reply
// afterwards is reported directly.
TEST_F(ExchangeTest, ALostReplyAfterAResendDoesNotReconnectAgain) {
  EXPECT_EQ(Run(1, 1, [] { throw TCommLost(); }), "comm lost");
  EXPECT_EQ(transmits, 2);
  EXPECT_EQ(reconnects, 1);
}

// A silent abort while waiting is turned into the error of a lost connection without trying to
// reconnect. The caller sees "comm lost" and not the text "abort" of the original exception.
TEST_F(ExchangeTest, ASilentAbortBecomesCommLostAtOnce) {
  EXPECT_EQ(Run(0, 1, [] { throw TSilentAbort(); }), "comm lost");
  EXPECT_EQ(reconnects, 0);
  EXPECT_EQ(transmits, 1);
}

}  // namespace
}  // namespace vaskor
