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

thread_local DWORD t_lastError = ERROR_SUCCESS;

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

void Record(Service service, bool ok, const void* handle, std::int64_t arg1 = 0,
            std::int64_t arg2 = 0, std::string name = {}) {
  if (!g_recording.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(g_recordMutex);
  g_record.push_back({service, arg1, arg2, ok, handle, std::move(name)});
}

// --- Handles ----------------------------------------------------------------

enum class Kind : std::uint32_t {
  kFile = 0x46494C45u,     // "FILE"
  kMapping = 0x4D415050u,  // "MAPP"
  kDead = 0xDEADDEADu,
};

struct FileObject {
  Kind kind = Kind::kFile;
  int fd = -1;
  std::int64_t pointer = 0;  // file pointer, in [0, INT64_MAX]
  // The handle itself and each mapping over it hold one reference; the
  // descriptor, and with it the lock, goes when the last one is dropped.
  std::atomic<int> refs{1};
};

struct MappingObject {
  Kind kind = Kind::kMapping;
  FileObject* file = nullptr;  // holds one reference
  std::int64_t size = 0;       // mapping length, > 0
  bool writable = false;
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

void Release(FileObject* file) {
  if (file->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Closing the descriptor drops the flock. close() is not retried on
  // EINTR: on Linux the descriptor is gone either way.
  (void)sys::Close(file->fd);
  file->kind = Kind::kDead;
  delete file;
}

// --- Views -----------------------------------------------------------------

struct View {
  void* base;
  std::size_t length;
  FileObject* file;  // holds one reference while the view is mapped
};

std::mutex g_viewMutex;
std::vector<View> g_views;  // live views; few at any time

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

// Grows the file from `current` to `target` with real allocation.
// On failure the old length is restored and the last error is set.
bool Grow(int fd, std::int64_t current, std::int64_t target) {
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
           shareMode, creationDisposition, path);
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
  const std::int64_t current = RealLength(file->fd);
  if (current < 0) return finish(false);
  if (target > current) {
    if (!Grow(file->fd, current, target)) return finish(false);
  } else if (target < current) {
    // Pages of a live view past the new end would be SIGBUS on access. As on
    // Win32, the length cannot be cut while a mapping or view is alive: each
    // holds a reference besides the handle's own.
    if (file->refs.load(std::memory_order_acquire) > 1) {
      Fail(ERROR_USER_MAPPED_FILE);
      return finish(false);
    }
    int rc;
    do {
      rc = sys::Ftruncate(file->fd, static_cast<off_t>(target));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      FailWithErrno();
      return finish(false);
    }
  }
  t_lastError = ERROR_SUCCESS;
  return finish(true);
}

BOOL CloseHandle(HANDLE handle) {
  if (FileObject* file = AsFile(handle)) {
    Record(Service::kCloseHandle, true, handle);
    // The handle is gone at once; mappings made over it keep the descriptor
    // until they are closed too.
    file->kind = Kind::kDead;
    Release(file);
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }
  if (MappingObject* mapping = AsMapping(handle)) {
    Record(Service::kCloseHandle, true, handle);
    Release(mapping->file);
    mapping->kind = Kind::kDead;
    delete mapping;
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

  std::int64_t length = RealLength(file->fd);
  if (length < 0) return fail(t_lastError);
  std::int64_t size = length;
  if (requested != 0) {
    if (requested > length) {
      if (protect != PAGE_READWRITE) return fail(ERROR_ACCESS_DENIED);
      if (!Grow(file->fd, length, requested)) return fail(t_lastError);
    }
    size = requested;
  }
  if (size == 0) return fail(ERROR_FILE_INVALID);

  auto* mapping = new (std::nothrow) MappingObject;
  if (mapping == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
  file->refs.fetch_add(1, std::memory_order_relaxed);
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
  if (offset % Granularity() != 0) return fail(ERROR_MAPPED_ALIGNMENT);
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

  void* base = sys::Mmap(nullptr, static_cast<std::size_t>(bytes), prot, MAP_SHARED,
                         mapping->file->fd, static_cast<off_t>(offset));
  if (base == MAP_FAILED) return fail(ErrorFromErrno(errno));
  // The view keeps the file from being shrunk under it, also after its
  // mapping handle is closed. The mapping's own reference keeps the count
  // above 0 here.
  mapping->file->refs.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(g_viewMutex);
    try {
      g_views.push_back({base, static_cast<std::size_t>(bytes), mapping->file});
    } catch (const std::bad_alloc&) {
      (void)sys::Munmap(base, static_cast<std::size_t>(bytes));
      mapping->file->refs.fetch_sub(1, std::memory_order_relaxed);
      return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
  }
  t_lastError = ERROR_SUCCESS;
  Record(Service::kMapViewOfFile, true, base, static_cast<std::int64_t>(offset),
         static_cast<std::int64_t>(bytes));
  return base;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) {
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
