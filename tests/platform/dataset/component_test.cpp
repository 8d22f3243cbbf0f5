// Component ownership, free notifications and the connection's events.
#include "platform/dataset/component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dataset/connection.h"

namespace vaskor {

namespace {

// The log belongs to the running test's stack, so the pointer has to go back to null before that
// test returns; while it is null, destructors record nothing.
std::vector<std::string>* gLog = nullptr;

class Logged : public TComponent {
 public:
  Logged(TComponent* owner, std::string name) : TComponent(owner) { SetName(std::move(name)); }
  ~Logged() override {
    if (gLog) gLog->push_back("free " + Name());
  }
  TComponent* watched = nullptr;

 protected:
  // Reacts to the removal of the watched component alone, so the freeing of some other component
  // leaves the pointer as it is.
  void Notification(TComponent* component, TOperation operation) override {
    if (operation == TOperation::opRemove && component == watched) watched = nullptr;
  }
};

TEST(Component, OwnerFreesWhatItOwnsAndWatchersLetGo) {
  std::vector<std::string> log;
  gLog = &log;
  auto* owner = new Logged(nullptr, "owner");
  // No pointer is kept here because the owner frees this component.
  new Logged(owner, "a");
  auto* b = new Logged(owner, "b");
  Logged watcher(nullptr, "watcher");
  watcher.watched = b;
  watcher.FreeNotification(b);
  EXPECT_EQ(owner->ComponentCount(), 2);
  // Deleting an owned component directly also takes it out of its owner's list, so the count falls
  // from 2 to 1 and the owner does not free it a second time.
  delete b;
  EXPECT_EQ(watcher.watched, nullptr);
  EXPECT_EQ(owner->ComponentCount(), 1);
  delete owner;
  // The owner's own destructor body runs before the base frees what it owns.
  EXPECT_EQ(log, (std::vector<std::string>{"free b", "free owner", "free a"}));
  // Without this reset the next test's components would write into a vector that is gone.
  gLog = nullptr;
}

TEST(Component, RemovedNotificationIsNotSent) {
  Logged watcher(nullptr, "w");
  auto* other = new Logged(nullptr, "o");
  watcher.watched = other;
  watcher.FreeNotification(other);
  watcher.RemoveFreeNotification(other);
  delete other;
  EXPECT_NE(watcher.watched, nullptr) << "no notification after removal";
  // The pointer still holds the freed component's address, which was fit for the null comparison
  // and nothing else.
  watcher.watched = nullptr;
}

class Link : public TCustomConnection {
 public:
  Link() : TCustomConnection(nullptr) {}
  bool open = false;
  bool failConnect = false;

 protected:
  void DoConnect() override {
    // Throwing before the flag is set leaves the connection closed after a refused attempt.
    if (failConnect) throw std::runtime_error("refused");
    open = true;
  }
  void DoDisconnect() override { open = false; }
  bool GetConnected() override { return open; }
};

// The refused attempt logs "before" alone. The request made while loading is held back until
// EndLoading, which gives the second "before" and the single "after".
TEST(Connection, EventsFrameTheConnectAndLoadingDefersIt) {
  Link link;
  std::vector<std::string> log;
  link.BeforeConnect = [&](TCustomConnection&) { log.push_back("before"); };
  link.AfterConnect = [&](TCustomConnection&) { log.push_back("after"); };
  link.failConnect = true;
  EXPECT_THROW(link.Open(), std::runtime_error);
  EXPECT_EQ(log, std::vector<std::string>{"before"});
  link.failConnect = false;
  link.BeginLoading();
  link.SetConnected(true);
  EXPECT_FALSE(link.Connected());
  link.EndLoading();
  EXPECT_TRUE(link.Connected());
  link.Open();  // already open: no events
  EXPECT_EQ(log, (std::vector<std::string>{"before", "before", "after"}));
}

}  // namespace
}  // namespace vaskor
