// Seeded random streams against a small model of the segment files: random
// limits, growth steps and append sizes (0, negative, small, around a
// granule, exactly up to the next granule boundary, large), with closes and
// reopens in between; after every call the directory must hold the model's
// names and lengths, and after the last Close the segments must hold the
// stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "MemMappedFileIO/MemMapFileIO.h"
#include "support/TestSupport.h"
#include "support/WriterTestSupport.h"

namespace MemMappedFileIO {
namespace {

using mmf_test::kGranule;

// What the files should look like, written from the documented rules rather
// than from the writer's code: a segment is grown when less than a granule
// is left ahead of the data, by whole steps covering the rest of the append
// (one step when the rest fits but less than a granule is left); it is
// replaced by the next one when one more step would pass the limit; the
// current segment is as long as it was grown, all others as long as what
// they hold. An open on an open writer finishes the current segment and
// keeps counting; Close resets the counter.
class SegmentModel {
 public:
  struct Segment {
    std::string name;
    std::int64_t held = 0;       // bytes appended into it
    std::int64_t allocated = 0;  // its length while current
  };

  SegmentModel(std::int64_t limit, std::int64_t stepArgument) : limit_(limit) {
    std::int64_t granules = stepArgument / kGranule;
    if (granules < 1) granules = 1;
    step_ = granules * kGranule;
  }

  void Open(const std::string& stem, bool enumerate) {
    if (open_) Current().allocated = Current().held;
    stem_ = stem;
    enumerate_ = enumerate;
    open_ = true;
    StartSegment(step_);
  }

  void Close() {
    if (open_) Current().allocated = Current().held;
    open_ = false;
    counter_ = 0;
  }

  std::int64_t Append(std::int64_t n) {
    if (!open_ || n <= 0) return n;
    std::int64_t left = n;
    while (left > 0) {
      if (Current().allocated - Current().held < kGranule) {
        if (Current().allocated + step_ > limit_) {
          Current().allocated = Current().held;
          StartSegment(0);
        }
        Segment& seg = Current();
        const std::int64_t missing = seg.held + left - seg.allocated;
        std::int64_t growth = step_;
        if (missing == 0) growth = 0;
        if (missing > 0) growth = (missing + step_ - 1) / step_ * step_;
        seg.allocated += growth;
      }
      Segment& seg = Current();
      const std::int64_t piece = std::min(left, kGranule - seg.held % kGranule);
      seg.held += piece;
      left -= piece;
    }
    return 0;
  }

  // Name -> length on disk.
  std::map<std::string, std::int64_t> Lengths() const {
    std::map<std::string, std::int64_t> out;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
      const bool current = open_ && i + 1 == segments_.size();
      out[segments_[i].name] = current ? segments_[i].allocated : segments_[i].held;
    }
    return out;
  }

  const std::vector<Segment>& segments() const { return segments_; }
  bool open() const { return open_; }
  std::int64_t HeldInCurrent() const { return open_ ? segments_.back().held : 0; }

 private:
  Segment& Current() { return segments_.back(); }

  void StartSegment(std::int64_t allocated) {
    const std::string number = std::to_string(counter_++);
    std::string name = stem_;
    if (enumerate_) {
      name += ".seg" + number;
    } else {
      name += (number == "0" ? "" : number) + ".seg";
    }
    segments_.push_back({name, 0, allocated});
  }

  std::int64_t limit_;
  std::int64_t step_;
  std::string stem_;
  bool enumerate_ = false;
  bool open_ = false;
  int counter_ = 0;
  std::vector<Segment> segments_;  // every segment made, in order
};

std::map<std::string, std::int64_t> DiskLengths(const std::filesystem::path& dir) {
  std::map<std::string, std::int64_t> out;
  for (const auto& name : mmf_test::ListDir(dir)) {
    out[name] = mmf_test::FileLength((dir / name).string());
  }
  return out;
}

class RandomStreamTest : public mmf_test::TempDirTest,
                         public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(RandomStreamTest, SegmentsFollowTheModel) {
  std::mt19937_64 rng(GetParam());
  const auto pick = [&](std::initializer_list<std::int64_t> values) {
    return *(values.begin() + static_cast<std::ptrdiff_t>(rng() % values.size()));
  };
  const std::int64_t limit =
      pick({-1, 0, 65536, 100000, 131072, 250000, 1 << 20, std::int64_t{1} << 40});
  const std::int64_t stepArgument = pick({0, 65536, 100000, 131072, 196608, -70000});
  SCOPED_TRACE("limit " + std::to_string(limit) + ", step argument " +
               std::to_string(stepArgument));

  SegmentModel model(limit, stepArgument);
  MemMapFileIO w(limit, stepArgument);
  int opens = 0;
  // Every open takes a new stem ("r0_", "r1_", ...), so that no name is
  // used twice and the segments together hold the whole stream.
  const auto open = [&] {
    const std::string stem = "r" + std::to_string(opens++) + "_";
    const bool enumerate = rng() % 2 == 0;
    w.OpenWriterW(Path16(stem).c_str(), u"seg", enumerate);
    model.Open(stem, enumerate);
  };
  open();
  ASSERT_EQ(DiskLengths(dir()), model.Lengths());

  std::vector<unsigned char> stream;
  std::vector<unsigned char> block;
  for (int call = 0; call < 200; ++call) {
    const auto action = rng() % 100;
    if (action < 5) {
      // Close, or open again (also on an open writer).
      if (action < 3 && model.open()) {
        SCOPED_TRACE("call " + std::to_string(call) + ": Close");
        w.Close();
        model.Close();
      } else {
        SCOPED_TRACE("call " + std::to_string(call) + ": OpenWriterW");
        open();
      }
      ASSERT_EQ(DiskLengths(dir()), model.Lengths());
      continue;
    }

    std::int64_t n = 0;
    const auto kind = rng() % 20;
    const auto jitter = static_cast<std::int64_t>(rng() % 7) - 3;
    if (kind < 2) {
      n = -static_cast<std::int64_t>(rng() % 100);  // 0 or negative
    } else if (kind < 8) {
      n = 1 + static_cast<std::int64_t>(rng() % 200);
    } else if (kind < 11) {
      n = kGranule + jitter;
    } else if (kind < 15) {
      // Up to the next granule boundary of the current segment, or just short
      // of it, or just past it.
      n = std::max<std::int64_t>(1, kGranule - model.HeldInCurrent() % kGranule + jitter);
    } else {
      n = 1 + static_cast<std::int64_t>(rng() % 400000);
    }
    const std::int32_t repeat = kind == 19 ? 1 + static_cast<std::int32_t>(rng() % 3) : 0;
    SCOPED_TRACE("call " + std::to_string(call) + ": " + std::to_string(n) + " bytes" +
                 (repeat > 0 ? " x" + std::to_string(repeat) : ""));

    block.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    for (auto& b : block) b = static_cast<unsigned char>(rng());
    std::int64_t expected = 0;
    std::int64_t result = 0;
    if (repeat > 0) {
      for (std::int32_t k = 0; k < repeat && expected == 0; ++k) expected = model.Append(n);
      result = w.Append(block.data(), n, repeat);
      if (result == 0) {
        for (std::int32_t k = 0; k < repeat; ++k) {
          stream.insert(stream.end(), block.begin(), block.end());
        }
      }
    } else {
      expected = model.Append(n);
      result = w.Append(block.data(), n);
      if (result == 0) stream.insert(stream.end(), block.begin(), block.end());
    }
    ASSERT_EQ(result, expected);
    ASSERT_EQ(DiskLengths(dir()), model.Lengths());
  }

  w.Close();
  model.Close();
  ASSERT_EQ(DiskLengths(dir()), model.Lengths());
  std::vector<std::vector<unsigned char>> contents;
  for (const auto& seg : model.segments()) contents.push_back(mmf_test::ReadFile(Path(seg.name)));
  const auto all = mmf_test::Concat(contents);
  ASSERT_EQ(all.size(), stream.size());
  EXPECT_TRUE(all == stream) << "segments do not hold the stream";
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomStreamTest, ::testing::Range<std::uint32_t>(1, 17));

}  // namespace
}  // namespace MemMappedFileIO
