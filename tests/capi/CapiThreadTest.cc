// Calls from several threads on one C handle: each call either runs alone or
// is refused with MMF_IN_USE, never run beside another one. The hammering
// runs in a forked child, where a torn object may crash without taking the
// test with it: death by a signal fails the test. The child writes every
// call's result to a file; the parent checks them against the stream.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <latch>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "MemMappedFileIO/mmf.h"
#include "MemMappedFileIO/mmf_recording.h"
#include "support/TestSupport.h"

namespace {

using mmf_test::ChildResult;
using mmf_test::RunInChild;

constexpr int kThreads = 4;
constexpr int kBlocksPerThread = 20000;
constexpr std::int64_t kBlock = 48;
constexpr std::uint32_t kMagic = 0x6d6d6662;
// Appends the closer lets through before it closes (fewer when the
// appenders run out of blocks first).
constexpr int kBeforeClose = 2000;

// Block `index` of thread `thread`: recognisable wherever it lands, and
// torn if any byte of it is another block's.
std::array<unsigned char, kBlock> Block(std::uint32_t thread, std::uint32_t index) {
  std::array<unsigned char, kBlock> block{};
  const std::uint32_t head[3] = {kMagic, thread, index};
  std::memcpy(block.data(), head, sizeof head);
  for (std::size_t i = sizeof head; i < block.size(); ++i) {
    block[i] = static_cast<unsigned char>(thread * 97 + index * 31 + i);
  }
  return block;
}

// One kind of handle, driven through the C interface.
struct Target {
  virtual ~Target() = default;
  virtual std::int64_t Append(const void* data, std::int64_t count) = 0;
  // The close's result (the writer's mmf_close reports none: MMF_OK).
  virtual std::int64_t Close() = 0;
};

struct WriterTarget : Target {
  explicit WriterTarget(const std::string& stem) : w(mmf_create(mmf_test::kLarge, 1 << 20)) {
    opened = w != nullptr && mmf_open_utf8(w, stem.c_str(), "dat", 0) == MMF_OK;
  }
  ~WriterTarget() override { mmf_destroy(w); }
  std::int64_t Append(const void* data, std::int64_t count) override {
    return mmf_append(w, data, count);
  }
  std::int64_t Close() override {
    mmf_close(w);
    return MMF_OK;
  }
  mmf_writer* w;
  bool opened = false;
};

struct RecorderTarget : Target {
  explicit RecorderTarget(const std::string& stem) : r(mmf_recorder_create()) {
    mmf_recorder_options o;
    mmf_recorder_options_init(&o);
    o.maximum_file_size = mmf_test::kLarge;
    o.file_size_increase_steps = 1 << 20;
    opened = r != nullptr && mmf_recorder_open(r, stem.c_str(), "dat", 0, &o) == MMF_OK;
  }
  ~RecorderTarget() override { mmf_recorder_destroy(r); }
  std::int64_t Append(const void* data, std::int64_t count) override {
    return mmf_recorder_append(r, data, count);
  }
  std::int64_t Close() override {
    // Refused while an append is in flight: tried again until it is not.
    std::int64_t rc;
    while ((rc = mmf_recorder_close(r)) == MMF_IN_USE) std::this_thread::yield();
    return rc;
  }
  mmf_recorder* r;
  bool opened = false;
};

struct Case {
  const char* name;
  bool recorder;
  bool closeDuringAppends;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// What the child saw: every append's result (0 where none was made) and
// the close's.
struct Outcome {
  std::int64_t append[kThreads][kBlocksPerThread];
  std::int64_t close;
};

class CapiThreadTest : public mmf_test::TempDirTest, public ::testing::WithParamInterface<Case> {
 protected:
  std::string Stem() const { return Path("run"); }

  // The hammering, in the child: kThreads appenders from one latch, and in
  // the close cases a closer that closes once kBeforeClose appends went in.
  // The appenders go on until their blocks run out or the target says it
  // is not open (the count handed back). Exit code 0 unless the target
  // could not be made or the results could not be written.
  int Hammer() const {
    std::unique_ptr<Target> target;
    if (GetParam().recorder) {
      auto r = std::make_unique<RecorderTarget>(Stem());
      if (!r->opened) return 10;
      target = std::move(r);
    } else {
      auto w = std::make_unique<WriterTarget>(Stem());
      if (!w->opened) return 10;
      target = std::move(w);
    }
    auto outcome = std::make_unique<Outcome>();
    std::memset(outcome.get(), 0, sizeof *outcome);
    const bool closer = GetParam().closeDuringAppends;
    std::latch start(kThreads + (closer ? 1 : 0));
    std::atomic<int> appended{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kBlocksPerThread; ++i) {
          const auto block = Block(static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(i));
          const std::int64_t rc = target->Append(block.data(), kBlock);
          outcome->append[t][i] = rc;
          if (rc == MMF_OK) appended.fetch_add(1, std::memory_order_relaxed);
          if (rc == kBlock) break;  // closed: not open any more
        }
        finished.fetch_add(1, std::memory_order_relaxed);
      });
    }
    if (closer) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        while (appended.load(std::memory_order_relaxed) < kBeforeClose &&
               finished.load(std::memory_order_relaxed) < kThreads) {
          std::this_thread::yield();
        }
        outcome->close = target->Close();
      });
    }
    for (auto& thread : threads) thread.join();
    if (!closer) outcome->close = target->Close();
    target.reset();
    std::FILE* f = std::fopen(Path("outcome").c_str(), "wb");
    if (f == nullptr) return 11;
    const bool written = std::fwrite(outcome.get(), sizeof *outcome, 1, f) == 1;
    return std::fclose(f) == 0 && written ? 0 : 11;
  }

  // The stream as a reader of the recording, or the writer's one segment,
  // hands it back.
  std::vector<unsigned char> Stream() const {
    if (!GetParam().recorder) return mmf_test::ReadFile(Path("run.dat"));
    std::vector<unsigned char> bytes;
    mmf_reader* rd = mmf_reader_create();
    EXPECT_EQ(mmf_reader_open(rd, Stem().c_str(), "dat", 0), MMF_OK);
    std::vector<unsigned char> buffer(1 << 16);
    std::int64_t n;
    while ((n = mmf_reader_read(rd, buffer.data(), static_cast<std::int64_t>(buffer.size()))) > 0) {
      bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
    }
    EXPECT_EQ(n, 0) << "the reader failed: " << mmf_result_text(n);
    EXPECT_EQ(mmf_reader_record_state(rd), 2) << "the record does not say closed";
    mmf_reader_destroy(rd);
    return bytes;
  }
};

TEST_P(CapiThreadTest, EachCallRunsAloneOrIsRefusedAndTheStreamHoldsExactlyTheAcceptedBlocks) {
  const ChildResult child = RunInChild([this] { return Hammer(); });
  ASSERT_EQ(child.signal, 0) << "the hammering child died by signal " << child.signal;
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(child.exitCode, 0);

  const std::vector<unsigned char> raw = mmf_test::ReadFile(Path("outcome"));
  ASSERT_EQ(raw.size(), sizeof(Outcome));
  auto outcome = std::make_unique<Outcome>();
  std::memcpy(outcome.get(), raw.data(), raw.size());
  EXPECT_EQ(outcome->close, MMF_OK) << "close: " << mmf_result_text(outcome->close);

  // Every append went in, was refused as in use, or (once the closer has
  // closed) found the target not open; nothing else.
  std::int64_t accepted = 0;
  int refused = 0;
  int unexpected = 0;
  std::string first;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kBlocksPerThread; ++i) {
      const std::int64_t rc = outcome->append[t][i];
      if (rc == MMF_OK) {
        ++accepted;
      } else if (rc == MMF_IN_USE) {
        ++refused;
      } else if (GetParam().closeDuringAppends && rc == kBlock) {
        break;
      } else if (unexpected++ == 0) {
        first = "append " + std::to_string(i) + " of thread " + std::to_string(t) + ": " +
                std::to_string(rc) + " (" + mmf_result_text(rc) + ")";
      }
    }
  }
  EXPECT_EQ(unexpected, 0) << "appends with another result; the first: " << first;
  RecordProperty("refused", refused);
  EXPECT_GT(accepted, 0);

  // The stream: whole blocks only, each accepted one exactly once, each
  // thread's in the order it appended them, and none that was refused.
  const std::vector<unsigned char> stream = Stream();
  ASSERT_EQ(static_cast<std::int64_t>(stream.size()), accepted * kBlock)
      << refused << " appends were refused";
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kBlocksPerThread, 0));
  std::array<std::int64_t, kThreads> last;
  last.fill(-1);
  for (std::size_t at = 0; at < stream.size(); at += kBlock) {
    std::uint32_t head[3];
    std::memcpy(head, stream.data() + at, sizeof head);
    ASSERT_TRUE(head[0] == kMagic && head[1] < kThreads && head[2] < kBlocksPerThread)
        << "no block starts at byte " << at;
    const auto block = Block(head[1], head[2]);
    ASSERT_EQ(std::memcmp(block.data(), stream.data() + at, kBlock), 0)
        << "block " << head[2] << " of thread " << head[1] << " torn at byte " << at;
    ASSERT_GT(static_cast<std::int64_t>(head[2]), last[head[1]])
        << "thread " << head[1] << "'s blocks out of order at byte " << at;
    last[head[1]] = head[2];
    ++seen[head[1]][head[2]];
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kBlocksPerThread; ++i) {
      ASSERT_EQ(seen[t][i], outcome->append[t][i] == MMF_OK ? 1 : 0)
          << "block " << i << " of thread " << t << " (result " << outcome->append[t][i] << ")";
      if (GetParam().closeDuringAppends && outcome->append[t][i] == kBlock) break;
    }
  }
}

// A follow read waiting for a recorder holds its reader: another thread's
// read and verify are refused and the queries answer as for NULL, the bytes
// it waits for reach it alone, and a destroy ends the wait and frees the
// reader only once the read has returned.
class CapiReaderThreadTest : public mmf_test::TempDirTest {
 protected:
  // Polls until the reader answers a query as for NULL: a read holds it.
  // false when it never does within `polls` looks (the read is not held).
  static bool WaitUntilHeld(const mmf_reader* rd, long polls = 5'000'000) {
    for (long i = 0; i < polls; ++i) {
      if (mmf_reader_has_record(rd) == 0) return true;
      std::this_thread::yield();
    }
    return false;
  }
};

TEST_F(CapiReaderThreadTest, AWaitingFollowReadHoldsTheReaderAndADestroyEndsIt) {
  const std::string stem = Path("run");
  mmf_recorder* r = mmf_recorder_create();
  ASSERT_EQ(mmf_recorder_open(r, stem.c_str(), "dat", 0, nullptr), MMF_OK);
  mmf_reader* rd = mmf_reader_create();
  ASSERT_EQ(mmf_reader_follow(rd, stem.c_str(), "dat", 0, 1, 0), MMF_OK);
  ASSERT_EQ(mmf_reader_has_record(rd), 1);

  // Nothing is recorded yet: the read waits until the append below.
  unsigned char got[64] = {};
  std::int64_t n = -100;
  std::thread reading([&] { n = mmf_reader_read(rd, got, sizeof got); });
  if (!WaitUntilHeld(rd)) {
    mmf_reader_stop(rd);
    reading.join();
    FAIL() << "the waiting read never showed as in flight (it returned " << n << ")";
  }
  unsigned char other[8];
  EXPECT_EQ(mmf_reader_read(rd, other, sizeof other), MMF_IN_USE);
  EXPECT_EQ(mmf_reader_verify(rd, nullptr, nullptr, nullptr, nullptr), MMF_IN_USE);
  EXPECT_EQ(mmf_reader_open(rd, stem.c_str(), "dat", 0), MMF_IN_USE);
  EXPECT_EQ(mmf_reader_segment_count(rd), 0);
  ASSERT_EQ(mmf_recorder_append(r, "hello", 5), MMF_OK);
  reading.join();
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::memcmp(got, "hello", 5), 0);
  EXPECT_EQ(mmf_reader_position(rd), 5);

  // A destroy beside the next waiting read ends it, then frees.
  n = -100;
  std::thread waiting([&] { n = mmf_reader_read(rd, got, sizeof got); });
  const bool held = WaitUntilHeld(rd);
  if (!held) mmf_reader_stop(rd);
  mmf_reader_destroy(rd);
  waiting.join();
  EXPECT_TRUE(held) << "the waiting read never showed as in flight";
  EXPECT_EQ(n, 0) << "the read ended by the destroy";
  EXPECT_EQ(mmf_recorder_close(r), MMF_OK);
  mmf_recorder_destroy(r);
}

INSTANTIATE_TEST_SUITE_P(Handles, CapiThreadTest,
                         ::testing::Values(Case{"WriterAppends", false, false},
                                           Case{"WriterCloseDuringAppends", false, true},
                                           Case{"RecorderAppends", true, false},
                                           Case{"RecorderCloseDuringAppends", true, true}),
                         [](const ::testing::TestParamInfo<Case>& c) {
                           return std::string(c.param.name);
                         });

}  // namespace
