// Blocking TCP sockets on POSIX with poll for time-outs: the only place that reaches the network.
#pragma once
