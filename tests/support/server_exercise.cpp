// The server connection exercise: a server engine on a temporary folder, one user whose rights leave
// out backup and restore (so no input names a file outside the folder), and frames written the way the
// remote session writes them.
#include "tests/support/server_exercise.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/cursor/cursor.h"
#include "engine/cursor/filters/filter.h"
#include "engine/runtime/exprwire.h"
#include "engine/runtime/fielddesc.h"
#include "engine/runtime/md5.h"
#include "engine/server/admin/adminthread.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/connections/serverthread.h"
#include "engine/server/dataserver.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/remotesession.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/wire.h"
#include "engine/storage/tables/blobbuffer.h"
#include "platform/rtl/bytes.h"
#include "tests/support/admin_client.h"
#include "tests/support/server_fixture.h"
#include "tests/support/storage_fixture.h"

namespace vaskor::test {
namespace {

// Clears bits 9 and 10, together 0x600, and keeps the other rights.
constexpr int32_t kNoBackupRights = kAllDatabaseRights & ~((1 << 9) | (1 << 10));

// The table "notes" of the BLOB and filter samples: Name, Amount and a memo Note, three records; its
// record image and the wire form of the filter "Amount > 1" as a client's cursor prepares them.
struct TNotesTable {
  // A freshly initialised row, not one of the three stored records; the BLOB samples send it as
  // the client's current record.
  std::vector<uint8_t> Record;
  // Offset of the memo's reference inside Record, one past the start of the field because a
  // leading byte comes before the value.
  uint16_t NoteReference = 0;
  // Cut to the exact length of the expression, so its size() can be sent as the length item.
  std::vector<uint8_t> FilterWire;
};

// Works through a local session of the client engine, directly on the folder the server offers as
// "Shop", so the table exists before the first input is served. What the samples need from the
// cursor is copied into the result, as the cursor is gone on return.
TNotesTable CreateNotesTable(TDataEngine& engine, const std::string& folder) {
  TNotesTable notes;
  TDataSession* session = engine.CreateSession();
  auto* database = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Notes", folder, false, false, false));
  std::vector<TFieldDescriptor> fields = {Field(1, "Name", fdString, 20), Field(2, "Amount", fdInteger),
                                          Field(3, "Note", fdBlob, 0, fsMemo)};
  std::array<TIndexDescriptor, kIndexSlotCount> indexes = PrimaryAndTextIndexes();
  TDataCursor* cursor = TDataCursor::Create(*database);
  cursor->SetTableName("notes");
  cursor->SetExclusive(true);
  cursor->CreateTable(0, 1, 0, false, "", "Notes", 4096, 64, 0, nullptr, {}, {}, false, fields, 0, indexes,
                      true);
  notes.Record.resize(cursor->RecordSize());
  // Amounts 1, 2 and 3: the filter "Amount > 1" accepts two records and rejects one, so both
  // outcomes occur. Note is not given a value.
  for (int32_t amount = 1; amount <= 3; ++amount) {
    cursor->InitRecord(notes.Record.data());
    cursor->PutField(1, notes.Record.data(), false, false, "n");
    cursor->PutField(2, notes.Record.data(), false, false, &amount);
    cursor->AppendRecord(notes.Record.data(), false, true);
  }
  // The buffer still holds the third record here; initialising it again gives the empty row that
  // the samples send.
  cursor->InitRecord(notes.Record.data());
  notes.NoteReference = static_cast<uint16_t>(cursor->GetFieldDef(3)->RecordOffset + 1);
  // The expression is built against this cursor's fields, so it has to be written out before the
  // cursor is closed below.
  TFilter* filter =
      cursor->AddFilter(nullptr, "Amount > 1", nullptr, false, nullptr, false, false, false, false);
  // The returned length, not the size of the buffer, tells where the expression ends.
  const int32_t length = WriteExpression(filter->Expression(), notes.FilterWire);
  notes.FilterWire.resize(static_cast<size_t>(length));
  // The cursor holds the table exclusively, so it must let go before the server opens "notes" for
  // an input. The session goes last, after the cursor that works through it.
  cursor->CloseCursor();
  cursor->Destroy();
  engine.FreeSession(session);
  return notes;
}

// The state shared by the inputs of the main port: the server under test, and a client engine that
// never connects but lends its writer and cipher to build frames. What an input changes in the
// server's tables stays for the inputs after it.
struct TExercise {
  TExercise() : host(), client(), writer(client) {
    // The engine is started before CreateNotesTable below opens a session on it.
    client.Start("client.lck", TServerSettings{});
    TConfiguration& config = host.Server().Configuration();
    config.AddUser("fuzz", "fz", 1000, false, "");
    // The user gets rights on "Shop" by name, so the host must already have that database.
    config.AddDatabaseUser("Shop", "fuzz", kNoBackupRights);
    TConfigSettings settings = config.GetSettings();
    // Set before any input runs, for the SweepDeadSessions call that follows each one: a session
    // left over from one input would be state the next could meet.
    settings.DeadSessionLimit = 0;
    config.ModifySettings(settings);
    notes = CreateNotesTable(client, host.ShopPath());
  }
  // Appends one complete frame, neither compressed nor encrypted. The bytes are copied out at once
  // because the next Begin reuses the writer.
  void Add(std::vector<uint8_t>& bytes, uint16_t code, const std::function<void(TFrameWriter&)>& items = {}) {
    writer.Begin(code);
    if (items) items(writer);
    writer.Finish({.CompressionLevel = 0, .PeerVersion = kEngineVersion, .Cipher = nullptr});
    const auto frame = writer.Frame();
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  // Each bit adds its frame independently, so an input can log in without connecting first. 1
  // connects, 2 logs in, 4 opens "Shop", 8 opens "Memory", 16 creates a cursor. The samples rely
  // on the handles this gives: with 7 the database is handle 1, and with 23 (1 + 2 + 4 + 16) the
  // cursor is handle 2.
  void Prologue(std::vector<uint8_t>& bytes, uint8_t flags) {
    if (flags & 1) {
      Add(bytes, REQUEST_CONNECTPARAMS, [](TFrameWriter& w) {
        w.WriteInt64(kEngineVersion);
        // Announces an unencrypted client, which matches the null cipher in Add.
        w.WriteBool(false);
        w.WriteStringParam(ClientIdentity());
        w.WriteParam(kClientTag.data(), kClientTag.size());
      });
    }
    if (flags & 2) {
      const std::vector<uint8_t> block = LoginBlock(client, "fuzz", "fz");
      Add(bytes, REQUEST_LOGIN, [&](TFrameWriter& w) {
        // The block for "fuzz" and "fz" takes 1 + 4 + 1 + 2 = 8 bytes and needs no padding. Other
        // credentials could change the length, and this number with it.
        w.WriteInt32(8);
        w.WriteParam(block.data(), block.size());
      });
    }
    // With both bits set "Shop" is opened first, so it takes the lower handle.
    for (const char* name : {(flags & 4) ? "Shop" : nullptr, (flags & 8) ? "Memory" : nullptr}) {
      if (name == nullptr) continue;
      Add(bytes, REQUEST_OPENDATADIR, [&](TFrameWriter& w) {
        w.WriteStringParam(name);
        w.WriteBool(false);
      });
    }
    // The cursor goes on handle 1, the first database opened, whichever of the two that is.
    if (flags & 16) Add(bytes, REQUEST_CREATECURSOR, [](TFrameWriter& w) { w.WriteUInt32(1); });
  }

  TServerHost host;
  // Declared before writer, which is constructed on it; members are built in the order of
  // declaration and destroyed in reverse.
  TDataEngine client;
  TFrameWriter writer;
  // Held for a whole input by ServeUntrustedFrames, and by SampleServerInputs while it builds its
  // samples, since both use the one writer.
  std::mutex lock;
  TNotesTable notes;
};

TExercise& Exercise() {
  // Built on the first call and kept until the program ends, so the cost of starting a server and
  // making the table is paid once.
  static TExercise exercise;
  return exercise;
}

// Statement requests on the in-memory database (handle 1), each statement made by the 790 before it:
// creation, a table made and filled through parameters of every kind, a live and a canned SELECT with
// their results saved, a transaction, and the statements freed.
void AddStatementSamples(TExercise& exercise, std::vector<std::vector<uint8_t>>& inputs) {
  // Equals 11: connect, log in and open "Memory", which becomes handle 1.
  constexpr uint8_t kWithMemory = 1 | 2 | 8;
  std::vector<uint8_t> bytes{kWithMemory};
  // No reply is read while the samples are built, so the server's ids are predicted by counting.
  // The statements get 2, 3, 4, 6, 8 and 9, and the two SELECTs' cursors 5 and 7; a statement
  // added or moved shifts the ids after it.
  uint32_t next = 2;  // the ids the handle table gives out after the database's
  auto add = [&](uint16_t code, const std::function<void(TFrameWriter&)>& items) {
    exercise.Add(bytes, code, items);
  };
  // Sends create, prepare and execute for one statement and returns the id it is expected to have.
  // `params` writes the parameter count first, then the descriptors, then the values.
  auto statement = [&](const std::string& text, bool live, const std::function<void(TFrameWriter&)>& params) {
    const uint32_t id = next++;
    add(REQUEST_CREATESTMT, [](TFrameWriter& w) { w.WriteUInt32(1); });
    add(REQUEST_PREPARESTMT, [&](TFrameWriter& w) {
      w.WriteUInt32(id);
      w.WriteInt32(static_cast<int32_t>(text.size()));
      w.WriteParam(text.data(), text.size());
      w.WriteBool(live);
      w.WriteInt32(-1);
      w.WriteInt32(1);
      w.WriteInt32(1);
    });
    // The test is for upper-case SELECT at the very start of the text; a query spelled otherwise
    // would put the count out by one.
    if (text.rfind("SELECT", 0) == 0) ++next;  // its result cursor
    add(REQUEST_EXECUTESTMT, [&](TFrameWriter& w) {
      w.WriteUInt32(id);
      params(w);
      w.WriteBool(true);
      w.WriteBool(true);
      w.WriteBool(true);
      w.WriteBool(true);
    });
    return id;
  };
  // A parameter's description travels as the fixed-size image of a field descriptor. Size leaves
  // out the leading byte that comes before each value, while the offsets count it.
  auto descriptor = [](TFrameWriter& w, TFieldDataType type, TFieldSubType subType, uint16_t size,
                       uint16_t offset) {
    TFieldDescriptor d;
    d.DataType = type;
    d.SubType = subType;
    d.PhysicalSize = size;
    d.RecordOffset = offset;
    std::vector<uint8_t> image(kFieldDescriptorSize);
    d.Encode(image.data());
    w.WriteParam(image.data(), image.size());
  };
  // Zero parameters, for statements without a question mark.
  auto none = [](TFrameWriter& w) { w.WriteUInt16(0); };
  statement("CREATE TABLE t (a INTEGER, b VARCHAR(10), m MEMO, PRIMARY KEY (a))", false, none);
  statement("INSERT INTO t VALUES (?, ?, ?)", false, [&](TFrameWriter& w) {
    w.WriteUInt16(3);
    // The offsets follow from the sizes plus one leading byte each: the integer takes 0 to 4, the
    // string 5 to 11 and the memo starts at 12.
    descriptor(w, fdInteger, fsNone, 4, 0);
    descriptor(w, fdString, fsNone, 6, 5);
    descriptor(w, fdBlob, fsMemo, 8, 12);
    // The leading byte, then 7 with its low byte first. This is the key of the single row.
    const uint8_t amount[5] = {1, 7, 0, 0, 0};
    w.WriteParam(amount, sizeof amount);
    const uint8_t name[7] = {1, 'c', 'r', 'o', 'w', 0, 0};
    w.WriteParam(name, sizeof name);
    // The 4 is the length of the text "note", whose bytes follow as an item of their own.
    const uint8_t memo[9] = {1, 4, 0, 0, 0, 0, 0, 0, 0};
    w.WriteParam(memo, sizeof memo);
    w.WriteParam("note", 4);
  });
  const uint32_t live = statement("SELECT a, b FROM t WHERE a > ?", true, [&](TFrameWriter& w) {
    w.WriteUInt16(1);
    descriptor(w, fdInteger, fsNone, 4, 0);
    // The bound is 1, so the row with key 7 is in the result.
    const uint8_t low[5] = {1, 1, 0, 0, 0};
    w.WriteParam(low, sizeof low);
  });
  const uint32_t canned = statement("SELECT b, COUNT(*) AS n FROM t GROUP BY b", false, none);
  // Both kinds of result are saved into "Memory", under names made from their ids: saved4 and
  // saved6. They are saved before the statements are freed below.
  for (const uint32_t id : {live, canned}) {
    add(REQUEST_SAVERESULT, [&](TFrameWriter& w) {
      w.WriteUInt32(id);
      w.WriteStringParam("Memory");
      w.WriteStringParam("saved" + std::to_string(id));
      w.WriteBool(true);
    });
  }
  statement("START TRANSACTION WITH t", false, none);
  statement("ROLLBACK", false, none);
  // Runs over ids 2 to 9 without telling statements from cursors, so 5 and 7, the result cursors,
  // are sent as well.
  for (uint32_t id = 2; id < next; ++id) add(REQUEST_FREESTMT, [&](TFrameWriter& w) { w.WriteUInt32(id); });
  // One input holds the whole sequence, because the ids have a meaning only within the connection
  // that gave them out.
  inputs.push_back(bytes);
}

// Walks the replies from header to header and returns the first thing wrong, or an empty text. No
// output at all passes, since an input need not earn a reply.
std::string CheckFrames(const std::vector<uint8_t>& output, const TMD5Digest& signature) {
  size_t at = 0;
  while (at < output.size()) {
    // Checked before the length is read, which lies inside the header.
    if (output.size() - at < kFrameHeaderSize) return "a reply shorter than its header";
    const int32_t total = GetInt32LE(output.data() + at + kFrameTotalOffset);
    // The total counts the header too. The signed comparison comes first, so a negative total is
    // refused before the cast to size_t could turn it into a huge number. With 24 bytes left, a
    // total of 32 is refused by the last test.
    if (total < static_cast<int32_t>(kFrameHeaderSize) || total % 8 != 0 ||
        static_cast<size_t>(total) > output.size() - at) {
      return "a reply whose total length does not fit (" + std::to_string(total) + ")";
    }
    if (!std::equal(signature.begin(), signature.end(), output.begin() + static_cast<ptrdiff_t>(at))) {
      return "a reply without the server's signature";
    }
    // The total is at least a header long, so the walk moves forward on each pass and ends.
    at += static_cast<size_t>(total);
  }
  return {};
}

// Serves one untrusted input, its first byte choosing the exercise's prologue, and checks the replies.
template <class TExerciseKind>
std::string ServeInput(TExerciseKind& exercise, std::span<const uint8_t> input,
                       std::vector<uint8_t> (*serve)(TDataServer&, std::vector<uint8_t>)) {
  std::vector<uint8_t> bytes;
  // The first byte is taken as the flags and is not served itself; the rest goes after the
  // prologue unchanged. An empty input serves an empty stream.
  if (!input.empty()) {
    exercise.Prologue(bytes, input[0]);
    bytes.insert(bytes.end(), input.begin() + 1, input.end());
  }
  try {
    // The whole conversation is handed over at once and the replies come back together, so no
    // socket or thread is needed here.
    const std::vector<uint8_t> output = serve(exercise.host.Server(), std::move(bytes));
    return CheckFrames(output, exercise.host.Engine().SignatureDigest());
  } catch (const std::exception& error) {
    // A bad input should be answered or dropped inside the connection, so an exception that gets
    // this far is reported as a finding.
    return std::string("an exception left the connection: ") + error.what();
  }
}

}  // namespace

// Returns an empty text when nothing is wrong, otherwise the first finding. The lock covers the
// checks too, because the counters they read belong to the one shared server.
std::string ServeUntrustedFrames(std::span<const uint8_t> input) {
  TExercise& exercise = Exercise();
  std::lock_guard<std::mutex> guard(exercise.lock);
  TDataServer& server = exercise.host.Server();
  std::string finding = ServeInput(exercise, input, &TServerThread::ServeFrames);
  // Swept before the counters are read, so that the checks look at what remains after the server's
  // own tidying.
  server.SweepDeadSessions();
  // A request that ends early, by an error or a cut-off frame, must still return what it reserved;
  // with no input in progress the figure has to be 0.
  if (finding.empty() && server.RequestBudgetInUse() != 0) finding = "request budget not given back";
  if (finding.empty() && server.GetConnectedSessionCount() != 0) finding = "a session stayed attached";
  return finding;
}

// Each sample is a flag byte followed by frames, the form that ServeUntrustedFrames takes. The
// prologue's frames are not in the sample; they are made from the flags when it is served.
std::vector<std::vector<uint8_t>> SampleServerInputs() {
  TExercise& exercise = Exercise();
  std::lock_guard<std::mutex> guard(exercise.lock);
  std::vector<std::vector<uint8_t>> inputs;
  // One request per input: whatever it needs beforehand has to come from the prologue flags.
  auto sample = [&](uint8_t flags, uint16_t code, const std::function<void(TFrameWriter&)>& items = {}) {
    std::vector<uint8_t> bytes{flags};
    exercise.Add(bytes, code, items);
    inputs.push_back(std::move(bytes));
  };
  auto handle = [](uint32_t id) { return [id](TFrameWriter& w) { w.WriteUInt32(id); }; };
  sample(0, REQUEST_LOGOUT);
  sample(0, REQUEST_PING);
  // A login request without its items, sent after a proper connect.
  sample(1, REQUEST_LOGIN);
  sample(3, REQUEST_SESSIONPARAMS, [](TFrameWriter& w) {
    w.WriteBool(true);
    w.WriteBool(false);
    w.WriteUInt8(3);
    w.WriteInt16(10);
    w.WriteUInt8(0);
    w.WriteUInt16(20);
  });
  sample(3, REQUEST_DELALLMEMTABLES, [](TFrameWriter& w) { w.WriteStringParam(ClientIdentity()); });
  sample(7, REQUEST_GETTABLENAMES, handle(1));
  sample(7, REQUEST_CLOSEDATADIR, handle(1));
  sample(3, REQUEST_ADDPASSWORD, [](TFrameWriter& w) { w.WriteStringParam("crow"); });
  sample(3, REQUEST_DELPASSWORD, [](TFrameWriter& w) { w.WriteStringParam("crow"); });
  sample(3, REQUEST_DELALLPASSWORDS);
  sample(7, REQUEST_STARTTRANS, [](TFrameWriter& w) {
    w.WriteUInt32(1);
    w.WriteInt32(1);
    w.WriteStringParam("orders");
  });
  // A separate connection from the STARTTRANS sample, so no transaction has been started in this
  // input.
  sample(7, REQUEST_COMMITTRANS, [](TFrameWriter& w) {
    w.WriteUInt32(1);
    w.WriteBool(true);
    w.WriteBool(false);
  });
  sample(7, REQUEST_ROLLBACKTRANS, handle(1));
  sample(11, REQUEST_BACKUPINFO, [](TFrameWriter& w) {
    w.WriteUInt32(2);
    w.WriteStringParam("nothing.bak");
  });
  sample(7, REQUEST_CREATECURSOR, handle(1));
  // 23 adds the cursor to what 7 opens, which gives it handle 2.
  sample(23, REQUEST_FREECURSOR, handle(2));
  sample(7, REQUEST_TABLEEXISTS, [](TFrameWriter& w) {
    w.WriteUInt32(1);
    w.WriteStringParam("orders");
  });
  sample(3, kRequestChangeOwnPassword, [](TFrameWriter& w) {
    w.WriteStringParam("fuzz");
    w.WriteStringParam("fz");
  });
  sample(3, REQUEST_GETDBNAMES);
  sample(3, REQUEST_GETPROCNAMES);
  sample(3, REQUEST_GETDBUSER, [](TFrameWriter& w) {
    w.WriteStringParam("Shop");
    w.WriteStringParam("fuzz");
  });
  // BLOB and filter requests on cursor 2 of "notes": several frames each, so that the later ones find
  // the value or filter the earlier ones made (the server's first open value is -1).
  auto frames = [&](std::initializer_list<std::pair<uint16_t, std::function<void(TFrameWriter&)>>> list) {
    // "Shop" is handle 1 and the cursor handle 2; the first frame then opens "notes" on that
    // cursor.
    std::vector<uint8_t> bytes{23};
    exercise.Add(bytes, REQUEST_OPENCURSOR, [](TFrameWriter& w) {
      w.WriteUInt32(2);
      w.WriteStringParam("notes");
      w.WriteBool(false);
      w.WriteBool(false);
    });
    for (const auto& [code, items] : list) exercise.Add(bytes, code, items);
    inputs.push_back(std::move(bytes));
  };
  const TNotesTable& notes = exercise.notes;
  // The record as a client would hold it after OPENBLOB. The reply is not seen here, so the
  // reference it would bring is written in beforehand; the OPENBLOB frame itself carries the
  // untouched record.
  std::vector<uint8_t> opened = notes.Record;
  PutInt32LE(opened.data() + notes.NoteReference, -1);
  // The start shared by the BLOB requests: cursor 2, field 3 (Note) and the record image. The
  // record is captured by value, so the returned function does not depend on the argument.
  auto blob = [&](const std::vector<uint8_t>& record) {
    return [record](TFrameWriter& w) {
      w.WriteUInt32(2);
      w.WriteInt16(3);
      w.WriteParam(record.data(), record.size());
    };
  };
  // Joins two item writers into one, the first one's items going first. Both are copied, since the
  // arguments are often temporaries.
  auto then = [](const std::function<void(TFrameWriter&)>& first,
                 const std::function<void(TFrameWriter&)>& more) {
    return [first, more](TFrameWriter& w) {
      first(w);
      more(w);
    };
  };
  frames({{REQUEST_OPENBLOB, then(blob(notes.Record),
                                  [](TFrameWriter& w) {
                                    // The frames of this input work on one value in turn: open,
                                    // write five bytes, read a part, truncate, ask for the size
                                    // and free. Changing their order would leave the later ones
                                    // without the state they need.
                                    w.WriteUInt8(kBlobOpenReadWrite);
                                    w.WriteBool(false);
                                    w.WriteBool(false);
                                  })},
          {REQUEST_PUTBLOB, then(blob(opened),
                                 [](TFrameWriter& w) {
                                   w.WriteInt32(0);
                                   w.WriteInt32(5);
                                   w.WriteParam("memo!", 5);
                                   w.WriteBool(false);
                                 })},
          {REQUEST_GETBLOB, then(blob(opened),
                                 [](TFrameWriter& w) {
                                   w.WriteInt32(1);
                                   w.WriteInt32(3);
                                   w.WriteBool(false);
                                 })},
          {REQUEST_TRUNCATEBLOB, then(blob(opened),
                                      [](TFrameWriter& w) {
                                        w.WriteInt32(2);
                                        w.WriteBool(false);
                                      })},
          {REQUEST_GETBLOBSIZE, then(blob(opened), [](TFrameWriter& w) { w.WriteBool(false); })},
          {REQUEST_FREEBLOB, then(blob(opened),
                                  [](TFrameWriter& w) {
                                    w.WriteBool(false);
                                    w.WriteBool(false);
                                  })},
          {REQUEST_FREEALLBLOBS, [](TFrameWriter& w) {
             w.WriteUInt32(2);
             w.WriteBool(true);
           }}});
  // The same items serve to activate, deactivate and drop a filter, so one writer is shared by the
  // three requests.
  auto filterChange = [](TFrameWriter& w) {
    const uint8_t noKey = 0;
    w.WriteUInt32(2);
    // An empty parameter: the length is 0, and noKey merely gives it an address that is not null.
    w.WriteParam(&noKey, 0);
    w.WriteBool(true);
    w.WriteBool(false);
    w.WriteInt32(0);
  };
  frames({{REQUEST_ADDEXPRFILTER,
           [&notes](TFrameWriter& w) {
             w.WriteUInt32(2);
             // The length goes ahead of the expression as an item of its own and must agree with
             // the parameter after it.
             w.WriteInt32(static_cast<int32_t>(notes.FilterWire.size()));
             w.WriteParam(notes.FilterWire.data(), notes.FilterWire.size());
             w.WriteBool(true);
             w.WriteBool(false);
             w.WriteBool(false);
           }},
          {REQUEST_ACTIVATEFILTER, filterChange},
          {REQUEST_DEACTIVATEFILTER, filterChange},
          {REQUEST_DROPFILTER, filterChange}});
  // A callback filter: each record's question is answered by the next frame, one with a nested request.
  frames({{REQUEST_ADDCALLBACKFILTER,
           [](TFrameWriter& w) {
             // The three Boolean answers at the end of this input match the three records of
             // "notes". The frames must keep their order, as the server takes the next one as the
             // answer to its question.
             w.WriteUInt32(2);
             w.WriteBool(false);
             w.WriteBool(false);
           }},
          {REQUEST_ACTIVATEFILTER, filterChange},
          {REQUEST_CALLBACKRESPONSE, [](TFrameWriter& w) { w.WriteInt32(1); }},
          {REQUEST_DROPFILTER, filterChange},
          {REQUEST_CALLBACKRESPONSE, [](TFrameWriter& w) { w.WriteBool(false); }},
          {REQUEST_CALLBACKRESPONSE, [](TFrameWriter& w) { w.WriteBool(true); }},
          {REQUEST_CALLBACKRESPONSE, [](TFrameWriter& w) { w.WriteBool(true); }},
          {REQUEST_DROPFILTER, filterChange}});
  sample(1, REQUEST_RECONNECT, [](TFrameWriter& w) {
    w.WriteInt64(kEngineVersion);
    // Asks for session 1 by number, on a connection that has just made its own connect exchange.
    w.WriteUInt32(1);
    w.WriteBool(false);
    w.WriteStringParam(ClientIdentity());
    w.WriteParam(kClientTag.data(), kClientTag.size());
  });
  AddStatementSamples(exercise, inputs);
  // SampleTableInputs runs while the lock is held here. A std::mutex cannot be locked twice by one
  // thread, so nothing called from it may take this lock again.
  for (std::vector<uint8_t>& input : SampleTableInputs()) inputs.push_back(std::move(input));
  return inputs;
}

// Builds one input from given frames, in the same form as the samples above. It takes no lock, so
// it can be called while SampleServerInputs holds it; other callers must keep the shared writer to
// themselves meanwhile.
std::vector<uint8_t> SampleInput(uint8_t flags, const std::vector<TSampleFrame>& frames) {
  TExercise& exercise = Exercise();
  std::vector<uint8_t> bytes{flags};
  for (const TSampleFrame& frame : frames) exercise.Add(bytes, frame.Code, frame.Items);
  return bytes;
}

}  // namespace vaskor::test

// ---------------------------------------------------------------------------------------------
// The administration port

namespace vaskor::test {
namespace {

// A server of its own, so that what administrators change never reaches the main-port exercise.
struct TAdminExercise {
  TAdminExercise() : client(), writer(client) {
    client.Start("client.lck", TServerSettings{});
    const TMD5Digest key = MD5DigestString(kDefaultEncryptionPassword);
    cipher = client.CryptoInit(key.data(), key.size());
    // The baseline starts from the host's own settings and is what Reset puts back. It accepts any
    // address and blocks none, so an input that changes the address lists cannot shut out the next
    // one.
    baseline = host.Server().Configuration().GetSettings();
    baseline.DeadSessionLimit = 0;
    baseline.AllowedAddresses = {"*"};
    baseline.BlockedAddresses.clear();
    Reset();
  }
  // What a previous input may have changed and the next one relies on.
  void Reset() {
    TConfiguration& config = host.Server().Configuration();
    // Undoes what a MODIFYCONFIG request did. Databases, procedures and events are left as the
    // input left them.
    config.ModifySettings(baseline);
    // AddUser returns false when "chief" is still there; ModifyUser then restores the password and
    // the administrator right. Together they cover an input that deleted the user and one that
    // altered it.
    if (!config.AddUser("chief", "ch", 1000, true, "")) config.ModifyUser("chief", "ch", 1000, true, "");
  }
  // Encryption is chosen per frame here, because the connect frame goes plain and the frames after
  // it do not.
  void Add(std::vector<uint8_t>& bytes, uint16_t code, const std::function<void(TFrameWriter&)>& items,
           bool encrypted) {
    writer.Begin(code);
    if (items) items(writer);
    writer.Finish(
        {.CompressionLevel = 0, .PeerVersion = kEngineVersion, .Cipher = encrypted ? cipher.get() : nullptr});
    const auto frame = writer.Frame();
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  // Bits 1 and 2 are the ones used, for connect and login; the rest of the byte has no effect.
  void Prologue(std::vector<uint8_t>& bytes, uint8_t flags) {
    if (flags & 1) {
      Add(
          bytes, REQUEST_CONNECTPARAMS,
          [](TFrameWriter& w) {
            w.WriteInt64(kEngineVersion);
            // Announces an encrypting client, so what follows a connect must be written with the
            // cipher.
            w.WriteBool(true);
            w.WriteStringParam(ClientIdentity());
            w.WriteParam(kClientTag.data(), kClientTag.size());
          },
          false);
    }
    if (flags & 2) {
      // The block has its own encryption, apart from that of the frame. "chief" and "ch" take 1 +
      // 5 + 1 + 2 = 9 bytes, padded to 16.
      const std::vector<uint8_t> block = LoginBlock(client, "chief", "ch");
      Add(
          bytes, REQUEST_LOGIN,
          [&](TFrameWriter& w) {
            w.WriteInt32(static_cast<int32_t>(block.size()));
            w.WriteParam(block.data(), block.size());
          },
          (flags & 1) != 0);
    }
  }

  TServerHost host;
  TDataEngine client;
  TFrameWriter writer;
  // Made by the client engine, so it is declared after it and destroyed before it.
  std::unique_ptr<TCipherContext> cipher;
  TConfigSettings baseline;
  std::mutex lock;
};

TAdminExercise& AdminExercise() {
  static TAdminExercise exercise;
  return exercise;
}

}  // namespace

// Works as ServeUntrustedFrames does, on the administration server and with its own counters.
std::string ServeUntrustedAdminFrames(std::span<const uint8_t> input) {
  TAdminExercise& exercise = AdminExercise();
  std::lock_guard<std::mutex> guard(exercise.lock);
  TDataServer& server = exercise.host.Server();
  std::string finding = ServeInput(exercise, input, &TAdminThread::ServeFrames);
  // Comes before the sweep and the checks: an input may have changed DeadSessionLimit, which the
  // sweep should find at 0, or deleted "chief", whose connections are counted below.
  exercise.Reset();
  server.SweepDeadSessions();
  if (finding.empty() && server.RequestBudgetInUse() != 0) finding = "request budget not given back";
  if (finding.empty() && server.GetAdminSessionCount() != 0) finding = "an administration session stayed";
  // A login counts as a connection of the user, and the count must be back at 0 once the input has
  // been served.
  if (finding.empty() && server.Configuration().GetUserConnections("chief") != 0)
    finding = "a user connection was not given back";
  return finding;
}

std::vector<std::vector<uint8_t>> SampleAdminInputs(bool withFolders) {
  TAdminExercise& exercise = AdminExercise();
  std::lock_guard<std::mutex> guard(exercise.lock);
  std::vector<std::vector<uint8_t>> inputs;
  auto sample = [&](uint8_t flags, uint16_t code, const std::function<void(TFrameWriter&)>& items = {}) {
    std::vector<uint8_t> bytes{flags};
    // Encrypted exactly when the flags include the connect exchange, as the prologue's own login
    // frame is.
    exercise.Add(bytes, code, items, (flags & 1) != 0);
    inputs.push_back(std::move(bytes));
  };
  // Writes the texts in order and then the items of `more`, if there are any. Both are moved into
  // the returned function, so it can outlive this call.
  auto strings = [](std::vector<std::string> texts, std::function<void(TFrameWriter&)> more = {}) {
    return [texts = std::move(texts), more = std::move(more)](TFrameWriter& w) {
      for (const std::string& text : texts) w.WriteStringParam(text);
      if (more) more(w);
    };
  };
  auto number = [](int32_t value) { return [value](TFrameWriter& w) { w.WriteInt32(value); }; };
  auto user = [](bool admin) {
    return [admin](TFrameWriter& w) {
      w.WriteBool(admin);
      w.WriteUInt16(4);
    };
  };
  TConfigEvent event;
  event.RunKind = 3;
  event.Interval = 2;
  event.Days[1] = true;
  event.DaySelector = 36;
  event.Weekday = 2;
  event.Months.fill(true);
  // Captured by value once the fields above are set, and shared by the samples that add and modify
  // an event.
  auto eventItems = [event](TFrameWriter& w) { WriteEventItems(w, event); };
  // Lies under the host's own folder, so a database made from it stays among the exercise's files.
  const std::string folder = exercise.host.Folder() / "made";

  sample(0, REQUEST_PING);
  sample(0, REQUEST_LOGOUT);
  sample(1, REQUEST_LOGIN, [](TFrameWriter& w) {
    w.WriteInt32(8);
    // Eight plain digits: a valid block length, but the bytes never went through the login cipher.
    w.WriteParam("12345678", 8);
  });
  // Sent as the very first frame, hence plain, although its items announce an encrypting client.
  sample(0, REQUEST_RECONNECT, [](TFrameWriter& w) {
    w.WriteInt64(kEngineVersion);
    w.WriteUInt32(1);
    w.WriteBool(true);
    w.WriteStringParam(ClientIdentity());
    w.WriteParam(kClientTag.data(), kClientTag.size());
  });
  sample(3, REQUEST_LOGOUT);
  sample(3, REQUEST_SESSIONPARAMS);
  // These requests are sent with no items, each in an input of its own after a full login.
  for (uint16_t code :
       {REQUEST_GETUSERNAMES,         REQUEST_GETDBNAMES,      REQUEST_GETPROCNAMES,
        REQUEST_GETEVENTNAMES,        REQUEST_GETCONFIG,       REQUEST_GETLOGCOUNT,
        REQUEST_GETSERVERNAME,        REQUEST_GETSERVERDESC,   REQUEST_GETUPTIME,
        REQUEST_GETMEMORYUSAGE,       REQUEST_GETMAINPORT,     REQUEST_GETADMINPORT,
        REQUEST_GETMAINADDRESS,       REQUEST_GETADMINADDRESS, REQUEST_GETSESSIONS,
        REQUEST_GETCONNECTEDSESSIONS, REQUEST_GETDATETIME,     REQUEST_GETUTCDATETIME,
        REQUEST_STOPSERVER,           REQUEST_STARTSERVER,     REQUEST_GETMAINTHREADCACHESIZE}) {
    sample(3, code);
  }
  sample(3, REQUEST_GETLOGRECORD, number(1));
  sample(3, REQUEST_GETSESSIONINFO, number(1));
  sample(3, REQUEST_DISCONNECTSESSION, number(1));
  sample(3, REQUEST_REMOVESESSION, number(1));
  sample(3, REQUEST_ADDUSER, strings({"ann", "pw", "clerk"}, user(false)));
  // Takes the administrator right from the very user the samples log in with; Reset gives it back
  // after the input.
  sample(3, REQUEST_MODIFYUSER, strings({"chief", "ch", "boss"}, user(false)));
  sample(3, REQUEST_DELETEUSER, strings({"chief"}));
  sample(3, REQUEST_GETUSER, strings({"chief"}));
  // The two samples that name a folder are left out on request, for callers whose inputs must not
  // carry a path.
  if (withFolders) {
    sample(3, REQUEST_ADDDB, strings({"Made", "", folder}));
    sample(3, REQUEST_MODIFYDB, strings({"Shop", "", folder}));
  }
  sample(3, REQUEST_DELETEDB, strings({"Shop"}));
  sample(3, REQUEST_GETDB, strings({"Shop"}));
  sample(3, REQUEST_GETDBUSERNAMES, strings({"Shop"}));
  sample(3, REQUEST_ADDDBUSER, strings({"Shop", "a*"}, number(3)));
  sample(3, REQUEST_MODIFYDBUSER, strings({"Shop", "mara"}, number(1)));
  sample(3, REQUEST_DELETEDBUSER, strings({"Shop", "mara"}));
  sample(3, REQUEST_GETDBUSER, strings({"Shop", "mara"}));
  // The procedure samples are separate connections, but the configuration belongs to the server.
  // Served in this order, the second finds what the first added, and those after DELETEPROC ask
  // for a name that is gone.
  sample(3, REQUEST_ADDPROC, strings({"Tally", "sums"}));
  sample(3, REQUEST_MODIFYPROC, strings({"Tally", "sums"}));
  sample(3, REQUEST_DELETEPROC, strings({"Tally"}));
  sample(3, REQUEST_GETPROC, strings({"Tally"}));
  sample(3, REQUEST_GETPROCUSERNAMES, strings({"Tally"}));
  sample(3, REQUEST_ADDPROCUSER, strings({"Tally", "m*"}, number(1)));
  sample(3, REQUEST_MODIFYPROCUSER, strings({"Tally", "m*"}, number(0)));
  sample(3, REQUEST_DELETEPROCUSER, strings({"Tally", "m*"}));
  sample(3, REQUEST_GETPROCUSER, strings({"Tally", "m*"}));
  sample(3, REQUEST_ADDEVENT, strings({"Upkeep", "weekly"}, eventItems));
  sample(3, REQUEST_MODIFYEVENT, strings({"Upkeep", "weekly"}, eventItems));
  sample(3, REQUEST_DELETEEVENT, strings({"Upkeep"}));
  sample(3, REQUEST_GETEVENT, strings({"Upkeep"}));
  // Differs from the baseline in one value, so serving it changes nothing else, and Reset undoes
  // that.
  TConfigSettings settings = exercise.baseline;
  settings.IdleTimeout = 10;
  sample(3, REQUEST_MODIFYCONFIG, [settings](TFrameWriter& w) { WriteSettingsItems(w, settings); });
  return inputs;
}

}  // namespace vaskor::test
