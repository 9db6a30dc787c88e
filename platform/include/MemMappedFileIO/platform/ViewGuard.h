// Guarded copy into a mapped view.
//
// Growth allocates real space, so a write through a view normally cannot
// fault. It still can when the file changes under the mapping: another
// process with write access truncates the segment (the share mode is
// advisory on Linux), or a filesystem that cannot reserve space for shared
// writable mappings (btrfs, some network filesystems) runs out of it at the
// moment a page is first written. The kernel then raises SIGBUS, which by
// default kills the process. GuardedCopyToView turns such a fault into a
// failed copy instead.
//
// How it works: the first call on each thread installs, once per process, a
// handler for SIGBUS and SIGSEGV (SA_SIGINFO | SA_ONSTACK) that remembers the
// handler installed before it. Then one of two copies runs:
//
// - On x86-64 the copy is a small routine of its own whose code range the
//   handler knows (a fault table of one entry). A fault whose instruction
//   lies in that range and whose address lies in the destination (which the
//   routine keeps in two fixed registers) resumes at the routine's recovery
//   point, which returns false. Past 2 KiB it copies with rep movsb where
//   the processor has fast string copies, else with SSE2 moves
//   (CopyVariant); from 65 bytes to 2 KiB always with SSE2 moves. Nothing is armed per copy: the
//   fast path is one thread-local load, a compare and the call.
// - Elsewhere (and in AddressSanitizer builds, so that the sanitizer checks
//   the source of every copy) each call arms a per-thread range and a jump
//   point (sigsetjmp without saving the signal mask, so no system call is
//   made), copies with memcpy, and disarms; a fault in the armed range jumps
//   back.
//
// Every other fault, and every SIGBUS or SIGSEGV sent with kill(), goes on
// to the handler installed before, or to the default action when there was
// none.
//
// Threads that block SIGBUS or SIGSEGV (workers that take signals with
// sigwait or a signalfd commonly block all of them) would be killed by the
// kernel on a fault, since a blocked fault signal cannot be delivered. The
// guard looks at the calling thread's mask at its first copy and again after
// every new mapping (RecheckThreadSignalMask, called by the layer whenever it
// maps); in a thread that blocks them it unblocks the two signals around the
// copy only, at two system calls per copy. Other threads pay nothing.
//
// Hazards, plainly:
// - A handler that someone installs for SIGBUS or SIGSEGV after our first
//   call replaces ours; faults in views then reach that handler instead. The
//   guard is installed only once and never reinstalled, because reinstalling
//   over a handler that chains back to ours would loop.
// - A previous handler is called directly from ours, with our signal mask
//   and flags in force, not its own (its sa_mask, SA_NODEFER and
//   SA_RESETHAND are not replayed). Handlers that only report and exit, or
//   that jump away, behave as before.
// - A fault in the source bytes is not caught, unless the caller guards that
//   source range too (GuardedSource): the source is the caller's.
// - Destination bytes written before the fault stay written, in no
//   particular order; the caller treats the whole copy as not done.
// - A thread that starts blocking SIGBUS after its mask was last looked at,
//   and copies into a view mapped before that, is not protected. Threads
//   set their mask when they start, before any copy, which is the case this
//   covers. While a blocking thread's copy runs, a SIGBUS or SIGSEGV sent to
//   the process with kill() may be delivered to that thread.
// - The handler touches only lock-free atomics, thread-local words and the
//   interrupted context, calls only sigaction, pthread_sigmask and raise
//   (all async-signal-safe), and leaves by returning or with siglongjmp. The
//   thread-local state uses the initial-exec TLS model so that neither the
//   handler nor the fast path triggers a lazy TLS allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#if defined(__has_feature)
#if !__has_feature(address_sanitizer)
#define MMF_VIEW_GUARD_FAULT_TABLE 1
#endif
#else
#define MMF_VIEW_GUARD_FAULT_TABLE 1
#endif
#endif
#ifndef MMF_VIEW_GUARD_FAULT_TABLE
#define MMF_VIEW_GUARD_FAULT_TABLE 0
#endif

namespace MemMappedFileIO::platform {

namespace guard_detail {

// How the calling thread's copies run.
enum CopyMode : unsigned char {
  kModeUnknown = 0,    // mask not looked at since the last mapping
  kModeDirect = 1,     // guard installed, SIGBUS and SIGSEGV deliverable
  kModeUnblock = 2,    // the thread blocks them: unblock around the copy
  kModeUnguarded = 3,  // the guard could not be installed: plain memcpy
};

extern constinit thread_local CopyMode t_copyMode [[gnu::tls_model("initial-exec")]];

// The fault-table copy: true when every byte was copied, false when writing
// the destination faulted. Requires the guard to be installed.
extern "C" bool mmf_fault_table_copy(void* destination, const void* source,
                                     std::size_t length) noexcept;

bool GuardedCopySlow(void* destination, const void* source, std::size_t length);

}  // namespace guard_detail

// Copies `length` bytes from `source` to `destination`, which lies in a
// mapped view. Returns true when every byte was copied; false when writing
// the destination raised SIGBUS or SIGSEGV, in which case any part of the
// destination may hold copied bytes (the copy need not run front to back).
//
// Thread-safe. Reentrant from a signal handler that interrupts another call
// on the same thread.
// REQUIRES: `source` addresses `length` readable bytes; [destination,
// destination + length) does not overlap the source.
[[nodiscard]] inline bool GuardedCopyToView(void* destination, const void* source,
                                            std::size_t length) {
#if MMF_VIEW_GUARD_FAULT_TABLE
  if (guard_detail::t_copyMode == guard_detail::kModeDirect) [[likely]] {
    return guard_detail::mmf_fault_table_copy(destination, source, length);
  }
#endif
  return guard_detail::GuardedCopySlow(destination, source, length);
}

// Makes the calling thread's next guarded copy look at its signal mask
// again. The layer calls it whenever it makes a new mapping, so that a
// thread's mask is looked at once per mapping rather than once per copy.
inline void RecheckThreadSignalMask() noexcept {
  guard_detail::t_copyMode = guard_detail::kModeUnknown;
}

// While it lives, the calling thread's guarded copies also fail (instead of
// raising SIGBUS) when reading their source faults within [source, source +
// length): a copy from a mapping of a file that another process may cut
// under it. Scopes nest; the inner one is in force until it ends.
class GuardedSource {
 public:
  GuardedSource(const void* source, std::size_t length) noexcept;
  ~GuardedSource();
  GuardedSource(const GuardedSource&) = delete;
  GuardedSource& operator=(const GuardedSource&) = delete;

 private:
  std::uintptr_t outerBegin_;
  std::uintptr_t outerEnd_;
};

// How copies of more than 2 KiB run in the fault-table copy: rep movsb,
// chosen where the processor does it at full speed (ERMS or FSRM), or SSE2
// moves elsewhere (copies of 65 bytes to 2 KiB always use SSE2 moves);
// kPortable where there is no fault-table copy.
enum class CopyVariant { kStringMoves, kVectorMoves, kPortable };
// The variant in force (chosen once, from the processor's features).
CopyVariant ChosenCopyVariant();
// For tests and benchmarks: runs later copies with `variant` (kPortable
// changes nothing). Call it while no other thread copies.
void UseCopyVariant(CopyVariant variant);

// Number of faults that GuardedCopyToView turned into a failed copy since
// the process started. For diagnostics and tests.
std::uint64_t ViewFaultsCaught();

// The copy that runs where the fault table is not available (and for tests
// of that path everywhere): arms a jump point for each call.
[[nodiscard]] bool GuardedCopyToViewPortable(void* destination, const void* source,
                                             std::size_t length);

}  // namespace MemMappedFileIO::platform
