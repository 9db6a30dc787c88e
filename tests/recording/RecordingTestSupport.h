// Helpers shared by the recording tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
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
namespace fs = std::filesystem;
namespace seam = MemMappedFileIO::platform::testing;

using Bytes = std::vector<unsigned char>;
using mmf_test::FileLength;
using mmf_test::Pattern;
using rec::Durability;
using rec::HookMode;
using rec::Names;
using rec::Reader;
using rec::Recorder;
using rec::RecordInfo;
using rec::RecordState;
using rec::Result;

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

// Appends `data` in pieces of at most `piece` bytes; a failed append fails
// the test.
inline void AppendAll(rec::Recorder* r, const Bytes& data, std::size_t piece = kG / 2) {
  for (std::size_t at = 0; at < data.size(); at += piece) {
    const std::size_t n = std::min(piece, data.size() - at);
    ASSERT_EQ(r->Append(data.data() + at, static_cast<std::int64_t>(n)), 0);
  }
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

// The fixture of the recording tests: a temporary directory (TempDirTest)
// and the recordings in it, by name.
class RecordingTest : public mmf_test::TempDirTest {
 protected:
  // The names of the recording `stem` (dir()/stem) of extension "dat".
  Names N(bool enumerate = false) const { return N("run", enumerate); }
  Names N(const std::string& stem, bool enumerate = false) const {
    return Names{Path(stem), "dat", enumerate};
  }
  Names N(const char* stem, bool enumerate = false) const {
    return N(std::string(stem), enumerate);
  }

  // What the record of `names` (of N()) holds; a failed read fails the test.
  static RecordInfo Info(const Names& names) {
    RecordInfo info;
    rec::Error error;
    EXPECT_EQ(rec::ReadRecord(names, &info, &error), Result::kOk) << error.message;
    return info;
  }
  RecordInfo Info() const { return Info(N()); }

  // Records `data` under `names` in appends of at most `piece` bytes and
  // closes.
  static void Record(const Names& names, const Bytes& data,
                     const rec::RecorderOptions& options = Options(kG, kG),
                     std::size_t piece = kG / 2) {
    Recorder r;
    ASSERT_EQ(r.Open(names, options), Result::kOk) << r.LastError().message;
    AppendAll(&r, data, piece);
    ASSERT_EQ(r.Close(), Result::kOk) << r.LastError().message;
  }

  // The stream of `names` as the reader gives it, and its CRC check into
  // *verify; a failure fails the test.
  static Bytes ReadBack(const Names& names, rec::VerifyReport* verify = nullptr) {
    Reader reader;
    EXPECT_EQ(reader.Open(names), Result::kOk) << reader.LastError().message;
    Bytes all = ReadAll(&reader, std::int64_t{1} << 16);
    if (verify != nullptr) {
      EXPECT_EQ(reader.Verify(verify), Result::kOk) << reader.LastError().message;
    }
    return all;
  }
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
