// Data sources and links (see datasource.h).
// Invariant: a link is in its source's list exactly while its source pointer names that source.
#include "platform/dataset/datasource.h"

#include <algorithm>

namespace vaskor {

TDataSource::~TDataSource() {
  // Runs before SetDataSet, which sends no deActiveChange once csDestroying is set, so the links
  // get no call from a source being torn down.
  Destroying();
  SetDataSet(nullptr);
  // The links outlive their source: they forget it without being told of a change.
  for (TDataLink* link : links_) link->source_ = nullptr;
  links_.clear();
}

void TDataSource::SetDataSet(TDataSet* value) {
  if (value == dataSet_) return;
  if (dataSet_ != nullptr) std::erase(dataSet_->dataSources_, this);
  dataSet_ = value;
  if (dataSet_ != nullptr) dataSet_->dataSources_.push_back(this);
  // Sent after the registration has moved, so a link that asks for DataSet() already gets the new
  // one.
  if (!HasState(csDestroying)) DataEvent(deActiveChange, nullptr);
}

void TDataSource::SetEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  for (TDataLink* link : std::vector<TDataLink*>(links_)) link->ActiveChanged();
}

void TDataSource::DataEvent(TDataEvent event, TField* field) {
  if (!enabled_ && event != deActiveChange) return;
  // A link may detach itself while it handles the event.
  for (TDataLink* link : std::vector<TDataLink*>(links_))
    if (std::find(links_.begin(), links_.end(), link) != links_.end()) link->DataEvent(event, field);
}

void TDataSource::RemoveLink(TDataLink* link) {
  std::erase(links_, link);
}

TDataLink::~TDataLink() {
  if (source_ != nullptr) source_->RemoveLink(this);
}

void TDataLink::SetDataSource(TDataSource* value) {
  if (value == source_) return;
  if (source_ != nullptr) source_->RemoveLink(this);
  source_ = value;
  if (source_ != nullptr) source_->AddLink(this);
  // Comes last, so Active() judges the new source; with nullptr it is false and a working master
  // link runs OnMasterDisable.
  ActiveChanged();
}

bool TDataLink::Active() const {
  return source_ != nullptr && source_->Enabled() && source_->DataSet() != nullptr &&
         source_->DataSet()->Active();
}

void TDataLink::DataEvent(TDataEvent event, TField* field) {
  switch (event) {
    // Passed on without asking Active(), since a close has to reach the link too; the cases below
    // need an open dataset.
    case deActiveChange:
      ActiveChanged();
      break;
    case deDataSetChange:
    case deDataSetScroll:
      if (Active()) DataSetChanged();
      break;
    case deFieldChange:
    case deRecordChange:
      if (Active()) RecordChanged(field);
      break;
    default:
      break;
  }
}

void TMasterDataLink::SetFieldNames(const std::string& value) {
  if (value == fieldNames_) return;
  fieldNames_ = value;
  ActiveChanged();
}

void TMasterDataLink::ResolveFields() {
  // An unknown name raises here, and fields_ then stays empty because ActiveChanged cleared it
  // first.
  fields_ = DataSet()->GetFieldList(fieldNames_);
}

void TMasterDataLink::ActiveChanged() {
  // A non-empty fields_ marks a working link, so it is read before the clear; a second call on a
  // stopped link finds it empty and does not repeat OnMasterDisable.
  const bool wasLinked = !fields_.empty();
  fields_.clear();
  if (Active() && !fieldNames_.empty()) {
    ResolveFields();
    if (OnMasterChange) OnMasterChange();
  } else if (wasLinked && OnMasterDisable) {
    OnMasterDisable();
  }
}

void TMasterDataLink::DataSetChanged() {
  if (!fields_.empty() && OnMasterChange) OnMasterChange();
}

void TMasterDataLink::RecordChanged(TField* field) {
  if (fields_.empty() || DataSet()->State() == dsSetKey) return;
  // A null field names no single field, so it counts as a change of the linked ones. With "A;B"
  // linked, a change of B calls OnMasterChange and a change of C does not.
  if (field == nullptr || std::find(fields_.begin(), fields_.end(), field) != fields_.end())
    if (OnMasterChange) OnMasterChange();
}

}  // namespace vaskor
