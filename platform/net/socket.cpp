// Blocking TCP sockets over POSIX: connect with a time-out (a non-blocking connect awaited by poll),
// listen/accept, sends without SIGPIPE and receives behind poll. Invariant: every wait goes through
// poll with the caller's time-out, restarted after EINTR with the time that is left.
#include "platform/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

namespace vaskor {

namespace {

using TClock = std::chrono::steady_clock;

// poll on one handle, restarted after EINTR with what is left of the time-out: >0 ready, 0 time-out,
// -1 failure (errno set).
int PollOne(int handle, short events, int32_t timeoutMs, short* revents) {
  const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int wait = timeoutMs;
    if (timeoutMs > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
      wait = left > 0 ? static_cast<int>(left < INT_MAX ? left : INT_MAX) : 0;
    }
    pollfd entry{handle, events, 0};
    const int result = ::poll(&entry, 1, wait);
    if (result < 0 && errno == EINTR) continue;
    if (revents != nullptr) *revents = entry.revents;
    return result;
  }
}

// A reply, or a client's next request, mostly follows within microseconds, while a thread that sleeps
// at once pays the wake-up of an idle processor (tens of microseconds on a virtual machine). So a
// waiter first looks again for a short while, yielding its processor between looks and giving up as
// soon as a yield lets another thread run: then the processor is not idle and the spin saves nothing.
// At most one waiter per processor spins.
constexpr auto kSpinTime = std::chrono::microseconds(60);
constexpr auto kYieldedAway = std::chrono::microseconds(5);
std::atomic<int32_t> spinningWaiters{0};

int32_t MaxSpinningWaiters() {
  static const int32_t maximum = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  return maximum;
}

// The events of input that arrived during the spin; 0 when none did or the spinners are all busy.
short SpinForInput(int handle) {
  // A look before the increment: with every spinner busy (many connections, few cores) each waiter
  // would otherwise write the shared counter twice for nothing, and its line would bounce between cores.
  if (spinningWaiters.load(std::memory_order_relaxed) >= MaxSpinningWaiters()) return 0;
  if (spinningWaiters.fetch_add(1, std::memory_order_relaxed) >= MaxSpinningWaiters()) {
    spinningWaiters.fetch_sub(1, std::memory_order_relaxed);
    return 0;
  }
  const auto until = TClock::now() + kSpinTime;
  short revents = 0;
  for (;;) {
    pollfd entry{handle, POLLIN, 0};
    if (::poll(&entry, 1, 0) > 0) {
      revents = entry.revents;
      break;
    }
    const auto before = TClock::now();
    sched_yield();
    const auto after = TClock::now();
    if (after >= until || after - before > kYieldedAway) break;
  }
  spinningWaiters.fetch_sub(1, std::memory_order_relaxed);
  return revents;
}

bool SetBlocking(int handle, bool blocking) {
  const int flags = ::fcntl(handle, F_GETFL, 0);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return wanted == flags || ::fcntl(handle, F_SETFL, wanted) == 0;
}

void SetNoDelay(int handle) {
  // Request and reply alternate: waiting to fill a segment would only add latency.
  int on = 1;
  ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

int32_t ResolverError(int result) {
  switch (result) {
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return WSAHOST_NOT_FOUND;
    case EAI_SERVICE:
      return WSAEINVAL;
    case EAI_MEMORY:
      return WSAENOBUFS;
    case EAI_SYSTEM:
      return SocketErrorFromErrno(errno);
    default:
      return WSANO_DATA;
  }
}

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text)) == nullptr) return {};
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text)) == nullptr) return {};
  } else {
    return {};
  }
  return text;
}

int32_t AddressPort(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

bool PeerName(int handle, sockaddr_storage& address) {
  socklen_t length = sizeof(address);
  return handle >= 0 && ::getpeername(handle, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

bool LocalName(int handle, sockaddr_storage& address) {
  socklen_t length = sizeof(address);
  return handle >= 0 && ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

// Connects one resolved address within the time-out: 0, or the Windows Sockets error.
int32_t ConnectOne(int handle, const addrinfo& address, int32_t timeoutMs) {
  if (!SetBlocking(handle, false)) return SocketErrorFromErrno(errno);
  int32_t error = 0;
  if (::connect(handle, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      error = SocketErrorFromErrno(errno);
    } else {
      short revents = 0;
      const int ready = PollOne(handle, POLLOUT, timeoutMs, &revents);
      if (ready == 0) {
        error = WSAETIMEDOUT;
      } else if (ready < 0) {
        error = SocketErrorFromErrno(errno);
      } else {
        int soError = 0;
        socklen_t length = sizeof(soError);
        if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) soError = errno;
        if (soError != 0) error = SocketErrorFromErrno(soError);
      }
    }
  }
  if (error == 0 && !SetBlocking(handle, true)) error = SocketErrorFromErrno(errno);
  return error;
}

}  // namespace

int32_t SocketErrorFromErrno(int nativeError) {
  switch (nativeError) {
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAEBADF;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return WSAEWOULDBLOCK;
    case EINPROGRESS:
      return WSAEINPROGRESS;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    default:
      return WSAEINVAL;
  }
}

// ---------------------------------------------------------------------------------------------
// TSocket

TSocket::~TSocket() {
  Close();
}

void TSocket::Fail(int nativeError) {
  FailWith(SocketErrorFromErrno(nativeError));
}

void TSocket::FailWith(int32_t error) {
  lastError_ = error;
  connected_ = false;
}

void TSocket::Adopt(int handle) {
  Close();
  handle_ = handle;
  connected_ = true;
  lastError_ = 0;
  SetNoDelay(handle_);
}

bool TSocket::Connect(const TSocketEndpoint& endpoint, int32_t timeoutMs) {
  Close();
  lastError_ = 0;
  const std::string& node = endpoint.Host.empty() ? endpoint.Address : endpoint.Host;
  if (node.empty()) {
    lastError_ = WSAEADDRNOTAVAIL;
    return false;
  }
  const std::string service = endpoint.Service.empty() ? std::to_string(endpoint.Port) : endpoint.Service;
  if (endpoint.Service.empty() && (endpoint.Port <= 0 || endpoint.Port > 65535)) {
    lastError_ = WSAEADDRNOTAVAIL;
    return false;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // An address given as such is taken as it stands, never looked up.
  if (endpoint.Host.empty()) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const int resolved = ::getaddrinfo(node.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) {
    lastError_ = ResolverError(resolved);
    return false;
  }

  int32_t error = WSAEHOSTUNREACH;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    const int handle =
        ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (handle < 0) {
      error = SocketErrorFromErrno(errno);
      continue;
    }
    error = ConnectOne(handle, *address, timeoutMs);
    if (error == 0) {
      Adopt(handle);
      break;
    }
    ::close(handle);
  }
  ::freeaddrinfo(found);
  lastError_ = error;
  return error == 0;
}

int64_t TSocket::Send(const void* data, size_t length, int32_t timeoutMs) {
  if (handle_ < 0) {
    FailWith(WSAENOTSOCK);
    return -1;
  }
  // With a time-out the send never blocks: it takes what the kernel accepts now, and only when there
  // is no room polls for it.
  const int flags = MSG_NOSIGNAL | (timeoutMs >= 0 ? MSG_DONTWAIT : 0);
  const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (bool first = true;; first = false) {
    if (timeoutMs >= 0 && !first) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
      short revents = 0;
      const int ready =
          PollOne(handle_, POLLOUT, left > 0 ? static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX)) : 0,
                  &revents);
      if (ready == 0) {
        FailWith(WSAETIMEDOUT);
        return -1;
      }
      if (ready < 0) {
        Fail(errno);
        return -1;
      }
    }
    const ssize_t sent = ::send(handle_, data, length, flags);
    if (sent >= 0) {
      lastError_ = 0;
      return sent;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && timeoutMs >= 0) continue;  // room was taken meanwhile
    Fail(errno);
    return -1;
  }
}

bool TSocket::SendAll(const void* data, size_t length, int32_t timeoutMs) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const int64_t sent = Send(bytes, length, timeoutMs);
    if (sent <= 0) {
      if (sent == 0) FailWith(WSAECONNRESET);
      return false;
    }
    bytes += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

TSocketWait TSocket::WaitForData(int32_t timeoutMs) {
  if (handle_ < 0) {
    lastError_ = WSAENOTSOCK;
    return swError;
  }
  short revents = timeoutMs != 0 ? SpinForInput(handle_) : 0;
  // What the spin saw needs no second look.
  const int ready = revents != 0 ? 1 : PollOne(handle_, POLLIN, timeoutMs, &revents);
  if (ready < 0) {
    Fail(errno);
    return swError;
  }
  if (ready == 0) return swTimeout;
  if ((revents & POLLNVAL) != 0) {
    FailWith(WSAENOTSOCK);
    return swError;
  }
  // POLLERR and POLLHUP count as readable: the receive that follows tells what happened.
  return swReady;
}

int64_t TSocket::Receive(void* data, size_t length) { return ReceiveWith(data, length, 0); }

int64_t TSocket::ReceiveWith(void* data, size_t length, int flags) {
  if (handle_ < 0) {
    FailWith(WSAENOTSOCK);
    return -1;
  }
  for (;;) {
    const ssize_t received = ::recv(handle_, data, length, flags);
    if (received > 0) {
      lastError_ = 0;
      return received;
    }
    if (received == 0) {
      if (length == 0) return 0;
      FailWith(WSAECONNRESET);
      return 0;
    }
    if (errno == EINTR) continue;
    if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNothingYet;
    Fail(errno);
    return -1;
  }
}

bool TSocket::ReceiveAll(void* data, size_t length, int32_t timeoutMs, size_t* received) {
  auto* bytes = static_cast<uint8_t*>(data);
  size_t done = 0;
  bool complete = true;
  while (done < length) {
    // Bytes that are here already are taken without a wait: the rest of a frame mostly comes with its
    // start, and a poll before each receive would double the calls.
    int64_t count = ReceiveWith(bytes + done, length - done, MSG_DONTWAIT);
    if (count == kNothingYet) {
      const TSocketWait wait = WaitForData(timeoutMs);
      if (wait == swTimeout) lastError_ = WSAETIMEDOUT;
      count = wait == swReady ? Receive(bytes + done, length - done) : -1;
    }
    if (count <= 0) {
      complete = false;
      break;
    }
    done += static_cast<size_t>(count);
  }
  if (received != nullptr) *received = done;
  return complete;
}

void TSocket::Shutdown() {
  if (handle_ >= 0) ::shutdown(handle_, SHUT_RDWR);
}

void TSocket::Close() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
  connected_ = false;
}

std::string TSocket::PeerAddress() const {
  sockaddr_storage address{};
  return PeerName(handle_, address) ? AddressText(address) : std::string();
}

int32_t TSocket::PeerPort() const {
  sockaddr_storage address{};
  return PeerName(handle_, address) ? AddressPort(address) : 0;
}

std::string TSocket::LocalAddress() const {
  sockaddr_storage address{};
  return LocalName(handle_, address) ? AddressText(address) : std::string();
}

int32_t TSocket::LocalPort() const {
  sockaddr_storage address{};
  return LocalName(handle_, address) ? AddressPort(address) : 0;
}

// ---------------------------------------------------------------------------------------------
// TListenSocket

TListenSocket::~TListenSocket() {
  Close();
}

bool TListenSocket::Listen(const std::string& address, int32_t port, int backlog) {
  Close();
  lastError_ = 0;
  if (port < 0 || port > 65535) {
    lastError_ = WSAEADDRNOTAVAIL;
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved =
      ::getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) {
    lastError_ = ResolverError(resolved);
    return false;
  }
  int32_t error = WSAEADDRNOTAVAIL;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    const int handle = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (handle < 0) {
      error = SocketErrorFromErrno(errno);
      continue;
    }
    // A restarted server must get its port back while old connections linger in TIME_WAIT.
    int on = 1;
    ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Non-blocking, so that a client gone between poll and accept cannot hold Accept.
    if (SetBlocking(handle, false) && ::bind(handle, entry->ai_addr, entry->ai_addrlen) == 0 &&
        ::listen(handle, backlog) == 0) {
      handle_ = handle;
      error = 0;
      break;
    }
    error = SocketErrorFromErrno(errno);
    ::close(handle);
  }
  ::freeaddrinfo(found);
  lastError_ = error;
  return error == 0;
}

std::unique_ptr<TSocket> TListenSocket::Accept(int32_t timeoutMs) {
  if (handle_ < 0) {
    lastError_ = WSAENOTSOCK;
    return nullptr;
  }
  short revents = 0;
  const int ready = PollOne(handle_, POLLIN, timeoutMs, &revents);
  if (ready == 0) {
    lastError_ = WSAETIMEDOUT;
    return nullptr;
  }
  if (ready < 0 || (revents & (POLLNVAL | POLLERR)) != 0) {
    lastError_ = ready < 0 ? SocketErrorFromErrno(errno) : WSAENOTSOCK;
    return nullptr;
  }
  for (;;) {
    const int handle = ::accept4(handle_, nullptr, nullptr, SOCK_CLOEXEC);
    if (handle >= 0) {
      auto client = std::make_unique<TSocket>();
      client->Adopt(handle);
      lastError_ = 0;
      return client;
    }
    if (errno == EINTR) continue;
    lastError_ = SocketErrorFromErrno(errno);
    return nullptr;
  }
}

void TListenSocket::Shutdown() {
  if (handle_ >= 0) ::shutdown(handle_, SHUT_RDWR);
}

void TListenSocket::Close() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

std::string TListenSocket::LocalAddress() const {
  sockaddr_storage address{};
  return LocalName(handle_, address) ? AddressText(address) : std::string();
}

int32_t TListenSocket::LocalPort() const {
  sockaddr_storage address{};
  return LocalName(handle_, address) ? AddressPort(address) : 0;
}

}  // namespace vaskor
