// Component ownership and free notifications (see component.h).
// Invariant: the notification lists are symmetric, so a destructor can clear both sides.
#include "platform/dataset/component.h"

#include <algorithm>

namespace vaskor {

namespace {
void Erase(std::vector<TComponent*>& list, TComponent* item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}
}  // namespace

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_ != nullptr) {
    owner_->components_.push_back(this);
    owner_->Notification(this, TOperation::opInsert);
  }
}

TComponent::~TComponent() {
  Destroying();
  // Everyone that keeps a pointer to this component lets go of it first.
  std::vector<TComponent*> notifies = notifies_;
  for (TComponent* other : notifies) {
    Erase(other->notifies_, this);
    other->Notification(this, TOperation::opRemove);
  }
  notifies_.clear();
  while (!components_.empty()) {
    TComponent* child = components_.back();
    delete child;  // removes itself from components_
  }
  if (owner_ != nullptr) {
    owner_->RemoveComponent(this);
    owner_->Notification(this, TOperation::opRemove);
  }
}

void TComponent::EndLoading() {
  SetStateFlag(csLoading, false);
  Loaded();
}

void TComponent::FreeNotification(TComponent* other) {
  if (other == nullptr || other == this) return;
  if (std::find(notifies_.begin(), notifies_.end(), other) == notifies_.end()) notifies_.push_back(other);
  if (std::find(other->notifies_.begin(), other->notifies_.end(), this) == other->notifies_.end())
    other->notifies_.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* other) {
  if (other == nullptr) return;
  Erase(notifies_, other);
  Erase(other->notifies_, this);
}

void TComponent::Notification(TComponent* component, TOperation operation) {
  (void)component;
  (void)operation;
}

void TComponent::RemoveComponent(TComponent* component) {
  Erase(components_, component);
}

}  // namespace vaskor
