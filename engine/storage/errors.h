// The error codes, their names and texts and the error context stand in engine/runtime, the lowest floor
// that raises them; storage code may keep including them by this name.
#pragma once

#include "engine/runtime/errors.h"
