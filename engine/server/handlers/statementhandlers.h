// The main-port handlers of SQL statement requests (790 to 830): a statement of the session's database,
// prepared and executed as a local program would, its result cursor served as any other cursor.
// Invariant: a statement handle names one statement of the requesting session; its result cursor's
// handle goes with it, and neither goes while a request uses it.
#pragma once

#include <cstdint>

#include "engine/server/handlers/requestcontext.h"

namespace vaskor {

// The handler of a statement request code (790 to 830), or nullptr.
TRequestHandler FindStatementHandler(uint16_t code);

}  // namespace vaskor
