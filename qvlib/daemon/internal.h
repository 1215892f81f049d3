// daemon/internal.h - what the daemon's command-line options share with
// daemon mode itself.
#ifndef QVLIB_DAEMON_INTERNAL_H
#define QVLIB_DAEMON_INTERNAL_H

#include <cstdint>

namespace qv {

// QVSetDaemonDir. With detach, the process first leaves the one that
// started it (see QVSetDaemonDir); a service stays the process its service
// manager started and watches.
int32_t EnterDaemonMode(const char* directory, bool detach);

}  // namespace qv

#endif  // QVLIB_DAEMON_INTERNAL_H
