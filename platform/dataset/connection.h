// The framework's connection base: the Connected property with its before/after events, and the
// list of datasets that use the connection.
// Invariant: Connected reads what the concrete connection reports (GetConnected), never a copy.
#pragma once

#include <functional>
#include <vector>

#include "platform/dataset/component.h"

namespace vaskor {

class TDataSet;
class TCustomConnection;
using TConnectionNotifyEvent = std::function<void(TCustomConnection&)>;

class TCustomConnection : public TComponent {
 public:
  explicit TCustomConnection(TComponent* owner) : TComponent(owner) {}

  bool Connected() { return GetConnected(); }
  // While loading only remembered (applied by Loaded).
  void SetConnected(bool value);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }

  void RegisterClient(TDataSet* dataSet);
  void UnRegisterClient(TDataSet* dataSet);
  int DataSetCount() const { return static_cast<int>(dataSets_.size()); }
  TDataSet* DataSets(int index) const { return dataSets_.at(static_cast<size_t>(index)); }

  TConnectionNotifyEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;

 protected:
  virtual void DoConnect() {}
  virtual void DoDisconnect() {}
  virtual bool GetConnected() { return false; }
  void Loaded() override;
  bool StreamedConnected() const { return streamedConnected_; }

 private:
  std::vector<TDataSet*> dataSets_;
  bool streamedConnected_ = false;
};

}  // namespace vaskor
