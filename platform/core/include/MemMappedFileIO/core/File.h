// The core's file calls: the one place where the layers above the platform
// (recordings, the tools) open, lock, size, read, write, flush and remove
// files. Every call goes through the platform's call table, so that the test
// seam can fail any of them; every failure is a Status naming the system
// call, its errno and the file. Calls that EINTR can interrupt are made
// again, except Read and the waits, whose caller decides. Internal to the
// library.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MemMappedFileIO/core/Status.h"

namespace MemMappedFileIO::core {

// How File::Create treats a file that is there already.
enum class CreateMode {
  // Empties it, as the writer's contract says (CREATE_ALWAYS); the name is
  // followed as the writer has always followed it.
  kAlways,
  // Refuses it and leaves it as it is, whatever it is: a link (a dangling
  // one included), a FIFO, a directory, a regular file.
  kNew,
  // Empties it only when it is a regular file with no other name (one
  // link); never through a link.
  kSoleOrNew,
};

// The writer's lock on a file Create made or emptied.
enum class Share {
  kExclusive,  // no other writer of the file
  kWrite,      // shared with other writers that share writing too
};

// An open file descriptor, closed when the File goes. Move-only.
class File {
 public:
  File() = default;
  ~File() { (void)Close(); }
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path` with `flags` (O_RDONLY, O_RDWR, O_CREAT, O_EXCL,
  // O_NOFOLLOW, O_DIRECTORY, O_NONBLOCK, ...); O_CLOEXEC and O_NOCTTY are
  // always added. `mode` is used with O_CREAT.
  static Status Open(const std::string& path, int flags, File* out, mode_t mode = 0666);
  // Opens an existing file to read as Open does, never through a link and
  // only when it is a regular file: a file a recording reads as its own.
  // REQUIRES: flags without O_CREAT.
  // Returns ok with *out open;
  // Returns ELOOP (kOpen) when the last component of `path` is a link;
  // Returns EINVAL (kFstat) when it names another kind of file (closed again);
  // Returns the open's or fstat's failure otherwise.
  static Status OpenRegular(const std::string& path, int flags, File* out);

  // Creates `path` for reading and writing, or opens the file there as
  // `mode` allows, on a descriptor above standard error; takes the writer's
  // lock (an OFD record lock, non-blocking) before emptying an existing file, so that a
  // refused creation never disturbs the holder's data. *created (may be
  // null) says whether the file is new. Its length is tracked from 0.
  // Returns ok with *out open, locked and empty;
  // Returns EWOULDBLOCK (kFcntl) when another writer holds the file;
  // Returns EISDIR (refused) for a directory, EINVAL (refused) for a file of
  //   another kind than regular, found where the file is opened;
  // Returns EEXIST (refused) under kNew for a regular file of the name
  //   that no writer holds, and ELOOP (kOpen) for a link;
  // Returns EMLINK (refused) under kSoleOrNew for a file with another link
  //   (a directory has two);
  // Returns the failing call's Status otherwise.
  // On failure a file this call made is removed again, and an existing one
  // is left as it was.
  static Status Create(const std::string& path, CreateMode mode, Share share, File* out,
                       bool* created = nullptr);

  // A second descriptor of the same open file (its lock and position
  // shared), above standard error, named as this one; its length is not
  // tracked.
  // Returns ok with *out open;
  // Returns fcntl's failure (EMFILE when no descriptor is left).
  Status Duplicate(File* out) const;

  // A new open of the same file with `flags` (as Open takes them), made
  // through the descriptor (/proc/self/fd), not the file's name: it is this
  // file whatever its name holds now, and, a description of its own, it
  // shares no lock or position with this one. Named as this one.
  // Returns ok with *out open;
  // Returns the open's failure (ENOENT where /proc is not mounted).
  Status Reopen(int flags, File* out) const;

  // Takes over descriptor `fd`, named `path` in its Status.
  static void Adopt(int fd, const std::string& path, File* out);

  bool IsOpen() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  const std::string& path() const noexcept { return path_; }
  // Closes the descriptor; a closed File stays closed.
  Status Close();
  // Gives up the descriptor without closing it.
  int Release() noexcept;

  Status Stat(struct stat* out) const;
  // The length as the kernel has it (fstat); the tracked length becomes it.
  Status Length(std::int64_t* out) const;
  // The length this object gave the file (Create, Grow, Cut) or last read
  // (Length), asking the kernel nothing; -1 when not known (a file opened
  // by Open or Adopt, or after a failed change, whose outcome is unsure).
  // Sound while the writer's lock keeps every other writer out.
  std::int64_t TrackedLength() const noexcept { return length_; }
  // Makes the tracked length unknown, so that the next Length asks.
  void ForgetLength() noexcept { length_ = -1; }
  // Allocates [offset, offset + length) for real (fallocate, mode 0; by
  // writing zeros where the filesystem has no fallocate).
  // Returns ok, the file then at least offset + length long;
  // Returns fallocate's failure, or pwrite's (ENOSPC for a write that makes
  //   no progress) when writing zeros; the length is no longer tracked.
  Status Grow(std::int64_t offset, std::int64_t length);
  // Sets the length (ftruncate).
  Status Cut(std::int64_t length);

  // Reads up to `count` bytes at `offset`, as many as there are before the
  // end of the file; *got receives the count.
  Status ReadAt(void* buffer, std::size_t count, std::int64_t offset, std::size_t* got) const;
  // Writes all `count` bytes at `offset` (a write that makes no progress is
  // EIO).
  Status WriteAt(const void* buffer, std::size_t count, std::int64_t offset) const;
  // One read at the file position; EINTR and EAGAIN are returned as they
  // come. *got is 0 at the end of the input.
  Status Read(void* buffer, std::size_t count, std::size_t* got) const;
  // Writes all `count` bytes at the file position.
  Status WriteAll(const void* buffer, std::size_t count) const;
  // The file position (lseek).
  Status Position(std::int64_t* out) const;

  // Flushes data and metadata (fsync), or the data and what is needed to
  // read it back (fdatasync).
  Status Sync() const;
  Status DataSync() const;

  // The record's and the writer's lock: an open-file-description write lock
  // over the whole file (F_OFD_SETLK). It conflicts with every other
  // description, in this process or another, and goes with the
  // description; flock locks (readers' ones) do not meet it. EAGAIN or
  // EACCES when another holds it.
  Status Lock() const;
  // Whether another description holds a write lock on the file
  // (F_OFD_GETLK); the test takes nothing.
  Status IsLocked(bool* locked) const;

 private:
  int fd_ = -1;
  std::string path_;
  mutable std::int64_t length_ = -1;
};

// Writes all `count` bytes to descriptor `fd` (standard output, standard
// error, a file the caller holds). `name` names it in the Status.
Status WriteAll(int fd, const void* buffer, std::size_t count, const std::string& name = {});

// stat and lstat of a path.
Status StatPath(const std::string& path, struct stat* out);
Status LstatPath(const std::string& path, struct stat* out);
// The length of the file at `path` (following links).
Status PathLength(const std::string& path, std::int64_t* out);
// The length of the regular file open on descriptor `fd`, or -1 (errno
// set) when `fd` is no regular file or its length cannot be read.
std::int64_t RegularFileLength(int fd);
// Whether `path` names a regular file (following links); false when it
// names nothing.
bool IsRegularFile(const std::string& path);
// Whether `path` names a regular file itself, not a link to one.
bool IsRegularEntry(const std::string& path);
// Whether `st` is of a regular file with exactly one name: a file that may
// be cut, replaced or removed as one's own, with no hard link through
// which another's file would change too.
bool IsSoleRegular(const struct stat& st);
// Whether `path` names such a file itself, not a link to one.
bool IsSoleRegularEntry(const std::string& path);
// access(path, mode).
Status Accessible(const std::string& path, int mode);
// unlink and rename.
Status Remove(const std::string& path);
Status Rename(const std::string& from, const std::string& to);
// rename that never replaces: EEXIST when `to` names a file already.
Status RenameNoReplace(const std::string& from, const std::string& to);

// The directory that holds `path`: "." for a bare name.
std::string DirectoryOf(const std::string& path);
// The last component of `path`: all of it for a bare name.
std::string BaseName(const std::string& path);
// Flushes the directory entry of `path` (fsync of its directory). A
// filesystem that refuses fsync on a directory (EINVAL, EROFS) makes its
// entries as durable as it can: that is success.
Status SyncDirectoryOf(const std::string& path);
// The names in directory `dir` (without "." and ".."), in directory order.
Status ListDirectory(const std::string& dir, std::vector<std::string>* names);

// Whether descriptor `fd` is open (fcntl F_GETFD).
bool IsOpenDescriptor(int fd);
// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file opened later lands on one of them. They stay open, inherited.
void OpenStandardDescriptors();

}  // namespace MemMappedFileIO::core
