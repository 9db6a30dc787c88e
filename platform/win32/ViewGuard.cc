// SIGBUS/SIGSEGV guard for copies into mapped views. See ViewGuard.h for the
// design and its hazards.

#include "MemMappedFileIO/platform/ViewGuard.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>

namespace MemMappedFileIO::platform {

namespace guard_detail {
constinit thread_local CopyMode t_copyMode [[gnu::tls_model("initial-exec")]] = kModeUnknown;
}  // namespace guard_detail

namespace {

using guard_detail::CopyMode;

// The source range GuardedSource armed on this thread, or [0, 0). Written
// by the thread itself, read by the handler on the same thread.
struct SourceRange {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
};
[[gnu::tls_model("initial-exec")]] constinit thread_local SourceRange t_source;

bool InGuardedSource(std::uintptr_t address) {
  const SourceRange& range = t_source;
  return address >= range.begin.load(std::memory_order_relaxed) &&
         address < range.end.load(std::memory_order_relaxed);
}

#if MMF_VIEW_GUARD_FAULT_TABLE
// The fault-table copy. rdi = destination, rsi = source, rdx = length, as
// the call passes them. r8 and r9 keep the destination and the length for
// the handler; every instruction between mmf_fault_table_copy_begin and
// mmf_fault_table_copy_end may fault on the destination, and the handler
// then resumes at mmf_fault_table_copy_recover, which returns false. Up to
// 64 bytes are copied with overlapping loads and stores (all loads before
// the stores of each size class). Up to 2 KiB, SSE2 moves (rep movsb starts
// too slowly there even where the processor has fast string copies: 15
// against 9.5 ns at 100 B on the AMD machine the benchmarks ran on, as glibc
// also finds). Longer copies take one of two variants, chosen once from the
// processor's features (mmf_copy_string_moves): rep movsb where the
// processor runs it at full speed (ERMS or FSRM), else the same SSE2
// moves. The SSE2 moves: the first 16 and last 64 bytes loaded
// ahead, then 64 bytes a round into 16-byte-aligned destination addresses,
// then the last 64 stored (the rounds never pass the end; the overlap
// rewrites the same bytes). Nothing is pushed, so the recovery point can
// return directly. The direction flag is clear at every call, as the ABI
// demands.
asm(R"(
    .pushsection .text
    .p2align 5
    .globl mmf_fault_table_copy
    .hidden mmf_fault_table_copy
    .type mmf_fault_table_copy, @function
mmf_fault_table_copy:
    .cfi_startproc
    endbr64
    movq %rdi, %r8
    movq %rdx, %r9
    .globl mmf_fault_table_copy_begin
    .hidden mmf_fault_table_copy_begin
mmf_fault_table_copy_begin:
    cmpq $16, %rdx
    ja 3f
    cmpq $8, %rdx
    jb 1f
    movq (%rsi), %rax
    movq -8(%rsi,%rdx), %rcx
    movq %rax, (%rdi)
    movq %rcx, -8(%rdi,%rdx)
    jmp 9f
1:  cmpq $4, %rdx
    jb 2f
    movl (%rsi), %eax
    movl -4(%rsi,%rdx), %ecx
    movl %eax, (%rdi)
    movl %ecx, -4(%rdi,%rdx)
    jmp 9f
2:  testq %rdx, %rdx
    je 9f
    movzbl (%rsi), %eax
    movzbl -1(%rsi,%rdx), %ecx
    movq %rdx, %r10
    shrq $1, %r10
    movzbl (%rsi,%r10), %r11d
    movb %al, (%rdi)
    movb %cl, -1(%rdi,%rdx)
    movb %r11b, (%rdi,%r10)
    jmp 9f
3:  cmpq $32, %rdx
    ja 4f
    movdqu (%rsi), %xmm0
    movdqu -16(%rsi,%rdx), %xmm1
    movdqu %xmm0, (%rdi)
    movdqu %xmm1, -16(%rdi,%rdx)
    jmp 9f
4:  cmpq $64, %rdx
    ja 5f
    movdqu (%rsi), %xmm0
    movdqu 16(%rsi), %xmm1
    movdqu -32(%rsi,%rdx), %xmm2
    movdqu -16(%rsi,%rdx), %xmm3
    movdqu %xmm0, (%rdi)
    movdqu %xmm1, 16(%rdi)
    movdqu %xmm2, -32(%rdi,%rdx)
    movdqu %xmm3, -16(%rdi,%rdx)
    jmp 9f
5:  cmpq $2048, %rdx
    jbe 6f
    cmpb $0, mmf_copy_string_moves(%rip)
    je 6f
    movq %rdx, %rcx
    rep movsb
    jmp 9f
6:  movdqu (%rsi), %xmm0
    movdqu -64(%rsi,%rdx), %xmm4
    movdqu -48(%rsi,%rdx), %xmm5
    movdqu -32(%rsi,%rdx), %xmm6
    movdqu -16(%rsi,%rdx), %xmm7
    movdqu %xmm0, (%rdi)
    leaq -64(%rdi,%rdx), %r10
    movq %rdi, %rcx
    andq $-16, %rcx
    addq $16, %rcx
    movq %rcx, %rax
    subq %rdi, %rax
    addq %rsi, %rax
    cmpq %r10, %rcx
    jae 8f
7:  movdqu (%rax), %xmm0
    movdqu 16(%rax), %xmm1
    movdqu 32(%rax), %xmm2
    movdqu 48(%rax), %xmm3
    movdqa %xmm0, (%rcx)
    movdqa %xmm1, 16(%rcx)
    movdqa %xmm2, 32(%rcx)
    movdqa %xmm3, 48(%rcx)
    addq $64, %rax
    addq $64, %rcx
    cmpq %r10, %rcx
    jb 7b
8:  movdqu %xmm4, (%r10)
    movdqu %xmm5, 16(%r10)
    movdqu %xmm6, 32(%r10)
    movdqu %xmm7, 48(%r10)
    .globl mmf_fault_table_copy_end
    .hidden mmf_fault_table_copy_end
mmf_fault_table_copy_end:
9:  movl $1, %eax
    ret
    .globl mmf_fault_table_copy_recover
    .hidden mmf_fault_table_copy_recover
mmf_fault_table_copy_recover:
    xorl %eax, %eax
    ret
    .cfi_endproc
    .size mmf_fault_table_copy, .-mmf_fault_table_copy
    .popsection
)");

// Nonzero: copies past 64 bytes use rep movsb; zero: SSE2 moves. Starts as
// rep movsb (right everywhere) and is set from the processor's features when
// the guard is installed, before the first copy that reads it.
extern "C" {
// used: only the copy routine's assembly reads it, which LTO does not see.
__attribute__((visibility("hidden"), used)) unsigned char mmf_copy_string_moves = 1;
}

extern "C" __attribute__((visibility("hidden"))) const unsigned char mmf_fault_table_copy_begin[];
extern "C" __attribute__((visibility("hidden"))) const unsigned char mmf_fault_table_copy_end[];
extern "C" __attribute__((visibility("hidden"))) const unsigned char mmf_fault_table_copy_recover[];

// True when the fault interrupted the fault-table copy while it wrote its
// destination; the context then resumes at the recovery point.
bool RecoverFaultTableCopy(const siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  greg_t* regs = uc->uc_mcontext.gregs;
  const auto pc = static_cast<std::uintptr_t>(regs[REG_RIP]);
  if (pc < reinterpret_cast<std::uintptr_t>(mmf_fault_table_copy_begin) ||
      pc >= reinterpret_cast<std::uintptr_t>(mmf_fault_table_copy_end)) {
    return false;
  }
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const auto begin = static_cast<std::uintptr_t>(regs[REG_R8]);
  const auto length = static_cast<std::uintptr_t>(regs[REG_R9]);
  if (address - begin >= length && !InGuardedSource(address)) return false;
  regs[REG_RIP] =
      static_cast<greg_t>(reinterpret_cast<std::uintptr_t>(mmf_fault_table_copy_recover));
  return true;
}
#endif

// The copy armed on one thread by the portable path. All fields are null/0
// while nothing is armed. Written by the thread itself and read by the
// signal handler running on the same thread, so relaxed lock-free atomics
// plus signal fences suffice.
struct ArmedCopy {
  std::atomic<std::uintptr_t> begin{0};  // first destination byte
  std::atomic<std::uintptr_t> end{0};    // one past the last
  std::atomic<sigjmp_buf*> jump{nullptr};
};

// initial-exec: the TLS block exists from thread start, so the handler never
// makes the dynamic loader allocate one (not async-signal-safe).
[[gnu::tls_model("initial-exec")]] thread_local ArmedCopy t_armed;

std::atomic<std::uint64_t> g_faultsCaught{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);
static_assert(std::atomic<sigjmp_buf*>::is_always_lock_free);

// The handlers installed before ours. Written once, before ours is
// installed, and only read afterwards.
struct sigaction g_previousBus;
struct sigaction g_previousSegv;

// Hands a fault that is not ours to whatever was installed before.
void Forward(int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = signal == SIGBUS ? g_previousBus : g_previousSegv;
  // si_code > 0: raised by the kernel for the faulting instruction.
  // Otherwise sent, by kill(), raise() or sigqueue().
  const bool sent = info == nullptr || info->si_code <= 0;
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN && sent) return;
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  // The default action (also for an ignored fault, as the kernel does):
  // reinstate it and let the signal take effect. A fault re-runs the
  // faulting instruction on return and faults again; a sent signal is
  // raised again and delivered once this handler returns.
  struct sigaction fallback;
  std::memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  (void)sigaction(signal, &fallback, nullptr);
  if (sent) (void)raise(signal);
}

void OnFault(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (info != nullptr && info->si_code > 0 && context != nullptr) {
#if MMF_VIEW_GUARD_FAULT_TABLE
    if (RecoverFaultTableCopy(info, context)) {
      g_faultsCaught.fetch_add(1, std::memory_order_relaxed);
      errno = savedErrno;
      return;  // the kernel restores the interrupted mask on return
    }
#endif
    ArmedCopy& armed = t_armed;
    sigjmp_buf* const jump = armed.jump.load(std::memory_order_relaxed);
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (jump != nullptr && ((address >= armed.begin.load(std::memory_order_relaxed) &&
                             address < armed.end.load(std::memory_order_relaxed)) ||
                            InGuardedSource(address))) {
      armed.jump.store(nullptr, std::memory_order_relaxed);
      armed.begin.store(0, std::memory_order_relaxed);
      armed.end.store(0, std::memory_order_relaxed);
      g_faultsCaught.fetch_add(1, std::memory_order_relaxed);
      // The kernel blocked the signal for this handler, and the jump point
      // was set without saving the mask: restore the mask in force when the
      // fault happened, or the next fault would kill the process.
      (void)pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t*>(context)->uc_sigmask, nullptr);
      errno = savedErrno;
      siglongjmp(*jump, 1);
    }
  }
  errno = savedErrno;
  Forward(signal, info, context);
}

bool InstallOne(int signal, struct sigaction* previous) {
  // Read the previous handler before ours is in place, so that a fault on
  // another thread never finds it unset.
  if (sigaction(signal, nullptr, previous) != 0) return false;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  return sigaction(signal, &action, nullptr) == 0;
}

bool InstallHandlers() {
  const bool bus = InstallOne(SIGBUS, &g_previousBus);
  const bool segv = InstallOne(SIGSEGV, &g_previousSegv);
  return bus && segv;
}

// Arms a copy of [begin, end) that jumps back to jump; with a null jump,
// nothing is armed. The jump point is cleared first, so the handler never
// sees it with a span half written.
void Arm(ArmedCopy& armed, std::uintptr_t begin, std::uintptr_t end, sigjmp_buf* jump) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  armed.jump.store(nullptr, std::memory_order_relaxed);
  armed.begin.store(begin, std::memory_order_relaxed);
  armed.end.store(end, std::memory_order_relaxed);
  armed.jump.store(jump, std::memory_order_relaxed);
}

bool PortableCopy(void* destination, const void* source, std::size_t length) {
  ArmedCopy& armed = t_armed;
  // A signal handler may interrupt a guarded copy and make one of its own on
  // the same thread: keep the outer arming and put it back afterwards.
  const std::uintptr_t outerBegin = armed.begin.load(std::memory_order_relaxed);
  const std::uintptr_t outerEnd = armed.end.load(std::memory_order_relaxed);
  sigjmp_buf* const outerJump = armed.jump.load(std::memory_order_relaxed);

  sigjmp_buf jump;
  // savemask 0: no sigprocmask call here; the handler restores the mask.
  if (sigsetjmp(jump, 0) != 0) {
    // Back from the handler, which has disarmed this copy.
    Arm(armed, outerBegin, outerEnd, outerJump);
    return false;
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(destination);
  Arm(armed, begin, begin + length, &jump);
  // Keep the compiler from moving the copy out of the armed span.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(destination, source, length);
  Arm(armed, outerBegin, outerEnd, outerJump);
  return true;
}

#if MMF_VIEW_GUARD_FAULT_TABLE
// Whether the processor runs rep movsb at full speed: ERMS (enhanced rep
// movsb) or FSRM (fast short rep mov), CPUID leaf 7, EBX bit 9 and EDX bit 4.
bool FastStringMoves() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & (1u << 9)) != 0 || (edx & (1u << 4)) != 0;
}
#endif

bool Installed() {
  // Installed once per process, and the copy variant chosen with it. If
  // installation failed copies run unguarded.
  static const bool installed = [] {
#if MMF_VIEW_GUARD_FAULT_TABLE
    __atomic_store_n(&mmf_copy_string_moves, FastStringMoves() ? 1 : 0, __ATOMIC_RELAXED);
#endif
    return InstallHandlers();
  }();
  return installed;
}

// The calling thread's copy mode, from its signal mask as it stands.
CopyMode LookAtMask() {
  if (!Installed()) return guard_detail::kModeUnguarded;
  sigset_t mask;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0) return guard_detail::kModeUnblock;
  return sigismember(&mask, SIGBUS) == 1 || sigismember(&mask, SIGSEGV) == 1
             ? guard_detail::kModeUnblock
             : guard_detail::kModeDirect;
}

bool Copy(void* destination, const void* source, std::size_t length) {
#if MMF_VIEW_GUARD_FAULT_TABLE
  return guard_detail::mmf_fault_table_copy(destination, source, length);
#else
  return PortableCopy(destination, source, length);
#endif
}

}  // namespace

bool guard_detail::GuardedCopySlow(void* destination, const void* source, std::size_t length) {
  CopyMode mode = t_copyMode;
  if (mode == kModeUnknown) {
    mode = LookAtMask();
    t_copyMode = mode;
  }
  switch (mode) {
    case kModeUnguarded:
      std::memcpy(destination, source, length);
      return true;
    case kModeUnblock: {
      // A blocked fault signal cannot be delivered: the kernel would kill
      // the process instead. Let the two through for this copy only.
      sigset_t faults;
      sigset_t old;
      sigemptyset(&faults);
      sigaddset(&faults, SIGBUS);
      sigaddset(&faults, SIGSEGV);
      const bool unblocked = pthread_sigmask(SIG_UNBLOCK, &faults, &old) == 0;
      const bool ok = Copy(destination, source, length);
      if (unblocked) (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
      return ok;
    }
    default:
      return Copy(destination, source, length);
  }
}

bool GuardedCopyToViewPortable(void* destination, const void* source, std::size_t length) {
  if (!Installed()) {
    std::memcpy(destination, source, length);
    return true;
  }
  return PortableCopy(destination, source, length);
}

GuardedSource::GuardedSource(const void* source, std::size_t length) noexcept {
  SourceRange& range = t_source;
  outerBegin_ = range.begin.load(std::memory_order_relaxed);
  outerEnd_ = range.end.load(std::memory_order_relaxed);
  const auto begin = reinterpret_cast<std::uintptr_t>(source);
  // Cleared first, so that the handler never sees a range half written.
  range.end.store(0, std::memory_order_relaxed);
  range.begin.store(begin, std::memory_order_relaxed);
  range.end.store(begin + length, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

GuardedSource::~GuardedSource() {
  SourceRange& range = t_source;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  range.end.store(0, std::memory_order_relaxed);
  range.begin.store(outerBegin_, std::memory_order_relaxed);
  range.end.store(outerEnd_, std::memory_order_relaxed);
}

CopyVariant ChosenCopyVariant() {
#if MMF_VIEW_GUARD_FAULT_TABLE
  (void)Installed();
  return __atomic_load_n(&mmf_copy_string_moves, __ATOMIC_RELAXED) != 0 ? CopyVariant::kStringMoves
                                                                        : CopyVariant::kVectorMoves;
#else
  return CopyVariant::kPortable;
#endif
}

void UseCopyVariant(CopyVariant variant) {
#if MMF_VIEW_GUARD_FAULT_TABLE
  (void)Installed();
  if (variant != CopyVariant::kPortable) {
    __atomic_store_n(&mmf_copy_string_moves, variant == CopyVariant::kStringMoves ? 1 : 0,
                     __ATOMIC_RELAXED);
  }
#else
  (void)variant;
#endif
}

std::uint64_t ViewFaultsCaught() { return g_faultsCaught.load(std::memory_order_relaxed); }

}  // namespace MemMappedFileIO::platform
