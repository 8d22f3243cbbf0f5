// The whole server in process on loopback with its configured database "Shop" holding "orders", an
// identical "orders" in a local folder to compare with, and a user "reader" who may only read the shop.
// The served-server tests of cursors, tables, statements and BLOB filters start from here.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/server/config/configmodel.h"
#include "engine/server/dataserver.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "tests/engine/server/handlers/cursorhandlerfixture.h"
#include "tests/support/server_fixture.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {

class ServedShopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (TDataEngine* engine : {&localEngine_, &clientEngine_}) {
      UseShortLockRetries(*engine);
      engine->Start("vaskor.lck", TServerSettings{});
    }
    // The same table in the server's folder and in the local one.
    localSession_ = localEngine_.CreateSession();
    localSession_->SetLockRetryCount(2);
    localSession_->SetLockWaitTime(1);
    TSessionDatabase* serverCopy =
        localSession_->OpenDatabase("Served", host_.ShopPath(), false, false, false);
    CreateOrders(*dynamic_cast<TDataDirectory*>(serverCopy), 10);
    localSession_->CloseDatabase(serverCopy);
    localDatabase_ = dynamic_cast<TDataDirectory*>(
        localSession_->OpenDatabase("Shop", localDir_.Path(), false, false, false));
    CreateOrders(*localDatabase_, 10);
    // The host's user may read and change the shop; this one only reads it.
    TConfiguration& config = host_.Server().Configuration();
    ASSERT_TRUE(config.AddUser("reader", "pw", 10, false, ""));
    ASSERT_TRUE(config.AddDatabaseUser("Shop", "reader", kDatabaseRightRead));
  }
  void TearDown() override {
    for (auto& client : clients_) {
      if (client->Connected()) client->Disconnect();
    }
    clients_.clear();
    host_.Stop();
    for (TDataEngine* engine : {&localEngine_, &clientEngine_}) engine->Stop();
  }

  // A client session logged in as `user` (by default the host's), with the server database `database`.
  TDataDirectory& Connect(const std::string& user = "mara", const std::string& password = "ink",
                          const std::string& database = "Shop") {
    auto& client = clients_.emplace_back(std::make_unique<TDataSession>(clientEngine_));
    AimAtHost(*client, host_, user, password);
    UseQuickClient(*client);
    client->Connect();
    client->Login();
    return *dynamic_cast<TDataDirectory*>(client->OpenDatabase(database, "", false, false, false));
  }

  TServerHost host_;
  TempDir localDir_;
  TDataEngine localEngine_;
  TDataEngine clientEngine_;
  std::vector<std::unique_ptr<TDataSession>> clients_;
  TDataSession* localSession_ = nullptr;
  TDataDirectory* localDatabase_ = nullptr;
};

}  // namespace vaskor::test
