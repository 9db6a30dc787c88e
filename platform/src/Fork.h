// fork() and the layer: the one pthread_atfork registration, which every
// unit with state to guard across fork() joins.
//
// Before fork() the handlers of the joined stages run in the order of the
// stages below, each taking its unit's locks; after it, in the parent and in
// the child, in the reverse order, each letting go of them. A child keeps
// only the forking thread: its handler forgets what other threads or the
// parent's descriptors stand for, and never waits for a lock.
#pragma once

namespace MemMappedFileIO::platform::fork {

enum class Stage {
  kPrefetchers,   // the helper threads (Prefetcher.h)
  kOpenFiles,     // the list of open files (Handles.h)
  kPlainViews,    // the list of plain views (PlainViews.h)
  kSlots,         // the view slots (Slots.h)
  kChildRelease,  // what callers give up in children (core/Fork.h)
  kCount
};

// A stage's handlers; any of them may be null.
struct Handlers {
  void (*before)();
  void (*inParent)();
  void (*inChild)();
};

// Joins `stage` with `handlers` (static storage), registering the layer's
// handlers with pthread_atfork on the first call. Joining again changes
// nothing. False when pthread_atfork refused: then no stage is guarded,
// and the caller does without (see each caller).
bool Join(Stage stage, const Handlers* handlers);

}  // namespace MemMappedFileIO::platform::fork
