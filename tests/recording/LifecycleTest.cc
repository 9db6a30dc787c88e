// A segment's life: the transitions the lifecycle allows and refuses, the
// hook state words read back, and a life read from a table entry as a
// record from disk holds it (untrusted).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Lifecycle.h"
#include "MemMappedFileIO/SegmentLife.h"
#include "RecordingTestSupport.h"

namespace {

using namespace recording_test;
using rec::HookStage;
using rec::SegmentEvent;
using rec::SegmentLife;
using rec::SegmentStage;

// Checks the lifecycle rules by building segment states in memory and comparing what the rec
// functions say about them. The first test asks RefuseTransition whether each event may happen,
// then reads the state AfterTransition yields. The second takes hook words to a stage and an
// event, and back to a word through AfterTransition. The third has LifeOfEntry turn a table entry
// into the same kind of state. No state is shared between the tests, so their order does not
// matter.
SegmentLife Life(SegmentStage stage, std::int64_t length, bool summed = false,
                 HookStage hook = HookStage::kNone, bool moved = false) {
  SegmentLife life;
  life.stage = stage;
  life.length = length;
  life.summed = summed;
  life.hook = hook;
  life.outputMoved = moved;
  return life;
}

// The length here is the event's argument, apart from the one already inside the starting state.
// Events that carry no length get -1, which for kClose is itself a meaningful value: closed at an
// unknown length.
struct Transition {
  const char* what;
  SegmentLife from;
  SegmentEvent event;
  std::int64_t length;
  bool allowed;
};

TEST(LifecycleTest, AllowsTheTransitionsOfASegmentsLifeAndRefusesTheRest) {
  const SegmentLife live = Life(SegmentStage::kLive, -1);
  const SegmentLife closed = Life(SegmentStage::kClosed, 100);
  // Differs from the live one only in its stage. It can still be closed at 100, but is refused a
  // sum or a retirement until it has a length.
  const SegmentLife unknown = Life(SegmentStage::kClosed, -1);
  const SegmentLife summed = Life(SegmentStage::kClosed, 100, true);
  const SegmentLife retired = Life(SegmentStage::kRetired, 100);
  const SegmentLife done = Life(SegmentStage::kClosed, 100, true, HookStage::kDone, true);
  // The same length can be right for one event and wrong for another. With 100 already held,
  // kClose at 99 is refused as a contradiction while kRecoverClose at 99 is taken; -1 is accepted
  // by kClose on the live one but not by kRecoverClose.
  const Transition cases[] = {
      {"close the live one", live, SegmentEvent::kClose, 100, true},
      {"close the live one, length unknown", live, SegmentEvent::kClose, -1, true},
      {"close at a length that is none", live, SegmentEvent::kClose, -5, false},
      {"close again at its length", closed, SegmentEvent::kClose, 100, true},
      {"close again at another length", closed, SegmentEvent::kClose, 99, false},
      {"close one of unknown length", unknown, SegmentEvent::kClose, 100, true},
      {"close a retired one", retired, SegmentEvent::kClose, 100, false},
      {"recovery closes at what it found", closed, SegmentEvent::kRecoverClose, 99, true},
      {"recovery closes a retired one", retired, SegmentEvent::kRecoverClose, 100, false},
      {"recovery closes at no length", live, SegmentEvent::kRecoverClose, -1, false},
      {"sum a closed one", closed, SegmentEvent::kSum, -1, true},
      {"sum the live one", live, SegmentEvent::kSum, -1, false},
      {"sum one of unknown length", unknown, SegmentEvent::kSum, -1, false},
      {"sum one summed", summed, SegmentEvent::kSum, -1, false},
      {"sum a retired one", retired, SegmentEvent::kSum, -1, false},
      {"hand a closed one to its hook", closed, SegmentEvent::kHandToHook, -1, true},
      {"a hook fails", closed, SegmentEvent::kHookFails, -1, true},
      {"a hook moves its bytes", closed, SegmentEvent::kOutputMoved, -1, true},
      {"a finished hook noted pending (a crash)", done, SegmentEvent::kHandToHook, -1, true},
      {"a hook on a retired one", retired, SegmentEvent::kHookFinishes, -1, false},
      {"a hook forgotten on a retired one", retired, SegmentEvent::kHookForgotten, -1, false},
      {"retire a closed one", closed, SegmentEvent::kRetire, 100, true},
      {"retire one again", retired, SegmentEvent::kRetire, -1, true},
      {"retire the live one", live, SegmentEvent::kRetire, 100, false},
      {"retire one of no known length", unknown, SegmentEvent::kRetire, -1, false},
  };
  for (const Transition& t : cases) {
    // The answer is a reason in words, and an empty one means allowed.
    const std::string why = rec::RefuseTransition(t.from, t.event, t.length);
    EXPECT_EQ(why.empty(), t.allowed) << t.what << ": " << why;
  }
  // What the allowed ones lead to.
  EXPECT_EQ(rec::AfterTransition(live, SegmentEvent::kClose, 100).stage, SegmentStage::kClosed);
  EXPECT_TRUE(rec::AfterTransition(closed, SegmentEvent::kSum).summed);
  // Starts from the summed life, not the plain closed one, so that the check on the flag below
  // shows it being cleared.
  const SegmentLife gone = rec::AfterTransition(summed, SegmentEvent::kRetire, 100);
  EXPECT_TRUE(gone.Retired());
  EXPECT_EQ(gone.length, 100);
  EXPECT_FALSE(gone.summed);  // a CRC counts only beside a length
  // The finished hook had moved its output, so this shows that going back to pending drops that
  // flag too.
  const SegmentLife again = rec::AfterTransition(done, SegmentEvent::kHandToHook);
  EXPECT_EQ(again.hook, HookStage::kPending);
  EXPECT_FALSE(again.outputMoved);
  EXPECT_EQ(rec::AfterTransition(closed, SegmentEvent::kOutputMoved).BytesAt("run1.dat", "{}.gz"),
            "run1.dat.gz");
}

TEST(LifecycleTest, ReadsEveryHookWordOneWay) {
  struct Word {
    std::uint32_t word;
    HookStage stage;
    bool moved;
  };
  // The moved bit is known only beside kHookDone. The word is judged whole: one stray bit, as in
  // kHookDone with 0x200, makes it unknown.
  const Word words[] = {
      {rec::kHookNone, HookStage::kNone, false},
      {rec::kHookPending, HookStage::kPending, false},
      {rec::kHookDone, HookStage::kDone, false},
      {rec::kHookDone | rec::kHookOutputMoved, HookStage::kDone, true},
      {rec::kHookFailed, HookStage::kFailed, false},
      {4, HookStage::kUnknown, false},
      {0xff, HookStage::kUnknown, false},
      {rec::kHookFailed | rec::kHookOutputMoved, HookStage::kUnknown, false},
      {rec::kHookOutputMoved, HookStage::kUnknown, false},
      {rec::kHookDone | 0x200, HookStage::kUnknown, false},
      {0xffffffffu, HookStage::kUnknown, false},
  };
  for (const Word& w : words) {
    // Set to true beforehand, so a HookStageOf that leaves it unwritten fails on every row but the
    // one that expects true.
    bool moved = true;
    EXPECT_EQ(rec::HookStageOf(w.word, &moved), w.stage) << w.word;
    EXPECT_EQ(moved, w.moved) << w.word;
    rec::SegmentEvent event{};
    EXPECT_EQ(rec::HookEventOf(w.word, &event), w.stage != HookStage::kUnknown) << w.word;
    // A known word is written back as it was read.
    if (w.stage != HookStage::kUnknown) {
      // Starting from a default life leaves the event as the only source of the hook state being
      // written back.
      EXPECT_EQ(rec::HookWord(rec::AfterTransition(SegmentLife{}, event).hook,
                              rec::AfterTransition(SegmentLife{}, event).outputMoved),
                w.word);
    }
  }
  // A word this version does not know is a hook that did not finish: the
  // segment's bytes are still owed to it.
  SegmentLife forged = Life(SegmentStage::kClosed, 100, false, HookStage::kUnknown);
  // What is owed depends on the recording's hook mode as well as on the word.
  EXPECT_TRUE(forged.HookOwed(rec::HookMode::kOnClose));
  EXPECT_FALSE(forged.HookOwed(rec::HookMode::kNone));
}

TEST(LifecycleTest, ReadsALifeFromATableEntryAsTheRecordHoldsIt) {
  namespace detail = rec::detail;
  // One entry is changed step by step, so later checks rely on fields set earlier.
  detail::TableEntry entry;
  entry.length = detail::kUnknownLength;
  // The second argument says whether the entry is the live one's; with no length known, it alone
  // decides the stage.
  EXPECT_EQ(detail::LifeOfEntry(entry, true).stage, SegmentStage::kLive);
  EXPECT_EQ(detail::LifeOfEntry(entry, false).stage, SegmentStage::kClosed);
  entry.length = 100;
  entry.checksummed = true;
  entry.hookState = rec::kHookDone | rec::kHookOutputMoved;
  // A length in the live one's entry: finished (a continuing run died
  // before its first segment).
  SegmentLife life = detail::LifeOfEntry(entry, true);
  EXPECT_EQ(life.stage, SegmentStage::kClosed);
  EXPECT_TRUE(life.summed);
  EXPECT_TRUE(life.outputMoved);
  // Retirement is encoded in the length field itself, and the original 100 must come back out of
  // it.
  entry.length = detail::RemovedEntry(100);
  life = detail::LifeOfEntry(entry, false);
  EXPECT_TRUE(life.Retired());
  EXPECT_EQ(life.length, 100);
  EXPECT_FALSE(life.summed);  // nothing to check a CRC against
  // The entry's checksummed flag is still true from above, so it is the unknown length that makes
  // the life unsummed.
  entry.length = detail::kUnknownLength;
  EXPECT_FALSE(detail::LifeOfEntry(entry, false).summed);
}

}  // namespace
