// The crash report: exception names, the short message, the report text and
// its outputs (standard error, the error log file, the system log).
//
// Everything up to the call-stack section is built by hand in a static
// buffer and written out before that section starts: the section needs the
// heap, the unwinder and the symbol reader, any of which the crash may have
// broken, so it runs in a child process that the report waits for with a
// bound. A child that hangs or dies costs the section, nothing else.
//
// The child inherits the locks that the crash left taken, the allocator's
// among them: a thread that crashed inside malloc, or any other thread in
// there at that moment, leaves its arena locked for good in the child. So
// the child first walks the stack without the heap and sends the bare
// return addresses, then tries one allocation, and says when it came back;
// only then does it read symbols, which allocate all the time. A child
// whose allocation does not come back within a second is stuck on such a
// lock, and the section keeps the bare addresses.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/backtrace.h>
#include <qvlib/identity.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/internal.h"
#include "diag/crash.h"
#include "diag/internal.h"

namespace qv {
namespace {

struct ExceptionName {
  uint32_t code;
  const char* name;
  const char* description;
};

constexpr ExceptionName kExceptionNames[] = {
    {0x80000002, "DATATYPE_MISALIGNMENT",
     "The thread tried to read or write data that is misaligned on hardware that does not "
     "provide alignment. For example, 16-bit values must be aligned on 2-byte boundaries; 32-bit "
     "values on 4-byte boundaries, and so on."},
    {0x80000003, "BREAKPOINT", "A breakpoint was encountered."},
    {0x80000004, "SINGLE_STEP",
     "A trace trap or other single-instruction mechanism signaled that one instruction has been "
     "executed."},
    {0xC0000005, "ACCESS_VIOLATION",
     "The thread tried to read from or write to a virtual address for which it does not have the "
     "appropriate access."},
    {0xC0000006, "IN_PAGE_ERROR",
     "The thread tried to access a page that was not present, and the system was unable to load "
     "the page. For example, this exception might occur if a network connection is lost while "
     "running a program over the network."},
    {0xC000001D, "ILLEGAL_INSTRUCTION", "The thread tried to execute an invalid instruction."},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION",
     "The thread tried to continue execution after a noncontinuable exception occurred."},
    {0xC0000026, "INVALID_DISPOSITION",
     "An exception handler returned an invalid disposition to the exception dispatcher. "
     "Programmers using a high-level language such as C should never encounter this exception."},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED",
     "The thread tried to access an array element that is out of bounds and the underlying "
     "hardware supports bounds checking."},
    {0xC000008D, "FLT_DENORMAL_OPERAND",
     "One of the operands in a floating-point operation is denormal. A denormal value is one that "
     "is too small to represent as a standard floating-point value."},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO",
     "The thread tried to divide a floating-point value by a floating-point divisor of zero."},
    {0xC000008F, "FLT_INEXACT_RESULT",
     "The result of a floating-point operation cannot be represented exactly as a decimal "
     "fraction."},
    {0xC0000090, "FLT_INVALID_OPERATION",
     "This exception represents any floating-point exception not included in this list."},
    {0xC0000091, "FLT_OVERFLOW",
     "The exponent of a floating-point operation is greater than the magnitude allowed by the "
     "corresponding type."},
    {0xC0000092, "FLT_STACK_CHECK",
     "The stack overflowed or underflowed as the result of a floating-point operation."},
    {0xC0000093, "FLT_UNDERFLOW",
     "The exponent of a floating-point operation is less than the magnitude allowed by the "
     "corresponding type."},
    {0xC0000094, "INT_DIVIDE_BY_ZERO",
     "The thread tried to divide an integer value by an integer divisor of zero."},
    {0xC0000095, "INT_OVERFLOW",
     "The result of an integer operation caused a carry out of the most significant bit of the "
     "result."},
    {0xC0000096, "PRIV_INSTRUCTION",
     "The thread tried to execute an instruction whose operation is not allowed in the current "
     "machine mode."},
    {0xC00000FD, "STACK_OVERFLOW", "The thread used up its stack."},
};

constexpr ExceptionName kUnknownException = {0, "UNKNOWN", "An unknown exception occured."};

const ExceptionName& NameOf(uint32_t code) {
  for (const ExceptionName& entry : kExceptionNames) {
    if (entry.code == code) return entry;
  }
  return kUnknownException;
}

constexpr size_t kReportSize = 8192;
constinit char reportBuffer[kReportSize] = {};

// Room for a directory of PATH_MAX bytes and the file name.
constexpr size_t kCrashNameSize = 4096 + 64;
constinit char crashDumpName[kCrashNameSize] = {};
constinit char errorLogName[kCrashNameSize] = {};

// How long the report waits for its call-stack section, and for the
// child's allocation to come back: an allocation takes microseconds, or
// never ends.
constexpr uint64_t kStackSectionMs = 10000;
constexpr uint64_t kAllocationMs = 1000;
constexpr size_t kStackChildStack = 8u << 20;
// Past the allocator's per-thread caches, which take no lock, and below the
// size it maps directly: an allocation that takes the arena's lock.
constexpr size_t kProbeSize = 64 * 1024;

// What the child sends between the bare addresses and the symbolised
// frames: the end of the addresses, and that an allocation came back.
constexpr char kAddressesEnd = '\0';
constexpr char kHeapUsable = '\1';

// The bare addresses, kept aside until the child says whether symbols come.
constexpr size_t kAddressesSize = kBacktraceFrames * 48;
constinit char addressBuffer[kAddressesSize] = {};

bool IsAccessViolationWithAddress(const CrashEvent& event) {
  return event.code == kCodeAccessViolation && event.parameterCount >= 2;
}

void AddAddress(FixedText& text, const CrashEvent& event) {
  if (event.context != nullptr) {
    text.Hex(event.address, 16);
  } else {
    text.Add("????????????????");
  }
}

void AddRegister(FixedText& text, const char* name, uint64_t value, bool endOfLine) {
  text.Add(name);
  text.Add(": 0x");
  text.Hex(value, 16);
  text.Add("\t");
  if (endOfLine) text.Add("\r\n");
}

void AddRegisters(FixedText& text, const ucontext_t* context) {
  const greg_t* r = context->uc_mcontext.gregs;
  struct Named {
    const char* name;
    int index;
  };
  static constexpr Named kInteger[] = {
      {"Rax", REG_RAX}, {"Rcx", REG_RCX}, {"Rdx", REG_RDX}, {"Rbx", REG_RBX}, {"Rbp", REG_RBP},
      {"Rsi", REG_RSI}, {"Rdi", REG_RDI}, {"R8", REG_R8},   {"R9", REG_R9},   {"R10", REG_R10},
      {"R11", REG_R11}, {"R12", REG_R12}, {"R13", REG_R13}, {"R14", REG_R14}, {"R15", REG_R15},
  };
  constexpr size_t kIntegers = sizeof(kInteger) / sizeof(kInteger[0]);
  for (size_t i = 0; i < kIntegers; ++i) {
    AddRegister(text, kInteger[i].name, static_cast<uint64_t>(r[kInteger[i].index]),
                i % 2 == 1 || i + 1 == kIntegers);
  }
  // The kernel keeps cs in the low 16 bits of this word and ss in the top 16.
  auto segments = static_cast<uint64_t>(r[REG_CSGSFS]);
  AddRegister(text, "SegSs", (segments >> 48) & 0xffff, false);
  AddRegister(text, "Rsp", static_cast<uint64_t>(r[REG_RSP]), true);
  AddRegister(text, "SegCs", segments & 0xffff, false);
  AddRegister(text, "Rip", static_cast<uint64_t>(r[REG_RIP]), true);
  AddRegister(text, "EFlags", static_cast<uint64_t>(r[REG_EFL]), true);
}

// The header, the thread state and the registers.
void BuildHead(FixedText& text, const CrashEvent& event, uint32_t flags) {
  const ExceptionName& name = NameOf(event.code);
  text.Add("A fatal exception 0x");
  text.Hex(event.code, 8);
  text.Add(" (");
  text.Add(name.name);
  text.Add(") occured at 0x");
  AddAddress(text, event);
  text.Add(" in ");
  text.Add(QVProgramName());
  if (IsAccessViolationWithAddress(event)) {
    text.Add(event.parameters[0] != 0 ? " : bad write at address 0x" : " : bad read at address 0x");
    text.Hex(event.parameters[1], 16);
  }
  text.Add(". ");
  text.Add(name.description);
  text.Add("\r\n");
  const QVThreadState* state = (flags & CRASH_VERBOSE) != 0 ? RecordedState() : nullptr;
  if (state != nullptr) {
    text.Add("\r\nLast thread state: ");
    text.Add(state->text != nullptr && state->length > 0 ? state->text : "??");
    text.Add("\r\n  at ");
    text.Add(state->file != nullptr ? state->file : "??");
    text.Add(":");
    text.Decimal(state->line);
    text.Add("\r\n  ");
    text.Decimal(MicrosecondsSince(state->time));
    text.Add(" us ago.");
  }
  text.Add("\r\n\r\n");
  if (event.context != nullptr) AddRegisters(text, event.context);
}

// ---- the call-stack section, in a child -------------------------------------

struct StackWriter {
  int fd;
  size_t room;  // bytes the report can still take
};

void WriteFrameLine(void* arg, uint64_t address, const char* module, const char* function,
                    const char* file, int32_t line) {
  auto* writer = static_cast<StackWriter*>(arg);
  if (writer->room == 0 || module == nullptr || function == nullptr || file == nullptr) return;
  char lineText[2 * 4096 + 256];
  int n = Format(lineText, sizeof(lineText), "%s (%s:%d) [%s:%p]\r\n", function, file,
                 static_cast<int>(line), module, reinterpret_cast<void*>(address));
  if (n <= 0) return;
  size_t length = static_cast<size_t>(n) < sizeof(lineText) ? static_cast<size_t>(n)
                                                            : sizeof(lineText) - 1;
  if (length > writer->room) length = writer->room;
  WriteFully(writer->fd, lineText, length);
  writer->room -= length;
}

struct StackJob {
  QVBacktrace* trace;
  StackWriter writer;
};

constinit StackJob* stackJob = nullptr;

void PrintStackJob() {
  const void* const blacklist[] = {BacktraceGetAddress(), nullptr};
  QVBacktracePrintWithBlacklist(stackJob->trace, WriteFrameLine, &stackJob->writer, blacklist,
                                1);
}

// One "?? (??:-1) [??:address]" line per frame, the form of a frame whose
// symbols are unknown.
void SendAddresses(int fd, const QVBacktrace* trace) {
  const uint64_t* frames = nullptr;
  const uint32_t count = BacktraceFrames(trace, &frames);
  for (uint32_t i = 0; i < count && frames[i] != 0; ++i) {
    char line[64];
    FixedText text(line, sizeof(line));
    text.Add("?? (??:-1) [??:");
    text.Hex(frames[i], 16);
    text.Add("]\r\n");
    WriteFully(fd, text.Text(), text.Length());
  }
  WriteFully(fd, &kAddressesEnd, 1);
}

// Whether the heap can still be had: this call returns only then.
void ProbeHeap() {
  void* volatile block = std::malloc(kProbeSize);
  std::free(block);
}

[[noreturn]] void StackChild(const CrashEvent& event, int fd, size_t room) {
  // A fault here ends this child, not the report waiting for it.
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
  }
  ResetBacktraceLocksInChild();
  // The walk starts from the crashed thread's own stack, so the record is
  // taken here; symbols are read on a stack of generous size, since the
  // handler may be running on the small alternate one.
  StackJob job{BacktraceOfCrash(event.context), {fd, room}};
  SendAddresses(fd, job.trace);
  ProbeHeap();
  WriteFully(fd, &kHeapUsable, 1);
  stackJob = &job;
  void* stack = mmap(nullptr, kStackChildStack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    PrintStackJob();
    _exit(0);
  }
  static ucontext_t caller;
  static ucontext_t walker;
  getcontext(&walker);
  walker.uc_stack.ss_sp = stack;
  walker.uc_stack.ss_size = kStackChildStack;
  walker.uc_link = &caller;
  makecontext(&walker, PrintStackJob, 0);
  swapcontext(&caller, &walker);
  _exit(0);
}

// What the report has heard from the child so far.
struct StackReading {
  FixedText addresses{addressBuffer, kAddressesSize};
  bool addressesDone = false;
  bool heapUsable = false;
};

// Sorts a chunk from the child: addresses, the two marks, frames.
void TakeChunk(StackReading& reading, FixedText& text, const char* chunk, size_t size) {
  size_t i = 0;
  while (i < size && !reading.heapUsable) {
    if (!reading.addressesDone) {
      const char* end = static_cast<const char*>(std::memchr(chunk + i, kAddressesEnd, size - i));
      const size_t length = end != nullptr ? static_cast<size_t>(end - (chunk + i)) : size - i;
      reading.addresses.Add(chunk + i, length);
      i += length;
      if (end != nullptr) {
        reading.addressesDone = true;
        ++i;
      }
    } else {
      reading.heapUsable = chunk[i++] == kHeapUsable;
    }
  }
  if (i < size) text.Add(chunk + i, size - i);
}

// Appends the frames to text, waiting at most kStackSectionMs for them, and
// at most kAllocationMs from the bare addresses to the child's allocation. Without symbols the
// section says so and lists the bare addresses.
void AppendStackSection(FixedText& text, const CrashEvent& event) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  size_t room = kReportSize - 1 - text.Length();
  pid_t child = _Fork();
  if (child == 0) {
    close(ends[0]);
    StackChild(event, ends[1], room);
  }
  close(ends[1]);
  if (child < 0) {
    close(ends[0]);
    return;
  }
  const uint64_t start = os::MonotonicMilliseconds();
  uint64_t deadline = start + kStackSectionMs;
  StackReading reading;
  bool ended = false;
  char chunk[1024];
  for (;;) {
    const uint64_t now = os::MonotonicMilliseconds();
    if (now >= deadline) break;
    struct pollfd p = {ends[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(deadline - now));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = read(ends[0], chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    const bool waitingForHeap = reading.addressesDone && !reading.heapUsable;
    TakeChunk(reading, text, chunk, static_cast<size_t>(n));
    if (reading.addressesDone && !reading.heapUsable && !waitingForHeap) {
      deadline = std::min(deadline, os::MonotonicMilliseconds() + kAllocationMs);
    } else if (reading.heapUsable) {
      deadline = start + kStackSectionMs;
    }
  }
  close(ends[0]);
  if (!ended) kill(child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!reading.heapUsable && reading.addressesDone) {
    text.Add("(no symbols: the heap is locked or broken)\r\n");
    text.Add(reading.addresses.Text(), reading.addresses.Length());
  }
}

// ---- outputs ------------------------------------------------------------------

int OpenErrorLog() {
  if (errorLogName[0] == '\0') return -1;
  return open(errorLogName, O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, 0600);
}

// One error event with the whole report, in the system log's datagram form,
// sent by hand: syslog(3) may allocate.
void SendToSystemLog(const char* report, size_t length) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, "/dev/log", sizeof("/dev/log"));
  static char datagram[kReportSize + 512];
  FixedText text(datagram, sizeof(datagram));
  text.Add("<11>");  // user facility, error severity
  text.Add(QVProgramName());
  text.Add("[");
  text.Decimal(static_cast<uint64_t>(getpid()));
  text.Add("]: ");
  text.Add(report, length);
  sendto(fd, text.Text(), text.Length(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
         sizeof(address));
  close(fd);
}

}  // namespace

// ---- shared helpers -------------------------------------------------------------

void FixedText::Add(const char* text) { Add(text, std::strlen(text)); }

void FixedText::Add(const char* text, size_t length) {
  size_t room = capacity_ - 1 - length_;
  if (length > room) length = room;
  std::memcpy(buffer_ + length_, text, length);
  length_ += length;
  buffer_[length_] = '\0';
}

void FixedText::Hex(uint64_t value, int digits) {
  char out[16];
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = "0123456789ABCDEF"[value & 0xf];
    value >>= 4;
  }
  Add(out, static_cast<size_t>(digits));
}

void FixedText::Decimal(uint64_t value) {
  char out[20];
  int i = 20;
  do {
    out[--i] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  Add(out + i, static_cast<size_t>(20 - i));
}

void FixedText::SignedDecimal(int64_t value) {
  if (value < 0) {
    Add("-");
    Decimal(static_cast<uint64_t>(0) - static_cast<uint64_t>(value));
  } else {
    Decimal(static_cast<uint64_t>(value));
  }
}

const QVThreadState* RecordedState() {
  const MessageContext* context = CurrentContext();
  return context != nullptr && context->state.time != 0 ? &context->state : nullptr;
}

uint64_t MicrosecondsSince(uint64_t time) {
  uint64_t now = os::NowMicroseconds1601();
  return now > time ? now - time : 0;
}

void WriteFully(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

bool IsHandledCode(uint32_t code) {
  switch (code) {
    case kCodeMisaligned:
    case kCodeAccessViolation:
    case kCodeInPageError:
    case kCodeIllegalInstruction:
    case kCodeArrayBounds:
    case kCodePrivileged:
    case kCodeStackOverflow:
      return true;
    default:
      return false;
  }
}

void ShortMessage(const CrashEvent& event, char* buffer) {
  FixedText text(buffer, kShortMessageSize);
  text.Add("caught exception 0x");
  text.Hex(event.code, 8);
  text.Add(" (");
  text.Add(NameOf(event.code).name);
  text.Add(") at 0x");
  AddAddress(text, event);
  if (IsAccessViolationWithAddress(event)) {
    text.Add(event.parameters[0] != 0 ? " writing at 0x" : " reading at 0x");
    text.Hex(event.parameters[1], 16);
  }
}

void WriteCrashReport(const CrashEvent& event, uint32_t flags) {
  int savedErrno = errno;
  FixedText text(reportBuffer, kReportSize);
  BuildHead(text, event, flags);
  int log = (flags & CRASH_LOG) != 0 ? OpenErrorLog() : -1;
  // The head goes out before the call-stack section is tried.
  if ((flags & CRASH_STDERR) != 0) WriteFully(2, text.Text(), text.Length());
  if (log >= 0) WriteFully(log, text.Text(), text.Length());
  if ((flags & CRASH_STACK) != 0 && QVBacktraceAvailable() != 0 && event.context != nullptr) {
    size_t head = text.Length();
    text.Add("\r\nC stack frame:\r\n");
    AppendStackSection(text, event);
    if ((flags & CRASH_STDERR) != 0) WriteFully(2, text.Text() + head, text.Length() - head);
    if (log >= 0) WriteFully(log, text.Text() + head, text.Length() - head);
  }
  if (log >= 0) close(log);
  if ((flags & CRASH_SYSLOG) != 0) SendToSystemLog(text.Text(), text.Length());
  errno = savedErrno;
}

const char* CrashDumpName() { return crashDumpName; }
const char* ErrorLogName() { return errorLogName; }

void SetCrashFileNames(const char* directory) {
  auto pid = static_cast<unsigned long long>(getpid());
  Format(crashDumpName, kCrashNameSize, "%s/CRASH-%I64u.DMP", directory, pid);
  Format(errorLogName, kCrashNameSize, "%s/ERRORLOG-%I64u.TXT", directory, pid);
}

}  // namespace qv
