// The main-port handlers of the BLOB requests (640 to 700) and the filter requests (720 to 760) of a
// remote cursor. Invariant: a BLOB or filter is named only through the cursor the request names and the
// ids the server itself gave out, and a request nested in another's callback wait never frees, drops or
// switches what a cursor of the outer request holds (11308).
#pragma once

#include <cstdint>

#include "engine/server/handlers/requestcontext.h"

namespace vaskor {

// Bytes of a BLOB value one read reply carries at most; the client asks again for the rest.
inline constexpr int32_t kMaxBlobReadBytes = 16 * 1024 * 1024;

// The handler of a BLOB request code (640 to 700), or nullptr.
TRequestHandler FindBlobHandler(uint16_t code);
// The handler of a filter request code (720 to 760), or nullptr.
TRequestHandler FindFilterHandler(uint16_t code);

}  // namespace vaskor
