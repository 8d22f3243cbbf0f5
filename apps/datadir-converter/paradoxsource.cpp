// The Paradox reader as the source of a conversion run.
// Invariant: every failure of the reader reaches the run as the class library's Exception, so the run's
// row and table handlers catch it like an engine error.
#include <utility>

#include "apps/datadir-converter/sourcetable.h"
#include "platform/paradox/paradoxreader.h"
#include "platform/rtl/exception.h"

namespace vaskor::datadirconvert {

namespace {

// Runs the call and hands back its result; the return type follows the lambda, so one template
// serves both the void steps and those that yield a value. Only EParadoxError is translated here,
// and other exceptions pass through as they are.
template <typename Call>
auto Guarded(Call call) -> decltype(call()) {
  try {
    return call();
  } catch (const EParadoxError& error) {
    // The new exception is built from the message text alone; the reader's own type ends here.
    throw Exception(error.what());
  }
}

class TParadoxSource : public TSourceTable {
 public:
  // The password goes to the process-wide default session, not to table_, so it outlives this
  // object and is still there for a source made later.
  void AddPassword(const std::string& password) override { DefaultParadoxSession().AddPassword(password); }
  void SetDatabaseName(const std::string& folder) override {
    Guarded([&] { table_.SetDatabaseName(folder); });
  }
  void SetTableName(const std::string& name) override {
    Guarded([&] { table_.SetTableName(name); });
  }
  void Open() override {
    Guarded([&] { table_.Open(); });
  }
  void Close() override {
    Guarded([&] { table_.Close(); });
  }
  void First() override {
    Guarded([&] { table_.First(); });
  }
  void Next() override {
    Guarded([&] { table_.Next(); });
  }
  bool Eof() override {
    return Guarded([&] { return table_.Eof(); });
  }
  int32_t RecordCount() override {
    return Guarded([&] { return table_.RecordCount(); });
  }
  int32_t RecordsBeyondEnd() override {
    return Guarded([&] { return table_.RecordsBeyondEnd(); });
  }
  int32_t RecNo() override {
    return Guarded([&] { return table_.RecNo(); });
  }
  int32_t FieldCount() override {
    return Guarded([&] { return table_.FieldCount(); });
  }
  std::string FieldName(int32_t index) override {
    return Guarded([&] { return table_.FieldName(index); });
  }
  void SetTextCodePage(uint16_t codePage) override { table_.SetTextCodePage(codePage); }
  int64_t ReplacedCharacters() override {
    return Guarded([&] { return table_.ReplacedCharacters(); });
  }
  TVariant FieldValue(int32_t index) override {
    return Guarded([&] { return table_.FieldValue(index); });
  }

 private:
  // Held by value, so each source has a table of its own. The window calls the factory once per
  // run, and a new run therefore starts with a fresh table instead of the state the last one left.
  TParadoxTable table_;
};

}  // namespace

std::unique_ptr<TSourceTable> NewParadoxSource() {
  return std::make_unique<TParadoxSource>();
}

}  // namespace vaskor::datadirconvert
