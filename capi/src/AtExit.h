// The writers and recorders of the C interface that are alive, so that
// mmf_close_at_exit can close those still open when the process exits.
#pragma once

namespace MemMappedFileIO::capi {

// One live object on the list: its close, as the C interface's close makes
// it (waiting for a call in flight), run at exit once enabled.
struct ExitEntry {
  void* owner = nullptr;
  void (*close)(void* owner) = nullptr;
  ExitEntry* previous = nullptr;  // under the list's mutex
  ExitEntry* next = nullptr;
};

// Puts the entry on the list (at creation) and takes it off (before the
// release); neither allocates nor fails.
void Enlist(ExitEntry* entry, void* owner, void (*close)(void* owner)) noexcept;
void Unlist(ExitEntry* entry) noexcept;

// From the first call on, the process's normal exit (exit(), a return from
// main) closes every object still listed, after the handlers the program or
// its runtime registered before.
void CloseAtExit() noexcept;

}  // namespace MemMappedFileIO::capi
