// Where mmfwrite's bytes come from: standard input or a stream --input
// names, read a block at a time; a regular --input file, appended straight
// from a mapping of it; or the --generate stream.
#pragma once

#include <signal.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/core/Mapping.h"
#include "Options.h"

namespace mmfwrite {

// Fills `block` with the generated stream from `offset` on: each 8-byte
// word (native byte order) holds its own offset in the stream.
// REQUIRES: offset is a multiple of 8.
void Generate(unsigned char* block, std::int64_t bytes, std::int64_t offset);

// Whether the input is standard input.
bool InputIsStdin(const Options& options);

// Makes sure descriptors 0, 1 and 2 are open, so that no file the tool or
// the writer opens lands on one of them and receives other output.
// Returns false when standard input is closed and is the input.
bool OpenStandardDescriptors(bool stdinIsInput);

// A regular --input file, appended straight from a mapping of it, a window
// at a time: no copy into a buffer. Each block is faulted in with one system
// call before it is appended (a cut file then shows as an error), and the
// append copies from it under a GuardedSource scope, so that a cut during
// the copy fails the append instead of raising SIGBUS. The input ends where
// its length ends when a window is mapped, as a read would.
class MappedInput {
 public:
  explicit MappedInput(int fd) : fd_(fd) {}

  // The next block of at most `limit` bytes, in *data.
  // Returns its length;
  // Returns 0 at the end of the file;
  // Returns -1 with *error set when the file cannot be mapped, or EFAULT
  // when it was cut (below the block, or below the length it had).
  std::int64_t Next(std::int64_t limit, const unsigned char** data, int* error);

  // The block returned last was appended.
  void Consumed(std::int64_t n) { position_ += n; }

  // Whether the file no longer holds the block returned last: it was cut.
  bool Cut(std::int64_t n) const;

 private:
  const int fd_;
  MemMappedFileIO::core::Mapping mapping_;
  std::int64_t position_ = 0;  // --input is opened afresh: it starts at 0
  std::int64_t windowStart_ = 0;
  std::int64_t windowEnd_ = 0;
  std::int64_t seen_ = 0;  // the file's length when the window was mapped
};

// The input of one run, block by block.
class Input {
 public:
  explicit Input(const Options& options) : options_(options) {}
  // Standard input stays open.
  ~Input() { Close(); }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Opens the input named on the command line, or takes standard input.
  // Returns "" when it did;
  // Returns the line that says why not (no file there to read).
  std::string Open();

  // Picks how it is read: mapped when it is a regular --input file, else
  // through a buffer of one block. Blocks are kept within one growth
  // `step`, so that no append grows a segment past the size limit.
  void Prepare(std::int64_t step);

  // Bytes the input will give when that is known: generated, or what is
  // left of a regular file.
  std::optional<std::int64_t> KnownTotal() const;

  enum class Got {
    kBlock,   // *data and *n hold the next block
    kEnd,     // the input has ended
    kAgain,   // nothing yet: a signal, or time to refresh the progress line
    kFailed,  // *failure says why, with the `written` bytes safe
  };
  // The next block, `written` bytes having been appended so far; a stream
  // is waited for under `waitMask`, at most `timeout`.
  // Returns what came, as above.
  Got Next(std::int64_t written, const sigset_t& waitMask, std::chrono::nanoseconds timeout,
           const unsigned char** data, std::int64_t* n, std::string* failure);

  // Whether the block is appended from a mapping (then Consumed and Cut
  // follow its append).
  bool Mapped() const { return mapped_ != nullptr; }
  void Consumed(std::int64_t n) { mapped_->Consumed(n); }
  bool Cut(std::int64_t n) const { return mapped_->Cut(n); }

  // The line for a read that failed with `error` (EFAULT: the mapped file
  // was cut), `written` bytes being safe.
  std::string ReadFailure(int error, std::int64_t written) const;

  // Closes the input; standard input stays open.
  void Close();

 private:
  const Options& options_;
  MemMappedFileIO::core::File file_;
  std::unique_ptr<MappedInput> mapped_;
  std::int64_t blockSize_ = 0;
  std::unique_ptr<unsigned char[]> block_;
};

}  // namespace mmfwrite
