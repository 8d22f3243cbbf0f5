// The field-size rules stand in engine/runtime, where the expression code sizes its values by them;
// storage code may keep including them by this name.
#pragma once

#include "engine/runtime/fieldsize.h"
