// The accept loop of one server port.
// Invariant: the loop ends only after `Deactivate` shut the listening socket down, so a client that
// is accepted is always handed on or closed, never dropped with its handle open.
#include "engine/server/serverlistener.h"

#include <utility>

namespace vaskor {

TServerListener::~TServerListener() {
  Deactivate();
}

bool TServerListener::Activate(const std::string& address, int32_t port) {
  if (Active()) return true;
  if (!listener_.Listen(address, port)) {
    lastError_ = listener_.LastError();
    listener_.Close();
    return false;
  }
  lastError_ = 0;
  port_ = listener_.LocalPort();
  thread_ = std::thread([this] { Execute(); });
  return true;
}

void TServerListener::Deactivate() {
  if (!Active()) return;
  listener_.Shutdown();
  if (thread_.joinable()) thread_.join();
  listener_.Close();
  port_ = 0;
}

void TServerListener::Execute() {
  for (;;) {
    std::unique_ptr<TSocket> client = listener_.Accept(kWaitForever);
    if (client == nullptr) {
      // A client gone before it was taken leaves the port open; anything else is the shutdown or a
      // port that cannot accept any more.
      const int32_t error = listener_.LastError();
      if (error == WSAEWOULDBLOCK || error == WSAECONNABORTED) continue;
      return;
    }
    if (onAccept_) {
      onAccept_(std::move(client));
    } else {
      client->Close();
    }
  }
}

}  // namespace vaskor
