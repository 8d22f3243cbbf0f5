// The configuration file: its bytes field by field, the version gates of older writers, damaged files
// refused with 15002, file names, the previous copy and the save through a temporary file.
#include "engine/server/config/serverconfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/runtime/md5.h"
#include "engine/server/config/configmodel.h"
#include "engine/storage/engine.h"
#include "platform/os/os.h"
#include "platform/rtl/bytes.h"
#include "tests/support/config_exercise.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

// The key is the MD5 digest of the password, so equal passwords give equal keys. Callers take a
// new context for each encrypt or decrypt, so nothing left in one context can affect the next
// operation.
std::unique_ptr<TCipherContext> CipherOf(const std::string& password) {
  const TMD5Digest digest = MD5DigestString(password);
  return Engine().CryptoInit(digest.data(), digest.size());
}

// The engine code a call raises; 0 when it returns.
template <class F>
uint16_t ConfigErrorCode(F&& call) {
  // Only exceptions derived from std::exception become a code. Anything else passes through to the
  // test framework and fails the test there.
  try {
    call();
  } catch (const std::exception& error) {
    return TDataEngine::GetErrorCode(error);
  }
  return 0;
}

// Builds expected bytes and remembers where each named field lies.
class TLayout {
 public:
  // Start and End are offsets into the plain body, with End one past the last byte, so an empty
  // text has Start equal to End.
  struct TField {
    std::string Name;
    size_t Start;
    size_t End;
  };

  // The other appenders end up here. The offsets are taken from the body size before the bytes go
  // in, so the two statements must keep this order. The first settings fields show it: "allowed
  // count" gets 0 to 4, "allowed 1 length" 4 to 8 and "allowed 1" 8 to 9.
  TLayout& Bytes(const std::string& name, std::vector<uint8_t> bytes) {
    fields_.push_back({name, body_.size(), body_.size() + bytes.size()});
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  TLayout& Int(const std::string& name, int32_t value) {
    std::vector<uint8_t> b(4);
    PutInt32LE(b.data(), value);
    return Bytes(name, b);
  }
  TLayout& Word(const std::string& name, uint16_t value) {
    std::vector<uint8_t> b(2);
    PutUInt16LE(b.data(), value);
    return Bytes(name, b);
  }
  TLayout& Double(const std::string& name, double value) {
    std::vector<uint8_t> b(8);
    PutDoubleLE(b.data(), value);
    return Bytes(name, b);
  }
  TLayout& Byte(const std::string& name, uint8_t value) { return Bytes(name, {value}); }
  // A text becomes two fields, a four-byte length without terminator and then the characters. The
  // length field is named after the text with " length" added, which is how the damage cases find
  // "password length" and "path length".
  TLayout& Text(const std::string& name, const std::string& text) {
    Int(name + " length", static_cast<int32_t>(text.size()));
    return Bytes(name, std::vector<uint8_t>(text.begin(), text.end()));
  }

  const std::vector<uint8_t>& Body() const { return body_; }
  const std::vector<TField>& Fields() const { return fields_; }

 private:
  std::vector<uint8_t> body_;
  std::vector<TField> fields_;
};

// The settings part, the same in every version.
void SettingsLayout(TLayout& layout, uint16_t idle, uint16_t sweep) {
  layout.Int("allowed count", 1).Text("allowed 1", "*");
  layout.Int("blocked count", 1).Text("blocked 1", "192.168.1.*");
  layout.Byte("LoginsBlocked", 1).Word("ConnectionLimit", 50).Word("IdleTimeout", idle);
  layout.Word("SweepInterval", sweep).Word("DeadSessionLifetime", 600).Word("DeadSessionLimit", 8);
  layout.Text("SessionTempDirectory", "/var/tmp/");
}

// The values must stay in step with ExpectedLayout, which spells out the same configuration as
// bytes. A change to one without the other fails the field comparison.
TConfigurationData LayoutData() {
  TConfigurationData data;
  TConfigSettings& s = data.Settings;
  s.AllowedAddresses = {"*"};
  s.BlockedAddresses = {"192.168.1.*"};
  s.LoginsBlocked = true;
  s.ConnectionLimit = 50;
  s.IdleTimeout = 120;
  s.SweepInterval = 15;
  s.DeadSessionLifetime = 600;
  s.DeadSessionLimit = 8;
  s.SessionTempDirectory = "/var/tmp/";
  // The 7 is the connection maximum and is stored. The final 3 is the current connection count,
  // set to something other than zero so that the round trip can show it is dropped.
  data.Users["Admin"] = {"Server Administrator", "PLOvank", "boss", true, 7, 3};
  TConfigDatabase& db = data.Databases["Shop"];
  db.Description = "shop data";
  db.Path = "data\\shop";
  db.Users["*"].Rights = 1;
  TConfigProcedure& proc = data.Procedures["Close"];
  proc.Description = "month end";
  proc.Users["a*"].Rights = 1;
  TConfigEvent& event = data.Events["Nightly"];
  event.Description = "backup";
  event.RunKind = 3;
  event.StartDate = 46000;
  event.EndDate = 46365;
  event.StartTime = 0.25;
  event.EndTime = 0.75;
  // The two bytes differ, so a swapped byte order would show: the file must hold 02 01.
  event.Interval = 0x0102;
  event.Days = {true, true, false, false, false, false, true};
  event.DaySelector = 33;
  event.Weekday = 2;
  event.Months = {true, false, false, false, false, false, false, false, false, false, false, true};
  event.LastRun = 46001.5;
  // Running and RunStamp are run-time state without a place in the file. They get non-default
  // values here so that a reader returning false and 0 proves they were not stored.
  event.Running = true;
  event.RunStamp = 9;
  return data;
}

// Written out by hand instead of being produced by the serializer, so that a change of the format
// cannot slip through by altering both sides at once. Field names must stay unique, because the
// damage test looks up offsets by name and takes the first match.
TLayout ExpectedLayout() {
  TLayout layout;
  SettingsLayout(layout, 120, 15);
  layout.Int("user count", 1).Text("user name", "Admin").Text("second text", "Server Administrator");
  layout.Text("password", "PLOvank").Text("user description", "boss").Byte("administrator", 1);
  layout.Word("maximum connections", 7);
  layout.Int("database count", 1).Text("database name", "Shop").Text("database description", "shop data");
  layout.Text("path", "data\\shop").Int("database user count", 1).Text("database pattern", "*");
  layout.Int("database rights", 1);
  layout.Int("procedure count", 1).Text("procedure name", "Close").Text("procedure description", "month end");
  layout.Int("procedure user count", 1).Text("procedure pattern", "a*").Int("procedure rights", 1);
  layout.Int("event count", 1).Text("event name", "Nightly").Text("event description", "backup");
  layout.Byte("run kind", 3).Double("start date", 46000).Double("end date", 46365);
  layout.Double("start time", 0.25).Double("end time", 0.75);
  // The interval occupies four bytes: the 16-bit value 0x0102 in the lower two, then copies of the
  // Sunday and Monday flags. Both flags appear again at the start of the seven day flags that
  // follow.
  layout.Bytes("interval with Sunday and Monday", {0x02, 0x01, 1, 1});
  layout.Bytes("day flags", {1, 1, 0, 0, 0, 0, 1}).Byte("day selector", 33).Byte("weekday", 2);
  layout.Bytes("month flags", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}).Double("last run", 46001.5);
  return layout;
}

// A whole file of `version` around a plain body.
std::vector<uint8_t> FileAround(const std::vector<uint8_t>& body, int64_t version,
                                const std::string& password) {
  std::vector<uint8_t> packed;
  Engine().Compress(body.data(), body.size(), packed, 9);
  Engine().EncryptBuffer(*CipherOf(password), packed.data(), packed.size());
  std::vector<uint8_t> file(8);
  PutInt64LE(file.data(), version);
  file.insert(file.end(), packed.begin(), packed.end());
  return file;
}

TEST(ServerConfigFile, WritesVersionThenTheBodyCompressedAndEncryptedFieldByField) {
  const std::vector<uint8_t> file = EncodeConfigurationFile(LayoutData(), *CipherOf("key"));
  ASSERT_GT(file.size(), 8u);
  // The number is spelled out instead of using kConfigFileVersion, so raising the constant fails
  // here and forces a look at the expected layout.
  EXPECT_EQ(GetInt64LE(file.data()), 43200);

  std::vector<uint8_t> packed(file.begin() + 8, file.end());
  Engine().DecryptBuffer(*CipherOf("key"), packed.data(), packed.size());
  std::vector<uint8_t> body;
  Engine().Decompress(packed.data(), packed.size(), body);
  // Decompressing succeeds for data packed at any level, so it cannot show which level was used.
  // Packing the expected body again at level 9 and comparing the packed bytes does.
  std::vector<uint8_t> level9;
  const TLayout expected = ExpectedLayout();
  Engine().Compress(expected.Body().data(), expected.Body().size(), level9, 9);
  EXPECT_EQ(packed, level9) << "compressed at level 9";

  // Equal sizes are asserted first because the slices below index both bodies with the offsets of
  // the expected one. Comparing field by field makes a failure name the field instead of showing
  // two long byte runs.
  ASSERT_EQ(body.size(), expected.Body().size());
  for (const TLayout::TField& field : expected.Fields()) {
    SCOPED_TRACE(field.Name);
    EXPECT_EQ(
        std::vector<uint8_t>(body.begin() + field.Start, body.begin() + field.End),
        std::vector<uint8_t>(expected.Body().begin() + field.Start, expected.Body().begin() + field.End));
  }
}

TEST(ServerConfigFile, EncryptsWholeBlocksOnlyAndLeavesTheTailPlain) {
  const std::vector<uint8_t> file = EncodeConfigurationFile(LayoutData(), *CipherOf("key"));
  // Here packed holds the plain serialized body, and the compressed form is in the next vector.
  std::vector<uint8_t> packed;
  SerializeConfiguration(LayoutData(), packed);
  std::vector<uint8_t> compressed;
  Engine().Compress(packed.data(), packed.size(), compressed, 9);
  // The cipher works on blocks of eight bytes and does not pad, so the file is exactly as long as
  // the version plus the compressed data. With 205 compressed bytes, 25 blocks would be encrypted
  // and the last 5 bytes would stay as they are.
  const size_t tail = compressed.size() % 8;
  ASSERT_EQ(file.size(), 8 + compressed.size());
  EXPECT_TRUE(std::equal(compressed.end() - tail, compressed.end(), file.end() - tail));
  // The first block must differ from the compressed bytes, otherwise a writer that skipped
  // encryption would also pass the tail check.
  EXPECT_NE(std::vector<uint8_t>(file.begin() + 8, file.begin() + 16),
            std::vector<uint8_t>(compressed.begin(), compressed.begin() + 8));
}

// A hand-built body of `version`, with the fields that version has.
std::vector<uint8_t> VersionBody(int64_t version) {
  TLayout layout;
  SettingsLayout(layout, 120, 15);
  layout.Int("users", 1)
      .Text("name", "ann")
      .Text("second", "")
      .Text("password", "pw")
      .Text("description", "d");
  layout.Byte("administrator", 0);
  if (version >= 40900) layout.Word("maximum connections", 3);
  layout.Int("databases", 1).Text("name", "Shop");
  if (version >= 42200) layout.Text("description", "shop");
  layout.Text("path", "x").Int("user count", 1).Text("pattern", "*").Int("rights", 5);
  // This gate excludes its own number, unlike the others: a 40400 body goes straight from
  // databases to events, and 40500 is the next version tried that has a procedure list.
  if (version > 40400) {
    layout.Int("procedures", 1).Text("name", "Close");
    if (version >= 42300) layout.Text("description", "end");
    layout.Int("user count", 0);
  }
  layout.Int("events", 0);
  return layout.Body();
}

TEST(ServerConfigFile, ReadsTheFieldsEachOlderVersionWrote) {
  struct TCase {
    int64_t Version;
    bool Procedures;
    uint16_t MaxConnections;
    const char* DatabaseText;
    const char* ProcedureText;
  };
  // The cases sit on both sides of the gates, such as 40400 and 40500 for procedures or 40800 and
  // 40900 for the connection maximum. A user from a file without that maximum gets 100, not the 3
  // in the newer bodies. Version 50000 is above what the writer stamps and is read with the newest
  // layout.
  const TCase cases[] = {
      {40000, false, 100, "", ""},     {40400, false, 100, "", ""},     {40500, true, 100, "", ""},
      {40800, true, 100, "", ""},      {40900, true, 3, "", ""},        {42200, true, 3, "shop", ""},
      {42300, true, 3, "shop", "end"}, {43200, true, 3, "shop", "end"}, {50000, true, 3, "shop", "end"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Version);
    TConfigurationData data;
    DecodeConfigurationFile(FileAround(VersionBody(c.Version), c.Version, "pw"), *CipherOf("pw"), data);
    // The file holds "ann", so finding "ANN" shows that lookup ignores case. The count is asserted
    // before the subscripts below, because subscripting a missing name would insert an empty user.
    ASSERT_EQ(data.Users.count("ANN"), 1u);
    EXPECT_EQ(data.Users["ann"].MaxConnections, c.MaxConnections);
    EXPECT_EQ(data.Users["ann"].Password, "pw");
    EXPECT_EQ(data.Databases["shop"].Description, c.DatabaseText);
    EXPECT_EQ(data.Databases["shop"].Users["*"].Rights, 5);
    EXPECT_EQ(data.Procedures.size(), c.Procedures ? 1u : 0u);
    if (c.Procedures) {
      EXPECT_EQ(data.Procedures["close"].Description, c.ProcedureText);
    }
    EXPECT_EQ(data.Settings.BlockedAddresses, std::vector<std::string>{"192.168.1.*"});
  }
}

TEST(ServerConfigFile, AnOlderFileIsRewrittenWithTheNewestLayoutAtTheFirstChange) {
  test::TempDir dir;
  const std::string name = dir / "korsvc.scf";
  const std::vector<uint8_t> old = FileAround(VersionBody(40400), 40400, "pw");
  ASSERT_TRUE(test::WriteWholeFile(name, std::string(old.begin(), old.end())));
  TConfiguration config;
  config.SetFileName(name);
  config.SetPassword("pw");
  config.Load();
  EXPECT_TRUE(config.CheckLogin("ann", "pw"));
  // The old bytes must still be there after loading and after a login check. Conversion waits for
  // the first change, so merely starting with an old file leaves it readable by the older program.
  EXPECT_EQ(test::ReadWholeFile(name), std::string(old.begin(), old.end())) << "loading writes nothing";
  ASSERT_TRUE(config.AddUser("bob", "x", 2, false, ""));

  const std::string now = test::ReadWholeFile(name);
  const std::vector<uint8_t> file(now.begin(), now.end());
  ASSERT_GE(file.size(), 8u);
  EXPECT_EQ(GetInt64LE(file.data()), 43200);
  TConfigurationData data;
  DecodeConfigurationFile(file, *CipherOf("pw"), data);
  EXPECT_TRUE(data.Procedures.empty());
  // The 40400 file has no connection maximum for ann. The default of 100 given at loading is now
  // written as a real field, while bob keeps the 2 he was added with.
  EXPECT_EQ(data.Users["ann"].MaxConnections, 100);
  EXPECT_EQ(data.Users["bob"].MaxConnections, 2);
  // The previous copy is the untouched 40400 file, so the old layout survives the first rewrite.
  EXPECT_EQ(test::ReadWholeFile(dir / "korsvc.scb"), std::string(old.begin(), old.end()));
}

TEST(ServerConfigFile, RoundTripsEveryItemKindButTheStatesThatAreNotStored) {
  TConfigurationData data;
  DecodeConfigurationFile(EncodeConfigurationFile(LayoutData(), *CipherOf("k")), *CipherOf("k"), data);
  std::vector<uint8_t> again;
  std::vector<uint8_t> original;
  SerializeConfiguration(data, again);
  SerializeConfiguration(LayoutData(), original);
  // Comparing serialized bytes covers every stored field at once but is blind to state that is not
  // stored, hence the separate checks that follow.
  EXPECT_EQ(again, original);
  EXPECT_EQ(data.Users["Admin"].CurConnections, 0);
  EXPECT_FALSE(data.Events["Nightly"].Running);
  EXPECT_EQ(data.Events["Nightly"].RunStamp, 0);
  // The reader has to separate the interval from the two day flags that share its four bytes.
  // Taken as one 32-bit number, the bytes 02 01 01 01 would give 0x01010102.
  EXPECT_EQ(data.Events["Nightly"].Interval, 0x0102);
  EXPECT_TRUE(data.Events["Nightly"].Days[0] && data.Events["Nightly"].Days[1]);
}

TEST(ServerConfigFile, ListsIgnoreTheSecondOfTwoNamesThatDifferOnlyInCase) {
  TLayout layout;
  SettingsLayout(layout, 120, 15);
  layout.Int("users", 2);
  // The password repeats the name, which reveals whose entry was kept. The reader must still
  // consume all fields of the ignored second user, or the database count would be read from the
  // wrong place.
  for (const char* name : {"Ann", "ANN"}) {
    layout.Text("name", name).Text("second", "").Text("password", name).Text("description", "");
    layout.Byte("administrator", 0).Word("maximum", 1);
  }
  layout.Int("databases", 1).Text("name", "Db").Text("description", "").Text("path", "");
  // The same rule holds for patterns inside a database: "a*" with rights 1 stays, and "A*" with
  // rights 2 neither replaces it nor adds to it.
  layout.Int("user count", 2).Text("pattern", "a*").Int("rights", 1).Text("pattern", "A*").Int("rights", 2);
  layout.Int("procedures", 0).Int("events", 0);
  TConfigurationData data;
  ParseConfiguration(layout.Body(), kConfigFileVersion, data);
  ASSERT_EQ(data.Users.size(), 1u);
  EXPECT_EQ(data.Users.begin()->first, "Ann");
  EXPECT_EQ(data.Users.begin()->second.Password, "Ann");
  ASSERT_EQ(data.Databases["db"].Users.size(), 1u);
  EXPECT_EQ(data.Databases["db"].Users.begin()->first, "a*");
  EXPECT_EQ(data.Databases["db"].Users.begin()->second.Rights, 1);
}

TEST(ServerConfigFile, ClampsAnIdleTimeoutBelowSixtyAndASweepIntervalOfZero) {
  struct TCase {
    uint16_t Idle, Sweep, WantIdle, WantSweep;
  };
  // Idle values 0, 10 and 59 are raised to 60 while 60 itself is kept, and a sweep of 0 becomes 1.
  // The last case shows that the largest 16-bit value passes through without an upper limit.
  for (const TCase& c : {TCase{10, 0, 60, 1}, TCase{0, 1, 60, 1}, TCase{59, 30, 60, 30}, TCase{60, 2, 60, 2},
                         TCase{65535, 65535, 65535, 65535}}) {
    SCOPED_TRACE(testing::Message() << c.Idle << "/" << c.Sweep);
    TLayout layout;
    SettingsLayout(layout, c.Idle, c.Sweep);
    layout.Int("users", 0).Int("databases", 0).Int("procedures", 0).Int("events", 0);
    TConfigurationData data;
    DecodeConfigurationFile(FileAround(layout.Body(), 43200, "p"), *CipherOf("p"), data);
    EXPECT_EQ(data.Settings.IdleTimeout, c.WantIdle);
    EXPECT_EQ(data.Settings.SweepInterval, c.WantSweep);
  }
}

TEST(ServerConfigFile, EveryTruncationOfTheBodyIsRefusedWith15002) {
  const std::vector<uint8_t> body = ExpectedLayout().Body();
  // Every proper prefix is tried, from the empty body to one that lacks a single byte of the last
  // run time. The uncut body is parsed afterwards and must give 0, which ties the refusals to the
  // cut.
  for (size_t size = 0; size < body.size(); ++size) {
    TConfigurationData data;
    ASSERT_EQ(ConfigErrorCode([&] { ParseConfiguration(std::span(body.data(), size), 43200, data); }),
              VASKOR_UNCOMPRESS)
        << "cut at " << size;
  }
  TConfigurationData data;
  EXPECT_EQ(ConfigErrorCode([&] { ParseConfiguration(body, 43200, data); }), 0);
}

TEST(ServerConfigFile, DamagedFilesAreRefusedWith15002) {
  const std::vector<uint8_t> good = EncodeConfigurationFile(LayoutData(), *CipherOf("right"));
  const std::vector<uint8_t> body = ExpectedLayout().Body();
  // The damage is done to the plain body, which is then compressed and encrypted properly. It
  // therefore gets past decryption and decompression and reaches the field checks; bytes changed
  // in the finished file could be refused earlier.
  auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> copy = body;
    std::copy(bytes.begin(), bytes.end(), copy.begin() + static_cast<std::ptrdiff_t>(at));
    return FileAround(copy, 43200, "right");
  };
  const TLayout layout = ExpectedLayout();
  // An unknown field name is recorded as a failure, so a renamed field cannot quietly turn a case
  // into damage at offset 0.
  auto at = [&](const std::string& name) {
    for (const auto& field : layout.Fields()) {
      if (field.Name == name) return field.Start;
    }
    ADD_FAILURE() << name;
    return size_t{0};
  };
  // The version lies outside the encrypted part and can be changed in the finished file. The value
  // 39999 is just below 40000, the lowest version the reading test accepts.
  std::vector<uint8_t> oldVersion = good;
  PutInt64LE(oldVersion.data(), 39999);
  std::vector<uint8_t> negativeVersion = good;
  PutInt64LE(negativeVersion.data(), -1);
  struct TCase {
    const char* Name;
    std::vector<uint8_t> File;
  };
  // The patched numbers are little-endian: FF FF FF 7F is 2147483647, 00 01 00 00 is 256 users, 00
  // 00 10 00 is a text of 1048576 bytes and F0 FF FF FF is -16. The last, 0x40000000, times four
  // wraps to zero in 32-bit arithmetic, so a size check done that way would let it through.
  const TCase cases[] = {
      {"empty", {}},
      {"version only", std::vector<uint8_t>(good.begin(), good.begin() + 8)},
      {"short version", std::vector<uint8_t>(good.begin(), good.begin() + 5)},
      {"cut body", std::vector<uint8_t>(good.begin(), good.end() - 9)},
      {"legacy version", oldVersion},
      {"negative version", negativeVersion},
      {"huge allowed count", patched(at("allowed count"), {0xFF, 0xFF, 0xFF, 0x7F})},
      {"negative blocked count", patched(at("blocked count"), {0xFF, 0xFF, 0xFF, 0xFF})},
      {"user count past the body", patched(at("user count"), {0x00, 0x01, 0x00, 0x00})},
      {"text longer than the body", patched(at("password length"), {0x00, 0x00, 0x10, 0x00})},
      {"negative text length", patched(at("path length"), {0xF0, 0xFF, 0xFF, 0xFF})},
      {"rights count too large", patched(at("procedure user count"), {0x00, 0x00, 0x00, 0x40})},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TConfigurationData data;
    EXPECT_EQ(ConfigErrorCode([&] { DecodeConfigurationFile(c.File, *CipherOf("right"), data); }),
              VASKOR_UNCOMPRESS);
  }
  // A wrong password gives the same code as a damaged file, so a caller cannot tell the two apart
  // from the code alone.
  TConfigurationData data;
  EXPECT_EQ(ConfigErrorCode([&] { DecodeConfigurationFile(good, *CipherOf("wrong"), data); }),
            VASKOR_UNCOMPRESS);
  // A run kind the scheduler does not know is kept: such an event is simply never due.
  DecodeConfigurationFile(patched(at("run kind"), {200}), *CipherOf("right"), data);
  EXPECT_EQ(data.Events["Nightly"].RunKind, 200);
}

TEST(ServerConfigFile, RandomDamageEndsInACodedErrorOrAConfigurationThatWritesBackTheSame) {
  const std::vector<std::vector<uint8_t>> seeds = {test::SampleConfigurationBody(),
                                                   test::SampleConfigurationFile()};
  // The fixed seed makes the sequence repeatable, so the round number in a failure message leads
  // back to the same bytes. Even rounds damage the plain body and odd rounds the whole file.
  std::mt19937 random(20261212);
  for (int round = 0; round < 15000; ++round) {
    std::vector<uint8_t> bytes = seeds[static_cast<size_t>(round) % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    // A cut at position 0 empties the buffer, and the next edit would then take a remainder by
    // zero. The loop stops instead.
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const size_t at = random() % bytes.size();
      switch (random() % 4) {
        case 0:
          bytes[at] = static_cast<uint8_t>(random());
          break;
        case 1:
          bytes.resize(at);
          break;
        case 2:
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(random()));
          break;
        default:
          // A length or count word turned large or negative.
          if (at + 4 <= bytes.size()) PutInt32LE(bytes.data() + at, static_cast<int32_t>(random()));
      }
    }
    // An empty result means the bytes were handled acceptably; otherwise the text describes what
    // went wrong and is printed with the round.
    const std::string broken = test::ReadConfigurationBytes(bytes);
    ASSERT_TRUE(broken.empty()) << "round " << round << ": " << broken;
  }
}

TEST(ServerConfigFile, NamesTheFileAndItsPreviousCopy) {
  struct TCase {
    const char* Given;
    const char* File;
    const char* Previous;
  };
  // Blanks around the name are dropped, and an empty name becomes korsvc. An .scf ending in any
  // case is replaced by the lower-case one, while another ending counts as part of the name, so
  // server.cfg becomes server.cfg.scf.
  const TCase cases[] = {
      {"", "korsvc.scf", "korsvc.scb"},
      {"  ", "korsvc.scf", "korsvc.scb"},
      {"server", "server.scf", "server.scb"},
      {"server.SCF", "server.scf", "server.scb"},
      {" server.Scf ", "server.scf", "server.scb"},
      {"server.cfg", "server.cfg.scf", "server.cfg.scb"},
      {"/etc/vaskor/main", "/etc/vaskor/main.scf", "/etc/vaskor/main.scb"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Given);
    EXPECT_EQ(ConfigurationFileName(c.Given), c.File);
    EXPECT_EQ(PreviousCopyName(ConfigurationFileName(c.Given)), c.Previous);
  }
  // Called directly, without ConfigurationFileName tidying the name first, the function must
  // itself recognise .SCF and must append to other endings instead of replacing them.
  EXPECT_EQ(PreviousCopyName("server.SCF"), "server.scb");
  EXPECT_EQ(PreviousCopyName("server.cfg"), "server.cfg.scb");
}

// The writer stores whatever bytes it gets without checking that they form a configuration, so
// short words serve as file contents in the tests below.
std::vector<uint8_t> TextBytes(const std::string& text) {
  return {text.begin(), text.end()};
}

TEST(ServerConfigFile, EachWriteKeepsThePreviousFileAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  const std::string name = dir / "korsvc.scf";
  WriteConfigurationFile(name, TextBytes("first"));
  EXPECT_EQ(test::ReadWholeFile(name), "first");
  EXPECT_FALSE(std::filesystem::exists(dir / "korsvc.scb")) << "no previous file to keep";
  WriteConfigurationFile(name, TextBytes("second"));
  // Only one earlier generation is kept: after the third write the copy holds "second", and
  // "first" is gone.
  WriteConfigurationFile(name, TextBytes("third"));
  EXPECT_EQ(test::ReadWholeFile(name), "third");
  EXPECT_EQ(test::ReadWholeFile(dir / "korsvc.scb"), "second");
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    ++files;
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
  // Exactly the file and its previous copy may remain, which also catches leftovers with some
  // other extension.
  EXPECT_EQ(files, 2u);
}

TEST(ServerConfigFile, AWriteStepsAroundATemporaryNameThatIsTakenAndNeverTouchesIt) {
  test::TempDir dir;
  const std::string name = dir / "korsvc.scf";
  // This must equal the name the writer tries first, built from the file name and the process
  // number. If the naming changes there, it has to change here too, or the collision is no longer
  // exercised.
  const std::string stale = name + "." + std::to_string(GetProcessIdent()) + ".tmp";
  ASSERT_TRUE(test::WriteWholeFile(stale, "someone else's"));
  WriteConfigurationFile(name, TextBytes("mine"));
  EXPECT_EQ(test::ReadWholeFile(name), "mine");
  EXPECT_EQ(test::ReadWholeFile(stale), "someone else's");
}

TEST(ServerConfigFile, AFileInUseIsNotReplacedAndTheWriteRaises) {
  test::TempDir dir;
  const std::string name = dir / "korsvc.scf";
  WriteConfigurationFile(name, TextBytes("old"));
  // The handle stays open during the write so that replacing the file fails. It is closed before
  // the content is read back.
  const TOSHandle open = OpenExistingFile(name, true, false, false, false);
  ASSERT_NE(open, kInvalidHandle);
  EXPECT_EQ(ConfigErrorCode([&] { WriteConfigurationFile(name, TextBytes("new")); }), VASKOR_OSEACCES);
  CloseFileHandle(open);
  EXPECT_EQ(test::ReadWholeFile(name), "old");
  // The failed write must also have removed its temporary file, not only left the old content in
  // place.
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

TEST(ServerConfigFile, ReadsAMissingFileAsAbsentAndRefusesOneTooLarge) {
  test::TempDir dir;
  std::vector<uint8_t> bytes;
  // A missing file is a normal result, reported as false without an exception, and so is a missing
  // folder. A file that exists but is over the size limit raises instead.
  EXPECT_FALSE(ReadConfigurationFile(dir / "none.scf", bytes));
  EXPECT_FALSE(ReadConfigurationFile(dir / "nofolder/none.scf", bytes));
  const std::string big = dir / "big.scf";
  ASSERT_TRUE(test::WriteWholeFile(big, "x"));
  // Growing a one-byte file to one byte past the limit tests the boundary without building that
  // much content in memory.
  std::filesystem::resize_file(big, kMaxConfigFileSize + 1);
  EXPECT_EQ(ConfigErrorCode([&] { ReadConfigurationFile(big, bytes); }), VASKOR_UNCOMPRESS);
}

}  // namespace
}  // namespace vaskor
