// What a main-port request handler works with: the logged-in session, its handles, the decoded
// request and the reply under construction. Invariant: a handler reads only through `Request` (every
// item bounded by the frame) and raises on failure; the dispatch turns the exception into the error
// reply and releases the session lock either way.
#pragma once

#include <cstdint>
#include <string>

namespace vaskor {

class TDataEngine;
class TFrameReader;
class TFrameWriter;
class THandleTable;
class TServerSession;

struct TRequestContext {
  TDataEngine& Engine;
  TServerSession& Session;
  THandleTable& Handles;      // the session's
  TFrameReader& Request;      // decoded, read position at the first item
  TFrameWriter& Reply;        // begun with result code 0; the request loop finishes and sends it
  int64_t ClientVersion = 0;  // x 10000, as connect or reconnect delivered it
  // Served inside another request's callback wait: it raises no callbacks of its own.
  bool Nested = false;
  // What the log line of a failed request adds to the error (a statement's SQL text).
  std::string ErrorInfo{};
};

using TRequestHandler = void (*)(TRequestContext& context);

// The handler of a cursor request code (150 to 451, 710, 1270 to 1360), or nullptr.
TRequestHandler FindCursorHandler(uint16_t code);
// The handler of a table or index maintenance request (470 to 630), or nullptr.
TRequestHandler FindTableHandler(uint16_t code);
// The handler of a server information or procedure request (1090, 1100, 1240, 1250, 1251), or nullptr.
TRequestHandler FindServerInfoHandler(uint16_t code);

}  // namespace vaskor
