// Win32-style file and file-mapping services, implemented on POSIX.
//
// The writer is written against the Win32 file services. This header offers
// the subset it uses, with the same names, argument orders and result
// conventions, inside the library's namespace so that nothing leaks into the
// user's global namespace.
//
// Handles are opaque. A file handle comes from CreateFileW, a mapping handle
// from CreateFileMappingW; both are released with CloseHandle. Passing a
// handle that was already closed is a caller error, as on Win32. Null and
// INVALID_HANDLE_VALUE are always safe to pass: the service fails cleanly.
//
// Every service sets the calling thread's last error (GetLastError) when it
// fails. Different files may be used from different threads at once; one
// file (its file handle, the mapping objects made over it and their views)
// is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace MemMappedFileIO::platform {

using BOOL = int;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using PLONG = LONG*;
using SIZE_T = std::size_t;
using WCHAR = char16_t;
using LPCWSTR = const WCHAR*;
using LPVOID = void*;
using LPCVOID = const void*;
using HANDLE = void*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// The all-ones handle value that CreateFileW returns on failure.
inline const HANDLE INVALID_HANDLE_VALUE =
    reinterpret_cast<HANDLE>(~static_cast<std::uintptr_t>(0));

// Access rights and share modes (CreateFileW).
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD FILE_SHARE_READ = 0x00000001u;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002u;
inline constexpr DWORD FILE_SHARE_DELETE = 0x00000004u;

// Creation dispositions (CreateFileW). Only CREATE_ALWAYS is implemented.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080u;

// Move methods (SetFilePointer).
inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;

// Page protection (CreateFileMappingW) and view access (MapViewOfFile).
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001Fu;

// Last-error codes. The values are Win32's, so that messages and habits carry
// over; ErrorCode maps a status onto them.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_READ_FAULT = 30;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_LOCK_VIOLATION = 33;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
inline constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
inline constexpr DWORD ERROR_FILE_INVALID = 1006;
inline constexpr DWORD ERROR_MAPPED_ALIGNMENT = 1132;
inline constexpr DWORD ERROR_USER_MAPPED_FILE = 1224;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;

struct SYSTEM_INFO {
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD dwNumberOfProcessors;
  // Width and alignment unit of mapped views: 65,536, or the page size where
  // that is larger.
  DWORD dwAllocationGranularity;
};

// Fills *info. Never fails.
void GetSystemInfo(SYSTEM_INFO* info);

// The calling thread's last error, set by the service that failed last.
DWORD GetLastError();
void SetLastError(DWORD error);

// Creates (or empties) the regular file named by the null-terminated UTF-16
// fileName and opens it for reading and writing.
//
// REQUIRES: desiredAccess includes GENERIC_WRITE; creationDisposition is
// CREATE_ALWAYS. Other values fail with ERROR_NOT_SUPPORTED.
//
// The share mode is enforced among writers of this layer: a file held by a
// live writer handle whose share mode does not admit writing cannot be
// created again, in this process or another, and the holder's file is not
// touched (ERROR_SHARING_VIOLATION). Plain readers that open the file without
// this layer keep working. The lock is taken before the file is emptied.
//
// On success the file is empty and the file pointer is at 0. On failure the
// result is INVALID_HANDLE_VALUE and no file is left behind that was not
// there before. An invalid UTF-16 name fails with ERROR_INVALID_NAME.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// CreateFileW for a name its caller holds in UTF-8 already (the writer's
// segment engine converts its names once): the same result, last error,
// failure record and trace as CreateFileW for that name in UTF-16. With
// wellFormed false the UTF-16 name had an unpaired surrogate and fileName
// holds what came before it: refused with ERROR_INVALID_NAME as
// CreateFileW refuses such a name.
HANDLE CreateFileUtf8(std::string fileName, bool wellFormed, DWORD desiredAccess, DWORD shareMode,
                      DWORD creationDisposition);

// Moves the file pointer of a file handle. With distanceToMoveHigh non-null,
// the distance is the signed 64-bit value (*distanceToMoveHigh << 32) |
// (DWORD)distanceToMove, and the high half of the new position is stored
// back there; with it null, the distance is the signed 32-bit value alone.
// Returns the low half of the new position, or INVALID_SET_FILE_POINTER with
// the last error set (a negative position is ERROR_NEGATIVE_SEEK). A result
// of INVALID_SET_FILE_POINTER with ERROR_SUCCESS is a valid position.
// FILE_END moves from the length this layer gave the file (the share mode
// keeps every other writer of this layer out), asking the kernel only when
// that length is not known.
DWORD SetFilePointer(HANDLE file, LONG distanceToMove, PLONG distanceToMoveHigh, DWORD moveMethod);

// Sets the file's length to the file pointer.
//
// Growing reserves real space: the new range is allocated, never left as a
// sparse hole, so that a full disk refuses the growth here (ERROR_DISK_FULL)
// instead of faulting a later write through a view. A growth past the
// process's file size limit fails with ERROR_FILE_TOO_LARGE and raises no
// signal. On any failure the file keeps its old length. Shrinking cuts the
// file to the file pointer; it fails with ERROR_USER_MAPPED_FILE while a
// mapping or a view of the file is alive, whose pages past the new end would
// raise SIGBUS.
BOOL SetEndOfFile(HANDLE file);

// Closes a file or mapping handle. A file handle's lock is released once the
// file handle, every mapping made over it and every view of those are closed
// or unmapped. Null and INVALID_HANDLE_VALUE return FALSE with
// ERROR_INVALID_HANDLE and do nothing.
BOOL CloseHandle(HANDLE object);

// Creates a file-mapping object over a file handle.
//
// With both maximum size halves 0 the object takes the file's current real
// length; it fails (null, ERROR_FILE_INVALID) for an empty file, and over
// null or INVALID_HANDLE_VALUE (ERROR_INVALID_HANDLE). A non-zero maximum
// size larger than the file grows the file first, as SetEndOfFile does.
// REQUIRES: name is null (named mappings are not offered); protect is
// PAGE_READWRITE or PAGE_READONLY.
HANDLE CreateFileMappingW(HANDLE file, void* securityAttributes, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCWSTR name);

// Maps a view of bytesToMap bytes (0: to the end of the mapping) at the
// 64-bit offset (offsetHigh << 32) | offsetLow of a mapping object.
//
// Fails (null) when the offset is not a multiple of the allocation
// granularity (ERROR_MAPPED_ALIGNMENT) or the range reaches past the
// mapping's length (ERROR_ACCESS_DENIED), so a view never covers bytes past
// the end of the file: on Linux a write there would raise SIGBUS.
LPVOID MapViewOfFile(HANDLE fileMappingObject, DWORD desiredAccess, DWORD fileOffsetHigh,
                     DWORD fileOffsetLow, SIZE_T numberOfBytesToMap);

// Unmaps a view by the address MapViewOfFile returned; the address must not
// be used afterwards. An address that is not the start of a live view fails
// with ERROR_INVALID_PARAMETER.
//
// The layer may keep the pages of a file's views mapped after this call (a
// window of the file), to serve the next views without a system call. It
// keeps at most one such window per file, never past the end of file, and
// removes it when SetEndOfFile cuts the file below it and when the file
// handle is closed. On the test seam's plain path no view is kept: every
// view is a fresh mmap and every unmap a munmap. Should munmap refuse, the
// view still ends and lets go of the file, and the refusal is reported.
//
// In a process forked from the one that opened a file, the file is its
// parent's: growth, cuts, mapping objects and views of it are refused
// (ERROR_ACCESS_DENIED), the child's copy of its descriptor is closed at the
// fork, and views are not inherited. CloseHandle there releases only what
// the child holds.
BOOL UnmapViewOfFile(LPCVOID baseAddress);

}  // namespace MemMappedFileIO::platform
