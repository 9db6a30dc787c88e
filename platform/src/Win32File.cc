// POSIX implementation of the Win32-style file and mapping services.

#include "MemMappedFileIO/platform/Win32File.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "MemMappedFileIO/platform/Testing.h"
#include "Syscalls.h"

namespace MemMappedFileIO::platform {
namespace {

using testing::Service;

// initial-exec: one fs-relative access per service even in the shared library,
// instead of a __tls_get_addr call.
[[gnu::tls_model("initial-exec")]] thread_local DWORD t_lastError = ERROR_SUCCESS;

// The one place where POSIX errors become the layer's error codes.
DWORD ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;
    case EWOULDBLOCK:
      return ERROR_SHARING_VIOLATION;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:
    case EOVERFLOW:
      return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
    case ELOOP:
      return ERROR_INVALID_NAME;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;
    case EIO:
      return ERROR_WRITE_FAULT;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Sets the last error from errno as it stands right after the failed call.
void FailWithErrno() { t_lastError = ErrorFromErrno(errno); }
void Fail(DWORD error) { t_lastError = error; }

// --- Recording of service calls for tests ---------------------------------

std::atomic<bool> g_recording{false};
std::mutex g_recordMutex;
std::vector<testing::ServiceCall> g_record;

[[gnu::noinline]] void RecordSlow(Service service, bool ok, const void* handle,
                                  std::int64_t arg1, std::int64_t arg2,
                                  const std::string* name) {
  std::lock_guard<std::mutex> lock(g_recordMutex);
  g_record.push_back({service, arg1, arg2, ok, handle, name != nullptr ? *name : std::string()});
}

// Costs one relaxed load while nothing is recorded.
inline void Record(Service service, bool ok, const void* handle, std::int64_t arg1 = 0,
                   std::int64_t arg2 = 0, const std::string* name = nullptr) {
  if (!g_recording.load(std::memory_order_relaxed)) [[likely]] return;
  RecordSlow(service, ok, handle, arg1, arg2, name);
}

// --- Handles ----------------------------------------------------------------

enum class Kind : std::uint32_t {
  kFile = 0x46494C45u,     // "FILE"
  kMapping = 0x4D415050u,  // "MAPP"
  kDead = 0xDEADDEADu,
};

struct FileObject;

struct MappingObject {
  Kind kind = Kind::kMapping;
  FileObject* file = nullptr;  // holds one reference
  std::int64_t size = 0;       // mapping length, > 0
  bool writable = false;
};

struct ViewSlot;

struct FileObject {
  Kind kind = Kind::kFile;
  int fd = -1;
  std::int64_t pointer = 0;  // file pointer, in [0, INT64_MAX]
  // The handle itself and each mapping over it hold one reference; the
  // descriptor, and with it the lock, goes when the last one is dropped.
  int refs = 1;
  // The layer's record of the file's length, kept by every length change
  // this layer makes, so that CreateFileMappingW (once per piece) needs no
  // fstat; the rarer length changes and FILE_END moves still ask fstat.
  // Trusted only while lengthKnown: a failed change (whose outcome is
  // unsure) and every call made while the test seam is armed clear it, and
  // the next reader asks fstat. Sound because the share mode keeps every
  // other writer of this layer out; a process that cuts the file behind the
  // layer's back can make a view fault either way (the writer's guarded copy
  // turns that fault into a failed append).
  std::int64_t length = 0;
  bool lengthKnown = false;
  // A mapping object embedded in the file, handed out by CreateFileMappingW
  // while free, so that one mapping object per piece allocates nothing.
  MappingObject spare{Kind::kDead, nullptr, 0, false};
  bool spareInUse = false;
  // The slot that keeps this file's last view mapped between views, or null.
  ViewSlot* slot = nullptr;
};

bool IsPseudoHandle(HANDLE h) {
  return h == nullptr || h == INVALID_HANDLE_VALUE;
}

FileObject* AsFile(HANDLE h) {
  if (IsPseudoHandle(h)) return nullptr;
  auto* file = static_cast<FileObject*>(h);
  return file->kind == Kind::kFile ? file : nullptr;
}

MappingObject* AsMapping(HANDLE h) {
  if (IsPseudoHandle(h)) return nullptr;
  auto* mapping = static_cast<MappingObject*>(h);
  return mapping->kind == Kind::kMapping ? mapping : nullptr;
}

// --- Views -----------------------------------------------------------------
//
// A view that MapViewOfFile hands out lives in one of two places:
//
// - the view slot of its file. Each file keeps at most one mapping, its last
//   view, in a slot of a fixed table. UnmapViewOfFile only gives the view
//   back to the slot, which keeps it mapped; the next MapViewOfFile of the
//   same range is served from it without a system call, and a request for
//   another range replaces it (munmap, then mmap), so a file never holds
//   more than one view's address space. The mapping really goes when another
//   range is mapped, when the file is cut below the view's end (a page past
//   the end of file must never stay mapped: touching it is SIGBUS), or when
//   the file is closed. A new writable view is prefaulted in one call, since
//   consecutive appends fill every granule they map.
// - the list g_views, under a mutex: views that cannot use the slot (it is
//   lent out, the table is full, the file handle is closed, or the test seam
//   is armed). They are mapped and unmapped for real every time.
//
// The per-view path takes no lock, makes no atomic read-modify-write and
// allocates nothing: everything about one file is used by one thread at a
// time (see the header), and only claiming a slot is shared among files.

struct View {
  void* base;
  std::size_t length;
  FileObject* file;  // holds one reference while the view is mapped
};

std::mutex g_viewMutex;
std::vector<View> g_views;  // live views outside the slots; few at any time

void Release(FileObject* file);
DWORD Granularity();

struct ViewSlot {
  // kSlotFree or kSlotOwned. Claiming a free slot is the one step that
  // threads working on different files can race on.
  std::atomic<int> state{0};
  // The kept mapping, or null. Read by every thread's UnmapViewOfFile scan;
  // cleared before the mapping is unmapped, so that no slot ever shows an
  // address the kernel may already have handed to someone else.
  std::atomic<void*> base{nullptr};
  // The rest belongs to the owning file's calls.
  FileObject* owner = nullptr;  // set while claimed
  std::size_t length = 0;
  std::int64_t offset = 0;
  int prot = 0;
  bool lent = false;          // base is a live view of the caller
  bool dropOnReturn = false;  // lent view to unmap when it is returned
  bool freeOnReturn = false;  // and the slot to free then (file closed)
};

constexpr int kSlotFree = 0;
constexpr int kSlotOwned = 1;
constexpr int kSlots = 64;
ViewSlot g_slots[kSlots];
std::atomic<int> g_slotsUsed{0};  // slots [0, g_slotsUsed) have been claimed

// Unmaps the slot's mapping, if any. False when munmap refused; the mapping
// stays recorded then.
bool DropMapping(ViewSlot* slot) {
  void* base = slot->base.load(std::memory_order_relaxed);
  if (base == nullptr) return true;
  slot->base.store(nullptr, std::memory_order_release);
  if (sys::Munmap(base, slot->length) != 0) {
    slot->base.store(base, std::memory_order_release);
    return false;
  }
  return true;
}

void FreeSlot(ViewSlot* slot) {
  slot->base.store(nullptr, std::memory_order_release);
  slot->owner = nullptr;
  slot->lent = slot->dropOnReturn = slot->freeOnReturn = false;
  slot->state.store(kSlotFree, std::memory_order_release);
}

// A free slot, now owned and empty; null when the table is full.
ViewSlot* ClaimSlot() {
  for (int i = 0; i < kSlots; ++i) {
    int expected = kSlotFree;
    if (g_slots[i].state.load(std::memory_order_relaxed) == kSlotFree &&
        g_slots[i].state.compare_exchange_strong(expected, kSlotOwned,
                                                 std::memory_order_acq_rel)) {
      int used = g_slotsUsed.load(std::memory_order_relaxed);
      while (used < i + 1 &&
             !g_slotsUsed.compare_exchange_weak(used, i + 1, std::memory_order_release,
                                                std::memory_order_relaxed)) {
      }
      return &g_slots[i];
    }
  }
  return nullptr;
}

// Removes the file's kept mapping if it reaches past `keepBelow` bytes (in
// any case for a negative value) and, with `release`, gives the slot up. A
// view that is lent out at the moment is unmapped when it is returned.
void RetireSlot(FileObject* file, std::int64_t keepBelow, bool release) {
  ViewSlot* slot = file->slot;
  if (slot == nullptr) return;
  const bool mapped = slot->base.load(std::memory_order_relaxed) != nullptr;
  if (!release &&
      (!mapped ||
       (keepBelow >= 0 && slot->offset + static_cast<std::int64_t>(slot->length) <= keepBelow))) {
    return;  // nothing kept, or the kept view still ends within the file
  }
  if (slot->lent) {
    slot->dropOnReturn = true;
    if (release) {
      slot->freeOnReturn = true;
      file->slot = nullptr;
    }
    return;
  }
  // A refused munmap is tried again at the next change; when the slot is
  // given up, a mapping it could not drop cannot stay without an owner and is
  // abandoned to go with the process.
  (void)DropMapping(slot);
  if (release) {
    FreeSlot(slot);
    file->slot = nullptr;
  }
}

enum class Lend { kServed, kFailed, kNotCached };

// Serves a view of [offset, offset + bytes) of `file` from its slot, mapping
// (and prefaulting) it when the slot holds another range or none.
// kFailed: mmap failed, errno set. kNotCached: the slot cannot serve now;
// the caller maps a plain view.
Lend LendView(FileObject* file, std::uint64_t offset, std::size_t bytes, int prot,
              void** out) {
  ViewSlot* slot = file->slot;
  if (slot == nullptr) {
    if (file->kind != Kind::kFile) return Lend::kNotCached;  // handle closed
    slot = ClaimSlot();
    if (slot == nullptr) return Lend::kNotCached;
    slot->owner = file;
    file->slot = slot;
  }
  if (slot->lent) return Lend::kNotCached;  // the caller holds two views at once
  void* base = slot->base.load(std::memory_order_relaxed);
  if (base != nullptr && static_cast<std::uint64_t>(slot->offset) == offset &&
      slot->length == bytes && slot->prot == prot) {
    slot->lent = true;  // the same range again: the common case
    ++file->refs;       // a lent view is a live view, as a plain one
    *out = base;
    return Lend::kServed;
  }
  // Another range: the kept mapping goes first, so that never two are
  // mapped. Should munmap refuse, the old one stays kept and this view is
  // mapped plainly.
  if (!DropMapping(slot)) return Lend::kNotCached;
  base = sys::Mmap(nullptr, bytes, prot, MAP_SHARED, file->fd, static_cast<off_t>(offset));
  if (base == MAP_FAILED) return Lend::kFailed;
#if defined(MADV_POPULATE_WRITE)
  // All pages of the view faulted in writable in one call rather than one
  // fault per page as the copy reaches it. Only views of up to one granule,
  // the writer's: a large view is left to fault in the pages it touches. A
  // hint only: a kernel without it (EINVAL) or a refusal leaves the pages to
  // fault in on demand.
  if ((prot & PROT_WRITE) != 0 && bytes <= Granularity()) {
    const int saved = errno;
    (void)sys::Madvise(base, bytes, MADV_POPULATE_WRITE);
    errno = saved;
  }
#endif
  slot->length = bytes;
  slot->offset = static_cast<std::int64_t>(offset);
  slot->prot = prot;
  slot->lent = true;
  ++file->refs;
  slot->base.store(base, std::memory_order_release);
  *out = base;
  return Lend::kServed;
}

// Takes back a view lent from a slot: false when `base` is no lent slot
// view; otherwise *ok is the outcome of the unmap.
bool ReturnView(LPCVOID base, bool* ok) {
  const int used = g_slotsUsed.load(std::memory_order_acquire);
  for (int i = 0; i < used; ++i) {
    ViewSlot* slot = &g_slots[i];
    if (slot->base.load(std::memory_order_acquire) != base) continue;
    // Only this file's calls can hold this address: it is ours.
    if (!slot->lent) return false;  // kept, but not a live view
    FileObject* owner = slot->owner;
    slot->lent = false;
    *ok = true;
    if (slot->dropOnReturn) {
      slot->dropOnReturn = false;
      *ok = DropMapping(slot);
      if (!*ok) slot->base.store(nullptr, std::memory_order_release);  // abandoned
      if (slot->freeOnReturn) FreeSlot(slot);
    }
    Release(owner);  // the live view's reference; may free a closed file
    return true;
  }
  return false;
}

void Release(FileObject* file) {
  if (--file->refs != 0) return;
  RetireSlot(file, -1, true);
  // Closing the descriptor drops the flock. close() is not retried on
  // EINTR: on Linux the descriptor is gone either way.
  (void)sys::Close(file->fd);
  file->kind = Kind::kDead;
  delete file;
}

// --- Helpers ------------------------------------------------------------------

DWORD Granularity() {
  static const DWORD granularity = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    const DWORD minimum = 65536;
    return page > static_cast<long>(minimum) ? static_cast<DWORD>(page)
                                             : minimum;
  }();
  return granularity;
}

// UTF-16 to UTF-8; false for unpaired surrogates. Stops at the first null.
bool Utf16ToUtf8(LPCWSTR in, std::string* out) {
  out->clear();
  for (const WCHAR* p = in; *p != 0; ++p) {
    std::uint32_t cp = *p;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const std::uint32_t low = p[1];
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++p;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

// The file's real length, or -1 with the last error set.
std::int64_t RealLength(int fd) {
  struct stat st;
  if (sys::Fstat(fd, &st) != 0) {
    FailWithErrno();
    return -1;
  }
  return static_cast<std::int64_t>(st.st_size);
}

// The file's length from the layer's record when that is trusted, else from
// fstat (which then renews the record). -1 with the last error set.
std::int64_t FileLength(FileObject* file) {
  const bool armed = sys::SeamArmed();
  if (!armed && file->lengthKnown) return file->length;
  const std::int64_t length = RealLength(file->fd);
  file->length = length;
  file->lengthKnown = length >= 0 && !armed;
  return length;
}

// Records a length this layer has just given the file.
void NoteLength(FileObject* file, std::int64_t length) {
  file->length = length;
  file->lengthKnown = !sys::SeamArmed();
}

// Restores a file to `length` after a failed growth. Best effort: the
// growth's own error is what the caller reports.
void RestoreLength(int fd, std::int64_t length) {
  const int saved = errno;
  while (sys::Ftruncate(fd, static_cast<off_t>(length)) != 0 && errno == EINTR) {
  }
  errno = saved;
}

// Allocates [from, to) by writing zeros, for filesystems without fallocate.
bool ZeroFill(int fd, std::int64_t from, std::int64_t to) {
  static const char kZeros[65536] = {};
  while (from < to) {
    const std::size_t chunk = static_cast<std::size_t>(
        std::min<std::int64_t>(to - from, static_cast<std::int64_t>(sizeof kZeros)));
    const ssize_t n = sys::Pwrite(fd, kZeros, chunk, static_cast<off_t>(from));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    from += n;
  }
  return true;
}

// Allocates [current, target) for real, so that a full disk refuses here
// and not as a fault in a view later. On failure the old length is restored
// and the last error is set.
bool Allocate(int fd, std::int64_t current, std::int64_t target) {
  // A growth past RLIMIT_FSIZE would raise SIGXFSZ, which kills the process
  // by default: refuse it here instead.
  struct rlimit limit;
  if (sys::Getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<std::uint64_t>(target) > static_cast<std::uint64_t>(limit.rlim_cur)) {
    Fail(ERROR_FILE_TOO_LARGE);
    return false;
  }
  int rc;
  do {
    rc = sys::Fallocate(fd, 0, static_cast<off_t>(current),
                        static_cast<off_t>(target - current));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno == EOPNOTSUPP || errno == ENOSYS) {
    if (ZeroFill(fd, current, target)) return true;
  }
  const int error = errno;
  // ext4 can leave a refused fallocate partly applied.
  RestoreLength(fd, current);
  t_lastError = ErrorFromErrno(error);
  return false;
}

// Grows the file from `current` to `target` with real allocation and keeps
// the layer's length record. On failure the old length is restored (best
// effort, so the record is no longer trusted) and the last error is set.
bool Grow(FileObject* file, std::int64_t current, std::int64_t target) {
  if (!Allocate(file->fd, current, target)) {
    file->lengthKnown = false;
    return false;
  }
  NoteLength(file, target);
  return true;
}

}  // namespace

void GetSystemInfo(SYSTEM_INFO* info) {
  Record(Service::kGetSystemInfo, true, nullptr);
  if (info == nullptr) return;
  const long page = ::sysconf(_SC_PAGESIZE);
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  info->lpMaximumApplicationAddress =
      reinterpret_cast<LPVOID>(static_cast<std::uintptr_t>(0x7FFFFFFEFFFFull));
  info->dwNumberOfProcessors = cpus > 0 ? static_cast<DWORD>(cpus) : 1;
  info->dwAllocationGranularity = Granularity();
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   void* /*securityAttributes*/, DWORD creationDisposition,
                   DWORD /*flagsAndAttributes*/, HANDLE /*templateFile*/) {
  std::string path;
  const auto finish = [&](HANDLE result) {
    Record(Service::kCreateFileW, result != INVALID_HANDLE_VALUE, result,
           shareMode, creationDisposition, &path);
    return result;
  };
  if (fileName == nullptr) {
    Fail(ERROR_INVALID_PARAMETER);
    return finish(INVALID_HANDLE_VALUE);
  }
  if (!Utf16ToUtf8(fileName, &path)) {
    Fail(ERROR_INVALID_NAME);
    return finish(INVALID_HANDLE_VALUE);
  }
  if (path.empty()) {
    Fail(ERROR_PATH_NOT_FOUND);
    return finish(INVALID_HANDLE_VALUE);
  }
  if (creationDisposition != CREATE_ALWAYS || (desiredAccess & GENERIC_WRITE) == 0) {
    Fail(ERROR_NOT_SUPPORTED);
    return finish(INVALID_HANDLE_VALUE);
  }

  // Open without truncating, take the lock, and only then empty the file, so
  // that a refused writer never disturbs the holder's data. O_NONBLOCK keeps
  // a FIFO of that name from blocking the open; it is cleared below.
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  bool created = false;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    fd = sys::Open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      created = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) break;
    fd = sys::Open(path.c_str(), kFlags, 0);
    if (fd < 0 && errno != ENOENT && errno != EINTR) break;  // removed: retry
  }
  if (fd < 0) {
    FailWithErrno();
    return finish(INVALID_HANDLE_VALUE);
  }

  bool locked = false;
  const auto abandon = [&](DWORD error) {
    // Remove the file only if this call made it and no other writer has
    // taken it meanwhile.
    if (created && (locked || error != ERROR_SHARING_VIOLATION)) {
      (void)sys::Unlink(path.c_str());
    }
    (void)sys::Close(fd);
    Fail(error);
    return finish(INVALID_HANDLE_VALUE);
  };

  struct stat st;
  if (sys::Fstat(fd, &st) != 0) return abandon(ErrorFromErrno(errno));
  if (!S_ISREG(st.st_mode)) return abandon(ERROR_ACCESS_DENIED);
  if (sys::Fcntl(fd, F_SETFL, O_RDWR) != 0) return abandon(ErrorFromErrno(errno));

  // The writer's share mode: without FILE_SHARE_WRITE no other writer may
  // hold the file (exclusive lock); with it, others that also share writing
  // may (shared lock).
  const int lockType = (shareMode & FILE_SHARE_WRITE) != 0 ? LOCK_SH : LOCK_EX;
  int rc;
  do {
    rc = sys::Flock(fd, lockType | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return abandon(ErrorFromErrno(errno));
  locked = true;

  if (!created) {
    do {
      rc = sys::Ftruncate(fd, 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return abandon(ErrorFromErrno(errno));
  }

  auto* file = new (std::nothrow) FileObject;
  if (file == nullptr) return abandon(ERROR_NOT_ENOUGH_MEMORY);
  file->fd = fd;
  NoteLength(file, 0);
  t_lastError = ERROR_SUCCESS;
  return finish(file);
}

DWORD SetFilePointer(HANDLE handle, LONG distanceToMove, PLONG distanceToMoveHigh,
                     DWORD moveMethod) {
  std::int64_t distance = distanceToMove;
  if (distanceToMoveHigh != nullptr) {
    distance = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(*distanceToMoveHigh))
         << 32) |
        static_cast<std::uint32_t>(distanceToMove));
  }
  FileObject* file = AsFile(handle);
  const auto fail = [&](DWORD error) {
    Fail(error);
    Record(Service::kSetFilePointer, false, handle, distance, moveMethod);
    return INVALID_SET_FILE_POINTER;
  };
  if (file == nullptr) return fail(ERROR_INVALID_HANDLE);

  std::int64_t origin;
  switch (moveMethod) {
    case FILE_BEGIN:
      origin = 0;
      break;
    case FILE_CURRENT:
      origin = file->pointer;
      break;
    case FILE_END:
      origin = RealLength(file->fd);
      if (origin < 0) return fail(t_lastError);
      break;
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
  std::int64_t position;
  if (__builtin_add_overflow(origin, distance, &position)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (position < 0) return fail(ERROR_NEGATIVE_SEEK);
  if (distanceToMoveHigh == nullptr && position > static_cast<std::int64_t>(UINT32_MAX) - 1) {
    // Without the high half the position must fit the 32-bit result.
    return fail(ERROR_INVALID_PARAMETER);
  }
  file->pointer = position;
  if (distanceToMoveHigh != nullptr) {
    *distanceToMoveHigh = static_cast<LONG>(static_cast<std::uint64_t>(position) >> 32);
  }
  const auto low = static_cast<DWORD>(static_cast<std::uint64_t>(position) & 0xFFFFFFFFu);
  t_lastError = ERROR_SUCCESS;
  Record(Service::kSetFilePointer, true, handle, distance, moveMethod);
  return low;
}

BOOL SetEndOfFile(HANDLE handle) {
  FileObject* file = AsFile(handle);
  const std::int64_t target = file != nullptr ? file->pointer : 0;
  const auto finish = [&](bool ok) {
    Record(Service::kSetEndOfFile, ok, handle, target);
    return ok ? TRUE : FALSE;
  };
  if (file == nullptr) {
    Fail(ERROR_INVALID_HANDLE);
    return finish(false);
  }
  // The real length, not the record: a growth must start at the file's true
  // end, or it would leave a hole. Length changes are rare; this costs little.
  const std::int64_t current = RealLength(file->fd);
  if (current < 0) return finish(false);
  if (target > current) {
    if (!Grow(file, current, target)) return finish(false);
  } else {
    if (target < current) {
      // Pages of a live view past the new end would be SIGBUS on access. As
      // on Win32, the length cannot be cut while a mapping or view is alive:
      // each holds a reference besides the handle's own.
      if (file->refs > 1) {
        Fail(ERROR_USER_MAPPED_FILE);
        return finish(false);
      }
      // The view the layer keeps for itself is no live view; it goes if it
      // reaches past the new end.
      RetireSlot(file, target, false);
      int rc;
      do {
        rc = sys::Ftruncate(file->fd, static_cast<off_t>(target));
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        FailWithErrno();
        file->lengthKnown = false;
        return finish(false);
      }
    }
    NoteLength(file, target);
  }
  t_lastError = ERROR_SUCCESS;
  return finish(true);
}

BOOL CloseHandle(HANDLE handle) {
  if (FileObject* file = AsFile(handle)) {
    Record(Service::kCloseHandle, true, handle);
    // The handle is gone at once, and so is the view it kept; mappings made
    // over it keep the descriptor until they are closed too.
    file->kind = Kind::kDead;
    RetireSlot(file, -1, true);
    Release(file);
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }
  if (MappingObject* mapping = AsMapping(handle)) {
    Record(Service::kCloseHandle, true, handle);
    FileObject* file = mapping->file;
    mapping->kind = Kind::kDead;
    if (mapping == &file->spare) {
      file->spareInUse = false;
    } else {
      delete mapping;
    }
    Release(file);
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }
  Record(Service::kCloseHandle, false, handle);
  Fail(ERROR_INVALID_HANDLE);
  return FALSE;
}

HANDLE CreateFileMappingW(HANDLE handle, void* /*securityAttributes*/, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCWSTR name) {
  const std::int64_t requested = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow);
  const auto fail = [&](DWORD error) -> HANDLE {
    Fail(error);
    Record(Service::kCreateFileMappingW, false, handle, requested);
    return nullptr;
  };
  FileObject* file = AsFile(handle);
  if (file == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (name != nullptr) return fail(ERROR_NOT_SUPPORTED);
  if (protect != PAGE_READWRITE && protect != PAGE_READONLY) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (requested < 0) return fail(ERROR_INVALID_PARAMETER);

  std::int64_t length = FileLength(file);
  if (length < 0) return fail(t_lastError);
  std::int64_t size = length;
  if (requested != 0) {
    if (requested > length) {
      if (protect != PAGE_READWRITE) return fail(ERROR_ACCESS_DENIED);
      if (!Grow(file, length, requested)) return fail(t_lastError);
    }
    size = requested;
  }
  if (size == 0) return fail(ERROR_FILE_INVALID);

  MappingObject* mapping;
  if (!file->spareInUse) {
    file->spareInUse = true;
    mapping = &file->spare;
  } else {
    mapping = new (std::nothrow) MappingObject;
    if (mapping == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  mapping->kind = Kind::kMapping;
  ++file->refs;
  mapping->file = file;
  mapping->size = size;
  mapping->writable = protect == PAGE_READWRITE;
  t_lastError = ERROR_SUCCESS;
  Record(Service::kCreateFileMappingW, true, mapping, requested);
  return mapping;
}

LPVOID MapViewOfFile(HANDLE handle, DWORD desiredAccess, DWORD fileOffsetHigh,
                     DWORD fileOffsetLow, SIZE_T numberOfBytesToMap) {
  const std::uint64_t offset =
      (static_cast<std::uint64_t>(fileOffsetHigh) << 32) | fileOffsetLow;
  const auto fail = [&](DWORD error) -> LPVOID {
    Fail(error);
    Record(Service::kMapViewOfFile, false, handle, static_cast<std::int64_t>(offset),
           static_cast<std::int64_t>(numberOfBytesToMap));
    return nullptr;
  };
  MappingObject* mapping = AsMapping(handle);
  if (mapping == nullptr) return fail(ERROR_INVALID_HANDLE);
  // The granularity is a power of two (65,536 or the page size).
  if ((offset & (Granularity() - 1)) != 0) return fail(ERROR_MAPPED_ALIGNMENT);
  const auto size = static_cast<std::uint64_t>(mapping->size);
  if (offset >= size) return fail(ERROR_ACCESS_DENIED);
  std::uint64_t bytes = numberOfBytesToMap;
  if (bytes == 0) bytes = size - offset;
  // A view must end within the mapping, and so within the file as it was
  // when the mapping was made: a page past the end of file is SIGBUS.
  if (bytes > size - offset) return fail(ERROR_ACCESS_DENIED);
  const bool wantsWrite = (desiredAccess & FILE_MAP_WRITE) != 0;
  if (wantsWrite && !mapping->writable) return fail(ERROR_ACCESS_DENIED);
  const int prot = wantsWrite ? PROT_READ | PROT_WRITE : PROT_READ;

  FileObject* file = mapping->file;
  if (!sys::SeamArmed()) {
    void* lent = nullptr;
    switch (LendView(file, offset, static_cast<std::size_t>(bytes), prot, &lent)) {
      case Lend::kServed:
        t_lastError = ERROR_SUCCESS;
        Record(Service::kMapViewOfFile, true, lent, static_cast<std::int64_t>(offset),
               static_cast<std::int64_t>(bytes));
        return lent;
      case Lend::kFailed:
        return fail(ErrorFromErrno(errno));
      case Lend::kNotCached:
        break;
    }
  } else {
    // The plain path: every view a real mmap the seam can see. The kept view
    // goes first, so that the file still holds one view at most.
    RetireSlot(file, -1, false);
  }

  void* base = sys::Mmap(nullptr, static_cast<std::size_t>(bytes), prot, MAP_SHARED,
                         mapping->file->fd, static_cast<off_t>(offset));
  if (base == MAP_FAILED) return fail(ErrorFromErrno(errno));
  // The view keeps the file from being shrunk under it, also after its
  // mapping handle is closed. The mapping's own reference keeps the count
  // above 0 here.
  ++mapping->file->refs;
  {
    std::lock_guard<std::mutex> lock(g_viewMutex);
    try {
      g_views.push_back({base, static_cast<std::size_t>(bytes), mapping->file});
    } catch (const std::bad_alloc&) {
      (void)sys::Munmap(base, static_cast<std::size_t>(bytes));
      --mapping->file->refs;
      return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
  }
  t_lastError = ERROR_SUCCESS;
  Record(Service::kMapViewOfFile, true, base, static_cast<std::int64_t>(offset),
         static_cast<std::int64_t>(bytes));
  return base;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) {
  if (bool ok = false; baseAddress != nullptr && ReturnView(baseAddress, &ok)) {
    if (!ok) {
      FailWithErrno();
      Record(Service::kUnmapViewOfFile, false, baseAddress);
      return FALSE;
    }
    t_lastError = ERROR_SUCCESS;
    Record(Service::kUnmapViewOfFile, true, baseAddress);
    return TRUE;
  }
  View view{nullptr, 0, nullptr};
  {
    std::lock_guard<std::mutex> lock(g_viewMutex);
    const auto it = std::find_if(g_views.rbegin(), g_views.rend(),
                                 [&](const View& v) { return v.base == baseAddress; });
    if (it != g_views.rend()) {
      view = *it;
      g_views.erase(std::next(it).base());
    }
  }
  if (view.base == nullptr) {
    Fail(ERROR_INVALID_PARAMETER);
    Record(Service::kUnmapViewOfFile, false, baseAddress);
    return FALSE;
  }
  if (sys::Munmap(view.base, view.length) != 0) {
    FailWithErrno();
    Record(Service::kUnmapViewOfFile, false, baseAddress);
    return FALSE;
  }
  Release(view.file);
  t_lastError = ERROR_SUCCESS;
  Record(Service::kUnmapViewOfFile, true, baseAddress);
  return TRUE;
}

namespace testing {

const char* ServiceName(Service service) {
  switch (service) {
    case Service::kGetSystemInfo:
      return "GetSystemInfo";
    case Service::kCreateFileW:
      return "CreateFileW";
    case Service::kSetFilePointer:
      return "SetFilePointer";
    case Service::kSetEndOfFile:
      return "SetEndOfFile";
    case Service::kCloseHandle:
      return "CloseHandle";
    case Service::kCreateFileMappingW:
      return "CreateFileMappingW";
    case Service::kMapViewOfFile:
      return "MapViewOfFile";
    case Service::kUnmapViewOfFile:
      return "UnmapViewOfFile";
  }
  return "?";
}

void StartRecording() {
  std::lock_guard<std::mutex> lock(g_recordMutex);
  g_record.clear();
  g_recording.store(true, std::memory_order_relaxed);
}

std::vector<ServiceCall> StopRecording() {
  std::lock_guard<std::mutex> lock(g_recordMutex);
  g_recording.store(false, std::memory_order_relaxed);
  std::vector<ServiceCall> out;
  out.swap(g_record);
  return out;
}

}  // namespace testing
}  // namespace MemMappedFileIO::platform
