// Seeds of the server exercise for table and index maintenance and the server information requests,
// written item for item as the remote cursor writes them: a table made, opened, indexed, streamed,
// altered, repaired, copied, renamed and dropped within one connection, so that every mutation meets a
// request whose table is really there.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/wire.h"
#include "engine/storage/tables/datafile.h"
#include "engine/storage/tables/indexdesc.h"
#include "engine/storage/tables/indexfile.h"
#include "platform/rtl/bytes.h"
#include "tests/support/server_exercise.h"
#include "tests/support/storage_fixture.h"

namespace vaskor::test {
namespace {

// Prologue: connect, login, the database "Shop" (handle 1) and a cursor on it (handle 2).
constexpr uint8_t kWithCursor = 1 | 2 | 4 | 16;
// A seed's bytes are fixed before any server answers, so the handle is a constant; it fits only
// while the prologue opens the database first and the cursor second.
constexpr uint32_t kCursor = 2;

// Has the shape of a frame's write step itself, so requests that carry nothing but the handle,
// such as Close, pass this function directly.
void Handle(TFrameWriter& w) {
  w.WriteUInt32(kCursor);
}

// Follows the handle in the index, stream and transfer requests. Create, Open and the frames made
// by Named go without it; an item too many or too few here would shift everything written after
// it.
void Position(TFrameWriter& w) {
  w.WriteParam(nullptr, 0);
  w.WriteBool(true);
  w.WriteBool(false);
}

// Shared by the create and the alter request, so both send the same table properties in the same
// order.
void Properties(TFrameWriter& w) {
  w.WriteUInt32(0);
  w.WriteUInt16(1);
  w.WriteUInt16(0);
  w.WriteBool(false);
  w.WriteStringParam("");
  w.WriteStringParam("fuzz");
  w.WriteInt32(4096);
  w.WriteInt32(64);
  w.WriteInt32(0);
  // The two words written next match this 2; change the number and the words together.
  w.WriteInt32(2);
  w.WriteStringParam("the");
  w.WriteStringParam("and");
  w.WriteStringParam(" .");
  w.WriteStringParam("");
}

// Name, Amount and a memo; the default primary index and one secondary index on Amount.
void Definitions(TFrameWriter& w, bool withExtra) {
  // Unlike NameAmountFields, this list does not go through Place, so the descriptors are sent with
  // the RecordOffset that Field left in them.
  std::vector<TFieldDescriptor> fields = {Field(1, "Name", fdString, 20), Field(2, "Amount", fdInteger),
                                          Field(3, "Note", fdBlob, 0, fsMemo)};
  // Create passes false and the alter request true, so the alter really changes the layout, from
  // three fields to four.
  if (withExtra) fields.push_back(Field(4, "Extra", fdInteger));
  // The count, 3 or 4, goes ahead of the images, one parameter for each field.
  w.WriteUInt16(static_cast<uint16_t>(fields.size()));
  std::array<uint8_t, kFieldDescriptorSize> image{};
  for (const TFieldDescriptor& field : fields) {
    field.Encode(image.data());
    w.WriteParam(image.data(), image.size());
  }
  // The helper fills the primary and the full-text slot; slot 1 is completed here by hand as an
  // index on field number 2, Amount.
  std::array<TIndexDescriptor, kIndexSlotCount> indexes = PrimaryAndTextIndexes();
  indexes[1].Name = "ByAmount";
  indexes[1].FieldCount = 1;
  indexes[1].FieldNumbers[0] = 2;
  // Matches the single secondary descriptor sent between the primary and the full-text one;
  // another secondary index needs both this number and the slot list below changed.
  w.WriteUInt8(1);
  std::array<uint8_t, kIndexDescriptorSize> index{};
  // Each element is spelled as size_t because a braced list in a range for must have one element
  // type.
  for (const size_t n : {size_t{0}, size_t{1}, size_t{kTextIndexSlot}}) {
    indexes[n].Encode(index.data());
    w.WriteParam(index.data(), index.size());
  }
}

// The name is captured by copy, since the write step can run after the caller's argument is gone.
TSampleFrame Create(const std::string& name) {
  return {REQUEST_CREATETABLE, [name](TFrameWriter& w) {
            Handle(w);
            w.WriteStringParam(name);
            w.WriteBool(false);
            Properties(w);
            w.WriteBool(true);
            Definitions(w, false);
          }};
}

// Goes between Create and the requests that work on the open table, which carry only the cursor
// handle and not the table's name.
TSampleFrame Open(const std::string& name) {
  return {REQUEST_OPENCURSOR, [name](TFrameWriter& w) {
            Handle(w);
            w.WriteStringParam(name);
            w.WriteBool(true);
            w.WriteBool(false);
          }};
}

// In the long input this comes before the alter, repair, rename and delete requests, which name
// their table by string instead of using the open one.
TSampleFrame Close() {
  return {REQUEST_CLOSECURSOR, Handle};
}

// Writes the handle, then the strings, then the bytes, each in the order given.
// Named(REQUEST_RENAMETABLE, {"fz", "fz3"}, {}) gives the handle and two strings with nothing
// after them.
TSampleFrame Named(uint16_t code, std::vector<std::string> names, std::vector<uint8_t> bytes) {
  return {code, [names, bytes](TFrameWriter& w) {
            Handle(w);
            for (const std::string& name : names) w.WriteStringParam(name);
            for (const uint8_t byte : bytes) w.WriteUInt8(byte);
          }};
}

// One body serves the secondary and the primary request, so both send a unique index "ByName" on
// field 1, Name. The later delete request asks for that same name.
TSampleFrame AddIndex(uint16_t code) {
  return {code, [](TFrameWriter& w) {
            Handle(w);
            Position(w);
            TIndexDescriptor index;
            index.Name = "ByName";
            index.FieldCount = 1;
            index.FieldNumbers[0] = 1;
            index.Unique = 1;
            std::array<uint8_t, kIndexDescriptorSize> image{};
            index.Encode(image.data());
            w.WriteParam(image.data(), image.size());
            w.WriteUInt8(1);
            w.WriteUInt8(1);
          }};
}

// Export and import share the body and so the file name: in the long input the import asks for the
// file that the export just before it was told to write.
TSampleFrame Transfer(uint16_t code) {
  return {code, [](TFrameWriter& w) {
            Handle(w);
            Position(w);
            w.WriteStringParam("fuzz.txt");
            w.WriteUInt8(',');
            // Has to equal the number of fields NameAmountFields returns, as the images follow
            // directly.
            w.WriteUInt16(2);
            std::array<uint8_t, kFieldDescriptorSize> image{};
            // The vector is a temporary, but the range for keeps it alive until the loop ends.
            for (const TFieldDescriptor& field : NameAmountFields()) {
              field.Encode(image.data());
              w.WriteParam(image.data(), image.size());
            }
            w.WriteStringParam("yyyy-mm-dd");
            w.WriteStringParam("hh:nn:ss");
            w.WriteUInt8('.');
            w.WriteBool(true);
            w.WriteBool(true);
          }};
}

// A stream of no records: the signature alone does not load, and its load is refused coded.
TSampleFrame LoadStream() {
  return {REQUEST_LOADFROMSTREAM, [](TFrameWriter& w) {
            Handle(w);
            Position(w);
            // Forty bytes of value 1, enough to get past an empty-input check but no table stream.
            // Their length is sent on its own and again with the parameter, and the two agree.
            const std::vector<uint8_t> stream(40, 1);
            w.WriteInt32(static_cast<int32_t>(stream.size()));
            w.WriteParam(stream.data(), stream.size());
            w.WriteUInt8(2);
            w.WriteBool(true);
            w.WriteBool(true);
          }};
}

// Carries no cursor handle, so it needs only the short prologue. Each value is a marker byte 1
// followed by the data: "a" takes 1 + 4 = 5 bytes, which is why "b" is placed at offset 5, and "b"
// takes 1 + 8 = 9.
TSampleFrame Procedure() {
  return {
      REQUEST_PROCEDURE, [](TFrameWriter& w) {
        w.WriteStringParam("Sum");
        std::vector<TFieldDescriptor> params = {Field(1, "a", fdInteger), Field(2, "b", fdBlob, 0, fsMemo)};
        // Size and offset are set by hand because these values are laid out from 0, while Place
        // would start behind the record header.
        params[1].PhysicalSize = 8;
        params[1].RecordOffset = 5;
        w.WriteUInt16(2);
        std::array<uint8_t, kFieldDescriptorSize> image{};
        for (const TFieldDescriptor& param : params) {
          param.Encode(image.data());
          w.WriteParam(image.data(), image.size());
        }
        std::array<uint8_t, 5> number{1};
        // The bytes become 1, 7, 0, 0, 0: the marker, then 7 in little-endian order.
        PutInt32LE(number.data() + 1, 7);
        w.WriteParam(number.data(), number.size());
        std::array<uint8_t, 9> blob{1};
        // The 3 is the length of "abc", which travels as a parameter of its own after the fixed
        // part; the last four bytes stay zero.
        PutInt32LE(blob.data() + 1, 3);
        w.WriteParam(blob.data(), blob.size());
        w.WriteParam("abc", 3);
      }};
}

}  // namespace

// Gives twelve inputs: the long one, six single requests, four information requests and the
// procedure call. In the long one the order matters, since later frames use what earlier ones
// made: "fz" is renamed to "fz3" before "fz3" is deleted, and the copy "fz2" goes last.
std::vector<std::vector<uint8_t>> SampleTableInputs() {
  std::vector<std::vector<uint8_t>> inputs;
  // The whole life of a table in one connection.
  inputs.push_back(SampleInput(kWithCursor, {Create("fz"),
                                             Open("fz"),
                                             {REQUEST_SAVETOSTREAM,
                                              [](TFrameWriter& w) {
                                                Handle(w);
                                                Position(w);
                                                w.WriteUInt8(1);
                                                w.WriteBool(true);
                                              }},
                                             LoadStream(),
                                             AddIndex(REQUEST_ADDSECONDARYINDEX),
                                             AddIndex(REQUEST_ADDPRIMARYINDEX),
                                             Transfer(REQUEST_EXPORTTABLE),
                                             Transfer(REQUEST_IMPORTTABLE),
                                             {REQUEST_DELETEINDEX,
                                              [](TFrameWriter& w) {
                                                Handle(w);
                                                Position(w);
                                                w.WriteStringParam("ByName");
                                              }},
                                             {REQUEST_DELETEALLINDEXES,
                                              [](TFrameWriter& w) {
                                                Handle(w);
                                                Position(w);
                                              }},
                                             {REQUEST_EMPTYTABLE, Handle},
                                             Named(REQUEST_COPYTABLE, {"", "fz2"}, {1, 1}),
                                             Close(),
                                             {REQUEST_ALTERTABLE,
                                              [](TFrameWriter& w) {
                                                Handle(w);
                                                w.WriteStringParam("fz");
                                                Properties(w);
                                                w.WriteBool(true);
                                                w.WriteBool(true);
                                                w.WriteBool(true);
                                                // Sends the whole new definition, not just the
                                                // difference. It names ByAmount again after all
                                                // indexes were deleted, and the optimize request
                                                // further down relies on that index.
                                                Definitions(w, true);
                                              }},
                                             Named(REQUEST_REPAIRTABLE, {"fz"}, {1, 0, 1, 1, 0}),
                                             Named(REQUEST_REPAIRTABLE, {"fz"}, {0, 0, 1, 1, 1}),
                                             Named(REQUEST_UPGRADETABLE, {"fz"}, {1, 1}),
                                             Named(REQUEST_OPTIMIZETABLE, {"fz", "ByAmount"}, {1, 1}),
                                             Named(REQUEST_RENAMETABLE, {"fz", "fz3"}, {}),
                                             Named(REQUEST_DELETETABLE, {"fz3"}, {}),
                                             Named(REQUEST_DELETETABLE, {"fz2"}, {})}));
  // Each request alone, on a cursor with no table.
  for (const TSampleFrame& frame :
       {Create("fz4"), Named(REQUEST_DELETETABLE, {"fz4"}, {}), Named(REQUEST_RENAMETABLE, {"a", "../b"}, {}),
        AddIndex(REQUEST_ADDSECONDARYINDEX), LoadStream(), Transfer(REQUEST_IMPORTTABLE)}) {
    // A separate input means a separate prologue, so no frame here can lean on an Open before it.
    inputs.push_back(SampleInput(kWithCursor, {frame}));
  }
  for (const uint16_t code :
       {REQUEST_GETSERVERNAME, REQUEST_GETSERVERDESC, REQUEST_GETDATETIME, REQUEST_GETUTCDATETIME}) {
    // No item is written and no cursor is used, so the prologue is cut to its first two steps.
    inputs.push_back(SampleInput(1 | 2, {{code, {}}}));
  }
  inputs.push_back(SampleInput(1 | 2, {Procedure()}));
  return inputs;
}

}  // namespace vaskor::test
