// The crash dump: an ELF core file of the crashing thread that gdb opens
// together with the program. It holds the thread's registers (NT_PRSTATUS),
// the process description (NT_PRPSINFO), the auxiliary vector (NT_AUXV, by
// which gdb finds where the program was loaded), the mapped files (NT_FILE)
// and the memory of the thread's stack and of the files' writable data.
// Built with plain system calls and static buffers: the heap may be broken.
#define QV_SOURCE "qvlib/qvlib"
#include "callsite.h"

#include <qvlib/identity.h>

#include <asm/prctl.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/procfs.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/internal.h"
#include "diag/crash.h"

namespace qv {
namespace {

struct Mapping {
  uint64_t start;
  uint64_t end;
  uint64_t offset;
  bool readable;
  bool writable;
  bool executable;
  bool shared;
  const char* path;  // "" for anonymous memory; valid during the visit only
};

constexpr size_t kMapsBufferSize = 16384;
constinit char mapsBuffer[kMapsBufferSize] = {};

uint64_t ParseHex(const char*& p) {
  uint64_t value = 0;
  for (;; ++p) {
    int digit = HexDigitValue(*p);
    if (digit < 0) return value;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
}

bool ParseMapping(char* line, Mapping* mapping) {
  const char* p = line;
  mapping->start = ParseHex(p);
  if (*p++ != '-') return false;
  mapping->end = ParseHex(p);
  if (*p++ != ' ' || std::strlen(p) < 5) return false;
  mapping->readable = p[0] == 'r';
  mapping->writable = p[1] == 'w';
  mapping->executable = p[2] == 'x';
  mapping->shared = p[3] == 's';
  p += 5;
  mapping->offset = ParseHex(p);
  // Device and inode, then the path after the padding.
  for (int field = 0; field < 2; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
  }
  while (*p == ' ') ++p;
  mapping->path = p;
  return true;
}

// Calls visit(mapping) for each line of /proc/self/maps.
template <typename Visit>
void ForEachMapping(Visit&& visit) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  size_t held = 0;
  for (;;) {
    ssize_t n = read(fd, mapsBuffer + held, kMapsBufferSize - 1 - held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    held += static_cast<size_t>(n);
    mapsBuffer[held] = '\0';
    char* line = mapsBuffer;
    for (char* end; (end = std::strchr(line, '\n')) != nullptr; line = end + 1) {
      *end = '\0';
      Mapping mapping{};
      if (ParseMapping(line, &mapping)) visit(mapping);
    }
    held = static_cast<size_t>(mapsBuffer + held - line);
    std::memmove(mapsBuffer, line, held);
    if (held == kMapsBufferSize - 1) held = 0;  // an impossible line: dropped
  }
  close(fd);
}

bool IsFile(const Mapping& mapping) { return mapping.path[0] == '/'; }

// ---- what goes in -------------------------------------------------------------

constexpr size_t kMaxFiles = 4096;
constexpr size_t kMaxLoads = 512;

struct FileEntry {
  uint64_t start;
  uint64_t end;
  uint64_t pageOffset;
};

struct Load {
  uint64_t start;
  uint64_t end;
  uint32_t flags;
};

constinit FileEntry files[kMaxFiles] = {};
constinit Load loads[kMaxLoads] = {};
constinit char auxv[8192] = {};

struct Plan {
  size_t fileCount;
  size_t fileNameBytes;
  size_t loadCount;
  size_t auxvBytes;
};

uint32_t SegmentFlags(const Mapping& m) {
  return (m.readable ? PF_R : 0) | (m.writable ? PF_W : 0) | (m.executable ? PF_X : 0);
}

Plan MakePlan(uint64_t stackPointer) {
  Plan plan{};
  // The red zone below the stack pointer belongs to the crashed function.
  uint64_t stackFrom = (stackPointer - 128) & ~static_cast<uint64_t>(4095);
  bool stackTaken = false;
  ForEachMapping([&](const Mapping& m) {
    if (IsFile(m) && plan.fileCount < kMaxFiles) {
      files[plan.fileCount++] = {m.start, m.end, m.offset / 4096};
      plan.fileNameBytes += std::strlen(m.path) + 1;
    }
    if (!m.readable || plan.loadCount >= kMaxLoads) return;
    // The thread's stack: the mapping that holds the stack pointer, or after
    // an overflow (the pointer in the guard gap) the mapping just above it.
    if (!stackTaken && m.end > stackFrom && m.start <= stackPointer + (1u << 20)) {
      stackTaken = true;
      uint64_t from = m.start > stackFrom ? m.start : stackFrom;
      loads[plan.loadCount++] = {from, m.end, SegmentFlags(m)};
      return;
    }
    // Data of the program and its libraries, through which gdb finds the
    // libraries: the dynamic sections (made read-only after relocation), the
    // globals and the loader's list of libraries. Code gdb reads from the
    // files; large mappings (heaps, buffers) stay out.
    bool data = !m.executable && !m.shared && (IsFile(m) || (m.writable && m.path[0] == '\0'));
    if (data && m.end - m.start <= (1u << 20)) {
      loads[plan.loadCount++] = {m.start, m.end, SegmentFlags(m)};
    }
  });
  int fd = open("/proc/self/auxv", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n;
    while ((n = read(fd, auxv + plan.auxvBytes, sizeof(auxv) - plan.auxvBytes)) > 0) {
      plan.auxvBytes += static_cast<size_t>(n);
    }
    close(fd);
  }
  return plan;
}

// ---- writing --------------------------------------------------------------------

constexpr size_t Align(size_t n, size_t to) { return (n + to - 1) & ~(to - 1); }

constexpr char kNoteName[] = "CORE";

size_t NoteSize(size_t descriptionBytes) {
  return sizeof(Elf64_Nhdr) + Align(sizeof(kNoteName), 4) + Align(descriptionBytes, 4);
}

class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  void Write(const void* data, size_t size) {
    WriteFully(fd_, static_cast<const char*>(data), size);
    offset_ += size;
  }
  void Zeros(size_t size) {
    static const char kZeros[256] = {};
    while (size > 0) {
      size_t n = size < sizeof(kZeros) ? size : sizeof(kZeros);
      Write(kZeros, n);
      size -= n;
    }
  }
  void NoteHeader(uint32_t type, size_t descriptionBytes) {
    Elf64_Nhdr header{sizeof(kNoteName), static_cast<Elf64_Word>(descriptionBytes), type};
    Write(&header, sizeof(header));
    Write(kNoteName, sizeof(kNoteName));
    Zeros(Align(sizeof(kNoteName), 4) - sizeof(kNoteName));
  }
  void Note(uint32_t type, const void* description, size_t size) {
    NoteHeader(type, size);
    Write(description, size);
    Zeros(Align(size, 4) - size);
  }
  size_t Offset() const { return offset_; }

 private:
  int fd_;
  size_t offset_ = 0;
};

void FillStatus(const CrashEvent& event, elf_prstatus* status) {
  status->pr_info.si_signo = event.signal;
  status->pr_cursig = static_cast<short>(event.signal);
  status->pr_pid = static_cast<pid_t>(gettid());
  status->pr_ppid = getppid();
  status->pr_pgrp = getpgrp();
  status->pr_sid = getsid(0);
  auto* regs = reinterpret_cast<user_regs_struct*>(&status->pr_reg);
  const greg_t* g = event.context->uc_mcontext.gregs;
  auto r = [g](int index) { return static_cast<unsigned long long>(g[index]); };
  regs->r15 = r(REG_R15);
  regs->r14 = r(REG_R14);
  regs->r13 = r(REG_R13);
  regs->r12 = r(REG_R12);
  regs->rbp = r(REG_RBP);
  regs->rbx = r(REG_RBX);
  regs->r11 = r(REG_R11);
  regs->r10 = r(REG_R10);
  regs->r9 = r(REG_R9);
  regs->r8 = r(REG_R8);
  regs->rax = r(REG_RAX);
  regs->rcx = r(REG_RCX);
  regs->rdx = r(REG_RDX);
  regs->rsi = r(REG_RSI);
  regs->rdi = r(REG_RDI);
  regs->orig_rax = ~0ull;
  regs->rip = r(REG_RIP);
  regs->eflags = r(REG_EFL);
  regs->rsp = r(REG_RSP);
  regs->cs = r(REG_CSGSFS) & 0xffff;
  regs->ss = (r(REG_CSGSFS) >> 48) & 0xffff;
  unsigned long base = 0;
  if (syscall(SYS_arch_prctl, ARCH_GET_FS, &base) == 0) regs->fs_base = base;
  if (syscall(SYS_arch_prctl, ARCH_GET_GS, &base) == 0) regs->gs_base = base;
}

void FillProcessInfo(elf_prpsinfo* info) {
  info->pr_sname = 'R';
  info->pr_uid = getuid();
  info->pr_gid = getgid();
  info->pr_pid = getpid();
  info->pr_ppid = getppid();
  info->pr_pgrp = getpgrp();
  info->pr_sid = getsid(0);
  std::strncpy(info->pr_fname, QVProgramName(), sizeof(info->pr_fname) - 1);
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = read(fd, info->pr_psargs, sizeof(info->pr_psargs) - 1);
  close(fd);
  for (ssize_t i = 0; i + 1 < n; ++i) {
    if (info->pr_psargs[i] == '\0') info->pr_psargs[i] = ' ';
  }
}

void WriteFileNote(Output& out, const Plan& plan) {
  size_t size = 2 * sizeof(uint64_t) + plan.fileCount * sizeof(FileEntry) + plan.fileNameBytes;
  out.NoteHeader(NT_FILE, size);
  uint64_t head[2] = {plan.fileCount, 4096};
  out.Write(head, sizeof(head));
  out.Write(files, plan.fileCount * sizeof(FileEntry));
  // The names, read again; a map that changed meanwhile is cut or padded to
  // the size announced.
  size_t left = plan.fileNameBytes;
  size_t count = 0;
  ForEachMapping([&](const Mapping& m) {
    if (!IsFile(m) || count >= plan.fileCount) return;
    ++count;
    size_t n = std::strlen(m.path) + 1;
    if (n > left) n = left;
    out.Write(m.path, n);
    left -= n;
  });
  out.Zeros(left + Align(size, 4) - size);
}

// Memory that cannot be read (a page unmapped since the plan) is written as
// zeros, so that every segment keeps its place.
void WriteMemory(int fd, uint64_t start, uint64_t end, off_t offset) {
  static const char kZeroPage[4096] = {};
  ssize_t whole;
  do {
    whole = pwrite(fd, reinterpret_cast<const void*>(start), end - start, offset);
  } while (whole < 0 && errno == EINTR);
  if (whole == static_cast<ssize_t>(end - start)) return;
  for (uint64_t page = start; page < end; page += 4096, offset += 4096) {
    size_t n = end - page < 4096 ? static_cast<size_t>(end - page) : 4096;
    ssize_t written;
    do {
      written = pwrite(fd, reinterpret_cast<const void*>(page), n, offset);
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(n)) pwrite(fd, kZeroPage, n, offset);
  }
}

}  // namespace

void WriteCrashDump(const CrashEvent& event) {
  const char* name = CrashDumpName();
  if (name[0] == '\0' || event.context == nullptr) return;
  int savedErrno = errno;
  // Written through to the disk once, at the end, rather than write by write.
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    errno = savedErrno;
    return;
  }
  Plan plan = MakePlan(static_cast<uint64_t>(event.context->uc_mcontext.gregs[REG_RSP]));
  static elf_prstatus status;
  static elf_prpsinfo processInfo;
  std::memset(&status, 0, sizeof(status));
  std::memset(&processInfo, 0, sizeof(processInfo));
  FillStatus(event, &status);
  FillProcessInfo(&processInfo);
  size_t fileNoteBytes =
      2 * sizeof(uint64_t) + plan.fileCount * sizeof(FileEntry) + plan.fileNameBytes;
  size_t notesBytes = NoteSize(sizeof(status)) + NoteSize(sizeof(processInfo)) +
                      NoteSize(plan.auxvBytes) + NoteSize(fileNoteBytes);
  size_t headersBytes = sizeof(Elf64_Ehdr) + (1 + plan.loadCount) * sizeof(Elf64_Phdr);
  size_t dataOffset = Align(headersBytes + notesBytes, 4096);

  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_ident[EI_OSABI] = ELFOSABI_NONE;
  header.e_type = ET_CORE;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof(Elf64_Ehdr);
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = static_cast<Elf64_Half>(1 + plan.loadCount);
  Output out(fd);
  out.Write(&header, sizeof(header));

  Elf64_Phdr note{};
  note.p_type = PT_NOTE;
  note.p_offset = headersBytes;
  note.p_filesz = notesBytes;
  note.p_align = 4;
  out.Write(&note, sizeof(note));
  size_t offset = dataOffset;
  for (size_t i = 0; i < plan.loadCount; ++i) {
    Elf64_Phdr load{};
    load.p_type = PT_LOAD;
    load.p_flags = loads[i].flags;
    load.p_offset = offset;
    load.p_vaddr = loads[i].start;
    load.p_filesz = loads[i].end - loads[i].start;
    load.p_memsz = load.p_filesz;
    load.p_align = 4096;
    out.Write(&load, sizeof(load));
    offset += load.p_filesz;
  }

  out.Note(NT_PRSTATUS, &status, sizeof(status));
  out.Note(NT_PRPSINFO, &processInfo, sizeof(processInfo));
  out.Note(NT_AUXV, auxv, plan.auxvBytes);
  WriteFileNote(out, plan);
  offset = dataOffset;
  for (size_t i = 0; i < plan.loadCount; ++i) {
    WriteMemory(fd, loads[i].start, loads[i].end, static_cast<off_t>(offset));
    offset += loads[i].end - loads[i].start;
  }
  fdatasync(fd);
  close(fd);
  errno = savedErrno;
}

}  // namespace qv
