// The engine-side session (see session.h).
// Invariant: a session never outlives the engine that owns it.
#include "engine/storage/session.h"

#include <utility>

namespace vaskor {

TDataSession::TDataSession(TDataEngine& engine) : engine_(engine) {}

TDataSession::~TDataSession() = default;

void TDataSession::SetSessionName(std::string name) {
  sessionName_ = std::move(name);
}

}  // namespace vaskor
