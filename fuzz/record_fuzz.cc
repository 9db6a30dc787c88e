// libFuzzer target: the record parser with everything behind it. Each input
// is a recording's record file and the lengths of its segments; the record
// query, the reader (refusing and skipping retention's removals, as the
// listing does, and verifying the segments' checksums), the follower and recovery run over it. Any
// crash, hang, sanitizer report or huge allocation is a finding, and so is a recovery that touches
// a segment before the last, cuts the last below its commit, or does not leave the recording
// closed.
//
// Input: byte 0, the number of segments (mod 5); then that many u32 (little
// endian) segment lengths (mod 1 MiB); the rest is the record file.
//
// Build with -DMMF_BUILD_FUZZ=ON and clang; run e.g.
//   ./build-fuzz/fuzz/record_fuzz -max_total_time=30 -max_len=16384 fuzz/record_corpus
// Files are written under $MMF_FUZZ_DIR, else /dev/shm, else /tmp.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "MemMappedFileIO/Recording.h"
#include "MemMappedFileIO/RecordingReader.h"
#include "ScratchDirectory.h"

namespace {

namespace rec = MemMappedFileIO::recording;
namespace fs = std::filesystem;

constexpr int kMaxSegments = 5;
constexpr std::uint32_t kMaxSegmentLength = 1u << 20;

const std::string& Root() {
  static const std::string root = mmf_fuzz::MakeScratchDirectory("mmf-record-fuzz");
  return root;
}

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

std::int64_t Length(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? -1 : static_cast<std::int64_t>(size);
}

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "record fuzz: %s\n", what.c_str());
  std::abort();
}

std::int64_t Drain(rec::Reader* reader) {
  static std::vector<unsigned char> buffer(1 << 16);
  std::int64_t total = 0;
  for (;;) {
    const std::int64_t n = reader->Read(buffer.data(), static_cast<std::int64_t>(buffer.size()));
    if (n <= 0) return n < 0 ? -1 : total;
    total += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int count = data[0] % kMaxSegments;
  std::size_t at = 1;
  if (size < at + 4 * static_cast<std::size_t>(count)) return 0;
  const rec::Names names{Root() + "/run", "dat", false};
  {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Root(), ec)) fs::remove(entry.path(), ec);
  }
  static const std::vector<unsigned char> pattern = [] {
    std::vector<unsigned char> p(kMaxSegmentLength);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<unsigned char>(i * 7);
    return p;
  }();
  for (int c = 0; c < count; ++c) {
    std::uint32_t length;
    std::memcpy(&length, data + at, sizeof length);
    at += sizeof length;
    length %= kMaxSegmentLength;
    WriteFile(rec::SegmentPath(names, c), pattern.data(), length);
  }
  WriteFile(rec::RecordPath(names), data + at, size - at);

  rec::RecordInfo info;
  const rec::Result recordRead = rec::ReadRecord(names, &info);
  if (recordRead == rec::Result::kOk) {
    // The times as taken: the points ascend from (first-byte time, 0)
    // within the segment's bytes, a last-byte time is not before them.
    for (std::size_t c = 0; c < info.segmentTimePoints.size(); ++c) {
      const std::vector<rec::TimePoint>& points = info.segmentTimePoints[c];
      const std::int64_t bytes =
          c < info.segmentLengths.size() ? info.segmentLengths[c] : info.committed;
      for (std::size_t k = 0; k < points.size(); ++k) {
        const bool ascends =
            k == 0 ? points[0].offset == 0 && points[0].time == info.segmentFirstTimes[c]
                   : points[k].time > points[k - 1].time && points[k].offset > points[k - 1].offset;
        if (!ascends || (bytes >= 0 && points[k].offset >= bytes)) {
          Finding("segment " + std::to_string(c) + "'s time point " + std::to_string(k) +
                  " taken out of order or past its bytes");
        }
      }
      const std::int64_t last = info.segmentLastTimes[c];
      if (last != 0 &&
          (last < info.segmentFirstTimes[c] || (!points.empty() && last < points.back().time))) {
        Finding("segment " + std::to_string(c) + "'s last-byte time before its first");
      }
    }
  }
  for (const bool skip : {false, true}) {
    rec::Reader reader;
    rec::OpenOptions options;
    options.skipRemoved = skip;
    if (reader.Open(names, options) == rec::Result::kOk) {
      // What --list prints, and the stream.
      std::int64_t listed = 0;
      for (const rec::SegmentInfo& s : reader.Segments()) listed += s.path.size() > 0 ? 1 : 0;
      const std::int64_t total = reader.TotalBytes();
      const std::int64_t removed = reader.RemovedBytes();
      // The checksums against the segments' bytes.
      rec::VerifyReport verified;
      const rec::Result checked = reader.Verify(&verified);
      if (checked == rec::Result::kBadChecksum && verified.badCounter < 0) {
        Finding("a bad checksum without the segment named");
      }
      const std::int64_t read = Drain(&reader);
      if (read >= 0 && read != total - removed) {
        Finding("the stream gave " + std::to_string(read) + " bytes, the listing " +
                std::to_string(total - removed));
      }
      (void)listed;
    } else {
      // A refusal leaves nothing to read.
      unsigned char byte;
      if (reader.Read(&byte, 1) != -1) Finding("a reader read after a failed Open");
    }
  }
  // Slices: by offsets from the input and by the record's own times; one
  // stays within the stream and reads no more than it spans.
  {
    std::vector<rec::OpenOptions> slices(3);
    std::uint32_t word = 0;
    std::memcpy(&word, data + size - std::min<std::size_t>(size, 4),
                std::min<std::size_t>(size, 4));
    slices[0].offset = word % (kMaxSegmentLength * 2);
    slices[0].length = word >> 16;
    if (recordRead == rec::Result::kOk && !info.segmentFirstTimes.empty()) {
      const std::size_t mid = info.segmentFirstTimes.size() / 2;
      slices[1].since = info.segmentFirstTimes[mid];
      slices[2].until = info.segmentLastTimes[mid];
      slices[2].since = info.segmentFirstTimes[0];
    } else {
      slices[1].since = 1;
    }
    for (rec::OpenOptions& slice : slices) {
      slice.skipRemoved = true;
      rec::Reader reader;
      if (reader.Open(names, slice) != rec::Result::kOk) continue;
      if (reader.SliceStart() < 0 || reader.SliceStart() > reader.SliceEnd() ||
          reader.SliceEnd() > reader.TotalBytes()) {
        Finding("a slice outside the stream");
      }
      const std::int64_t read = Drain(&reader);
      if (read > reader.SliceEnd() - reader.SliceStart()) Finding("a slice read past its end");
    }
    rec::Reader follower;
    rec::FollowOptions options;
    options.pollInterval = std::chrono::milliseconds(1);
    options.fromEnd = true;
    if (follower.Follow(names, options) == rec::Result::kOk) (void)Drain(&follower);
  }
  {
    rec::Reader follower;
    rec::FollowOptions options;
    options.pollInterval = std::chrono::milliseconds(1);
    if (follower.Follow(names, options) == rec::Result::kOk) (void)Drain(&follower);
  }

  std::vector<std::int64_t> before;
  for (int c = 0; c < kMaxSegments; ++c) before.push_back(Length(rec::SegmentPath(names, c)));
  rec::RecoveryReport report;
  const rec::Result recovered = rec::Recover(names, &report);
  if (recovered == rec::Result::kOk && recordRead == rec::Result::kOk && info.counter >= 0) {
    // Only the last segment is cut, never below its commit; only the one
    // after it is removed.
    for (int c = 0; c < kMaxSegments; ++c) {
      const std::int64_t now = Length(rec::SegmentPath(names, c));
      if (c < info.counter && now != before[static_cast<std::size_t>(c)]) {
        Finding("recovery changed segment " + std::to_string(c) + " before the last");
      }
      if (c == info.counter && now != before[static_cast<std::size_t>(c)] && now < info.committed) {
        Finding("recovery cut the last segment below its commit");
      }
      if (c > info.counter + 1 && now != before[static_cast<std::size_t>(c)]) {
        Finding("recovery touched segment " + std::to_string(c) + " past the next");
      }
    }
    rec::RecoveryReport again;
    if (rec::Recover(names, &again) != rec::Result::kOk || !again.wasClosed) {
      Finding("recovery did not leave the recording closed: " + again.summary);
    }
  }
  return 0;
}
