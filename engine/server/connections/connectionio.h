// The byte stream under one server connection: a socket, or bytes held in memory for callers that
// feed frames without a network. Invariant: `Shutdown` may come from any thread and wakes a waiting
// reader; everything else is called by the connection's own thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/socket.h"

namespace vaskor {

class TConnectionIO {
 public:
  virtual ~TConnectionIO() = default;
  virtual TSocketWait WaitForData(int32_t timeoutMs) = 0;
  // One read of at most `length` bytes: the count, 0 when the peer closed, -1 on failure.
  virtual int64_t Receive(void* data, size_t length) = 0;
  // One write of at most `length` bytes, waiting at most `timeoutMs` for room: the count, or -1.
  virtual int64_t Send(const void* data, size_t length, int32_t timeoutMs) = 0;
  virtual bool Connected() const = 0;
  virtual void Shutdown() = 0;
  virtual void Close() = 0;
  virtual std::string PeerAddress() const = 0;
};

class TSocketIO : public TConnectionIO {
 public:
  explicit TSocketIO(std::unique_ptr<TSocket> socket) : socket_(std::move(socket)) {}
  TSocketWait WaitForData(int32_t timeoutMs) override { return socket_->WaitForData(timeoutMs); }
  int64_t Receive(void* data, size_t length) override { return socket_->Receive(data, length); }
  int64_t Send(const void* data, size_t length, int32_t timeoutMs) override {
    return socket_->Send(data, length, timeoutMs);
  }
  bool Connected() const override { return socket_->Connected() && !shut_; }
  void Shutdown() override;
  void Close() override;
  std::string PeerAddress() const override { return socket_->PeerAddress(); }

 private:
  std::unique_ptr<TSocket> socket_;
  std::mutex lock_;  // Shutdown against Close
  bool shut_ = false;
};

// Reads come from the bytes given; what is sent is collected. Once the input is used up the peer
// counts as gone.
class TMemoryIO : public TConnectionIO {
 public:
  // What is sent goes to `output`, which must outlive the stream.
  TMemoryIO(std::vector<uint8_t> input, std::vector<uint8_t>& output, std::string address = "127.0.0.1")
      : input_(std::move(input)), output_(output), address_(std::move(address)) {}
  TSocketWait WaitForData(int32_t timeoutMs) override;
  int64_t Receive(void* data, size_t length) override;
  int64_t Send(const void* data, size_t length, int32_t timeoutMs) override;
  bool Connected() const override { return connected_; }
  void Shutdown() override { connected_ = false; }
  void Close() override { connected_ = false; }
  std::string PeerAddress() const override { return address_; }

 private:
  std::vector<uint8_t> input_;
  size_t position_ = 0;
  std::vector<uint8_t>& output_;
  std::string address_;
  bool connected_ = true;
};

}  // namespace vaskor
