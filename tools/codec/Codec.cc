/*
 * Decodes stored segments for the recording reader, compresses a segment into a new zstd file and
 * checks such a file against a known length and checksum. Decoding is pulled by the caller: each
 * Read on a stream feeds compressed chunks from an Input to zstd or zlib until some plain bytes
 * come out, and returns their count, 0 at the end or -1 with the error filled in.
 * SegmentDecoder::Open picks the stream by the first bytes, and CheckZstdOutput drives the same
 * zstd stream itself. The decoding side reports through rec::Error, while the compressing and
 * checking functions return a message that is empty on success.
 */
#include "Codec.h"

#include <fcntl.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "MemMappedFileIO/common/Crc32c.h"
#include "MemMappedFileIO/core/File.h"

namespace mmftools {

namespace {

namespace core = MemMappedFileIO::core;
namespace rec = MemMappedFileIO::recording;

constexpr std::size_t kChunk = std::size_t{1} << 20;

// Hands `result` back so that a caller can fill in the error and return in one statement; a null
// `error` just skips the filling. An errnum of 0 means that no system error is behind the failure,
// as with damaged data, and the message then carries no strerror text.
rec::Result Fail(rec::Error* error, rec::Result result, int errnum, const std::string& path,
                 const std::string& what) {
  if (error != nullptr) {
    error->result = result;
    error->error = errnum;
    error->path = path;
    error->systemCall.clear();
    error->message =
        path + ": " + what + (errnum != 0 ? std::string(" (") + std::strerror(errnum) + ")" : "");
  }
  return result;
}

// Reads a file from its start, a chunk at a time.
class Input {
 public:
  explicit Input(core::File file) : file_(std::move(file)), buffer_(kChunk) {}

  const std::string& path() const { return file_.path(); }

  // The next chunk: its bytes in data()/size(); size 0 at the end. false
  // with *error filled in when the read failed.
  bool Next(rec::Error* error) {
    // Reads by explicit offset from at_, which starts at 0, so the magic bytes Open has already
    // looked at are delivered again as part of the stream. Each call overwrites the buffer, so a
    // decoder must have used up the previous chunk before it asks for the next.
    std::size_t got = 0;
    if (const core::Status s = file_.ReadAt(buffer_.data(), buffer_.size(), at_, &got); !s.ok()) {
      Fail(error, rec::Result::kIoError, s.error(), path(), "cannot read");
      return false;
    }
    at_ += static_cast<std::int64_t>(got);
    size_ = got;
    return true;
  }
  const unsigned char* data() const { return buffer_.data(); }
  std::size_t size() const { return size_; }

 private:
  core::File file_;
  std::vector<unsigned char> buffer_;
  std::int64_t at_ = 0;
  std::size_t size_ = 0;
};

class ZstdStream final : public rec::SegmentStream {
 public:
  explicit ZstdStream(core::File file) : input_(std::move(file)), stream_(ZSTD_createDStream()) {}
  ~ZstdStream() override { ZSTD_freeDStream(stream_); }
  // The decoder state is owned through a raw pointer, and a copy would free it twice.
  ZstdStream(const ZstdStream&) = delete;
  ZstdStream& operator=(const ZstdStream&) = delete;

  std::int64_t Read(void* buffer, std::int64_t size, rec::Error* error) override {
    if (stream_ == nullptr) {
      Fail(error, rec::Result::kNoMemory, ENOMEM, input_.path(), "cannot decode zstd");
      return -1;
    }
    ZSTD_outBuffer out{buffer, static_cast<std::size_t>(size), 0};
    // A return of 0 means the end to the caller, so the loop goes on while input is consumed
    // without output, as for a frame header. Input left over when output appears stays in in_ for
    // the next Read.
    while (out.pos == 0) {
      if (in_.pos == in_.size) {
        if (!input_.Next(error)) return -1;
        // pending_ is what the last decompress call returned: 0 once a frame is fully decoded and
        // flushed, otherwise a hint that more is due. A file ending while it is nonzero was cut
        // off inside a frame; ending at 0 is a clean end, also after several frames in a row.
        if (input_.size() == 0) {
          // The end of the file: whole frames only.
          if (pending_ != 0) {
            Fail(error, rec::Result::kMissingSegment, 0, input_.path(),
                 "the zstd stream is cut short");
            return -1;
          }
          return 0;
        }
        in_ = ZSTD_inBuffer{input_.data(), input_.size(), 0};
      }
      pending_ = ZSTD_decompressStream(stream_, &out, &in_);
      if (ZSTD_isError(pending_) != 0) {
        Fail(error, rec::Result::kMissingSegment, 0, input_.path(),
             std::string("damaged zstd stream: ") + ZSTD_getErrorName(pending_));
        return -1;
      }
    }
    return static_cast<std::int64_t>(out.pos);
  }

 private:
  Input input_;
  ZSTD_DStream* stream_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  std::size_t pending_ = 0;  // 0: at a frame's end
};

class GzipStream final : public rec::SegmentStream {
 public:
  explicit GzipStream(core::File file) : input_(std::move(file)) {
    // ready_ records whether zlib's state exists, so that Read can refuse and the destructor ends
    // only what was initialised.
    ready_ = inflateInit2(&z_, 15 + 16) == Z_OK;  // gzip members only
  }
  ~GzipStream() override {
    if (ready_) inflateEnd(&z_);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  std::int64_t Read(void* buffer, std::int64_t size, rec::Error* error) override {
    if (!ready_) {
      Fail(error, rec::Result::kNoMemory, ENOMEM, input_.path(), "cannot decode gzip");
      return -1;
    }
    z_.next_out = static_cast<Bytef*>(buffer);
    // zlib counts in uInt, which a 64-bit size may not fit, so one call offers at most 1 GiB.
    // Fewer bytes than asked for is a normal result, and the caller reads on until 0.
    z_.avail_out = static_cast<uInt>(std::min<std::int64_t>(size, 1 << 30));
    const uInt room = z_.avail_out;
    while (z_.avail_out == room) {
      if (z_.avail_in == 0) {
        if (!input_.Next(error)) return -1;
        if (input_.size() == 0) {
          // Starts false, so a file that ends before its first member is complete counts as cut
          // short too.
          if (!atMemberEnd_) {
            Fail(error, rec::Result::kMissingSegment, 0, input_.path(),
                 "the gzip stream is cut short");
            return -1;
          }
          return 0;
        }
        z_.next_in = const_cast<Bytef*>(input_.data());
        z_.avail_in = static_cast<uInt>(input_.size());
      }
      // The flag outlives the call: a member's last bytes are returned first, and the next Read
      // decides here what follows. Only the first byte is tested, as the second may lie in the
      // next chunk; inflate checks the rest of the header.
      if (atMemberEnd_) {
        // Another member follows (gzip's concatenated files), or bytes that
        // are not one.
        if (z_.next_in[0] != 0x1f) {
          Fail(error, rec::Result::kMissingSegment, 0, input_.path(),
               "bytes that are not gzip follow the gzip stream");
          return -1;
        }
        // Readies the state for a new member but keeps next_in and avail_in, so decoding goes on
        // at the current byte of the chunk.
        inflateReset(&z_);
        atMemberEnd_ = false;
      }
      // Z_BUF_ERROR only says that no progress was possible with the buffers at hand, so it is not
      // damage; the loop then fetches more input.
      const int r = inflate(&z_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        atMemberEnd_ = true;
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        Fail(
            error, rec::Result::kMissingSegment, 0, input_.path(),
            std::string("damaged gzip stream: ") + (z_.msg != nullptr ? z_.msg : "inflate failed"));
        return -1;
      }
    }
    return static_cast<std::int64_t>(room - z_.avail_out);
  }

 private:
  Input input_;
  z_stream z_{};
  bool ready_ = false;
  bool atMemberEnd_ = false;
};

}  // namespace

rec::Result SegmentDecoder::Open(const std::string& path,
                                 std::unique_ptr<rec::SegmentStream>* stream, rec::Error* error) {
  // Never through a link, and a regular file only: a file of the
  // recording's own.
  core::File file;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  if (const core::Status s = core::File::OpenRegular(path, O_RDONLY | O_NONBLOCK, &file); !s.ok()) {
    const bool refused =
        s.error() == ELOOP || (s.error() == EINVAL && s.call() == core::Syscall::kFstat);
    return Fail(error, rec::Result::kMissingSegment, s.error(), path,
                refused ? "cannot open the output: a symbolic link or not a regular file, not "
                          "the recording's file"
                        : "cannot open the output");
  }
  // A file shorter than the magic is no error: `got` guards the comparisons below, and such a file
  // leaves *stream as the caller passed it.
  unsigned char magic[4] = {};
  std::size_t got = 0;
  if (const core::Status s = file.ReadAt(magic, sizeof magic, 0, &got); !s.ok()) {
    return Fail(error, rec::Result::kIoError, s.error(), path, "cannot read");
  }
  static constexpr unsigned char kZstd[4] = {0x28, 0xb5, 0x2f, 0xfd};
  if (got == 4 && std::memcmp(magic, kZstd, 4) == 0) {
    *stream = std::make_unique<ZstdStream>(std::move(file));
  } else if (got >= 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
    *stream = std::make_unique<GzipStream>(std::move(file));
  }
  // Else the reader reads the file as it is.
  return rec::Result::kOk;
}

// Staying in the output's directory keeps both names on one file system, which the final rename
// needs.
std::string TemporaryOutputPath(const std::string& to) { return to + ".part"; }

std::string CheckZstdOutput(const std::string& path, std::int64_t length, std::int64_t crc) {
  core::File file;
  if (const core::Status s = core::File::Open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, &file);
      !s.ok()) {
    return "cannot open '" + path + "': " + std::strerror(s.error());
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer holds for the very file that is decoded
  // below.
  if (const core::Status s = file.Stat(&st); !s.ok() || !S_ISREG(st.st_mode)) {
    return "'" + path + "' is not a regular file";
  }
  unsigned char magic[4] = {};
  std::size_t got = 0;
  static constexpr unsigned char kZstd[4] = {0x28, 0xb5, 0x2f, 0xfd};
  if (const core::Status s = file.ReadAt(magic, sizeof magic, 0, &got);
      !s.ok() || got != 4 || std::memcmp(magic, kZstd, 4) != 0) {
    return "'" + path + "' is not a zstd stream";
  }
  ZstdStream stream(std::move(file));
  std::vector<unsigned char> buffer(kChunk);
  std::int64_t total = 0;
  std::uint32_t sum = 0;
  rec::Error error;
  for (;;) {
    const std::int64_t n =
        stream.Read(buffer.data(), static_cast<std::int64_t>(buffer.size()), &error);
    if (n < 0) return error.message;
    if (n == 0) break;
    total += n;
    // Stops at the first excess, so a small file that expands enormously is not decoded to its
    // end. The checksum is then incomplete, but the length mismatch returns before it is compared.
    if (total > length) break;
    sum = MemMappedFileIO::common::Crc32c(sum, buffer.data(), static_cast<std::size_t>(n));
  }
  if (total != length) {
    return "'" + path + "' decodes to " + (total > length ? "more than " : "") +
           std::to_string(total) + " bytes, not the segment's " + std::to_string(length);
  }
  // The 64-bit type leaves room for every 32-bit checksum and for a negative "none": 0 is compared
  // like any other value, -1 is not.
  if (crc >= 0 && sum != static_cast<std::uint32_t>(crc)) {
    return "'" + path + "' decodes to bytes whose CRC-32C is not the segment's";
  }
  return std::string();
}

std::string CompressZstd(const std::string& from, std::int64_t length, const std::string& to,
                         bool flush) {
  const std::string part = TemporaryOutputPath(to);
  core::File in;
  if (const core::Status s = core::File::Open(from, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, &in);
      !s.ok()) {
    return "cannot open '" + from + "': " + std::strerror(s.error());
  }
  // Neither name may be taken: the output's is checked again, without
  // replacing, when the temporary is renamed to it.
  struct stat st {};
  if (core::LstatPath(to, &st).ok()) {
    return "cannot create '" + to + "': " + std::strerror(EEXIST) +
           " (a file of that name is in the way; it is left as it is)";
  }
  core::File out;
  // O_EXCL makes the temporary this call's own. Failures up to here return at once, as a file
  // already there must not be removed; later ones are gathered in `failure` so that the close and
  // the removal at the end still run.
  if (const core::Status s =
          core::File::Open(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, &out, 0666);
      !s.ok()) {
    return "cannot create '" + part + "': " + std::strerror(s.error()) +
           (s.error() == EEXIST ? " (a file of that name is in the way; it is left as it is)" : "");
  }
  std::string failure;
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (context == nullptr) failure = "out of memory";
  if (failure.empty()) {
    (void)ZSTD_CCtx_setPledgedSrcSize(context, static_cast<unsigned long long>(length));
    std::vector<unsigned char> plain(kChunk);
    std::vector<unsigned char> packed(ZSTD_CStreamOutSize());
    std::int64_t at = 0;
    bool last = false;
    while (failure.empty() && !last) {
      std::size_t got = 0;
      // Never asks beyond `length`, even if the file is longer: 2500000 bytes are read as 1048576,
      // 1048576 and 402848. A length of 0 gives one round with nothing to read, which still writes
      // an empty frame.
      const auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(length - at, static_cast<std::int64_t>(plain.size())));
      if (const core::Status s = in.ReadAt(plain.data(), want, at, &got); !s.ok()) {
        failure = "cannot read '" + from + "': " + std::strerror(s.error());
        break;
      }
      if (got == 0 && want > 0) {
        failure = "'" + from + "' ends at " + std::to_string(at) + " bytes, before its " +
                  std::to_string(length);
        break;
      }
      at += static_cast<std::int64_t>(got);
      // A short read leaves this false and the next round continues at `at`; the frame is ended
      // only when the full length has been read.
      last = at == length;
      ZSTD_inBuffer src{plain.data(), got, 0};
      for (;;) {
        ZSTD_outBuffer dst{packed.data(), packed.size(), 0};
        const std::size_t left =
            ZSTD_compressStream2(context, &dst, &src, last ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(left) != 0) {
          failure = std::string("zstd: ") + ZSTD_getErrorName(left);
          break;
        }
        if (const core::Status s = out.WriteAll(packed.data(), dst.pos); !s.ok()) {
          failure = "cannot write '" + part + "': " + std::strerror(s.error());
          break;
        }
        // Before the last chunk it is enough that the input is taken, as zstd may hold output
        // back. On the last one, used-up input is not enough: the loop must run until zstd reports
        // 0 left, or the frame's tail would be lost.
        if (last ? left == 0 : src.pos == src.size) break;
      }
    }
    ZSTD_freeCCtx(context);
  }
  // Flushed before the rename, so that after a crash the final name does not stand for data that
  // never reached the disk.
  if (failure.empty() && flush) {
    if (const core::Status s = out.Sync(); !s.ok()) {
      failure = "cannot flush '" + part + "': " + std::strerror(s.error());
    }
  }
  // Closed on failure as well, but a close error is reported only when nothing failed earlier, so
  // the first cause is kept.
  if (const core::Status s = out.Close(); !s.ok() && failure.empty()) {
    failure = "cannot write '" + part + "': " + std::strerror(s.error());
  }
  if (failure.empty()) {
    if (const core::Status s = core::RenameNoReplace(part, to); !s.ok()) {
      failure =
          "cannot rename '" + part + "' to '" + to + "': " + std::strerror(s.error()) +
          (s.error() == EEXIST ? " (a file of that name is in the way; it is left as it is)" : "");
    } else if (flush) {
      // By now the temporary's name is gone, so this failure returns directly, past the removal
      // below, and the complete output stays in place.
      if (const core::Status d = core::SyncDirectoryOf(to); !d.ok()) {
        return "cannot flush the directory of '" + to + "': " + std::strerror(d.error());
      }
    }
  }
  if (!failure.empty()) (void)core::Remove(part);
  return failure;
}

}  // namespace mmftools
