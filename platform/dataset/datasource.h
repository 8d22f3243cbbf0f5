// Data sources and data links: a source names one dataset, and the links attached to a source hear
// that dataset's data events; the master link turns them into master-change and master-disable calls.
// Invariant: a dataset, a source and a link each detach from the others when freed, so no one keeps
// a pointer to a freed partner.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/dataset/component.h"
#include "platform/dataset/dataset.h"

namespace vaskor {

class TDataLink;

class TDataSource : public TComponent {
 public:
  explicit TDataSource(TComponent* owner) : TComponent(owner) {}
  ~TDataSource() override;

  TDataSet* DataSet() const { return dataSet_; }
  void SetDataSet(TDataSet* value);
  // A disabled source passes no events; its links see the dataset as inactive.
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);

 private:
  friend class TDataSet;
  friend class TDataLink;
  // Hands a data event of the dataset to every link.
  void DataEvent(TDataEvent event, TField* field);
  void AddLink(TDataLink* link) { links_.push_back(link); }
  void RemoveLink(TDataLink* link);

  TDataSet* dataSet_ = nullptr;
  bool enabled_ = true;
  std::vector<TDataLink*> links_;
};

class TDataLink {
 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* DataSource() const { return source_; }
  void SetDataSource(TDataSource* value);
  TDataSet* DataSet() const { return source_ != nullptr ? source_->DataSet() : nullptr; }
  // The linked dataset is open and the source enabled.
  bool Active() const;

 protected:
  friend class TDataSource;
  virtual void ActiveChanged() {}
  // The dataset moved to another record or its records changed.
  virtual void DataSetChanged() {}
  virtual void RecordChanged(TField*) {}

 private:
  void DataEvent(TDataEvent event, TField* field);

  TDataSource* source_ = nullptr;
};

// The link of a detail dataset to its master: the master's fields named in `FieldNames` (separated by
// ";") are resolved whenever the master opens or the names change.
class TMasterDataLink : public TDataLink {
 public:
  const std::string& FieldNames() const { return fieldNames_; }
  void SetFieldNames(const std::string& value);
  // The master's linking fields; empty while the link is inactive.
  const std::vector<TField*>& Fields() const { return fields_; }

  // Called when the master opened, moved or changed its records, with the fields resolved.
  std::function<void()> OnMasterChange;
  // Called when a working link stops: the master closed, the source went away or the names emptied.
  std::function<void()> OnMasterDisable;

 protected:
  void ActiveChanged() override;
  void DataSetChanged() override;
  void RecordChanged(TField* field) override;

 private:
  void ResolveFields();

  std::string fieldNames_;
  std::vector<TField*> fields_;
};

}  // namespace vaskor
