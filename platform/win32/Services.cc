// The Win32-style file and mapping services. Each checks its arguments,
// calls the parts of the layer (Create, Handles, Length, ViewCache) and sets
// the last error and, on failure, the failure record.

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "CallTrace.h"
#include "Create.h"
#include "Errors.h"
#include "Handles.h"
#include "Length.h"
#include "MemMappedFileIO/common/Utf.h"
#include "MemMappedFileIO/core/Mapping.h"
#include "MemMappedFileIO/platform/Handover.h"
#include "MemMappedFileIO/platform/Win32File.h"
#include "Reservation.h"
#include "ViewCache.h"

namespace MemMappedFileIO::platform {

using calltrace::Trace;

namespace {
// A file a forked child inherited is the parent's: the child neither grows,
// cuts nor maps it (see Handles.h).
const Status kInherited = Status::Refused(EPERM);
}  // namespace

void GetSystemInfo(SYSTEM_INFO* info) {
  Trace(Service::kGetSystemInfo, true, nullptr);
  if (info == nullptr) return;
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  info->dwPageSize = static_cast<DWORD>(core::Mapping::PageSize());
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  info->lpMaximumApplicationAddress =
      reinterpret_cast<LPVOID>(static_cast<std::uintptr_t>(0x7FFFFFFEFFFFull));
  info->dwNumberOfProcessors = cpus > 0 ? static_cast<DWORD>(cpus) : 1;
  info->dwAllocationGranularity = views::Granularity();
}

namespace {

// CreateFileW past the conversion of its name: `path` is the UTF-8 name, or
// null with `refusal` the reason there is none; a file already of the name
// is treated as `mode` says.
HANDLE CreateFromPath(std::string path, const Status* refusal, DWORD desiredAccess, DWORD shareMode,
                      DWORD creationDisposition, core::CreateMode mode) {
  const auto finish = [&](HANDLE result, const std::string* name) {
    Trace(Service::kCreateFileW, result != INVALID_HANDLE_VALUE, result, shareMode,
          creationDisposition, name);
    return result;
  };
  const auto fail = [&](const Status& status) {
    Fail(Service::kCreateFileW, status, &path);
    return finish(INVALID_HANDLE_VALUE, &path);
  };
  if (refusal != nullptr) return fail(*refusal);
  if (path.empty()) return fail(Status::Refused(ENOENT));
  if (creationDisposition != CREATE_ALWAYS || (desiredAccess & GENERIC_WRITE) == 0) {
    return fail(Status::Refused(EOPNOTSUPP));
  }

  FileObject* file = NewFile();
  if (file == nullptr) return fail(Status::Refused(ENOMEM));
  const Status status =
      create::OpenLocked(path, mode, (shareMode & FILE_SHARE_WRITE) != 0, &file->file);
  if (!status.ok()) {
    DeleteUnopened(file);
    return fail(status);
  }
  file->path = std::move(path);
  Register(file);
  Succeed();
  return finish(file, &file->path);
}

}  // namespace

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   void* /*securityAttributes*/, DWORD creationDisposition,
                   DWORD /*flagsAndAttributes*/, HANDLE /*templateFile*/) {
  std::string path;
  Status refusal;
  bool refused = true;
  if (fileName == nullptr) {
    refusal = Status::Refused(EINVAL);
  } else {
    try {
      if (!common::Utf16ToUtf8(fileName, &path)) {
        refusal = Status::Refused(Refusal::kBadName, EILSEQ);
      } else {
        refused = false;
      }
    } catch (const std::bad_alloc&) {
      refusal = Status::Refused(ENOMEM);
    }
  }
  return CreateFromPath(std::move(path), refused ? &refusal : nullptr, desiredAccess, shareMode,
                        creationDisposition, core::CreateMode::kAlways);
}

HANDLE CreateFileUtf8(std::string fileName, bool wellFormed, DWORD desiredAccess, DWORD shareMode,
                      DWORD creationDisposition) {
  return CreateSegmentFile(std::move(fileName), wellFormed, desiredAccess, shareMode,
                           creationDisposition, core::CreateMode::kAlways);
}

HANDLE CreateSegmentFile(std::string fileName, bool wellFormed, DWORD desiredAccess,
                         DWORD shareMode, DWORD creationDisposition, core::CreateMode mode) {
  if (!wellFormed) {
    const Status refusal = Status::Refused(Refusal::kBadName, EILSEQ);
    return CreateFromPath(std::move(fileName), &refusal, desiredAccess, shareMode,
                          creationDisposition, mode);
  }
  return CreateFromPath(std::move(fileName), nullptr, desiredAccess, shareMode, creationDisposition,
                        mode);
}

DWORD SetFilePointer(HANDLE handle, LONG distanceToMove, PLONG distanceToMoveHigh,
                     DWORD moveMethod) {
  std::int64_t distance = distanceToMove;
  if (distanceToMoveHigh != nullptr) {
    distance = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(*distanceToMoveHigh)) << 32) |
        static_cast<std::uint32_t>(distanceToMove));
  }
  FileObject* file = AsFile(handle);
  const auto fail = [&](const Status& status) {
    Fail(Service::kSetFilePointer, status, file != nullptr ? &file->path : nullptr);
    Trace(Service::kSetFilePointer, false, handle, distance, moveMethod);
    return INVALID_SET_FILE_POINTER;
  };
  if (file == nullptr) return fail(Status::Refused(EBADF));

  std::int64_t origin;
  switch (moveMethod) {
    case FILE_BEGIN:
      origin = 0;
      break;
    case FILE_CURRENT:
      origin = file->pointer;
      break;
    case FILE_END: {
      Status status;
      origin = length::Tracked(file, &status);
      if (origin < 0) return fail(status);
      break;
    }
    default:
      return fail(Status::Refused(EINVAL));
  }
  std::int64_t position;
  if (__builtin_add_overflow(origin, distance, &position)) {
    return fail(Status::Refused(EOVERFLOW));
  }
  if (position < 0) return fail(Status::Refused(Refusal::kNegativeSeek, EINVAL));
  if (distanceToMoveHigh == nullptr && position > static_cast<std::int64_t>(UINT32_MAX) - 1) {
    // Without the high half the position must fit the 32-bit result.
    return fail(Status::Refused(EOVERFLOW));
  }
  file->pointer = position;
  if (distanceToMoveHigh != nullptr) {
    *distanceToMoveHigh = static_cast<LONG>(static_cast<std::uint64_t>(position) >> 32);
  }
  Succeed();
  Trace(Service::kSetFilePointer, true, handle, distance, moveMethod);
  return static_cast<DWORD>(static_cast<std::uint64_t>(position) & 0xFFFFFFFFu);
}

BOOL SetEndOfFile(HANDLE handle) {
  FileObject* file = AsFile(handle);
  const std::int64_t target = file != nullptr ? file->pointer : 0;
  const auto fail = [&](const Status& status) {
    Fail(Service::kSetEndOfFile, status, file != nullptr ? &file->path : nullptr);
    Trace(Service::kSetEndOfFile, false, handle, target);
    return FALSE;
  };
  if (file == nullptr) return fail(Status::Refused(EBADF));
  if (file->inherited) return fail(kInherited);
  // Whatever the outcome, the length may have changed.
  views::BumpEpochOf(file);

  // A growth must start at the file's true end, or it would leave a hole:
  // the record is that end while trusted (see Length.h), else fstat says.
  Status status;
  const std::int64_t current = length::Tracked(file, &status);
  if (current < 0) return fail(status);
  if (target > current) {
    status = length::Grow(file, current, target);
  } else if (target < current) {
    // Pages of a live view past the new end would be SIGBUS on access. As on
    // Win32, the length cannot be cut while a mapping or view is alive: each
    // holds a reference besides the handle's own.
    if (file->refs > 1) return fail(Status::Refused(Refusal::kInUse, EBUSY));
    // The view the layer keeps for itself is no live view; it goes if it
    // reaches past the new end.
    views::DropPast(file, target);
    status = length::Cut(file, target);
  }
  if (!status.ok()) return fail(status);
  Succeed();
  Trace(Service::kSetEndOfFile, true, handle, target);
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  if (FileObject* file = AsFile(handle)) {
    Trace(Service::kCloseHandle, true, handle);
    // The handle is gone at once, and so is the view it kept; mappings and
    // views made over it keep the descriptor until they are closed too.
    file->kind = Kind::kDead;
    views::Detach(file);
    Release(file);
    Succeed();
    return TRUE;
  }
  if (MappingObject* mapping = AsMapping(handle)) {
    Trace(Service::kCloseHandle, true, handle);
    CloseMapping(mapping);
    Succeed();
    return TRUE;
  }
  Trace(Service::kCloseHandle, false, handle);
  Fail(Service::kCloseHandle, Status::Refused(EBADF), nullptr);
  return FALSE;
}

HANDLE CreateFileMappingW(HANDLE handle, void* /*securityAttributes*/, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCWSTR name) {
  const std::int64_t requested = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow);
  FileObject* file = AsFile(handle);
  const auto fail = [&](const Status& status) -> HANDLE {
    Fail(Service::kCreateFileMappingW, status, file != nullptr ? &file->path : nullptr);
    Trace(Service::kCreateFileMappingW, false, handle, requested);
    return nullptr;
  };
  if (file == nullptr) return fail(Status::Refused(EBADF));
  if (file->inherited) return fail(kInherited);
  if (name != nullptr) return fail(Status::Refused(EOPNOTSUPP));
  if (protect != PAGE_READWRITE && protect != PAGE_READONLY) {
    return fail(Status::Refused(EINVAL));
  }
  if (requested < 0) return fail(Status::Refused(Refusal::kBadArgument, EFBIG));

  Status status;
  const std::int64_t length = length::Tracked(file, &status);
  if (length < 0) return fail(status);
  std::int64_t size = length;
  if (requested != 0) {
    if (requested > length) {
      if (protect != PAGE_READWRITE) return fail(Status::Refused(EACCES));
      status = length::Grow(file, length, requested);
      if (!status.ok()) return fail(status);
    }
    size = requested;
  }
  if (size == 0) return fail(Status::Refused(Refusal::kEmptyMapping, EINVAL));

  MappingObject* mapping = NewMapping(file, size, protect == PAGE_READWRITE);
  if (mapping == nullptr) return fail(Status::Refused(ENOMEM));
  Succeed();
  Trace(Service::kCreateFileMappingW, true, mapping, requested);
  return mapping;
}

LPVOID MapViewOfFile(HANDLE handle, DWORD desiredAccess, DWORD fileOffsetHigh, DWORD fileOffsetLow,
                     SIZE_T numberOfBytesToMap) {
  const std::uint64_t offset = (static_cast<std::uint64_t>(fileOffsetHigh) << 32) | fileOffsetLow;
  MappingObject* mapping = AsMapping(handle);
  const auto fail = [&](const Status& status) -> LPVOID {
    Fail(Service::kMapViewOfFile, status, mapping != nullptr ? &mapping->file->path : nullptr);
    Trace(Service::kMapViewOfFile, false, handle, static_cast<std::int64_t>(offset),
          static_cast<std::int64_t>(numberOfBytesToMap));
    return nullptr;
  };
  if (mapping == nullptr) return fail(Status::Refused(EBADF));
  if (mapping->file->inherited) return fail(kInherited);
  if ((offset & (views::Granularity() - 1)) != 0) {
    return fail(Status::Refused(Refusal::kMisaligned, EINVAL));
  }
  const auto size = static_cast<std::uint64_t>(mapping->size);
  if (offset >= size) return fail(Status::Refused(Refusal::kDenied, EINVAL));
  std::uint64_t bytes = numberOfBytesToMap;
  if (bytes == 0) bytes = size - offset;
  // A view must end within the mapping, and so within the file as it was
  // when the mapping was made: a page past the end of file is SIGBUS.
  if (bytes > size - offset) return fail(Status::Refused(Refusal::kDenied, EINVAL));
  const bool writable = (desiredAccess & FILE_MAP_WRITE) != 0;
  if (writable && !mapping->writable) return fail(Status::Refused(EACCES));

  Status status;
  void* view =
      views::Map(mapping->file, offset, static_cast<std::size_t>(bytes), writable, &status);
  if (view == nullptr) return fail(status);
  Succeed();
  Trace(Service::kMapViewOfFile, true, view, static_cast<std::int64_t>(offset),
        static_cast<std::int64_t>(bytes));
  return view;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) {
  const Status status = views::Unmap(baseAddress);
  if (!status.ok()) {
    Fail(Service::kUnmapViewOfFile, status, nullptr);
    Trace(Service::kUnmapViewOfFile, false, baseAddress);
    return FALSE;
  }
  Succeed();
  Trace(Service::kUnmapViewOfFile, true, baseAddress);
  return TRUE;
}

}  // namespace MemMappedFileIO::platform
