// The client half of remote statements against a scripted server: the items of every statement request
// and reply as each server version shapes them, callbacks answered with the values after the call, a
// reply lost after the request went out, a callback kind no statement knows, and a select executed again
// that sends its first read along with the execute.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/errors.h"
#include "engine/runtime/fielddesc.h"
#include "engine/sql/parsing/query.h"
#include "engine/sql/statement.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/wire.h"
#include "platform/rtl/bytes.h"
#include "tests/engine/cursor/remotecursorfixture.h"
#include "tests/support/scripted_peer.h"

namespace vaskor::test {
namespace {

constexpr int32_t kDatabaseHandle = 7;
constexpr int32_t kStatementHandle = 31;
constexpr char kUpdate[] = "UPDATE orders SET Amount = ? WHERE Note = ?";

void ServeOpenShop(TPeerConnection& peer, int64_t version) {
  TFrameReader& open = peer.ReceiveRequest();
  EXPECT_EQ(open.Code(), REQUEST_OPENDATADIR);
  EXPECT_EQ(open.ReadString(), "Shop");
  if (version >= kWireVersionKeepTablesOpen) open.ReadBool();
  peer.Reply(0, [](TFrameWriter& w) {
    w.WriteInt32(kDatabaseHandle);
    w.WriteBool(false);
  });
}

void ServeCreateStatement(TPeerConnection& peer) {
  TFrameReader& create = peer.ReceiveRequest();
  EXPECT_EQ(create.Code(), REQUEST_CREATESTMT);
  EXPECT_EQ(create.ReadInt32(), kDatabaseHandle);
  EXPECT_TRUE(create.AtEnd());
  peer.Reply(0, [](TFrameWriter& w) { w.WriteInt32(kStatementHandle); });
}

// The prepare of kUpdate, answered as an UPDATE of "orders" with two parameters.
void ServePrepareUpdate(TPeerConnection& peer, int64_t version) {
  TFrameReader& prepare = peer.ReceiveRequest();
  EXPECT_EQ(prepare.Code(), REQUEST_PREPARESTMT);
  EXPECT_EQ(prepare.ReadInt32(), kStatementHandle);
  EXPECT_EQ(prepare.ReadInt32(), static_cast<int32_t>(std::string(kUpdate).size()));
  EXPECT_EQ(prepare.ReadString(), kUpdate);
  EXPECT_TRUE(prepare.ReadBool()) << "request live";
  EXPECT_EQ(prepare.ReadInt32(), -1);
  if (version >= kStatementVersionStartPosition) {
    EXPECT_EQ(prepare.ReadInt32(), 3);
    EXPECT_EQ(prepare.ReadInt32(), 5);
  }
  EXPECT_TRUE(prepare.AtEnd()) << version;
  peer.Reply(0, [version](TFrameWriter& w) {
    w.WriteUInt8(3);
    w.WriteBool(false);
    w.WriteBool(false);
    w.WriteBool(false);
    if (version > kStatementVersionNoParameterCount) w.WriteInt32(2);
    if (version >= kStatementVersionTableName) w.WriteStringParam("orders");
  });
}

constexpr char kSelect[] = "SELECT Name, Amount FROM orders";
constexpr int32_t kResultHandle = 12;
// Records a read of the result asks for.
constexpr int32_t kReadBlock = 3;

// The key a state carries for the record with Amount `amount`.
std::vector<uint8_t> KeyOf(int32_t amount) {
  return {1, 0x80, 0, 0, static_cast<uint8_t>(amount)};
}

// A state of the result: before its first record (whose Amount is `amount`), on it, or past the end.
void WriteResultState(TFrameWriter& w, int32_t amount, bool bof, bool eof = false) {
  for (const int32_t value : {bof ? 0 : amount, amount, 2, 2, 0}) w.WriteInt32(value);
  w.WriteDouble(45000.5);
  w.WriteUInt32(2);
  w.WriteParam(KeyOf(amount));
  w.WriteBool(bof);
  w.WriteBool(eof);
}

// The prepare of kSelect, answered with a canned result of the remote orders.
void ServePrepareSelect(TPeerConnection& peer) {
  TFrameReader& prepare = peer.ReceiveRequest();
  EXPECT_EQ(prepare.Code(), REQUEST_PREPARESTMT);
  peer.Reply(0, [](TFrameWriter& w) {
    w.WriteUInt8(skSelect);
    for (int flag = 0; flag < 3; ++flag) w.WriteBool(false);
    w.WriteInt32(0);
    w.WriteInt32(kResultHandle);
    w.WriteStringParam("result");
    w.WriteBool(false);
    w.WriteBool(true);
    w.WriteBool(true);
    w.WriteBool(false);
    WriteTableStructure(w, RemoteOrders());
    WriteResultState(w, 1, true);
    w.WriteUInt8(0);
  });
}

// The execute of kSelect's statement, with whether a callback is wanted, and its raw frame.
std::vector<uint8_t> ExpectSelectExecute(TFrameReader& execute, TPeerConnection& peer,
                                         bool logWanted = false) {
  EXPECT_EQ(execute.Code(), REQUEST_EXECUTESTMT);
  EXPECT_EQ(execute.ReadInt32(), kStatementHandle);
  EXPECT_EQ(execute.ReadUInt16(), 0);
  EXPECT_FALSE(execute.ReadBool()) << "plan flag";
  EXPECT_FALSE(execute.ReadBool()) << "progress";
  EXPECT_FALSE(execute.ReadBool()) << "data loss";
  EXPECT_EQ(execute.ReadBool(), logWanted);
  EXPECT_TRUE(execute.AtEnd());
  return peer.Raw();
}

// A read of the result's first block from its beginning, carrying `key` as the position.
void ExpectFirstRead(TFrameReader& read, const std::vector<uint8_t>& key, int32_t block = kReadBlock) {
  EXPECT_EQ(read.Code(), REQUEST_GETNEXTRECORD);
  EXPECT_EQ(read.ReadInt32(), kResultHandle);
  const std::span<const uint8_t> position = read.ReadParamSpan();
  EXPECT_EQ(std::vector<uint8_t>(position.begin(), position.end()), key);
  EXPECT_TRUE(read.ReadBool()) << "BOF";
  EXPECT_FALSE(read.ReadBool()) << "EOF";
  EXPECT_EQ(read.ReadInt32(), block);
  EXPECT_TRUE(read.AtEnd());
}

void ReplyExecuted(TPeerConnection& peer, int32_t first) {
  peer.Reply(0, [first](TFrameWriter& w) {
    w.WriteDouble(0.25);
    w.WriteInt32(0);
    WriteResultState(w, first, true);
  });
}

// The two records of a result whose Amounts are `first` and `first + 1`, and its end.
void ReplyRecords(TPeerConnection& peer, int32_t first) {
  peer.Reply(0, [first](TFrameWriter& w) {
    for (const int32_t amount : {first, first + 1}) {
      w.WriteInt16(0);
      WriteResultState(w, amount, false);
      w.WriteParam(RemoteRecordWith(amount));
    }
    w.WriteInt16(static_cast<int16_t>(VASKOR_EOF));
    WriteResultState(w, first + 1, false, true);
    w.WriteParam(std::span<const uint8_t>());
  });
}

// The first run of kSelect: its execute, then its read as the result's first request.
std::vector<uint8_t> ServeFirstRun(TPeerConnection& peer, int32_t block = kReadBlock,
                                   bool logWanted = false) {
  const std::vector<uint8_t> execute = ExpectSelectExecute(peer.ReceiveRequest(), peer, logWanted);
  ReplyExecuted(peer, 1);
  ExpectFirstRead(peer.ReceiveRequest(), KeyOf(1), block);
  ReplyRecords(peer, 1);
  return execute;
}

// The execute and the read that came with it, the read from a beginning whose key is not known yet.
void ReceiveExecuteWithRead(TPeerConnection& peer, const std::vector<uint8_t>& firstExecute) {
  const std::vector<uint8_t> execute = ExpectSelectExecute(peer.ReceiveRequest(), peer);
  EXPECT_EQ(execute, firstExecute) << "the execute goes out byte for byte as it did alone";
  // Received before the execute is answered: the client did not wait for that reply.
  ExpectFirstRead(peer.ReceiveRequest(), std::vector<uint8_t>(5, 0));
}

void ServeFree(TPeerConnection& peer) {
  TFrameReader& free = peer.ReceiveRequest();
  EXPECT_EQ(free.Code(), REQUEST_FREESTMT);
  EXPECT_EQ(free.ReadInt32(), kStatementHandle);
  peer.Reply(0);
}

// The Amounts of the result read from its beginning, as a dataset reads them.
std::vector<int32_t> ReadAmounts(TDataCursor& result, int32_t block = kReadBlock) {
  result.SetReadAheadCount(block);
  result.SetToBegin();
  std::vector<uint8_t> record(result.RecordSize());
  std::vector<int32_t> amounts;
  while (result.GetNextRecord(record.data()) == 0) {
    amounts.push_back(GetInt32LE(record.data() + kRemoteAmountOffset + 1));
  }
  return amounts;
}

class RemoteStatementScripted : public ::testing::Test {
 protected:
  void SetUp() override { engine_.Start("vaskor.lck", TServerSettings{}); }
  void TearDown() override {
    if (session_ != nullptr && session_->Connected()) session_->Disconnect();
    session_.reset();
    peer_.Join();
    for (const std::string& failure : peer_.Failures()) ADD_FAILURE() << "peer: " << failure;
    engine_.Stop();
  }

  // The client logged in on a server of `version` that runs `script` after the database is open; a
  // statement created on it and prepared with kUpdate.
  // `kind` 3 answers the prepare as an UPDATE of "orders" (ServePrepareUpdate), 18 as a START TRANSACTION.
  TQueryStatement& Prepared(int64_t version, const std::function<void(TPeerConnection&)>& script,
                            uint8_t kind = 3) {
    peer_.Run({[this, version, script, kind](TPeerConnection& peer) {
      ServeConnect(peer, version);
      ServeLogin(peer, engine_);
      ServeOpenShop(peer, version);
      ServeCreateStatement(peer);
      if (kind == 3) {
        ServePrepareUpdate(peer, version);
      } else {
        EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_PREPARESTMT);
        peer.Reply(0, [kind](TFrameWriter& w) {
          w.WriteUInt8(kind);
          for (int flag = 0; flag < 3; ++flag) w.WriteBool(false);
          w.WriteInt32(0);
          w.WriteStringParam("");
        });
      }
      script(peer);
    }});
    return PrepareOnPeer(kUpdate);
  }

  // The client on a server that answers the prepare of kSelect with a canned result and then runs
  // `scripts`, the first on this connection and each further one on a reconnect.
  TQueryStatement& PreparedSelect(const std::function<void(TPeerConnection&)>& script,
                                  std::vector<TScriptedPeer::TScript> reconnects = {}) {
    std::vector<TScriptedPeer::TScript> scripts = {[this, script](TPeerConnection& peer) {
      ServeConnect(peer);
      ServeLogin(peer, engine_);
      ServeOpenShop(peer, kEngineVersion);
      ServeCreateStatement(peer);
      ServePrepareSelect(peer);
      script(peer);
    }};
    for (auto& more : reconnects) scripts.push_back(std::move(more));
    peer_.Run(std::move(scripts));
    return PrepareOnPeer(kSelect);
  }

  TQueryStatement& PrepareOnPeer(const char* text) {
    session_ = std::make_unique<TDataSession>(engine_);
    AimAtPeer(*session_, peer_);
    session_->SetRemoteTimeout(10);
    session_->SetReconnectHook([this](bool& continueReconnect, bool&) { continueReconnect = reconnect_; });
    session_->Connect();
    session_->Login();
    database_ = dynamic_cast<TDataDirectory*>(session_->OpenDatabase("Shop", "", false, false, false));
    TQueryStatement* statement = TQueryStatement::Create(*database_);
    statement->RequestLive = true;
    statement->SetMaxRowCount(-1);
    statement->Prepare(text, 3, 5);
    return *statement;
  }

  TDataEngine engine_;
  TScriptedPeer peer_{engine_};
  std::unique_ptr<TDataSession> session_;
  TDataDirectory* database_ = nullptr;
  bool reconnect_ = false;
};

// An integer parameter and a memo parameter "abc", as a caller of Execute lays them out.
struct TTwoParams {
  TTwoParams() {
    amount.DataType = fdInteger;
    amount.PhysicalSize = 4;
    amount.RecordOffset = 0;
    note.DataType = fdBlob;
    note.SubType = fsMemo;
    note.PhysicalSize = 8;
    note.RecordOffset = 5;
    record.assign(5 + 1 + 4 + 4, 0);
    record[0] = 1;
    PutInt32LE(record.data() + 1, 42);
    record[5] = 1;
    PutInt32LE(record.data() + 6, 3);
    PutUInt32LE(record.data() + 10, 1);
  }
  std::vector<const TFieldDescriptor*> Pointers() const { return {&amount, &note}; }
  TFieldDescriptor amount;
  TFieldDescriptor note;
  std::vector<std::vector<uint8_t>> blobs{{'a', 'b', 'c'}};
  std::vector<uint8_t> record;
};

// The execute request of the two parameters: descriptors, values, the BLOB as its 9-byte item and its
// bytes, the plan flag from 4.11, and the three wanted flags.
void ExpectExecuteOfTwoParams(TFrameReader& execute, int64_t version, bool progressWanted) {
  EXPECT_EQ(execute.Code(), REQUEST_EXECUTESTMT);
  EXPECT_EQ(execute.ReadInt32(), kStatementHandle);
  EXPECT_EQ(execute.ReadUInt16(), 2);
  for (const TFieldDataType type : {fdInteger, fdBlob}) {
    const auto image = execute.ReadParamSpan();
    ASSERT_EQ(image.size(), kFieldDescriptorSize);
    TFieldDescriptor descriptor;
    descriptor.Decode(image.data());
    EXPECT_EQ(descriptor.DataType, type);
  }
  const auto amount = execute.ReadParamSpan();
  ASSERT_EQ(amount.size(), 5u);
  EXPECT_EQ(GetInt32LE(amount.data() + 1), 42);
  const auto note = execute.ReadParamSpan();
  ASSERT_EQ(note.size(), 9u) << "a BLOB travels as its 9-byte item";
  EXPECT_EQ(note[0], 1);
  EXPECT_EQ(GetInt32LE(note.data() + 1), 3);
  EXPECT_EQ(GetInt32LE(note.data() + 5), 0) << "an id, never an address";
  EXPECT_EQ(execute.ReadString(), "abc");
  if (version >= kStatementVersionPlanText) {
    EXPECT_TRUE(execute.ReadBool()) << "plan flag";
  }
  EXPECT_EQ(execute.ReadBool(), progressWanted);
  EXPECT_FALSE(execute.ReadBool());
  EXPECT_FALSE(execute.ReadBool());
  EXPECT_TRUE(execute.AtEnd());
}

TEST_F(RemoteStatementScripted, ItemsFollowTheServersVersion) {
  const int64_t versions[] = {40000, 40300, 40800, 40900, 41000, 41100, kEngineVersion};
  for (const int64_t version : versions) {
    SCOPED_TRACE(version);
    TQueryStatement& statement = Prepared(version, [version](TPeerConnection& peer) {
      ExpectExecuteOfTwoParams(peer.ReceiveRequest(), version, false);
      peer.Reply(0, [version](TFrameWriter& w) {
        w.WriteDouble(0.5);
        w.WriteInt32(4);
        if (version >= kStatementVersionPlanText) {
          w.WriteInt32(4);
          w.WriteParam("plan", 4);
        }
      });
      TFrameReader& free = peer.ReceiveRequest();
      EXPECT_EQ(free.Code(), REQUEST_FREESTMT);
      EXPECT_EQ(free.ReadInt32(), kStatementHandle);
      peer.Reply(0);
    });
    EXPECT_EQ(statement.ResultKind, 3);
    EXPECT_EQ(statement.ParameterCount, version > kStatementVersionNoParameterCount ? 2 : 0);
    EXPECT_EQ(statement.TableName, version >= kStatementVersionTableName ? "orders" : "");
    const TTwoParams params;
    std::string plan = "kept";
    EXPECT_EQ(statement.Execute(params.Pointers(), params.record.data(), true, &plan, params.blobs), nullptr);
    EXPECT_EQ(statement.ExecutionTime, 0.5);
    EXPECT_EQ(statement.RowsAffected, 4);
    EXPECT_EQ(plan, version >= kStatementVersionPlanText ? "plan" : "kept");
    statement.Destroy();
    TearDown();
    SetUp();
  }
}

// The tables of a START TRANSACTION come with the reply from 4.06 on; either way the client's database
// shows the transaction afterwards, without a request of its own.
TEST_F(RemoteStatementScripted, AStartedTransactionMarksTheClientDatabaseWithItsTables) {
  for (const int64_t version : {int64_t{40500}, int64_t{40600}, kEngineVersion}) {
    SCOPED_TRACE(version);
    TQueryStatement& statement = Prepared(
        version,
        [version](TPeerConnection& peer) {
          TFrameReader& execute = peer.ReceiveRequest();
          EXPECT_EQ(execute.Code(), REQUEST_EXECUTESTMT);
          peer.Reply(0, [version](TFrameWriter& w) {
            w.WriteDouble(0);
            w.WriteInt32(0);
            if (version >= kStatementVersionTransactionTables) {
              w.WriteInt32(2);
              w.WriteStringParam("orders");
              w.WriteStringParam("items");
            }
          });
          // Nothing more is asked for the transaction: the next request is the statement's free.
          EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_FREESTMT);
          peer.Reply(0);
        },
        18);
    EXPECT_EQ(statement.ResultKind, 18);
    EXPECT_FALSE(database_->InTransaction());
    EXPECT_EQ(statement.Execute({}, nullptr, false), nullptr);
    EXPECT_TRUE(database_->InTransaction());
    statement.Destroy();
    session_->Disconnect();
    peer_.Join();
    TearDown();
    SetUp();
  }
}

TEST_F(RemoteStatementScripted, CallbacksAreAnsweredWithTheValuesAfterTheCall) {
  for (const bool assigned : {true, false}) {
    SCOPED_TRACE(assigned ? "callbacks assigned" : "no callbacks");
    std::vector<TCallback> answers;
    TQueryStatement& statement = Prepared(kEngineVersion, [&answers](TPeerConnection& peer) {
      peer.ReceiveRequest();
      TCallback query;
      query.Kind = kCallbackSteppedProgress;
      query.Percent = 40;
      query.Abort = false;
      peer.Callback(query);
      answers.push_back(peer.ReceiveAnswer(kCallbackSteppedProgress));
      TCallback lost;
      lost.Kind = kCallbackDataLoss;
      lost.Cause = 1;
      lost.Text = "uk";
      lost.Continue = true;
      lost.StopAsking = false;
      peer.Callback(lost);
      answers.push_back(peer.ReceiveAnswer(kCallbackDataLoss));
      for (const uint16_t kind : {kCallbackProgress, kCallbackStatus, kCallbackLog}) {
        TCallback note;
        note.Kind = kind;
        note.Percent = 60;
        note.Text = "step";
        peer.Callback(note);
      }
      peer.Reply(0, [](TFrameWriter& w) {
        w.WriteDouble(0);
        w.WriteInt32(0);
      });
    });
    std::vector<std::string> calls;
    if (assigned) {
      statement.SetOnQueryProgress(nullptr, [&](void*, uint16_t percent, uint8_t& abort) {
        calls.push_back("query " + std::to_string(percent) + " " + std::to_string(abort));
        abort = 1;
      });
      statement.SetOnDataLost(
          nullptr, [&](void*, TDataLossCause cause, const std::string& context, bool& proceed, bool& stop) {
            calls.push_back("lost " + std::to_string(cause) + " " + context + " " + std::to_string(proceed) +
                            std::to_string(stop));
            proceed = false;
            stop = true;
          });
      statement.SetOnProgress(
          nullptr, [&](void*, int percent) { calls.push_back("progress " + std::to_string(percent)); });
      statement.SetOnSteppedProgress(nullptr, [&](void*, const std::string& text, int percent) {
        calls.push_back("step " + text + " " + std::to_string(percent));
      });
      statement.SetOnLog(nullptr, [&](void*, const std::string& text) { calls.push_back("log " + text); });
    }
    statement.Execute({}, nullptr, false);
    session_->Disconnect();
    peer_.Join();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].Abort, assigned);
    EXPECT_EQ(answers[1].Continue, !assigned);
    EXPECT_EQ(answers[1].StopAsking, assigned);
    if (assigned) {
      EXPECT_EQ(calls, (std::vector<std::string>{"query 40 0", "lost 1 uk 10", "progress 60", "step step 60",
                                                 "log step"}));
    }
    TearDown();
    SetUp();
  }
}

TEST_F(RemoteStatementScripted, ALostReplyOfAChangingRequestIsNotSentAgain) {
  struct Case {
    std::string Name;
    std::function<void(TQueryStatement&)> Run;
    uint16_t Code;
  };
  const std::vector<Case> cases = {
      {"execute", [](TQueryStatement& s) { s.Execute({}, nullptr, false); }, REQUEST_EXECUTESTMT},
      {"save result", [](TQueryStatement& s) { s.SaveResult("Shop", "copy", 0); }, REQUEST_SAVERESULT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int seen = 0;
    TQueryStatement& statement = Prepared(kEngineVersion, [&](TPeerConnection& peer) {
      EXPECT_EQ(peer.ReceiveRequest().Code(), c.Code);
      ++seen;
      // The connection ends before the reply: the client cannot know whether the request ran.
    });
    EXPECT_EQ(CatchRaised([&] { c.Run(statement); }).Code, VASKOR_REMOTECOMMLOST);
    peer_.Join();
    EXPECT_EQ(seen, 1);
    TearDown();
    SetUp();
  }
}

TEST_F(RemoteStatementScripted, ACallbackKindNoStatementKnowsEndsTheExchange) {
  TQueryStatement& statement = Prepared(kEngineVersion, [](TPeerConnection& peer) {
    peer.ReceiveRequest();
    TCallback strange;
    strange.Kind = 9;
    peer.Callback(strange);
    EXPECT_TRUE(peer.ClientClosed());
  });
  EXPECT_EQ(CatchRaised([&] { statement.Execute({}, nullptr, false); }).Code, VASKOR_REMOTECALLBACKERR);
  EXPECT_FALSE(session_->Connected());
}

// A select executed again sends its result's first read in the same send as the execute only where
// nothing can come between the two replies and the last result was read forward first; the rows read
// are the same either way, and a request that goes out before they are read leaves them be.
TEST_F(RemoteStatementScripted, ASelectExecutedAgainSendsItsFirstReadAlongWhereNothingCanComeBetween) {
  struct Case {
    std::string Name;
    bool Along;
    int32_t Block = kReadBlock;
    bool Log = false;
    bool PasswordBetween = false;
  };
  const std::vector<Case> cases = {
      {"read forward in blocks", true},
      {"a request before the rows are read", true, kReadBlock, false, true},
      {"a log callback wanted", false, kReadBlock, true},
      {"reads of one record", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TQueryStatement& statement = PreparedSelect([&c](TPeerConnection& peer) {
      const std::vector<uint8_t> first = ServeFirstRun(peer, c.Block, c.Log);
      if (c.Along) {
        ReceiveExecuteWithRead(peer, first);
        ReplyExecuted(peer, 5);
        ReplyRecords(peer, 5);
      } else {
        ExpectSelectExecute(peer.ReceiveRequest(), peer, c.Log);
        ReplyExecuted(peer, 5);
        ExpectFirstRead(peer.ReceiveRequest(), KeyOf(5), c.Block);
        ReplyRecords(peer, 5);
      }
      if (c.PasswordBetween) ServeRequest(peer, REQUEST_ADDPASSWORD);
      ServeFree(peer);
    });
    if (c.Log) statement.SetOnLog(nullptr, [](void*, const std::string&) {});
    TDataCursor* result = statement.Execute({}, nullptr, false);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(ReadAmounts(*result, c.Block), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(statement.Execute({}, nullptr, false), result);
    EXPECT_TRUE(result->Bof());
    EXPECT_EQ(result->CurrentKey()[4], 5) << "the execute's state, not the read's";
    if (c.PasswordBetween) session_->AddPassword("abc");
    EXPECT_EQ(ReadAmounts(*result, c.Block), (std::vector<int32_t>{5, 6}));
    statement.Destroy();
    session_->Disconnect();
    peer_.Join();
    TearDown();
    SetUp();
  }
}

TEST_F(RemoteStatementScripted, AFailedExecuteReadsAndDropsTheReplyOfTheReadSentWithIt) {
  TQueryStatement& statement = PreparedSelect([](TPeerConnection& peer) {
    const std::vector<uint8_t> first = ServeFirstRun(peer);
    ReceiveExecuteWithRead(peer, first);
    peer.Reply(VASKOR_TABLEOPEN);
    // The read still runs on the server, on a result that did not change.
    ReplyRecords(peer, 1);
    ReceiveExecuteWithRead(peer, first);
    ReplyExecuted(peer, 7);
    ReplyRecords(peer, 7);
    ServeFree(peer);
  });
  TDataCursor* result = statement.Execute({}, nullptr, false);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(ReadAmounts(*result), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(CatchRaised([&] { statement.Execute({}, nullptr, false); }).Code, VASKOR_TABLEOPEN);
  EXPECT_TRUE(session_->Connected()) << "both replies were read: the connection is in step";
  EXPECT_EQ(statement.Execute({}, nullptr, false), result);
  EXPECT_EQ(ReadAmounts(*result), (std::vector<int32_t>{7, 8}));
  statement.Destroy();
  session_->Disconnect();
}

// The execute's reply came and the read's did not: the execute stands, and the first read of its result
// goes again on the connection that replaces the lost one, from the position the execute gave.
TEST_F(RemoteStatementScripted, AConnectionLostBetweenTheTwoRepliesLeavesTheReadToTheResult) {
  reconnect_ = true;
  TQueryStatement& statement = PreparedSelect(
      [](TPeerConnection& peer) {
        const std::vector<uint8_t> first = ServeFirstRun(peer);
        ReceiveExecuteWithRead(peer, first);
        ReplyExecuted(peer, 5);
      },
      {[](TPeerConnection& peer) {
        ServeReconnect(peer);
        ExpectFirstRead(peer.ReceiveRequest(), KeyOf(5));
        ReplyRecords(peer, 5);
        ServeFree(peer);
      }});
  TDataCursor* result = statement.Execute({}, nullptr, false);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(ReadAmounts(*result), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(statement.Execute({}, nullptr, false), result);
  EXPECT_FALSE(session_->Connected());
  EXPECT_EQ(statement.RowsAffected, 0);
  EXPECT_EQ(statement.ExecutionTime, 0.25);
  EXPECT_EQ(ReadAmounts(*result), (std::vector<int32_t>{5, 6}));
  statement.Destroy();
  session_->Disconnect();
}

// A callback whose answer goes out before the execute's reply: the server takes the read sent along as a
// request nested in its wait and answers it first. That reply is read and dropped, and the result's first
// read goes again from the execute's position.
TEST_F(RemoteStatementScripted, ACallbackAnsweredDuringTheExecuteDropsTheReadServedInsideIt) {
  TQueryStatement& statement = PreparedSelect([](TPeerConnection& peer) {
    const std::vector<uint8_t> first = ServeFirstRun(peer);
    ReceiveExecuteWithRead(peer, first);
    TCallback password;
    password.Kind = kCallbackPassword;
    peer.Callback(password);
    EXPECT_FALSE(peer.ReceiveAnswer(kCallbackPassword).Continue);
    ReplyRecords(peer, 1);
    ReplyExecuted(peer, 5);
    ExpectFirstRead(peer.ReceiveRequest(), KeyOf(5));
    ReplyRecords(peer, 5);
    ServeFree(peer);
  });
  TDataCursor* result = statement.Execute({}, nullptr, false);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(ReadAmounts(*result), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(statement.Execute({}, nullptr, false), result);
  EXPECT_EQ(ReadAmounts(*result), (std::vector<int32_t>{5, 6}));
  statement.Destroy();
  session_->Disconnect();
}

}  // namespace
}  // namespace vaskor::test
