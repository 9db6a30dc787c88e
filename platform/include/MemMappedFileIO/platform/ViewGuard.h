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
// How it works: the first call installs, once per process, a handler for
// SIGBUS and SIGSEGV (SA_SIGINFO | SA_ONSTACK) that remembers the handler
// installed before it. Each call arms a per-thread range (the destination
// bytes) and a jump point (sigsetjmp without saving the signal mask, so no
// system call is made on the way in or out), copies, and disarms. A fault
// whose address lies inside the armed range of the faulting thread jumps
// back to that point and the call returns false. Every other fault, and
// every SIGBUS or SIGSEGV sent with kill(), goes on to the handler installed
// before, or to the default action when there was none.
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
// - A fault in the source bytes is not caught: the source is the caller's
//   and only the destination range is armed.
// - Destination bytes written before the fault stay written, in no
//   particular order; the caller treats the whole copy as not done.
// - The handler itself touches only lock-free atomics and thread-local
//   words, calls only sigaction, pthread_sigmask and raise (all
//   async-signal-safe), and leaves with siglongjmp. The thread-local state
//   uses the initial-exec TLS model so that the handler never triggers a
//   lazy TLS allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace MemMappedFileIO::platform {

// Copies `length` bytes from `source` to `destination`, which lies in a
// mapped view. Returns true when every byte was copied; false when writing
// the destination raised SIGBUS or SIGSEGV, in which case any part of the
// destination may hold copied bytes (the copy need not run front to back).
//
// Thread-safe; each thread has its own armed range. Reentrant from a signal
// handler that interrupts another call on the same thread.
// REQUIRES: `source` addresses `length` readable bytes; [destination,
// destination + length) does not overlap the source.
[[nodiscard]] bool GuardedCopyToView(void* destination, const void* source, std::size_t length);

// Number of faults that GuardedCopyToView turned into a failed copy since
// the process started. For diagnostics and tests.
std::uint64_t ViewFaultsCaught();

}  // namespace MemMappedFileIO::platform
