// The BCD record and its conversions stand in platform/rtl, where the dataset framework reaches them too;
// engine code may keep including them by this name.
#pragma once

#include "platform/rtl/bcd.h"
