// The progress and log events that datasets and databases of the component layer share.
// Invariant: the sender is always the component that raises the event.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vaskor {

class TComponent;

using TProgressEvent = std::function<void(TComponent& sender, uint16_t percentDone)>;
using TSteppedProgressEvent =
    std::function<void(TComponent& sender, const std::string& step, uint16_t percentDone)>;
using TLogEvent = std::function<void(TComponent& sender, const std::string& logMessage)>;

}  // namespace vaskor
