// MMFWriter: the host-facing writer.
//
// Each object owns one native writer (MemMapFileIO) from its construction
// until its release, and forwards every call to it: Open copies the host's
// strings for the duration of the call, Append and TestAppend hand the
// address and count over unchanged, and every append result other than 0
// becomes a host::Exception with a fixed message:
//
//   "Unexpected internal Error"              the object has no writer (the
//                                            constructor got no storage, or
//                                            the object was released)
//   "Internal memory Block Error !!! "       positive result: the writer is
//                                            not open
//   "Internal memory Allocation Error !!! "  negative result: a negative
//                                            count, a null address, or a
//                                            piece that could not be mapped
//                                            (e.g. the segment could not be
//                                            created); the bytes appended
//                                            before it stay in the segment
//
// (both append messages end in a blank). When the negative result comes from
// a piece that could not be mapped, the exception's InnerException() is a
// host::IOException that says why, as the writer's LastFailure() does: its
// message is one line such as "/data/run.dat: No space left on device
// (SetEndOfFile: fallocate)" and its ErrorCode() the errno. The fixed message
// and the exception's type stay as they are. Exceptions of other origin pass
// through unchanged. No failure changes whether the object has a writer.
//
// Release happens exactly once, by whichever comes first:
//   - Dispose() (or a derived class's Dispose(true));
//   - the destructor: an MMFWriter that goes out of scope releases its
//     writer as Dispose() would;
//   - finalization: an object made with host::gcnew and dropped without
//     Dispose() is released on the host's finalizer thread.
// Release closes the current segment as Close does, trimming it to the bytes
// written. A derived class that overrides Dispose(bool) should also say
// `using MMFWriter::Dispose;` so the public Dispose() stays visible, and
// release its own state in its destructor as well, since the base
// destructor cannot call the derived override.
//
// Not thread-safe: one caller at a time; concurrent calls on one object are
// outside the contract. Finalization never overlaps a call on the object
// (each call holds a host reference to a managed object while it runs).
// GetSystemAllocationGranularity may be called from any thread.
#pragma once

#include <cstdint>

#include "MemMappedFileIO/Export.h"
#include "MemMappedFileIO/host/Host.h"

namespace MemMappedFileIO {

class MemMapFileIO;

class MMF_API MMFWriter : public host::Object, public host::IDisposable {
 public:
  // Makes the native writer with the two sizes, unchanged. When its storage
  // cannot be obtained the object has no writer and no exception is raised;
  // every later Open, Close, Append and TestAppend then raises "Unexpected
  // internal Error". An exception from the allocation or from the writer's
  // construction passes through (the storage is released first).
  MMFWriter(std::int64_t AIMaximumFileSize, std::int64_t AIFileSizeIncreaseSteps);
  // Releases the writer as Dispose() would, if that has not happened yet.
  ~MMFWriter() override;

  // Opens the writer on the stem AIFilepathWithoutExtension and the extension
  // AIFileExtension (no full stop), naming segments by AIEnumerateExtension.
  // Copies both strings (extension first) for the call and releases them
  // (path first) on every way out. A null path or extension throws
  // host::ArgumentNullException naming the parameter (the path when both
  // are null) before any copy, and the writer is not called. A
  // segment that cannot be created is not reported here: the first Append
  // raises "Internal memory Allocation Error !!! ".
  void Open(const host::String& AIFilepathWithoutExtension, const host::String& AIFileExtension,
            bool AIEnumerateExtension);
  // Trims and closes the current segment, if any.
  void Close();
  // Appends AINumberOfBytesToAppend bytes from AIData. A count of 0 writes
  // nothing and returns normally.
  // REQUIRES: AIData addresses AINumberOfBytesToAppend readable bytes that
  // stay valid until the call returns.
  void Append(host::IntPtr AIData, std::int64_t AINumberOfBytesToAppend);
  // Appends the block AICount times in a row and raises as Append does at
  // the first repetition that fails. AICount of 0 or less writes nothing.
  void TestAppend(host::IntPtr AIData, std::int64_t AINumberOfBytesToAppend, std::int32_t AICount);

  // The system allocation granularity; needs no object.
  static std::int64_t GetSystemAllocationGranularity();

  // Dispose(true), then GC::SuppressFinalize on this object. A second call
  // does nothing.
  void Dispose() final;

 protected:
  // true: release the writer. false (finalization): release the writer,
  // then run the base finalization.
  virtual void Dispose(bool disposing);
  // Dispose(false).
  void Finalize() override;

 private:
  // The release steps: destroy the writer, release its storage, clear
  // m_NativePart. Does nothing when there is no writer.
  MMF_LOCAL void Release() noexcept;

  // The writer this object owns, or null when it has none; nothing else
  // holds it.
  MemMapFileIO* m_NativePart;
};

}  // namespace MemMappedFileIO
