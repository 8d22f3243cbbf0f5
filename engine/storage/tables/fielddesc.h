// The field descriptor stands in engine/runtime, where the expression code describes custom function
// arguments with it; storage code may keep including it by this name.
#pragma once

#include "engine/runtime/fielddesc.h"
