// The component base of the dataset framework: owner lists, names, free notifications and the
// loading, designing and destroying states.
// Invariant: an owner frees what it owns, and a component that goes away tells everyone that asked
// for a free notification, so no component keeps a pointer to a freed one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vaskor {

enum TComponentStateFlag : uint32_t { csLoading = 1, csDesigning = 2, csDestroying = 4 };
enum class TOperation { opInsert, opRemove };

class TComponent {
 public:
  explicit TComponent(TComponent* owner);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  virtual void SetName(const std::string& name) { name_ = name; }

  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const { return components_.at(static_cast<size_t>(index)); }

  bool HasState(TComponentStateFlag flag) const { return (state_ & flag) != 0; }
  void SetDesigning(bool value) { SetStateFlag(csDesigning, value); }

  // Reading from a stream: properties set between the two calls are only remembered; EndLoading
  // clears the loading state and calls `Loaded`.
  void BeginLoading() { SetStateFlag(csLoading, true); }
  void EndLoading();

  // `other` is told (Notification with opRemove) when this component is freed, and the reverse.
  void FreeNotification(TComponent* other);
  void RemoveFreeNotification(TComponent* other);

 protected:
  virtual void Loaded() {}
  virtual void Notification(TComponent* component, TOperation operation);
  // Marks the component as being destroyed; derived destructors call it before their own work.
  void Destroying() { SetStateFlag(csDestroying, true); }
  void SetStateFlag(TComponentStateFlag flag, bool value) {
    state_ = value ? (state_ | flag) : (state_ & ~static_cast<uint32_t>(flag));
  }

 private:
  void RemoveComponent(TComponent* component);

  TComponent* owner_;
  std::string name_;
  uint32_t state_ = 0;
  std::vector<TComponent*> components_;  // owned
  std::vector<TComponent*> notifies_;    // not owned; both sides hold each other
};

}  // namespace vaskor
