// The request loop of one connection fed with frames in memory: a callback's wait serves the requests
// that arrive before its answer, inside the outer request's lock, without letting them free what the
// outer request uses or raise callbacks of their own; error replies carry the items of the client's
// version; every reply is a whole frame.
#include "engine/server/connections/basethread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engine/runtime/md5.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/connections/connectionio.h"
#include "engine/server/connections/serversession.h"
#include "engine/server/connections/serverthread.h"
#include "engine/server/dataserver.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/remotesession.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "platform/rtl/bytes.h"
#include "tests/support/server_exercise.h"
#include "tests/support/server_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {
namespace {

constexpr uint16_t kAskPassword = 7777;

// A connection with one more request: it pins the database handle it names and asks the client for a
// password, answering whether the client said to go on.
class TAskingThread : public TServerThread {
 public:
  using TServerThread::TServerThread;

 protected:
  void DispatchRequest(uint16_t code, bool nested) override {
    if (code != kAskPassword || Session() == nullptr) {
      TServerThread::DispatchRequest(code, nested);
      return;
    }
    TServerSession& session = *Session();
    TSessionLock lock(session);
    session.Handles.BeginRequest();
    session.Handles.Find(Request().ReadUInt32(), THandleKind::Database);
    TCallback callback;
    callback.Kind = kCallbackPassword;
    const bool answered = DoCallback(callback);
    session.Handles.EndRequest();
    BeginReply(0);
    Reply().WriteBool(answered && callback.Continue);
  }
};

// Asks through the engine session's password hook after the thread was told to terminate.
class TTerminatingThread : public TServerThread {
 public:
  using TServerThread::TServerThread;
  int Asked = 0;
  bool Answer = true;

 protected:
  void DispatchRequest(uint16_t code, bool nested) override {
    if (code != kAskPassword || Session() == nullptr) {
      TServerThread::DispatchRequest(code, nested);
      return;
    }
    Terminate();
    ++Asked;
    Answer = Session()->EngineSession()->DoPassword();
    BeginReply(0);
  }
};

// Frames as a client of `version` writes them, one after the other.
class TFrames {
 public:
  explicit TFrames(TDataEngine& engine) : writer_(engine) {}
  TFrames& Add(uint16_t code, const std::function<void(TFrameWriter&)>& items = {},
               int64_t version = kEngineVersion) {
    writer_.Begin(code);
    if (items) items(writer_);
    writer_.Finish({.CompressionLevel = 0, .PeerVersion = version, .Cipher = nullptr});
    const auto frame = writer_.Frame();
    bytes_.insert(bytes_.end(), frame.begin(), frame.end());
    return *this;
  }
  TFrames& Connect(int64_t version = kEngineVersion) {
    return Add(
        REQUEST_CONNECTPARAMS,
        [&](TFrameWriter& w) {
          w.WriteInt64(version);
          w.WriteBool(false);
          w.WriteStringParam(ClientIdentity());
          w.WriteParam(kClientTag.data(), kClientTag.size());
        },
        version);
  }
  TFrames& Login(const std::string& user, const std::string& password) {
    const std::vector<uint8_t> block = LoginBlock(writer_.DataEngine(), user, password);
    return Add(REQUEST_LOGIN, [&](TFrameWriter& w) {
      w.WriteInt32(static_cast<int32_t>(block.size()));
      w.WriteParam(block.data(), block.size());
    });
  }
  TFrames& OpenShop() {
    return Add(REQUEST_OPENDATADIR, [](TFrameWriter& w) {
      w.WriteStringParam("Shop");
      w.WriteBool(false);
    });
  }
  std::vector<uint8_t> Bytes() const { return bytes_; }

 private:
  TFrameWriter writer_;
  std::vector<uint8_t> bytes_;
};

// The frames of `output`, each checked to be whole and padded.
std::vector<std::vector<uint8_t>> SplitFrames(const std::vector<uint8_t>& output) {
  std::vector<std::vector<uint8_t>> frames;
  size_t at = 0;
  while (at < output.size()) {
    EXPECT_GE(output.size() - at, kFrameHeaderSize);
    if (output.size() - at < kFrameHeaderSize) break;
    const int32_t total = GetInt32LE(output.data() + at + kFrameTotalOffset);
    EXPECT_EQ(total % 8, 0);
    EXPECT_LE(static_cast<size_t>(total), output.size() - at);
    if (total < static_cast<int32_t>(kFrameHeaderSize) || static_cast<size_t>(total) > output.size() - at)
      break;
    frames.emplace_back(output.begin() + static_cast<ptrdiff_t>(at),
                        output.begin() + static_cast<ptrdiff_t>(at) + total);
    at += static_cast<size_t>(total);
  }
  return frames;
}

class BaseThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.Start("client.lck", TServerSettings{});
    host_ = std::make_unique<TServerHost>();
    CreateTableFiles(host_->ShopPath(), "orders");
  }
  void TearDown() override {
    host_.reset();
    client_.Stop();
  }
  std::vector<std::vector<uint8_t>> Serve(const TFrames& frames) {
    std::vector<uint8_t> output;
    TAskingThread thread(host_->Server());
    thread.ClientExecute(std::make_unique<TMemoryIO>(frames.Bytes(), output));
    return SplitFrames(output);
  }
  // The code of a reply frame, decoded.
  uint16_t CodeOf(const std::vector<uint8_t>& frame) {
    TFrameReader reader(client_);
    reader.Assign(frame);
    reader.Decode(nullptr);
    return reader.Code();
  }
  TDataEngine client_;
  std::unique_ptr<TServerHost> host_;
};

TEST_F(BaseThreadTest, RequestsDuringACallbackWaitAreServedInsideTheOuterRequest) {
  TFrames frames(client_);
  frames.Connect().Login("mara", "ink").OpenShop();
  frames.Add(kAskPassword, [](TFrameWriter& w) { w.WriteUInt32(1); });
  // Nested: the database the outer request uses may not be closed, no second callback is raised,
  // and a plain request is answered.
  frames.Add(REQUEST_CLOSEDATADIR, [](TFrameWriter& w) { w.WriteUInt32(1); });
  frames.Add(kAskPassword, [](TFrameWriter& w) { w.WriteUInt32(1); });
  frames.Add(REQUEST_PING);
  frames.Add(REQUEST_GETDBNAMES);
  // The password answer: go on.
  frames.Add(REQUEST_CALLBACKRESPONSE, [](TFrameWriter& w) { w.WriteBool(true); });
  frames.Add(REQUEST_CLOSEDATADIR, [](TFrameWriter& w) { w.WriteUInt32(1); });
  // An answer when none is awaited is a request in the wrong state.
  frames.Add(REQUEST_CALLBACKRESPONSE, [](TFrameWriter& w) { w.WriteBool(true); });

  const auto replies = Serve(frames);
  std::vector<uint16_t> codes;
  for (const auto& reply : replies) codes.push_back(CodeOf(reply));
  EXPECT_EQ(codes, (std::vector<uint16_t>{0, 0, 0, VASKOR_REMOTECALLBACK, VASKOR_REMOTEINVREQUEST, 0, 0, 0, 0,
                                          VASKOR_REMOTEINVREQUEST}));
  ASSERT_EQ(replies.size(), 10u);
  auto boolOf = [&](const std::vector<uint8_t>& frame) {
    TFrameReader reader(client_);
    reader.Assign(frame);
    reader.Decode(nullptr);
    return reader.ReadBool();
  };
  EXPECT_FALSE(boolOf(replies[5])) << "a nested request raises no callback";
  EXPECT_TRUE(boolOf(replies[7])) << "the outer request got its answer";
}

TEST_F(BaseThreadTest, ThePasswordRelayAnswersFalseOnceTheThreadTerminates) {
  TFrames frames(client_);
  frames.Connect().Login("mara", "ink").Add(kAskPassword).Add(REQUEST_CALLBACKRESPONSE, [](TFrameWriter& w) {
    w.WriteBool(true);
  });
  std::vector<uint8_t> output;
  TTerminatingThread thread(host_->Server());
  thread.ClientExecute(std::make_unique<TMemoryIO>(frames.Bytes(), output));
  EXPECT_EQ(thread.Asked, 1);
  EXPECT_FALSE(thread.Answer);
  EXPECT_EQ(SplitFrames(output).size(), 2u) << "no callback, and no reply once terminated";
}

TEST_F(BaseThreadTest, ErrorRepliesCarryTenItemsFromVersion409AndEightBefore) {
  for (const int64_t version : {int64_t{40800}, int64_t{40900}}) {
    TFrames frames(client_);
    frames.Connect(version).Add(REQUEST_GETDBNAMES, {}, version);
    const auto replies = Serve(frames);
    ASSERT_EQ(replies.size(), 2u);
    TFrameReader reader(client_);
    reader.Assign(replies[1]);
    reader.Decode(nullptr);
    EXPECT_EQ(reader.Code(), VASKOR_REMOTEINVREQUEST);
    size_t items = 0;
    while (!reader.AtEnd()) {
      reader.SkipParam();
      ++items;
    }
    EXPECT_EQ(items, version >= 40900 ? 10u : 8u) << version;
  }
}

TEST_F(BaseThreadTest, RepliesFollowTheCompressionTheClientAsksFor) {
  // Level 6 for replies asked in the tens digit; a small reply to a 4.11 client goes uncompressed.
  TFrames frames(client_);
  frames.Connect();
  std::vector<uint8_t> bytes = frames.Bytes();
  std::vector<uint8_t> output;
  TFrames login(client_);
  login.Login("mara", "ink");
  const auto more = login.Bytes();
  bytes.insert(bytes.end(), more.begin(), more.end());
  TFrameWriter ask(client_);
  ask.Begin(REQUEST_GETDBNAMES);
  ask.Finish({.CompressionLevel = 6, .PeerVersion = kEngineVersion, .Cipher = nullptr});
  bytes.insert(bytes.end(), ask.Frame().begin(), ask.Frame().end());
  TAskingThread thread(host_->Server());
  thread.ClientExecute(std::make_unique<TMemoryIO>(bytes, output));
  const auto replies = SplitFrames(output);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[2][kFrameCompressionOffset], 60) << "used 0, asked 6";
}

// A reply of 17 to 1024 bytes is marked as level 1, yet packed at the level the client asked for: the
// payload is byte for byte the deflate of its items at that level.
TEST_F(BaseThreadTest, RepliesMarkedLevelOneArePackedAtTheLevelTheClientAsked) {
  std::string name;
  while (name.size() < 400) name += "Vandrel depot " + std::to_string(name.size() % 7) + ", north wing; ";
  host_ = std::make_unique<TServerHost>([&](TServerSettings& settings) { settings.ServerName = name; });
  TFrameWriter items(client_);
  items.Begin(0);
  items.WriteStringParam(name);
  items.Finish({});
  const std::span<const uint8_t> frame = items.Frame();
  const std::vector<uint8_t> plain(
      frame.begin() + kFrameHeaderSize,
      frame.begin() + kFrameHeaderSize + GetInt32LE(frame.data() + kFramePayloadLengthOffset));
  ASSERT_GT(plain.size(), 16u);
  ASSERT_LE(plain.size(), 1024u);
  std::vector<uint8_t> levelOne;
  client_.Compress(plain.data(), plain.size(), levelOne, 1);
  for (const int level : {6, 9}) {
    SCOPED_TRACE(level);
    std::vector<uint8_t> expected;
    client_.Compress(plain.data(), plain.size(), expected, level);
    ASSERT_NE(expected, levelOne) << "the payload must tell the levels apart";
    TFrames frames(client_);
    frames.Connect().Login("mara", "ink");
    std::vector<uint8_t> bytes = frames.Bytes();
    TFrameWriter ask(client_);
    ask.Begin(REQUEST_GETSERVERNAME);
    ask.Finish({.CompressionLevel = level, .PeerVersion = kEngineVersion, .Cipher = nullptr});
    bytes.insert(bytes.end(), ask.Frame().begin(), ask.Frame().end());
    std::vector<uint8_t> output;
    TAskingThread thread(host_->Server());
    thread.ClientExecute(std::make_unique<TMemoryIO>(bytes, output));
    const auto replies = SplitFrames(output);
    ASSERT_EQ(replies.size(), 3u);
    const std::vector<uint8_t>& reply = replies[2];
    EXPECT_EQ(CodeOf(reply), 0);
    EXPECT_EQ(reply[kFrameCompressionOffset], 1 + 10 * level) << "marked level 1, asked " << level;
    const int32_t length = GetInt32LE(reply.data() + kFramePayloadLengthOffset);
    ASSERT_LE(kFrameHeaderSize + static_cast<size_t>(length), reply.size());
    const std::vector<uint8_t> payload(reply.begin() + kFrameHeaderSize,
                                       reply.begin() + static_cast<ptrdiff_t>(kFrameHeaderSize) + length);
    EXPECT_EQ(payload, expected);
  }
}

// A right refused on a database or cursor handle names the session's user and the database, as the
// refusals of a login-time check do.
TEST_F(BaseThreadTest, ARefusedRightNamesTheUserAndTheDatabase) {
  TConfiguration& config = host_->Server().Configuration();
  ASSERT_TRUE(config.AddUser("reader", "pw", 10, false, ""));
  ASSERT_TRUE(config.AddDatabaseUser("Shop", "reader", kReadRight));
  const struct {
    uint16_t Code;
    uint32_t Handle;  // 1: the database, 2: a cursor on it
  } cases[] = {
      {REQUEST_BACKUP, 1},       {REQUEST_BACKUPINFO, 1},   {REQUEST_RESTORE, 1},
      {REQUEST_APPENDRECORD, 2}, {REQUEST_MODIFYRECORD, 2}, {REQUEST_DELETERECORD, 2},
      {REQUEST_EMPTYTABLE, 2},   {REQUEST_DELETETABLE, 2},  {REQUEST_RENAMETABLE, 2},
  };
  TFrames frames(client_);
  frames.Connect().Login("reader", "pw").OpenShop();
  frames.Add(REQUEST_CREATECURSOR, [](TFrameWriter& w) { w.WriteUInt32(1); });
  for (const auto& c : cases) frames.Add(c.Code, [&](TFrameWriter& w) { w.WriteUInt32(c.Handle); });
  const auto replies = Serve(frames);
  ASSERT_EQ(replies.size(), 4 + std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Code);
    TFrameReader reader(client_);
    reader.Assign(replies[4 + i]);
    reader.Decode(nullptr);
    EXPECT_EQ(reader.Code(), VASKOR_REMOTENOTAUTH);
    EXPECT_EQ(reader.ReadString(), "reader") << "user";
    EXPECT_EQ(reader.ReadString(), "Shop") << "database";
  }
}

// A stream that hands out at most `step` bytes per receive, as a slow network would.
class TTrickleIO : public TMemoryIO {
 public:
  TTrickleIO(std::vector<uint8_t> input, std::vector<uint8_t>& output, size_t step)
      : TMemoryIO(std::move(input), output), step_(step) {}
  int64_t Receive(void* data, size_t length) override {
    return TMemoryIO::Receive(data, std::min(length, step_));
  }

 private:
  size_t step_;
};

// Requests read ahead of their turn: however the bytes arrive, each request is answered once and in
// order, and bytes left when a connection ends never reach the next connection of the same thread.
TEST_F(BaseThreadTest, RequestsAreServedWholeHoweverTheirBytesArrive) {
  TFrames frames(client_);
  frames.Connect()
      .Login("mara", "ink")
      .OpenShop()
      .Add(REQUEST_GETDBNAMES)
      .Add(REQUEST_PING)
      .Add(REQUEST_GETDBNAMES);
  for (const size_t step : {size_t{1}, size_t{7}, size_t{100}, size_t{1} << 20}) {
    SCOPED_TRACE(step);
    std::vector<uint8_t> output;
    TAskingThread thread(host_->Server());
    thread.ClientExecute(std::make_unique<TTrickleIO>(frames.Bytes(), output, step));
    const auto replies = SplitFrames(output);
    std::vector<uint16_t> codes;
    for (const auto& reply : replies) codes.push_back(CodeOf(reply));
    EXPECT_EQ(codes, (std::vector<uint16_t>{0, 0, 0, 0, 0})) << "no reply to the ping";
  }
}

// A trickling stream that counts the server's sends.
class TCountingIO : public TTrickleIO {
 public:
  TCountingIO(std::vector<uint8_t> input, std::vector<uint8_t>& output, size_t step, int& sends)
      : TTrickleIO(std::move(input), output, step), sends_(sends) {}
  int64_t Send(const void* data, size_t length, int32_t timeoutMs) override {
    ++sends_;
    return TTrickleIO::Send(data, length, timeoutMs);
  }

 private:
  int& sends_;
};

// A reply waits while the next request of its connection is here already, and goes out with that one's:
// requests that arrive together cost one send, a request that arrives alone is answered at once, and
// what waits goes out before the loop waits for input, after a ping (which has no reply) as well.
TEST_F(BaseThreadTest, RepliesToRequestsThatArriveTogetherGoOutInOneSend) {
  struct Case {
    std::string Name;
    size_t Step;
    bool PingLast;
    int Sends;
  };
  const std::vector<Case> cases = {
      {"all at once", size_t{1} << 20, false, 1},
      {"all at once, a ping last", size_t{1} << 20, true, 1},
      {"a byte at a time", 1, false, 5},
      {"a byte at a time, a ping last", 1, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TFrames frames(client_);
    frames.Connect().Login("mara", "ink").OpenShop().Add(REQUEST_GETDBNAMES);
    if (c.PingLast) {
      frames.Add(REQUEST_PING);
    } else {
      frames.Add(REQUEST_GETDBNAMES);
    }
    std::vector<uint8_t> output;
    int sends = 0;
    TAskingThread thread(host_->Server());
    thread.ClientExecute(std::make_unique<TCountingIO>(frames.Bytes(), output, c.Step, sends));
    std::vector<uint16_t> codes;
    for (const auto& reply : SplitFrames(output)) codes.push_back(CodeOf(reply));
    EXPECT_EQ(codes, std::vector<uint16_t>(c.PingLast ? 4 : 5, 0));
    EXPECT_EQ(sends, c.Sends);
  }
}

TEST_F(BaseThreadTest, BytesLeftByAConnectionDoNotReachTheNext) {
  // The logout closes the first connection with a whole request still unread behind it.
  TFrames first(client_);
  first.Connect().Add(REQUEST_LOGOUT).Add(REQUEST_GETDBNAMES);
  TFrames second(client_);
  second.Connect();
  TAskingThread thread(host_->Server());
  std::vector<uint8_t> firstOutput;
  thread.ClientExecute(std::make_unique<TMemoryIO>(first.Bytes(), firstOutput));
  std::vector<uint8_t> secondOutput;
  thread.ClientExecute(std::make_unique<TMemoryIO>(second.Bytes(), secondOutput));
  EXPECT_EQ(SplitFrames(firstOutput).size(), 1u);
  const auto replies = SplitFrames(secondOutput);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(CodeOf(replies[0]), 0);
}

// The fuzz target's exercise, bounded: real client frames of every request served, as they are and
// mutated in lengths, counts, handles, codes and compression bytes.
TEST(ServerFrames, RealAndMutatedFramesEndInWholeRepliesOnly) {
  const std::vector<std::vector<uint8_t>> seeds = SampleServerInputs();
  for (const auto& seed : seeds) EXPECT_EQ(ServeUntrustedFrames(seed), "");
  // The seeds of the fuzz target's corpus, written on demand to the folder named.
  if (const char* folder = std::getenv("VASKOR_SERVER_SEEDS")) {
    for (size_t i = 0; i < seeds.size(); ++i) {
      WriteWholeFile(std::string(folder) + "/seed" + std::to_string(i),
                     std::string(seeds[i].begin(), seeds[i].end()));
    }
  }
  std::mt19937 random(22);
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> input = seeds[random() % seeds.size()];
    input[0] = static_cast<uint8_t>(random() % 32);
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && input.size() > 1; ++e) {
      const size_t at = 1 + random() % (input.size() - 1);
      switch (random() % 5) {
        case 0:
          input[at] = static_cast<uint8_t>(random());
          break;
        case 1:
          input.resize(at);
          break;
        case 2:
          input[at] ^= 0x80;
          break;
        case 3:  // a length, count or handle of 32 bits
          if (at + 4 <= input.size()) PutInt32LE(input.data() + at, static_cast<int32_t>(random()));
          break;
        default:
          input.insert(input.begin() + static_cast<ptrdiff_t>(at), input.begin() + 1, input.end());
          break;
      }
    }
    const std::string finding = ServeUntrustedFrames(input);
    ASSERT_EQ(finding, "") << "round " << round;
  }
}

}  // namespace
}  // namespace vaskor::test
