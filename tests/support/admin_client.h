// A small administration client for tests and manual checks: the encrypted connect and login of the
// administration port, then any request with its items. It is test support, not a product.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/server/config/serverconfig.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/wire.h"
#include "tests/support/server_fixture.h"

namespace vaskor::test {

class TAdminClient {
 public:
  explicit TAdminClient(TDataEngine& engine);
  ~TAdminClient();
  TAdminClient(const TAdminClient&) = delete;
  TAdminClient& operator=(const TAdminClient&) = delete;

  // Connects to `port` and sends the connect of a client of `version`; the reply's code (0xFFFF
  // without a reply).
  uint16_t Open(int32_t port, int64_t version = kEngineVersion, bool encrypted = true);
  // A new connection that asks for the session `sessionId`; the reply's code.
  uint16_t Reopen(int32_t port, uint32_t sessionId);
  // Open and login as `user`; true when both answered 0.
  bool OpenAs(int32_t port, const std::string& user, const std::string& password);
  // The login block under the server's default key; the reply's code, or -1 without a reply.
  int32_t Login(const std::string& user, const std::string& password);
  // One request with its items; the reply's code, or -1 without a reply.
  int32_t Call(uint16_t code, const std::function<void(TFrameWriter&)>& items = {});
  // A request answered by nothing (logout); true when it was sent.
  bool Send(uint16_t code);
  TFrameReader& Reply() { return raw_.Reply(); }
  uint32_t SessionId() const { return sessionId_; }
  bool ClosedByServer() { return raw_.ClosedByServer(); }
  // Drops the connection without a logout.
  void Drop();

 private:
  TDataEngine& engine_;
  TRawClient raw_;
  std::unique_ptr<TCipherContext> cipher_;
  bool encrypted_ = false;
  int64_t version_ = kEngineVersion;
  uint32_t sessionId_ = 0;
};

// The items of a scheduled event and of the general settings in their wire order.
void WriteEventItems(TFrameWriter& writer, const TConfigEvent& event);
void ReadEventItems(TFrameReader& reader, TConfigEvent& event);
void WriteSettingsItems(TFrameWriter& writer, const TConfigSettings& settings);
void ReadSettingsItems(TFrameReader& reader, TConfigSettings& settings);
void ReadNameList(TFrameReader& reader, std::vector<std::string>& names);

}  // namespace vaskor::test
