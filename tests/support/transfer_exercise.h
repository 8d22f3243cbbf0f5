// One pass of the record transfers that take untrusted bytes (a delimited text file, a table
// stream), for the randomized tests and the libFuzzer targets alike. Invariant: bytes may only end
// in a coded engine error; any other exception is reported as a finding.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/fielddesc.h"

namespace vaskor::test {

// Name (string 20), Born (date), Notes (memo), Active, Small, Count, Ratio (float), Price (BCD, 2
// decimals), Start (time), Stamp (timestamp), Code (word), Big (large integer), Raw (bytes of 4) and,
// with `autoIncrement`, Id.
std::vector<TFieldDescriptor> EveryTypeFields(bool autoIncrement);

class TTransferExercise {
 public:
  // A started engine, a database in a private folder and a table of every field type (BLOB included)
  // holding a few records.
  TTransferExercise();
  ~TTransferExercise();
  TTransferExercise(const TTransferExercise&) = delete;
  TTransferExercise& operator=(const TTransferExercise&) = delete;

  // The text imported (with and without the names line) into an emptied copy of the table. Empty
  // when all held, else what broke.
  std::string ImportText(std::string_view text);
  // The stream loaded in each of the three modes into an emptied copy of the table.
  std::string LoadStream(std::string_view stream);

  // Seeds for mutation: the table exported as text (with names) and saved as a stream in each mode.
  std::string ExportedText();
  std::vector<std::string> SavedStreams();

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

}  // namespace vaskor::test
