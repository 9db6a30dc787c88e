// The record's slot pairs read through their seqlock while the writer moves
// on: a reader never gets an update older than one that was whole when its
// read began.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "Record.h"

namespace {

using MemMappedFileIO::recording::detail::SeqlockLoad;
using MemMappedFileIO::recording::detail::SeqlockStore;

struct Slot {
  std::uint64_t seq = 0;
  std::int64_t value = 0;
};

// Update g of a pair holds the value g, in slot g mod 2.
void Store(Slot (&slots)[2], std::uint64_t g) {
  SeqlockStore(slots[g & 1], g, [&](Slot& s) { s.value = static_cast<std::int64_t>(g); });
}

struct Interleaving {
  const char* name;
  std::uint64_t whole;  // updates 1..whole are stored before the read
  // What the writer does while the reader copies its n-th slot (from 1).
  std::function<void(Slot (&)[2], int n)> during;
  bool found;
  std::int64_t expected;
};

class SeqlockTest : public ::testing::TestWithParam<Interleaving> {};

TEST_P(SeqlockTest, ReadsTheLatestWholeUpdate) {
  const Interleaving& c = GetParam();
  Slot slots[2];
  for (std::uint64_t g = 1; g <= c.whole; ++g) Store(slots, g);
  int copies = 0;
  std::int64_t value = -1;
  std::uint64_t generation = 0;
  const bool found = SeqlockLoad(slots, &value, &generation, [&](Slot& s, std::int64_t* out) {
    *out = std::atomic_ref<std::int64_t>(s.value).load(std::memory_order_acquire);
    if (c.during) c.during(slots, ++copies);
  });
  ASSERT_EQ(found, c.found);
  if (!found) return;
  EXPECT_EQ(value, c.expected);
  EXPECT_EQ(generation, static_cast<std::uint64_t>(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeqlockTest,
    ::testing::Values(Interleaving{"BothWhole", 11, nullptr, true, 11},
                      Interleaving{"NeverWritten", 0, nullptr, false, 0},
                      // Update 13 half stored in slot 1: 12 in slot 0 is the latest whole.
                      Interleaving{"NewerBeingWritten", 12,
                                   [](Slot (&s)[2], int n) {
                                     if (n == 1) s[1].seq = 2 * 13 - 1;
                                   },
                                   true, 12},
                      // While slot 1 (11, the latest) is read, the writer stores 12 into
                      // slot 0 and begins 13 in slot 1: slot 0's 10, read whole before,
                      // is older than 11 and must not be the answer.
                      Interleaving{"WriterOvertakesTheRead", 11,
                                   [](Slot (&s)[2], int n) {
                                     if (n != 2) return;
                                     Store(s, 12);
                                     s[1].seq = 2 * 13 - 1;
                                   },
                                   true, 12},
                      // Slot 0 is rewritten with 12 while slot 1's 11 is read: 12 is
                      // whole and newer, and is taken.
                      Interleaving{"NewerCompletedDuringTheRead", 11,
                                   [](Slot (&s)[2], int n) {
                                     if (n == 2) Store(s, 12);
                                   },
                                   true, 12}),
    [](const ::testing::TestParamInfo<Interleaving>& p) { return p.param.name; });

}  // namespace
