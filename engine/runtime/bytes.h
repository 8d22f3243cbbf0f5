// The little-endian helpers and the bounds-checked reader and writer stand in platform/rtl, where the
// dataset framework reaches them too; engine code may keep including them by this name.
#pragma once

#include "platform/rtl/bytes.h"
