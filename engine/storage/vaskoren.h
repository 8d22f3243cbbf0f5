// The storage engine's chief header: everything a user of the storage engine includes.
// Invariant: it only gathers the storage headers; nothing is declared here.
#pragma once

#include "engine/runtime/errors.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/session.h"
