// The server's name, description, clocks and configured procedures asked over loopback by a hand-made
// client: the values the server object holds, the procedure run only for a user the configuration lets
// run it, and parameter blocks that do not hold what they claim refused before the procedure sees them.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/errors.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/dataserver.h"
#include "engine/storage/engine.h"
#include "engine/storage/hooks.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/wire.h"
#include "platform/os/os.h"
#include "platform/rtl/bytes.h"
#include "tests/support/server_fixture.h"
#include "tests/support/storage_fixture.h"

namespace vaskor::test {
namespace {

// Sends hand-built requests to a server running in the same process and compares reply codes,
// reply items and what the procedure hook recorded. SetUp configures the server, installs the hook
// and logs the raw client in; each test then goes through Ask or Call, which send one request and
// wait for one reply. WriteParams builds the parameters block, and the helpers before it can make
// a descriptor and its bytes disagree on purpose. The hook notes its calls in the fixture's
// vectors, so an empty calls_ shows that a request was refused before the procedure ran.
constexpr TDateTime kFixedNow = 46000.25;

// One parameter as the client's list carries it: its descriptor, its value bytes (without the null
// byte) and, for a BLOB, the bytes that follow.
struct TParam {
  // WriteParams overwrites RecordOffset in here, so a test that wants a particular offset must set
  // Offset instead.
  TFieldDescriptor Descriptor;
  std::vector<uint8_t> Value;
  std::vector<uint8_t> Blob;
  int32_t Offset = -1;  // -1: right after the parameter before
};

// A descriptor that says `size` bytes of `type`, whatever the type allows.
TParam RawParam(TFieldDataType type, uint16_t size, const std::string& value,
                TFieldSubType subType = fsNone) {
  // Starts as an ordinary integer descriptor; type, subtype and both sizes are then replaced
  // without any check, so that impossible pairs such as a 3-byte integer can be sent.
  TParam p{Field(1, "r", fdInteger), std::vector<uint8_t>(value.begin(), value.end()), {}};
  p.Descriptor.DataType = type;
  p.Descriptor.SubType = subType;
  p.Descriptor.Size = size;
  p.Descriptor.PhysicalSize = size;
  return p;
}

TParam IntegerParam(int32_t value) {
  TParam p{Field(1, "p", fdInteger), std::vector<uint8_t>(4), {}};
  PutInt32LE(p.Value.data(), value);
  return p;
}

// The announced length and the bytes sent are independent: ("abc", 3) is sound, while ("abc", 300)
// claims more than its item holds. The length fills the first four of the slot's eight bytes and
// the last four stay zero.
TParam BlobParam(const std::string& bytes, int32_t claimed) {
  TParam p{Field(1, "b", fdBlob, 0, fsMemo), std::vector<uint8_t>(8), {}};
  p.Descriptor.PhysicalSize = 8;
  PutInt32LE(p.Value.data(), claimed);
  p.Blob.assign(bytes.begin(), bytes.end());
  return p;
}

// The parameters block, `count` standing in front of however many parameters follow.
void WriteParams(TFrameWriter& w, std::vector<TParam> params, int count = -1) {
  // A count of 0 or more is written as given, even if it contradicts the list: 1025 or 3 can stand
  // in front of a single parameter.
  w.WriteUInt16(static_cast<uint16_t>(count < 0 ? params.size() : static_cast<size_t>(count)));
  uint16_t offset = 0;
  std::array<uint8_t, kFieldDescriptorSize> image{};
  for (TParam& p : params) {
    // An explicit offset changes this descriptor alone, as the running offset moves on regardless.
    // Each parameter takes its physical size plus a null byte, so the sequence BLOB, integer,
    // BLOB, BLOB lands at 0, 9, 14 and 23.
    p.Descriptor.RecordOffset = p.Offset < 0 ? offset : static_cast<uint16_t>(p.Offset);
    offset = static_cast<uint16_t>(offset + p.Descriptor.PhysicalSize + 1);
    // Encoding has to follow the offset assignment, or the image would carry the old offset.
    p.Descriptor.Encode(image.data());
    w.WriteParam(image.data(), image.size());
  }
  // A second pass is needed because all descriptors precede the first value in the block.
  for (const TParam& p : params) {
    std::vector<uint8_t> value{1};
    value.insert(value.end(), p.Value.begin(), p.Value.end());
    w.WriteParam(value.data(), value.size());
    // An empty BLOB still sends its item, of length zero, so a BLOB takes two items whatever its
    // length.
    if (p.Descriptor.DataType == fdBlob) w.WriteParam(p.Blob.data(), p.Blob.size());
  }
}

class ServerInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.Start("client.lck", TServerSettings{});
    host_ = std::make_unique<TServerHost>([](TServerSettings& s) {
      s.ServerName = "NORTHSVC";
      s.ServerDescription = "The north server";
    });
    // Only the server's own clock is fixed; the UTC request is checked against the real time
    // instead.
    host_->Server().SetClock([] { return kFixedNow; });
    TConfiguration& config = host_->Server().Configuration();
    ASSERT_TRUE(config.AddProcedure("Sum", "adds its integer parameters"));
    ASSERT_TRUE(config.AddProcedureUser("Sum", "mara", kProcedureRightExecute));
    // No user is added for this one, so it is configured yet closed to mara, which the refusal
    // test relies on.
    ASSERT_TRUE(config.AddProcedure("Secret", "nobody's"));
    ASSERT_TRUE(config.AddProcedure("Quiet", "returns nothing"));
    ASSERT_TRUE(config.AddProcedureUser("Quiet", "mara", kProcedureRightExecute));
    // Sum: the integer parameters added up into one result; it notes what it was given.
    host_->Engine().SetServerProcedureHook([this](TDataSession*, const std::string& name,
                                                  const TProcedureParams& params,
                                                  TProcedureResults& results) {
      // Noted before anything else, so that calls of procedures other than Sum are counted too.
      calls_.push_back(name);
      // Quiet leaves the results untouched, which gives the reply with a count of 0.
      if (name != "Sum") return;
      int32_t sum = 0;
      for (int32_t i = 0; i < params.Count; ++i) {
        const TFieldDescriptor& param = *params.Descriptors[static_cast<size_t>(i)];
        // The slot begins with the null byte, so a value starts at slot + 1 and the second half of
        // a BLOB's eight bytes, where its number stands, at slot + 5.
        const uint8_t* slot = params.Record + param.RecordOffset;
        if (param.DataType == fdInteger) sum += GetInt32LE(slot + 1);
        if (param.DataType == fdBlob) {
          const int32_t id = GetInt32LE(slot + 5);
          blobSlots_.push_back(id);
          // Numbers start at 1, hence the index of id - 1. A number out of range is still kept in
          // blobSlots_ but reads nothing, so the test fails on the comparison rather than on a bad
          // access.
          if (id >= 1 && static_cast<size_t>(id) <= params.Blobs.size()) {
            const std::vector<uint8_t>& bytes = params.Blobs[static_cast<size_t>(id) - 1];
            blobValues_.emplace_back(bytes.begin(), bytes.end());
          }
        }
        // Takes the full physical size instead of stopping at a zero byte, so terminators show up
        // in the recorded text.
        if (param.DataType == fdString || param.DataType == fdBytes)
          texts_.emplace_back(reinterpret_cast<const char*>(slot + 1), param.PhysicalSize);
      }
      auto* result = new TFieldDescriptor(Field(1, "Result", fdInteger));
      // The descriptor is handed over with a deleter that matches its new.
      results.Descriptors.emplace_back(result, [](TFieldDescriptor* d) { delete d; });
      results.Count = 1;
      // One null byte and four bytes of integer; the sum goes in from byte 1.
      results.Record.assign(5, 0);
      results.Record[0] = 1;
      PutInt32LE(results.Record.data() + 1, sum);
    });
    ASSERT_TRUE(raw_.Connect(host_->Port()));
    ASSERT_EQ(raw_.ConnectAs(kEngineVersion), 0);
    ASSERT_EQ(raw_.Login("mara", "ink"), 0);
  }
  void TearDown() override {
    // The hook captures this fixture and writes to its vectors, so the host is destroyed while
    // they still exist.
    host_.reset();
    client_.Stop();
  }
  // Returns the reply's code, or 0xFFFF when no reply arrives, so a lost connection fails the
  // comparison with 0 as well as with an expected error code. The reply's items are left for the
  // caller to read.
  uint16_t Ask(uint16_t code, const std::function<void(TFrameWriter&)>& items = {}) {
    raw_.Send(code, items);
    return raw_.Receive() ? raw_.Reply().Code() : 0xFFFF;
  }
  uint16_t Call(const std::string& name, const std::function<void(TFrameWriter&)>& params) {
    return Ask(REQUEST_PROCEDURE, [&](TFrameWriter& w) {
      w.WriteStringParam(name);
      params(w);
    });
  }

  TDataEngine client_;
  std::unique_ptr<TServerHost> host_;
  // Declared after client_, which it is built on, so it is constructed later and destroyed
  // earlier.
  TRawClient raw_{client_};
  std::vector<std::string> calls_;
  std::vector<int32_t> blobSlots_;
  std::vector<std::string> blobValues_;
  std::vector<std::string> texts_;  // the value bytes of each string and bytes parameter Sum was given
};

TEST_F(ServerInfoTest, TheServerNamesItselfAndTellsItsTime) {
  ASSERT_EQ(Ask(REQUEST_GETSERVERNAME), 0);
  EXPECT_EQ(raw_.Reply().ReadString(), "NORTHSVC");
  EXPECT_TRUE(raw_.Reply().AtEnd());
  ASSERT_EQ(Ask(REQUEST_GETSERVERDESC), 0);
  EXPECT_EQ(raw_.Reply().ReadString(), "The north server");
  ASSERT_EQ(Ask(REQUEST_GETDATETIME), 0);
  EXPECT_EQ(raw_.Reply().ReadDouble(), kFixedNow) << "the server's own clock";
  // The UTC time must fall between two readings taken around the request, as its exact value can't
  // be known.
  const TDateTime before = NowUTC();
  ASSERT_EQ(Ask(REQUEST_GETUTCDATETIME), 0);
  const TDateTime utc = raw_.Reply().ReadDouble();
  EXPECT_LE(before, utc);
  EXPECT_LE(utc, NowUTC());
  EXPECT_TRUE(raw_.Reply().AtEnd());
}

TEST_F(ServerInfoTest, AProcedureRunsWithItsParametersAndRepliesItsResults) {
  ASSERT_EQ(Call("Sum", [](TFrameWriter& w) { WriteParams(w, {IntegerParam(2), IntegerParam(40)}); }), 0);
  TParamList results;
  ReadParamList(raw_.Reply(), results);
  ASSERT_EQ(results.Descriptors.size(), 1u);
  EXPECT_EQ(results.Descriptors[0].Name, "Result");
  EXPECT_EQ(GetInt32LE(results.Record.data() + 1), 42);
  EXPECT_TRUE(raw_.Reply().AtEnd());

  // A BLOB parameter's slot names its value by number, never by an address.
  // The procedure is handed each BLOB's bytes under that number.
  ASSERT_EQ(
      Call("Sum",
           [](TFrameWriter& w) {
             // Only BLOBs take numbers: they stand first, third and fourth in the list but are
             // numbered 1, 2 and 3, and the empty one gets a number as well.
             WriteParams(w, {BlobParam("abc", 3), IntegerParam(1), BlobParam("", 0), BlobParam("de", 2)});
           }),
      0);
  EXPECT_EQ(blobSlots_, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(blobValues_, (std::vector<std::string>{"abc", "", "de"}));

  // Without a value area the reply is an empty block.
  ASSERT_EQ(Call("Quiet", [](TFrameWriter& w) { WriteParams(w, {}); }), 0);
  EXPECT_EQ(raw_.Reply().ReadUInt16(), 0);
  EXPECT_TRUE(raw_.Reply().AtEnd());
  EXPECT_EQ(calls_, (std::vector<std::string>{"Sum", "Sum", "Quiet"}));
}

TEST_F(ServerInfoTest, ProceduresTheUserMayNotRunAreUnknownAlike) {
  // One name is configured without a right for mara, one is not configured and one is empty; the
  // same code for all three keeps the reply from telling them apart.
  for (const std::string name : {"Secret", "Nothing", ""}) {
    EXPECT_EQ(Call(name, [](TFrameWriter& w) { WriteParams(w, {IntegerParam(1)}); }), VASKOR_REMOTENOPROC)
        << name;
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ServerInfoTest, ParameterBlocksThatDoNotHoldWhatTheyClaimAreRefused) {
  TParam unknownType = IntegerParam(1);
  unknownType.Descriptor.DataType = 99;
  TParam shortValue = IntegerParam(1);
  shortValue.Value.resize(2);
  TParam pastTheValues = IntegerParam(1);
  // 60000 fits in 16 bits, so it reaches the server unchanged and lies far beyond the five bytes
  // of values.
  pastTheValues.Offset = 60000;
  TParam atTheEnd = IntegerParam(1);
  // The value area is five bytes, null byte included. Starting at 1, the parameter would need
  // bytes 1 to 5, one more than there is.
  atTheEnd.Offset = 1;
  const struct {
    const char* What;
    std::function<void(TFrameWriter&)> Params;
  } cases[] = {
      {"a count beyond 1024", [](TFrameWriter& w) { WriteParams(w, {IntegerParam(1)}, 1025); }},
      {"more counted than sent", [](TFrameWriter& w) { WriteParams(w, {IntegerParam(1)}, 3); }},
      {"an unknown type", [&](TFrameWriter& w) { WriteParams(w, {unknownType}); }},
      {"a value shorter than its type", [&](TFrameWriter& w) { WriteParams(w, {shortValue}); }},
      {"a BLOB longer than its item", [](TFrameWriter& w) { WriteParams(w, {BlobParam("abc", 300)}); }},
      {"a BLOB of negative length", [](TFrameWriter& w) { WriteParams(w, {BlobParam("", -1)}); }},
      {"no block at all", [](TFrameWriter&) {}},
      {"an integer of 3 bytes", [](TFrameWriter& w) { WriteParams(w, {RawParam(fdInteger, 3, "abc")}); }},
      {"a float of 4 bytes", [](TFrameWriter& w) { WriteParams(w, {RawParam(fdFloat, 4, "abcd")}); }},
      {"a BCD of 8 bytes", [](TFrameWriter& w) { WriteParams(w, {RawParam(fdBCD, 8, "abcdefgh")}); }},
      {"an empty string", [](TFrameWriter& w) { WriteParams(w, {RawParam(fdString, 0, "")}); }},
      {"a string of 514 bytes",
       [](TFrameWriter& w) { WriteParams(w, {RawParam(fdString, 514, std::string(514, 'A'))}); }},
      {"bytes of 513",
       [](TFrameWriter& w) { WriteParams(w, {RawParam(fdBytes, 513, std::string(513, 'B'))}); }},
      {"var bytes of 513",
       [](TFrameWriter& w) { WriteParams(w, {RawParam(fdVarBytes, 513, std::string(513, 'B'))}); }},
      {"a BLOB slot the size of an address",
       [](TFrameWriter& w) { WriteParams(w, {RawParam(fdBlob, 12, std::string(12, '\0'))}); }},
      {"an offset past the values", [&](TFrameWriter& w) { WriteParams(w, {pastTheValues}); }},
      {"an offset whose value runs past the end", [&](TFrameWriter& w) { WriteParams(w, {atTheEnd}); }},
  };
  // All cases share one connection, so a refusal must also leave it in step for the next request.
  for (const auto& c : cases) {
    EXPECT_EQ(Call("Sum", c.Params), VASKOR_UNCOMPRESS) << c.What;
  }
  EXPECT_TRUE(calls_.empty());

  // Sound blocks at the limits, a string always handed over with its terminator (two bytes when wide).
  const struct {
    const char* What;
    TParam Param;
    // What the hook should see. The length stays the same and the terminator replaces the end:
    // "LMN" becomes L, M, zero, and a wide "ABCD" becomes A, B and two zeros. The explicit lengths
    // keep those zeros in the expected strings.
    std::string Seen;
  } accepted[] = {
      {"a string without its terminator", RawParam(fdString, 3, "LMN"), std::string("LM\0", 3)},
      {"a wide string without its terminator", RawParam(fdString, 4, "ABCD", fsWideChar),
       std::string("AB\0\0", 4)},
      {"a string of 513 bytes", RawParam(fdString, 513, std::string(513, 'A')), std::string(512, 'A') + '\0'},
      {"a string of one byte", RawParam(fdString, 1, "Q"), std::string(1, '\0')},
      {"bytes of 512, left as they came", RawParam(fdBytes, 512, std::string(512, 'B')),
       std::string(512, 'B')},
  };
  for (const auto& c : accepted) {
    // The hook only appends, so the text of the case before has to go first.
    texts_.clear();
    // The leading integer puts the tested parameter at offset 5 rather than 0, and adds nothing to
    // texts_.
    ASSERT_EQ(Call("Sum", [&](TFrameWriter& w) { WriteParams(w, {IntegerParam(5), c.Param}); }), 0) << c.What;
    EXPECT_EQ(texts_, std::vector<std::string>{c.Seen}) << c.What;
  }
  // The connection serves on.
  ASSERT_EQ(Ask(REQUEST_GETSERVERNAME), 0);
}

}  // namespace
}  // namespace vaskor::test
