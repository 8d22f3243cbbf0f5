// Tests of the socket layer over loopback: connect, accept, exchange, time-outs of every wait, the
// peer's close and reset, and the Windows Sockets numbers reported for each failure.
#include "platform/net/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vaskor {
namespace {

// Drives real TCP connections inside one process, so no outside server is needed. The fixture
// listens, connects and then accepts, in that order, and hands each test two connected ends,
// client_ and server_; what one end sends the other must receive. Tests that need no ready pair
// build their own sockets and check refusals and endpoint rules. Failures are read through
// LastError() on the object that failed, right after the failing call. Threads appear where one
// end has to act while the other is blocked.
constexpr int32_t kGenerous = 10000;  // a wait that must not end by time-out in a sound test

// A listener on 127.0.0.1 with one client connected to it and the server's end accepted.
class SocketPairTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which LocalPort() then reports to the client.
  // Connecting before accepting works on one thread because the kernel completes the handshake for
  // a listening socket and queues the connection. A failed ASSERT here keeps the test body from
  // running with a null server_.
  void SetUp() override {
    ASSERT_TRUE(listener_.Listen("127.0.0.1", 0)) << listener_.LastError();
    ASSERT_TRUE(client_.Connect({.Address = "127.0.0.1", .Port = listener_.LocalPort()}, kGenerous))
        << client_.LastError();
    server_ = listener_.Accept(kGenerous);
    ASSERT_NE(server_, nullptr) << listener_.LastError();
  }

  TListenSocket listener_;
  TSocket client_;
  std::unique_ptr<TSocket> server_;
};

TEST_F(SocketPairTest, BytesArriveInOrderBothWays) {
  const char hello[] = "hello";
  ASSERT_TRUE(client_.SendAll(hello, 5));
  char in[5] = {};
  ASSERT_TRUE(server_->ReceiveAll(in, 5, kGenerous));
  EXPECT_EQ(std::memcmp(in, hello, 5), 0);

  ASSERT_TRUE(server_->SendAll("ok", 2));
  char back[2] = {};
  ASSERT_TRUE(client_.ReceiveAll(back, 2, kGenerous));
  EXPECT_EQ(std::string(back, 2), "ok");
  EXPECT_EQ(client_.LastError(), 0);
}

TEST_F(SocketPairTest, AddressesOfBothEnds) {
  EXPECT_EQ(client_.PeerAddress(), "127.0.0.1");
  EXPECT_EQ(client_.PeerPort(), listener_.LocalPort());
  EXPECT_EQ(server_->PeerAddress(), "127.0.0.1");
  EXPECT_EQ(server_->PeerPort(), client_.LocalPort());
  EXPECT_EQ(listener_.LocalAddress(), "127.0.0.1");
  EXPECT_TRUE(client_.Connected());
  EXPECT_TRUE(server_->Connected());
}

TEST_F(SocketPairTest, LargeTransferWhileThePeerReads) {
  std::vector<uint8_t> out(3 * 1024 * 1024);
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so lost or
  // swapped bytes show up in the comparison.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> in(out.size());
  bool received = false;
  // The reader needs its own thread: three megabytes may exceed what the kernel buffers, and
  // SendAll would then wait for a peer that is not reading yet.
  std::thread reader([&] { received = server_->ReceiveAll(in.data(), in.size(), kGenerous); });
  const bool sent = client_.SendAll(out.data(), out.size());
  reader.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(received);
  EXPECT_EQ(in, out);
}

TEST_F(SocketPairTest, WaitForDataTimesOutThenSeesData) {
  EXPECT_EQ(server_->WaitForData(20), swTimeout);
  ASSERT_TRUE(client_.SendAll("x", 1));
  EXPECT_EQ(server_->WaitForData(kGenerous), swReady);
  char c = 0;
  EXPECT_EQ(server_->Receive(&c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST_F(SocketPairTest, ReceiveAllGivesUpOnAPeerThatStopsSending) {
  ASSERT_TRUE(client_.SendAll("abc", 3));
  char in[8] = {};
  // The count is filled in on failure too, so a caller can tell how much of the buffer holds
  // received bytes: here 3 of 8.
  size_t got = 0;
  EXPECT_FALSE(server_->ReceiveAll(in, sizeof(in), 50, &got));
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(server_->LastError(), WSAETIMEDOUT);
  EXPECT_TRUE(server_->Connected());  // a time-out leaves the connection as it is
}

// Bytes that came before the peer closed are taken, and the close is told as such, not as a time-out.
TEST_F(SocketPairTest, ReceiveAllTakesWhatCameThenReportsThePeersClose) {
  ASSERT_TRUE(client_.SendAll("abc", 3));
  client_.Close();
  char in[8] = {};
  size_t got = 0;
  EXPECT_FALSE(server_->ReceiveAll(in, sizeof(in), kGenerous, &got));
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(in, 3), "abc");
  EXPECT_EQ(server_->LastError(), WSAECONNRESET);
  EXPECT_FALSE(server_->Connected());
}

TEST_F(SocketPairTest, ThePeersCloseEndsTheConnection) {
  client_.Close();
  EXPECT_FALSE(client_.Connected());
  // An orderly close makes a stream readable, so the wait reports ready and not an error. Only the
  // following Receive, with its result of 0, tells the close apart from data.
  ASSERT_EQ(server_->WaitForData(kGenerous), swReady);
  char c = 0;
  EXPECT_EQ(server_->Receive(&c, 1), 0);
  EXPECT_FALSE(server_->Connected());
  EXPECT_EQ(server_->LastError(), WSAECONNRESET);

  // Starting at 99 proves that ReceiveAll writes the count even when nothing arrives.
  size_t got = 99;
  EXPECT_FALSE(server_->ReceiveAll(&c, 1, kGenerous, &got));
  EXPECT_EQ(got, 0u);
}

TEST_F(SocketPairTest, SendingToAClosedPeerFailsWithoutASignal) {
  server_->Close();
  // The first sends may still be taken by the kernel; the reset arrives within a few.
  std::vector<uint8_t> block(65536, 1);
  bool failed = false;
  // The loop is bounded at 200 blocks of 64 KiB, so a send that keeps succeeding ends in a failed
  // expectation and not in an endless test.
  for (int i = 0; i < 200 && !failed; ++i) failed = client_.Send(block.data(), block.size()) < 0;
  EXPECT_TRUE(failed);
  EXPECT_EQ(client_.LastError(), WSAECONNRESET);
  EXPECT_FALSE(client_.Connected());
}

TEST_F(SocketPairTest, ASendToAPeerThatStopsReadingGivesUpAfterTheTimeOut) {
  // The peer never reads: the kernel's buffers fill and then nothing more is taken.
  std::vector<uint8_t> block(1 << 20, 5);
  bool failed = false;
  for (int i = 0; i < 256 && !failed; ++i) failed = !client_.SendAll(block.data(), block.size(), 50);
  EXPECT_TRUE(failed);
  EXPECT_EQ(client_.LastError(), WSAETIMEDOUT);
  // Unlike a receive that times out, a send that gives up may have delivered part of its block,
  // and the connection counts as ended.
  EXPECT_FALSE(client_.Connected());
}

TEST_F(SocketPairTest, ShutdownFromAnotherThreadWakesAWaitingReader) {
  // Both results start with values the test does not accept, so a reader that sets neither is
  // noticed.
  TSocketWait wait = swTimeout;
  int64_t count = 1;
  std::thread reader([&] {
    wait = server_->WaitForData(kGenerous);
    char c;
    count = server_->Receive(&c, 1);
  });
  // The pause gives the reader time to enter its wait before the shutdown. The results are
  // compared after the join, which makes the thread's writes visible here.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server_->Shutdown();
  reader.join();
  EXPECT_EQ(wait, swReady);
  EXPECT_EQ(count, 0);
}

TEST(SocketTest, ConnectionRefusedOnAClosedPort) {
  // The probe obtains a port that was free a moment ago and closes its listener at the end of the
  // block, leaving a number on which nobody is expected to listen.
  int32_t port = 0;
  {
    TListenSocket probe;
    ASSERT_TRUE(probe.Listen("127.0.0.1", 0));
    port = probe.LocalPort();
  }
  TSocket socket;
  EXPECT_FALSE(socket.Connect({.Address = "127.0.0.1", .Port = port}, kGenerous));
  EXPECT_EQ(socket.LastError(), WSAECONNREFUSED);
  EXPECT_FALSE(socket.Connected());
}

TEST(SocketTest, EndpointsThatNameNothing) {
  struct TCase {
    const char* what;
    TSocketEndpoint endpoint;
    int32_t error;
  };
  // The first case leaves Address empty. 70000 lies above 65535, the highest TCP port. Bad ports
  // and a missing address share one error, while text that cannot be resolved gets another.
  const TCase cases[] = {
      {"no address", {.Port = 12005}, WSAEADDRNOTAVAIL},
      {"port out of range", {.Address = "127.0.0.1", .Port = 70000}, WSAEADDRNOTAVAIL},
      {"port zero", {.Address = "127.0.0.1", .Port = 0}, WSAEADDRNOTAVAIL},
      {"address that is no number", {.Address = "not-an-address", .Port = 12005}, WSAHOST_NOT_FOUND},
  };
  for (const TCase& c : cases) {
    TSocket socket;
    EXPECT_FALSE(socket.Connect(c.endpoint, 1000)) << c.what;
    EXPECT_EQ(socket.LastError(), c.error) << c.what;
  }
}

// Port is set to 1 while Service holds the listener's real port as text. The accepted connection
// shows that the service was used.
TEST(SocketTest, ANumericServiceWinsOverThePort) {
  TListenSocket listener;
  ASSERT_TRUE(listener.Listen("127.0.0.1", 0));
  TSocket socket;
  EXPECT_TRUE(socket.Connect(
      {.Address = "127.0.0.1", .Service = std::to_string(listener.LocalPort()), .Port = 1}, kGenerous))
      << socket.LastError();
  EXPECT_NE(listener.Accept(kGenerous), nullptr);
}

// The address used here is one that fails by itself with WSAHOST_NOT_FOUND, so a successful
// connect shows that it was not consulted.
TEST(SocketTest, AHostWinsOverTheAddress) {
  TListenSocket listener;
  ASSERT_TRUE(listener.Listen("127.0.0.1", 0));
  TSocket socket;
  EXPECT_TRUE(socket.Connect({.Host = "127.0.0.1", .Address = "not-an-address", .Port = listener.LocalPort()},
                             kGenerous))
      << socket.LastError();
}

TEST(SocketTest, AcceptTimesOutWithoutClient) {
  TListenSocket listener;
  ASSERT_TRUE(listener.Listen("127.0.0.1", 0));
  EXPECT_EQ(listener.Accept(20), nullptr);
  EXPECT_EQ(listener.LastError(), WSAETIMEDOUT);
}

TEST(SocketTest, ASecondListenerOnTheSamePortFails) {
  TListenSocket first;
  ASSERT_TRUE(first.Listen("127.0.0.1", 0));
  TListenSocket second;
  EXPECT_FALSE(second.Listen("127.0.0.1", first.LocalPort()));
  EXPECT_EQ(second.LastError(), WSAEADDRINUSE);
}

TEST(SocketTest, ASocketThatIsNotOpenRefusesEverything) {
  TSocket socket;
  char c = 0;
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_EQ(socket.Send(&c, 1), -1);
  EXPECT_EQ(socket.LastError(), WSAENOTSOCK);
  EXPECT_EQ(socket.Receive(&c, 1), -1);
  // A wait of 0 on a closed socket has to be an error; a time-out would invite the caller to try
  // again.
  EXPECT_EQ(socket.WaitForData(0), swError);
  EXPECT_FALSE(socket.ReceiveAll(&c, 1, 0));
  EXPECT_EQ(socket.PeerAddress(), "");
  EXPECT_EQ(socket.PeerPort(), 0);
  socket.Shutdown();
  socket.Close();

  TListenSocket listener;
  EXPECT_EQ(listener.Accept(0), nullptr);
  EXPECT_EQ(listener.LastError(), WSAENOTSOCK);
}

TEST(SocketTest, ErrnoValuesMapToWindowsSocketsNumbers) {
  // EPIPE and ECONNRESET share one number, so a writer and a reader see the same error for a
  // broken connection. An errno without counterpart falls back to WSAEINVAL.
  const std::pair<int, int32_t> cases[] = {
      {0, 0},
      {ECONNRESET, WSAECONNRESET},
      {EPIPE, WSAECONNRESET},
      {ETIMEDOUT, WSAETIMEDOUT},
      {ECONNREFUSED, WSAECONNREFUSED},
      {ECONNABORTED, WSAECONNABORTED},
      {EHOSTUNREACH, WSAEHOSTUNREACH},
      {ENETUNREACH, WSAENETUNREACH},
      {EADDRINUSE, WSAEADDRINUSE},
      {ENOTCONN, WSAENOTCONN},
      {EAGAIN, WSAEWOULDBLOCK},
      {EINPROGRESS, WSAEINPROGRESS},
      {EBADF, WSAEBADF},
      {ENOTSOCK, WSAENOTSOCK},
      {EMFILE, WSAEMFILE},
      {EDOM, WSAEINVAL},  // no counterpart
  };
  for (const auto& [native, expected] : cases) EXPECT_EQ(SocketErrorFromErrno(native), expected) << native;
}

}  // namespace
}  // namespace vaskor
