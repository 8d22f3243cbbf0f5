// The engine runtime library in one include: handles and timers, digests, cipher and compression,
// key encoding and collation, scalar utilities, record bitmaps, strings, paths, calendar and matching.
#pragma once

#include "engine/runtime/bitmap.h"
#include "engine/runtime/blowfish.h"
#include "engine/runtime/calendar.h"
#include "engine/runtime/convert.h"
#include "engine/runtime/exprtext.h"
#include "engine/runtime/exptoken.h"
#include "engine/runtime/exprwire.h"
#include "engine/runtime/fieldtypes.h"
#include "engine/runtime/keys.h"
#include "engine/runtime/localestringlist.h"
#include "engine/runtime/matching.h"
#include "engine/runtime/md5.h"
#include "engine/runtime/paths.h"
#include "engine/runtime/safeobj.h"
#include "engine/runtime/scalars.h"
#include "engine/runtime/strings.h"
#include "engine/runtime/threadtimer.h"
#include "engine/runtime/zlibcomp.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/bytes.h"
