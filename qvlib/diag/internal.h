// diag/internal.h - what the diagnostics offer initialisation: backtraces,
// the crash handlers, crash file names and the crash report.
#ifndef QVLIB_DIAG_INTERNAL_H
#define QVLIB_DIAG_INTERNAL_H

#include <cstddef>
#include <cstdint>

struct QVBacktrace;

namespace qv {

// ---- backtraces -------------------------------------------------------------

inline constexpr uint32_t kBacktraceFrames = 256;

// The start of QVBacktraceGet, as the symbols see it (for blacklists).
const void* BacktraceGetAddress();

// In a child forked from a crashing thread: the symbol lock free again,
// whoever held it.
void ResetBacktraceLocksInChild();

// QVBacktraceGetFromNative without the heap, for the crash report: the
// record is one static record, refilled by each call.
QVBacktrace* BacktraceOfCrash(const void* context);

// The return addresses of a record (the interrupted instruction first, for
// a record of a context) and their number.
uint32_t BacktraceFrames(const QVBacktrace* trace, const uint64_t** frames);

// ---- crash handling ---------------------------------------------------------

// Installs the crash signal handlers (keeping the actions they replace),
// clears the process-wide exception handler, and gives the calling thread
// its alternate signal stack; installs the hooks through which the core
// reaches the crash report. Not for embedded use.
void InstallCrashHandlers();

// Embedded: only failed assertions write their crash report; the host keeps
// its signal handlers.
void InstallAssertionReport();

// Sets both crash file names for the directory and the current process id.
void SetCrashFileNames(const char* directory);

}  // namespace qv

#endif  // QVLIB_DIAG_INTERNAL_H
