// The main-port handlers of remote cursor requests.
#include "engine/server/requestcontext.h"

namespace vaskor {

TRequestHandler FindCursorHandler(uint16_t /*code*/) { return nullptr; }

}  // namespace vaskor
