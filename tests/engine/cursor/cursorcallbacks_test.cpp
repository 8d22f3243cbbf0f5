// Tests of the cursor's callbacks and stepped progress, of the lookup of field definitions by number,
// name and position, and of the record counters of the cursor's view.
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/engine/cursor/cursorfixture.h"

namespace vaskor::test {
namespace {

using CursorCallbacksTest = CursorTest;

// ---- Stepped progress

TEST(ProgressStepperTest, ReportsOnlyWhenThePercentGrewByTheStep) {
  // A case feeds its percents in turn to one stepper. With step 5, the values 1 and 4 are silent
  // and 5 is reported; 7 and 9 lie less than 5 above it, 10 and 23 are due, 24 and 27 are again
  // too close to 23, 99 is due, and the end adds 100.
  struct Case {
    int step;
    std::vector<int> percents;
    std::vector<int> reported;  // the final 100 included
  };
  const std::vector<Case> cases = {
      {5, {1, 4, 5, 7, 9, 10, 23, 24, 27, 99}, {5, 10, 23, 99, 100}},
      {5, {50, 100, 100}, {50, 100}},  // 100 is reported once, and the end adds none
      {100, {10, 50, 99}, {100}},      // ProgressSteps 0: only the end
      {20, {150}, {100}},              // over 100 counts as 100
      {0, {1, 2}, {1, 2, 100}},        // a step below 1 reports every growth
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "step " << c.step);
    TProgressStepper stepper(c.step);
    std::vector<int> reported;
    for (int percent : c.percents) {
      // Due both decides and remembers, so LastReported is read only after it returned true. It
      // holds the capped value, which is how 150 comes out as 100.
      if (stepper.Due(percent)) reported.push_back(stepper.LastReported());
    }
    // FinalDue is true only if 100 has not been reported yet, and asking counts as reporting it;
    // the second call below therefore returns false.
    if (stepper.FinalDue()) reported.push_back(100);
    EXPECT_EQ(reported, c.reported);
    EXPECT_FALSE(stepper.FinalDue()) << "the end is reported once";
  }
}

TEST_F(CursorCallbacksTest, TheCursorStepsByTheSessionsProgressSteps) {
  CreateTable();
  TDataCursor* cursor = OpenCursor();
  std::vector<int> progress;
  std::vector<std::string> stepped;
  cursor->SetOnProgress(nullptr, [&](void*, int percent) { progress.push_back(percent); });
  cursor->SetOnSteppedProgress(nullptr, [&](void*, const std::string& text, int percent) {
    stepped.push_back(text + " " + std::to_string(percent));
  });

  session_->SetProgressSteps(4);
  // The step is 100 divided by the number of progress steps, so 4 gives 25. Zero steps give 100,
  // which leaves only the end to report.
  EXPECT_EQ(cursor->GetProgressStep(), 25);
  TProgressStepper phase = cursor->NewProgressPhase();
  for (int percent = 0; percent <= 100; percent += 10) cursor->StepProgress(phase, percent);
  cursor->FinishProgress(phase);
  // The calls go up in tens, so the first value at least 25 above the last report is due: 30, then
  // 60, then 90. From there 100 is only 10 further and appears as the end of the phase.
  EXPECT_EQ(progress, (std::vector<int>{30, 60, 90, 100}));

  // The cursor is already open, yet it follows the session's new setting.
  session_->SetProgressSteps(0);
  EXPECT_EQ(cursor->GetProgressStep(), 100);
  TProgressStepper second = cursor->NewProgressPhase();
  // 60 is below the step of 100, so the "Scanning" text is not delivered; only the finishing call
  // reaches the callback.
  cursor->StepSteppedProgress(second, "Scanning", 60);
  cursor->FinishSteppedProgress(second, "Done");
  EXPECT_EQ(stepped, std::vector<std::string>{"Done 100"});
}

// ---- Callbacks

TEST_F(CursorCallbacksTest, UnsetCallbacksLeaveTheCallersValues) {
  CreateTable();
  TDataCursor* cursor = OpenCursor();
  // The two flags start with different values, so that a call overwriting both with the same value
  // would be noticed.
  bool continueWork = true;
  bool stopAsking = false;
  cursor->DoDataLost(dlKeyViolation, "duplicate", continueWork, stopAsking);
  EXPECT_TRUE(continueWork);
  EXPECT_FALSE(stopAsking);
  cursor->DoProgress(50);
  cursor->DoLog("nobody listens");
  cursor->DoSteppedProgress("status", 10);

  // Starting from daRetry shows that the call itself sets daFail, even with no routine assigned.
  TDataAction action = daRetry;
  const std::runtime_error error("failed");
  cursor->DoUpdateError(7, nullptr, nullptr, error, utUpdate, 0, action);
  EXPECT_EQ(action, daFail) << "the action starts as fail";
}

TEST_F(CursorCallbacksTest, CallbacksReceiveTheirOwnerAndArguments) {
  CreateTable();
  TDataCursor* cursor = OpenCursor();
  // Only the address of this variable matters; it stands for the owner and must come back
  // unchanged as the first argument.
  int owner = 0;
  std::vector<std::string> calls;
  cursor->SetOnLog(&owner, [&](void* who, const std::string& line) {
    EXPECT_EQ(who, &owner);
    calls.push_back("log " + line);
  });
  cursor->SetOnDataLost(&owner,
                        [&](void*, TDataLossCause cause, const std::string& context, bool& go, bool& stop) {
                          calls.push_back("lost " + std::to_string(cause) + " " + context);
                          // Both flags are references to the caller's variables, so the handler's
                          // answer travels back through them.
                          go = false;
                          stop = true;
                        });
  cursor->SetOnUpdateError(
      &owner, [&](void*, int32_t value, int32_t recordSize, uint8_t* first, uint8_t* second,
                  const std::exception& error, TUpdateType type, uint8_t extra, TDataAction& action) {
        // The record size is not among the arguments given to DoUpdateError; the cursor adds its
        // own. The first bytes of the two buffers, 1 and 2, are written side by side and end the
        // line as "12".
        calls.push_back("update " + std::to_string(value) + " " + std::to_string(recordSize) + " " +
                        error.what() + " " + std::to_string(type) + " " + std::to_string(extra) + " " +
                        std::to_string(first[0]) + std::to_string(second[0]));
        action = daRetry;
      });

  cursor->DoLog("started");
  bool go = true;
  bool stop = false;
  cursor->DoDataLost(dlFieldConversion, "Amount", go, stop);
  EXPECT_FALSE(go);
  EXPECT_TRUE(stop);
  uint8_t first = 1;
  uint8_t second = 2;
  TDataAction action = daFail;
  cursor->DoUpdateError(-5, &first, &second, std::runtime_error("clash"), utDelete, 9, action);
  EXPECT_EQ(action, daRetry);
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "log started", "lost 4 Amount",
                       "update -5 " + std::to_string(cursor->RecordSize()) + " clash 2 9 12"}));
}

TEST_F(CursorCallbacksTest, AnUpdateErrorRoutineThatRaisesPassesItOn) {
  CreateTable();
  TDataCursor* cursor = OpenCursor();
  cursor->SetOnUpdateError(
      nullptr, [](void*, int32_t, int32_t, uint8_t*, uint8_t*, const std::exception&, TUpdateType, uint8_t,
                  TDataAction&) { throw std::logic_error("inner"); });
  TDataAction action = daAbort;
  // The routine throws a different type from the error it was given, which shows that its own
  // exception gets out and not the one being reported.
  EXPECT_THROW(cursor->DoUpdateError(0, nullptr, nullptr, std::runtime_error("outer"), utInsert, 0, action),
               std::logic_error);
  // The action was daAbort before the call, so it is set to fail before the routine runs and keeps
  // that value when the routine raises.
  EXPECT_EQ(action, daFail);
}

TEST_F(CursorCallbacksTest, ANewServerThreadOwnsOnlyTheAssignedCallbacks) {
  CreateTable();
  TDataCursor* cursor = OpenCursor();
  int component = 0;
  int thread = 0;
  void* progressOwner = nullptr;
  void* updateOwner = nullptr;
  cursor->SetOnProgress(&component, [&](void* who, int) { progressOwner = who; });
  cursor->SetOnUpdateError(
      &component, [&](void* who, int32_t, int32_t, uint8_t*, uint8_t*, const std::exception&, TUpdateType,
                      uint8_t, TDataAction&) { updateOwner = who; });
  // Attaching the thread replaces the owner of the callbacks already set on the database's open
  // cursor; the functions stay the same but now receive the thread's address.
  database_->AttachServerThread(&thread);
  cursor->DoProgress(1);
  TDataAction action = daFail;
  cursor->DoUpdateError(0, nullptr, nullptr, std::runtime_error("x"), utInsert, 0, action);
  EXPECT_EQ(progressOwner, &thread);
  EXPECT_EQ(updateOwner, &thread);

  bool go = true;
  bool stop = false;
  // Had attaching also filled the empty callbacks, this call could reach a routine and change go.
  cursor->DoDataLost(dlUnknown, "", go, stop);
  EXPECT_TRUE(go) << "an unassigned callback stays unassigned";
}

TEST_F(CursorCallbacksTest, ClosingClearsTheFourCallbacksButNotTheUpdateError) {
  CreateTable();
  TDataCursor* cursor = OpenCursor();
  int logs = 0;
  int updates = 0;
  cursor->SetOnLog(nullptr, [&](void*, const std::string&) { ++logs; });
  // Log and progress share one counter, since both are expected to stay silent after closing.
  cursor->SetOnProgress(nullptr, [&](void*, int) { ++logs; });
  cursor->SetOnUpdateError(nullptr, [&](void*, int32_t, int32_t, uint8_t*, uint8_t*, const std::exception&,
                                        TUpdateType, uint8_t, TDataAction&) { ++updates; });
  cursor->CloseCursor();
  cursor->DoLog("after close");
  cursor->DoProgress(100);
  TDataAction action = daFail;
  // The update error routine survives the close, so it still runs once and has to remain callable.
  cursor->DoUpdateError(0, nullptr, nullptr, std::runtime_error("x"), utInsert, 0, action);
  EXPECT_EQ(logs, 0);
  EXPECT_EQ(updates, 1);
}

// ---- Field definitions

TEST_F(CursorCallbacksTest, FieldDefinitionsByNumberNameAndPosition) {
  CreateTable();
  TDataCursor* cursor = OpenCursor();
  EXPECT_EQ(cursor->GetFieldDef(2)->Name, "Amount");
  EXPECT_EQ(cursor->GetFieldDefByPosition(1)->Name, "Name");
  // Comparing pointers shows that lookup by name, whatever its case, ends at the same descriptor
  // as lookup by number.
  EXPECT_EQ(cursor->GetFieldDefByName("aMOUNT"), cursor->GetFieldDef(2));
  EXPECT_TRUE(cursor->HasField("NAME"));
  // Case is ignored but spaces are not: the trailing blank makes this a different name.
  EXPECT_FALSE(cursor->HasField("Name "));
  // These lookups go past the cursor's own definitions and return the descriptors that belong to
  // the table.
  EXPECT_EQ(cursor->GetTableFieldDef(1), cursor->Table()->GetFieldDef(1));
  EXPECT_EQ(cursor->GetOriginFieldDef("Amount"), cursor->Table()->GetFieldDef(2));
  EXPECT_EQ(cursor->FindFieldDefByName("amount"), cursor->Table()->GetFieldDef(2));

  // The table has two fields, so 3 is the first number past the end. -1 is what the name lookup
  // gives for the hidden record ID, yet it is refused here, because this lookup covers the visible
  // fields only.
  for (int32_t n : {0, 3, -1}) {
    const TRaisedError raised = RaisedError([&] { cursor->GetFieldDef(n); });
    EXPECT_EQ(raised.Code, VASKOR_OUTOFRANGE) << n;
    EXPECT_EQ(raised.Field, std::to_string(n));
    EXPECT_EQ(raised.Table, "orders");
    EXPECT_EQ(RaisedError([&] { cursor->GetFieldDefByPosition(n); }).Code, VASKOR_OUTOFRANGE);
  }
  const TRaisedError byName = RaisedError([&] { cursor->GetFieldDefByName("Nope"); });
  EXPECT_EQ(byName.Code, VASKOR_OUTOFRANGE);
  // The error's field text is whatever was asked for: the number as text above, the name here.
  EXPECT_EQ(byName.Field, "Nope");
  EXPECT_EQ(RaisedError([&] { cursor->SetFieldDef(3, TFieldDescriptor{}); }).Code, VASKOR_OUTOFRANGE);
}

TEST_F(CursorCallbacksTest, TheHiddenFieldsAnswerByNumberAndName) {
  CreateTable();
  TDataCursor* cursor = OpenCursor();
  struct Case {
    std::string name;
    int32_t number;
  };
  for (const Case& c :
       {Case{"RecordHash", -2}, Case{"recordid", -1}, Case{"Amount", 2}, Case{"Missing", 0}}) {
    EXPECT_EQ(cursor->GetFieldNumberByName(c.name), c.number) << c.name;
  }
  const TFieldDescriptor* id = cursor->GetPhysicalFieldDef(kRecordIdFieldNumber);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->RecordOffset, 5);
  EXPECT_EQ(id->PhysicalSize, 4);
  const TFieldDescriptor* hash = cursor->GetTableFieldDef(kRecordHashFieldNumber);
  ASSERT_NE(hash, nullptr);
  // The hash follows the record ID directly: offset 5 plus 4 bytes gives 9.
  EXPECT_EQ(hash->RecordOffset, 9);
  // An unknown number gives null here instead of an error, so callers must test the result.
  EXPECT_EQ(cursor->GetPhysicalFieldDef(7), nullptr);
}

TEST_F(CursorCallbacksTest, ByFieldNumberAddressesTheStoredNumbers) {
  // The stored numbers 4 and 9 differ from the positions 1 and 2, which makes it visible which of
  // the two a lookup uses.
  std::vector<TFieldDescriptor> fields = {Field(4, "Name", fdString, 20), Field(9, "Amount", fdInteger)};
  Place(fields);
  CreateTable("renumbered", 0, {}, fields, 0);
  TDataCursor* cursor = NewCursor("renumbered", true);
  // The mode is chosen before the cursor is opened.
  cursor->SetByFieldNumber(true);
  cursor->SetOpenWithoutIndexes(true);
  cursor->OpenCursor();
  EXPECT_EQ(cursor->GetFieldDef(9)->Name, "Amount");
  EXPECT_EQ(cursor->GetTableFieldDef(4)->Name, "Name");
  // The table lookup answers an unused number with null, while the cursor's own lookup below
  // raises for it.
  EXPECT_EQ(cursor->GetTableFieldDef(2), nullptr);
  EXPECT_EQ(RaisedError([&] { cursor->GetFieldDef(1); }).Code, VASKOR_OUTOFRANGE);
  EXPECT_EQ(cursor->GetFieldDefByPosition(1)->Name, "Name") << "positions stay positions";
  EXPECT_EQ(cursor->GetOriginFieldDef("Amount")->Name, "Amount");
}

// ---- Counters

TEST_F(CursorCallbacksTest, RecordNumbersCountFromTheRangeStart) {
  CreateTable("orders", 3);
  TDataCursor* cursor = OpenCursor();
  EXPECT_EQ(cursor->GetRecordCount(), 3);
  EXPECT_EQ(cursor->GetRecordNumber(), 1);

  struct Case {
    int32_t start, end, logical;
    int32_t count, number;
  };
  for (const Case& c :
       {Case{11, 20, 11, 10, 1}, Case{11, 20, 15, 10, 5}, Case{11, 20, 0, 10, 0}, Case{0, 20, 5, 0, 0},
        Case{11, 0, 11, 0, 0}, Case{12, 11, 12, 0, 0}, Case{12, 3, 12, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.start << ".." << c.end << " at " << c.logical);
    // The view's state is set directly, so the counters are tested as plain arithmetic, without
    // records at these positions.
    cursor->Range().Start = c.start;
    cursor->Range().End = c.end;
    cursor->Navigation().RecordNumber = c.logical;
    EXPECT_EQ(cursor->GetRecordCount(), c.count);
    EXPECT_EQ(cursor->GetRecordNumber(), c.number);
  }

  cursor->Range().Start = 1;
  cursor->Range().End = 3;
  cursor->Filters().Filtering = true;
  // The range 1 to 3 alone would give 3; the differing 2 shows which value is used.
  cursor->Range().FilteredCount = 2;
  EXPECT_EQ(cursor->GetRecordCount(), 2) << "while filtering the filtered count is the count";
}

TEST_F(CursorCallbacksTest, PhysicalRecordNumbersFollowTheOrder) {
  CreateTable("orders", 3);
  TDataCursor* cursor = OpenCursor();
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 1) << "opening stands on the first entry";
  cursor->SetActiveIndex(kPhysicalOrder);
  // In physical order the filtered count also decides whether there is a current record, although
  // no filter is switched on here.
  cursor->Range().FilteredCount = 3;
  cursor->Navigation().PhysicalRecordNumber = 2;
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 2);
  // The stored physical number is still 2; the empty count alone turns the answer into 0.
  cursor->Range().FilteredCount = 0;
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 0) << "an empty view has no current record";
}

}  // namespace
}  // namespace vaskor::test
