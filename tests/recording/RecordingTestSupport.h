// Helpers shared by the recording tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "MemMappedFileIO/Recorder.h"
#include "MemMappedFileIO/Recording.h"
#include "MemMappedFileIO/RecordingReader.h"
#include "MemMappedFileIO/platform/Testing.h"
#include "support/TestSupport.h"

namespace recording_test {

namespace rec = MemMappedFileIO::recording;

inline constexpr std::int64_t kG = 65536;

// The concatenation of segments 0..last of `names`, as the files stand.
inline std::vector<unsigned char> Concatenate(const rec::Names& names, std::int32_t last) {
  std::vector<unsigned char> all;
  for (std::int32_t c = 0; c <= last; ++c) {
    const std::vector<unsigned char> part = mmf_test::ReadFile(rec::SegmentPath(names, c));
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

inline rec::RecorderOptions Options(std::int64_t limit, std::int64_t step) {
  rec::RecorderOptions o;
  o.maximumFileSize = limit;
  o.fileSizeIncreaseSteps = step;
  return o;
}

// What `reader` reads from here to the end of its stream, `chunk` bytes a
// Read at most; a failed Read fails the test and ends it.
inline std::vector<unsigned char> ReadAll(rec::Reader* reader, std::int64_t chunk = 7000) {
  std::vector<unsigned char> all;
  std::vector<unsigned char> buffer(static_cast<std::size_t>(chunk));
  for (;;) {
    const std::int64_t n = reader->Read(buffer.data(), chunk);
    EXPECT_GE(n, 0) << reader->LastError().message;
    if (n <= 0) break;
    all.insert(all.end(), buffer.begin(), buffer.begin() + n);
  }
  return all;
}

// The follower's sync point (FollowOptions::waiting) for a test: a test
// waits until the follower waits for data at a stream offset, instead of
// guessing when it does.
class FollowerWaits {
 public:
  // The callback to put into FollowOptions::waiting; `this` outlives the
  // follower's reads.
  std::function<void(std::int64_t)> Hook() {
    return [this](std::int64_t offset) {
      const std::lock_guard<std::mutex> lock(mutex_);
      at_ = offset;
      ++waits_;
      changed_.notify_all();
    };
  }
  // Returns once the follower waits at `offset` (true), or after a minute
  // without it (false: the test fails rather than hangs).
  bool WaitUntilAt(std::int64_t offset) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return at_ == offset; });
  }
  // The offset of the latest wait (-1 before the first), and the waits so far.
  std::int64_t At() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return at_;
  }
  std::int64_t Waits() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t at_ = -1;
  std::int64_t waits_ = 0;
};

// Where a run that continues a recording dies, as a kill leaves it: before
// its first segment's file is made, once that file is made (nothing in
// it), or after its first byte ('x') is appended.
enum class FirstSegmentKill { kBeforeTheFileIsMade, kAfterTheFileIsMade, kAfterItsFirstByte };

namespace kill_detail {
inline std::string target;  // the segment at whose opening the child ends
inline bool afterOpen = false;
inline MemMappedFileIO::platform::testing::SyscallTable real;
inline int Open(const char* path, int flags, mode_t mode) {
  const bool at = (flags & O_ACCMODE) == O_RDWR && target == path;
  if (at && !afterOpen) ::_exit(42);
  const int rc = real.open(path, flags, mode);
  if (at) ::_exit(42);
  return rc;
}
}  // namespace kill_detail

// Continues the recording `names` with `options` in a child that dies at
// `kill` (exit code 42; no Close, as a crash leaves it). Another code: the
// child failed before (2: Continue, 3: the append).
inline mmf_test::ChildResult KillContinuingRun(const rec::Names& names,
                                               const rec::RecorderOptions& options,
                                               FirstSegmentKill kill) {
  return mmf_test::RunInChild([&] {
    namespace seam = MemMappedFileIO::platform::testing;
    rec::RecordInfo info;
    if (rec::ReadRecord(names, &info) != rec::Result::kOk) return 2;
    kill_detail::target = rec::SegmentPath(names, info.counter + 1);
    kill_detail::afterOpen = kill == FirstSegmentKill::kAfterTheFileIsMade;
    kill_detail::real = seam::Syscalls();
    if (kill != FirstSegmentKill::kAfterItsFirstByte) seam::Syscalls().open = kill_detail::Open;
    rec::Recorder r;
    if (r.Continue(names, options) != rec::Result::kOk) return 2;
    const unsigned char byte = 'x';
    if (r.Append(&byte, 1) != 0) return 3;
    ::_exit(42);
  });
}

}  // namespace recording_test
