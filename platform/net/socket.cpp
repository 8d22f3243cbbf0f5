#include "platform/net/socket.h"
