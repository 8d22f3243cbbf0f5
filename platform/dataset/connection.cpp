// Connection base (see connection.h).
// Invariant: the after-events run only when the connect or disconnect itself succeeded.
#include "platform/dataset/connection.h"

#include <algorithm>

namespace vaskor {

void TCustomConnection::SetConnected(bool value) {
  if (HasState(csLoading)) {
    // Only remembered: Loaded connects later if the streamed value was true.
    streamedConnected_ = value;
    return;
  }
  // Setting the value the connection already has fires no events and repeats no connect. If
  // BeforeConnect or DoConnect throws, the exception leaves here and AfterConnect is skipped.
  if (value == GetConnected()) return;
  if (value) {
    if (BeforeConnect) BeforeConnect(*this);
    DoConnect();
    if (AfterConnect) AfterConnect(*this);
  } else {
    if (BeforeDisconnect) BeforeDisconnect(*this);
    DoDisconnect();
    if (AfterDisconnect) AfterDisconnect(*this);
  }
}

void TCustomConnection::Loaded() {
  TComponent::Loaded();
  // EndLoading clears csLoading before it calls Loaded, so this call really connects instead of
  // being remembered again.
  if (streamedConnected_) SetConnected(true);
}

void TCustomConnection::RegisterClient(TDataSet* dataSet) {
  if (std::find(dataSets_.begin(), dataSets_.end(), dataSet) == dataSets_.end()) dataSets_.push_back(dataSet);
}

void TCustomConnection::UnRegisterClient(TDataSet* dataSet) {
  dataSets_.erase(std::remove(dataSets_.begin(), dataSets_.end(), dataSet), dataSets_.end());
}

}  // namespace vaskor
