// The blocks that main-port replies carry about a server-side cursor: its state, its table's structure,
// its description and a result cursor's field definitions. Invariant: each block is written item for
// item in the order and width the remote cursor reads it, from the cursor's own current values.
#pragma once

#include <cstdint>

namespace vaskor {

class TDataCursor;
class TFrameWriter;

// Logical and physical record number, visible record count, last record slot, last auto-increment
// value, last update, total record count, the bookmark of the current record, BOF, EOF.
void WriteCursorState(TFrameWriter& reply, TDataCursor& cursor);

// The shared table's flags, headers and descriptors, as an open reply carries them the first time the
// table is opened. `userReadOnly`: the user may neither insert, update nor delete on the database. The
// password text goes only to clients of 4.16 and later.
void WriteTableStructure(TFrameWriter& reply, TDataCursor& cursor, bool userReadOnly, int64_t clientVersion);

// The handle the client knows the cursor by, its table name and its four open-mode flags.
void WriteCursorDescription(TFrameWriter& reply, int32_t handle, TDataCursor& cursor);

// The field count and each field's descriptor; a computed field's expression follows in wire form,
// its token classes numbered for the client's version.
void WriteResultFieldDefs(TFrameWriter& reply, TDataCursor& cursor, int64_t clientVersion);

}  // namespace vaskor
