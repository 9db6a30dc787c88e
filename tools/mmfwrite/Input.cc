/*
 * Delivers the bytes to record block by block, from a mapping, a generator or a descriptor that is
 * waited on and read. Open comes first, then Prepare, which settles the source and the block size,
 * then Next until it reports the end or a failure. Each source keeps its place differently: a
 * mapping advances only through Consumed, the generator goes by the caller's `written`, and a
 * stream by the descriptor's own position.
 */
#include "Input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "MemMappedFileIO/core/System.h"

namespace mmfwrite {

namespace core = MemMappedFileIO::core;
namespace platform = MemMappedFileIO::platform;

namespace {

// Largest block read or generated at once.
constexpr std::int64_t kBlockSize = std::int64_t{4} << 20;
// Largest read from a pipe or terminal: as fast as 4 MiB reads, in less
// memory (a pipe holds 64 KiB by default, so a read rarely fills even this).
constexpr std::int64_t kReadSize = std::int64_t{256} << 10;
// A regular --input file is mapped this much at a time.
constexpr std::int64_t kMapWindow = std::int64_t{64} << 20;

// Opening a directory read-only succeeds, so Open needs this test to refuse one. A failed Stat
// answers false.
bool IsDirectory(const core::File& file) {
  struct stat st {};
  return file.Stat(&st).ok() && S_ISDIR(st.st_mode);
}

}  // namespace

void Generate(unsigned char* block, std::int64_t bytes, std::int64_t offset) {
  std::int64_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    const auto word = static_cast<std::uint64_t>(offset + i);
    std::memcpy(block + i, &word, 8);
  }
  // The last word is cut to the bytes that remain: 20 bytes from offset 16 hold the words 16 and
  // 24 and the first four bytes of 32.
  if (i < bytes) {
    const auto word = static_cast<std::uint64_t>(offset + i);
    std::memcpy(block + i, &word, static_cast<std::size_t>(bytes - i));
  }
}

bool InputIsStdin(const Options& options) {
  return !options.generate && (!options.input || *options.input == "-");
}

bool OpenStandardDescriptors(bool stdinIsInput) {
  // Must be asked before the core call below, which would fill a closed descriptor 0 and hide that
  // there was no input.
  const bool stdinClosed = !core::IsOpenDescriptor(STDIN_FILENO);
  if (stdinClosed && stdinIsInput) return false;
  core::OpenStandardDescriptors();
  return true;
}

std::int64_t MappedInput::Next(std::int64_t limit, const unsigned char** data, int* error) {
  // Both ends start at 0, so the first call maps a window too. The length is read anew for each
  // window, so a file that grows meanwhile is followed.
  if (position_ >= windowEnd_) {
    const std::int64_t length = core::RegularFileLength(fd_);
    if (length < 0) {
      *error = errno;
      return -1;
    }
    if (length < seen_) {  // shorter than a window mapped before: cut
      *error = EFAULT;
      return -1;
    }
    seen_ = length;
    if (length <= position_) return 0;
    const auto page = static_cast<std::int64_t>(core::Mapping::PageSize());
    // A mapping has to start on a page boundary, so the start is rounded down: with 4096-byte
    // pages, position 10000 gives a window from 8192 and a block 1808 bytes into it.
    windowStart_ = position_ & ~(page - 1);
    windowEnd_ = std::min(length, windowStart_ + kMapWindow);
    if ((*error = core::Mapping::Map(fd_, {}, windowStart_,
                                     static_cast<std::size_t>(windowEnd_ - windowStart_), false,
                                     core::Mapping::Use::kSequentialRead, &mapping_)
                      .error()) != 0) {
      // Leaves the window empty, so that a further call maps again instead of using a mapping that
      // was not made.
      windowEnd_ = windowStart_;
      return -1;
    }
  }
  // A block stops at the window's end, so it can be shorter than `limit` before the file ends.
  const std::int64_t n = std::min(limit, windowEnd_ - position_);
  const auto from = static_cast<std::size_t>(position_ - windowStart_);
  if ((*error = mapping_.Populate(from, static_cast<std::size_t>(n)).error()) != 0) return -1;
  *data = static_cast<const unsigned char*>(mapping_.data()) + from;
  return n;
}

// Ask before Consumed moves position_, or the test covers the bytes after the block. A negative
// length, the failure result, counts as cut too.
bool MappedInput::Cut(std::int64_t n) const { return core::RegularFileLength(fd_) < position_ + n; }

std::string Input::Open() {
  // Also the path for --generate without --input; Next then returns before it would read the
  // descriptor.
  if (!options_.input || *options_.input == "-") {
    core::File::Adopt(STDIN_FILENO, "standard input", &file_);
    return {};
  }
  if (const core::Status s = core::File::Open(*options_.input, O_RDONLY, &file_); !s.ok()) {
    return "--input: cannot open '" + *options_.input + "': " + std::strerror(s.error());
  }
  if (IsDirectory(file_)) {
    (void)file_.Close();
    return "--input: '" + *options_.input + "' is a directory";
  }
  return {};
}

void Input::Prepare(std::int64_t step) {
  if (options_.input && core::RegularFileLength(file_.fd()) >= 0) {
    mapped_ = std::make_unique<MappedInput>(file_.fd());
  }
  // With a step of 1 MiB, a regular file or the generator gets 1 MiB blocks and a pipe 256 KiB;
  // larger steps stop at kBlockSize.
  blockSize_ = std::min({step, kBlockSize,
                         options_.generate || mapped_ || core::RegularFileLength(file_.fd()) >= 0
                             ? kBlockSize
                             : kReadSize});
  // A mapping needs no buffer: the array is empty and MappedInput sets *data itself.
  block_.reset(new unsigned char[static_cast<std::size_t>(mapped_ ? 0 : blockSize_)]);
}

std::optional<std::int64_t> Input::KnownTotal() const {
  if (options_.generate) return *options_.generate;
  const std::int64_t length = core::RegularFileLength(file_.fd());
  if (length < 0) return std::nullopt;
  // Standard input may already stand past its start: of 1000 bytes at position 300, 700 are left.
  // A position beyond the end gives 0, and one that cannot be had counts as the start.
  std::int64_t at = 0;
  if (!file_.Position(&at).ok()) at = 0;
  const std::int64_t left = length - (at > 0 ? at : 0);
  return left > 0 ? left : 0;
}

Input::Got Input::Next(std::int64_t written, const sigset_t& waitMask,
                       std::chrono::nanoseconds timeout, const unsigned char** data,
                       std::int64_t* n, std::string* failure) {
  *data = block_.get();
  if (mapped_) {
    int error = 0;
    *n = mapped_->Next(blockSize_, data, &error);
    if (*n == 0) return Got::kEnd;
    if (*n > 0) return Got::kBlock;
    *failure = ReadFailure(error, written);
    return Got::kFailed;
  }
  if (options_.generate) {
    // The blocks add up to the exact total, the last one being shorter if need be; a total of 0
    // ends at once.
    if (written == *options_.generate) return Got::kEnd;
    *n = std::min(*options_.generate - written, blockSize_);
    Generate(block_.get(), *n, written);
    return Got::kBlock;
  }
  bool ready = false;
  // A timeout and a signal both come back as kAgain, which returns control to the caller between
  // waits.
  if (core::Status s = core::WaitReadable(file_.fd(), timeout, &waitMask, &ready);
      !s.ok() || !ready) {
    if (!s.ok() && s.error() != EINTR) {
      *failure = std::string("waiting for input failed: ") + std::strerror(s.error());
      return Got::kFailed;
    }
    return Got::kAgain;
  }
  std::size_t got = 0;
  const core::Status s = file_.Read(block_.get(), static_cast<std::size_t>(blockSize_), &got);
  if (s.ok() && got == 0) return Got::kEnd;
  if (!s.ok()) {
    const int e = s.error();
    // Readiness does not guarantee the read: a signal or an empty non-blocking descriptor means
    // trying again, not the end, which is a successful read of 0 bytes.
    if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) return Got::kAgain;
    *failure = ReadFailure(e, written);
    return Got::kFailed;
  }
  *n = static_cast<std::int64_t>(got);
  return Got::kBlock;
}

std::string Input::ReadFailure(int error, std::int64_t written) const {
  // *options_.input is reached only when the input is not standard input; Next calls this for
  // mapped or read input, not for the generator.
  return std::string("reading ") +
         (InputIsStdin(options_) ? std::string("standard input") : "'" + *options_.input + "'") +
         " failed: " +
         (error == EFAULT ? "the file was cut while it was read" : std::strerror(error)) + " (" +
         std::to_string(written) + " bytes safely written)";
}

// May run twice, by an explicit call and again from the destructor. Descriptor 0 is released from
// file_ rather than closed.
void Input::Close() {
  if (!file_.IsOpen()) return;
  if (file_.fd() == STDIN_FILENO) {
    (void)file_.Release();
  } else {
    (void)file_.Close();
  }
}

}  // namespace mmfwrite
