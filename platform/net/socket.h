// Blocking TCP sockets on POSIX with poll for time-outs: the only place that reaches the network.
// Invariant: no call here waits without bound unless the caller asked for it (a time-out of
// kWaitForever), and failures are reported in Windows Sockets numbers, never as signals (SIGPIPE is
// suppressed on every send).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vaskor {

// Windows Sockets error numbers, the numbers the engine's error context and its peers use.
inline constexpr int32_t WSAEINTR = 10004;
inline constexpr int32_t WSAEBADF = 10009;
inline constexpr int32_t WSAEACCES = 10013;
inline constexpr int32_t WSAEFAULT = 10014;
inline constexpr int32_t WSAEINVAL = 10022;
inline constexpr int32_t WSAEMFILE = 10024;
inline constexpr int32_t WSAEWOULDBLOCK = 10035;
inline constexpr int32_t WSAEINPROGRESS = 10036;
inline constexpr int32_t WSAEALREADY = 10037;
inline constexpr int32_t WSAENOTSOCK = 10038;
inline constexpr int32_t WSAEMSGSIZE = 10040;
inline constexpr int32_t WSAEPROTONOSUPPORT = 10043;
inline constexpr int32_t WSAEAFNOSUPPORT = 10047;
inline constexpr int32_t WSAEADDRINUSE = 10048;
inline constexpr int32_t WSAEADDRNOTAVAIL = 10049;
inline constexpr int32_t WSAENETDOWN = 10050;
inline constexpr int32_t WSAENETUNREACH = 10051;
inline constexpr int32_t WSAENETRESET = 10052;
inline constexpr int32_t WSAECONNABORTED = 10053;
inline constexpr int32_t WSAECONNRESET = 10054;
inline constexpr int32_t WSAENOBUFS = 10055;
inline constexpr int32_t WSAEISCONN = 10056;
inline constexpr int32_t WSAENOTCONN = 10057;
inline constexpr int32_t WSAESHUTDOWN = 10058;
inline constexpr int32_t WSAETIMEDOUT = 10060;
inline constexpr int32_t WSAECONNREFUSED = 10061;
inline constexpr int32_t WSAEHOSTDOWN = 10064;
inline constexpr int32_t WSAEHOSTUNREACH = 10065;
inline constexpr int32_t WSAHOST_NOT_FOUND = 11001;
inline constexpr int32_t WSATRY_AGAIN = 11002;
inline constexpr int32_t WSANO_RECOVERY = 11003;
inline constexpr int32_t WSANO_DATA = 11004;

// The Windows Sockets number of an errno value (WSAEINVAL for one without a counterpart).
int32_t SocketErrorFromErrno(int nativeError);

// A time-out that never ends, for callers that really mean it.
inline constexpr int32_t kWaitForever = -1;

// Where a client connects. The host name, when given, is resolved and wins over the address; a
// service (a name from the services database or a decimal number), when given, wins over the port.
struct TSocketEndpoint {
  std::string Host{};
  std::string Address{};  // numeric IPv4 or IPv6 address
  std::string Service{};
  int32_t Port = 0;
};

// The outcome of waiting for a socket.
enum TSocketWait : uint8_t {
  swReady = 0,    // data (or the peer's close) can be read now
  swTimeout = 1,  // nothing within the time-out
  swError = 2     // the socket failed or is not open; LastError tells why
};

// One connected TCP stream. Blocking; every wait is bounded by the caller's time-out. Not shared
// between threads except for `Shutdown`, which another thread may call to wake a blocked reader.
class TSocket {
 public:
  TSocket() = default;
  ~TSocket();
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;

  // Opens a connection, waiting at most `timeoutMs` for it (kWaitForever: the system's own limit).
  // False with LastError set (WSAECONNREFUSED, WSAETIMEDOUT, WSAHOST_NOT_FOUND, ...) on failure. An open
  // socket is closed first.
  bool Connect(const TSocketEndpoint& endpoint, int32_t timeoutMs);
  // True from a successful connect or accept until Close, a failed send or receive, or the peer's
  // close being seen by a receive.
  bool Connected() const { return handle_ >= 0 && connected_; }
  bool IsOpen() const { return handle_ >= 0; }

  // Sends up to `length` bytes in one call; the count sent, or -1 on failure (then not connected). With
  // a time-out, waits at most that long for room to send; none in time fails with WSAETIMEDOUT (a stream
  // left half sent cannot carry anything more, so the socket counts as not connected).
  int64_t Send(const void* data, size_t length, int32_t timeoutMs = kWaitForever);
  // Sends every byte (looping over partial sends), each wait for room bounded by `timeoutMs`.
  bool SendAll(const void* data, size_t length, int32_t timeoutMs = kWaitForever);

  // Waits until data can be read (or the peer closed), at most `timeoutMs`; like select on one socket.
  TSocketWait WaitForData(int32_t timeoutMs);
  // One receive call of at most `length` bytes after the socket turned readable: the count received,
  // 0 when the peer closed the connection (then not connected), -1 on failure.
  int64_t Receive(void* data, size_t length);
  // Receives exactly `length` bytes, waiting at most `timeoutMs` for each arrival (so a peer that stops
  // sending is given up after that long). False on time-out (LastError WSAETIMEDOUT), close or failure;
  // `received` tells how many bytes came.
  bool ReceiveAll(void* data, size_t length, int32_t timeoutMs, size_t* received = nullptr);

  // Stops both directions without freeing the handle: a reader blocked in another thread wakes up.
  void Shutdown();
  void Close();

  // The numeric address and the port of the two ends; empty text and 0 when not open.
  std::string PeerAddress() const;
  int32_t PeerPort() const;
  std::string LocalAddress() const;
  int32_t LocalPort() const;

  // The Windows Sockets number of the last failure of this socket, 0 after a successful call.
  int32_t LastError() const { return lastError_; }

 private:
  // ReceiveWith's answer to a receive without waiting that found nothing yet.
  static constexpr int64_t kNothingYet = -2;
  // Receive with the flags of recv: kNothingYet besides Receive's answers under MSG_DONTWAIT.
  int64_t ReceiveWith(void* data, size_t length, int flags);
  friend class TListenSocket;
  // Adopts a handle accepted by a listening socket.
  void Adopt(int handle);
  void Fail(int nativeError);
  void FailWith(int32_t error);

  int handle_ = -1;
  bool connected_ = false;
  int32_t lastError_ = 0;
};

// A listening TCP socket of a server.
class TListenSocket {
 public:
  TListenSocket() = default;
  ~TListenSocket();
  TListenSocket(const TListenSocket&) = delete;
  TListenSocket& operator=(const TListenSocket&) = delete;

  // Binds to the numeric address (empty: every local address) and port (0: a free port the system
  // chooses; LocalPort tells which) and listens. False with LastError on failure.
  bool Listen(const std::string& address, int32_t port, int backlog = 128);
  bool IsOpen() const { return handle_ >= 0; }
  // Waits at most `timeoutMs` for a client; nullptr on time-out (LastError WSAETIMEDOUT), on a client
  // that went away before it was taken (WSAEWOULDBLOCK) or on failure.
  std::unique_ptr<TSocket> Accept(int32_t timeoutMs);
  // Another thread may call this to wake a thread waiting in Accept (which then fails).
  void Shutdown();
  void Close();

  std::string LocalAddress() const;
  int32_t LocalPort() const;
  int32_t LastError() const { return lastError_; }

 private:
  int handle_ = -1;
  int32_t lastError_ = 0;
};

}  // namespace vaskor
