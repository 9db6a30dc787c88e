/*
 * Derives a segment's life from its table entry or from a listing, and decides which events may
 * change that life. RefuseTransition holds the rules and AfterTransition the state that results;
 * neither touches a file. The functions that return a LifeChange ask RefuseTransition first and
 * write to the table only when it answers with an empty string. They judge the life the caller
 * passes in, so a caller must hand over one that is up to date. Hook states cross the boundary as
 * a word, packed by HookWord and unpacked by HookStageOf.
 */
#include "Lifecycle.h"

#include <cerrno>
#include <string>

#include "SegmentTable.h"

namespace MemMappedFileIO::recording {

namespace {

// The low eight bits of a hook word hold the stage; the bits above them are flags, of which
// HookStageOf accepts only kHookOutputMoved.
constexpr std::uint32_t kHookStageMask = 0xff;

}  // namespace

// Goes by the noted flag alone and does not look on disk. Without a move or a pattern the
// segment's own path comes back, so a caller can compare the two paths to learn whether there is a
// separate output.
std::string SegmentLife::BytesAt(const std::string& segmentPath, const std::string& pattern) const {
  return outputMoved && !pattern.empty() ? SegmentOutputPath(pattern, segmentPath) : segmentPath;
}

// `outputMoved` counts only beside kDone and is dropped for the other stages. kUnknown becomes
// kHookNone, so a word that HookStageOf could not read is not reproduced by a round trip.
std::uint32_t HookWord(HookStage stage, bool outputMoved) {
  switch (stage) {
    case HookStage::kPending:
      return kHookPending;
    case HookStage::kDone:
      return outputMoved ? kHookDone | kHookOutputMoved : kHookDone;
    case HookStage::kFailed:
      return kHookFailed;
    case HookStage::kNone:
    case HookStage::kUnknown:
      break;
  }
  return kHookNone;
}

// For example, kHookDone | kHookOutputMoved gives kDone with *outputMoved true, while kHookFailed
// | kHookOutputMoved gives kUnknown.
HookStage HookStageOf(std::uint32_t word, bool* outputMoved) {
  const std::uint32_t flags = word & ~kHookStageMask;
  const std::uint32_t low = word & kHookStageMask;
  const bool moved = flags == kHookOutputMoved;
  // Cleared before the checks, so that a caller never sees a move reported together with kUnknown.
  if (outputMoved != nullptr) *outputMoved = false;
  // Only a finished hook moves a segment's bytes; any other flag is none
  // this version wrote.
  if ((flags != 0 && !moved) || low > kHookFailed || (moved && low != kHookDone)) {
    return HookStage::kUnknown;
  }
  if (outputMoved != nullptr) *outputMoved = moved;
  // The cast relies on HookStage numbering its stages as the words do; anything above kHookFailed
  // was turned away before.
  return static_cast<HookStage>(low);
}

// Splits kDone into two events by the move flag, and takes the word for no hook as the event that
// forgets one. When it returns false, *event has not been written.
bool HookEventOf(std::uint32_t word, SegmentEvent* event) {
  bool moved = false;
  switch (HookStageOf(word, &moved)) {
    case HookStage::kPending:
      *event = SegmentEvent::kHandToHook;
      return true;
    case HookStage::kFailed:
      *event = SegmentEvent::kHookFails;
      return true;
    case HookStage::kDone:
      *event = moved ? SegmentEvent::kOutputMoved : SegmentEvent::kHookFinishes;
      return true;
    case HookStage::kNone:
      *event = SegmentEvent::kHookForgotten;
      return true;
    case HookStage::kUnknown:
      break;
  }
  return false;
}

SegmentLife LifeOf(const RecordInfo& info, std::int32_t counter) {
  SegmentLife life;
  // A counter outside 0 to info.counter yields a default life, not an error; callers that must
  // tell the difference test the range themselves.
  if (counter < 0 || counter > info.counter) return life;
  const auto i = static_cast<std::size_t>(counter);
  // With info.counter 3 and a recording not yet closed, segments 0 to 2 are finished and 3 is live
  // at length -1. Once the state is kClosed, 3 is finished too and takes info.committed as its
  // length.
  const bool live = counter == info.counter && info.state != RecordState::kClosed;
  // The last segment's length is its committed bytes once it is finished.
  if (counter < info.counter) {
    life.length = i < info.segmentLengths.size() ? info.segmentLengths[i] : -1;
  } else {
    life.length = live ? -1 : info.committed;
  }
  // The per-segment lists may be shorter than the counter, so each is tested before it is indexed;
  // a missing item reads as not removed, not summed or no known length.
  const bool retired = i < info.segmentRemoved.size() && info.segmentRemoved[i];
  // The removed mark wins over live.
  life.stage = retired ? SegmentStage::kRetired
               : live  ? SegmentStage::kLive
                       : SegmentStage::kClosed;
  life.summed = i < info.segmentChecksums.size() && info.segmentChecksums[i] != kNoChecksum;
  if (i < info.segmentHookStates.size()) {
    life.hook = HookStageOf(info.segmentHookStates[i], &life.outputMoved);
  }
  return life;
}

namespace {

std::string RefuseClose(const SegmentLife& life, SegmentEvent event, std::int64_t length) {
  if (life.Retired()) return "retired (removed on purpose)";
  // A length of -1 stands for unknown and passes for kClose; recovery must bring a real length.
  if (length < -1 || (event == SegmentEvent::kRecoverClose && length < 0)) {
    return "not a length: " + std::to_string(length);
  }
  // Closing again at the same length is accepted: a segment closed at 4096 may be closed at 4096
  // but not at 5000. The test covers kClose only, so kRecoverClose may replace a length noted
  // before.
  if (event == SegmentEvent::kClose && life.Finished() && life.length >= 0 &&
      life.length != length) {
    return "closed at " + std::to_string(life.length) + " bytes already";
  }
  return {};
}

std::string RefuseHook(const SegmentLife& life) {
  // Retention took its bytes: no hook has them any more.
  return life.Retired() ? "retired (removed on purpose)" : "";
}

}  // namespace

// An empty string means the change is allowed; otherwise the text is a reason that callers put
// into their messages. `length` matters to the two closes and to kRetire alone, so SumSegment and
// NoteHook do not pass it.
std::string RefuseTransition(const SegmentLife& life, SegmentEvent event, std::int64_t length) {
  switch (event) {
    case SegmentEvent::kClose:
    case SegmentEvent::kRecoverClose:
      return RefuseClose(life, event, length);
    case SegmentEvent::kSum:
      if (life.stage != SegmentStage::kClosed) {
        return life.Retired() ? "retired (removed on purpose)" : "live";
      }
      // A checksum needs the length it covers, so a closed segment of unknown length cannot be
      // summed.
      if (life.length < 0) return "its length is not known";
      return life.summed ? "summed already" : "";
    case SegmentEvent::kHandToHook:
    case SegmentEvent::kHookFails:
    case SegmentEvent::kHookFinishes:
    case SegmentEvent::kOutputMoved:
    case SegmentEvent::kHookForgotten:
      return RefuseHook(life);
    case SegmentEvent::kRetire:
      if (!life.Finished()) return "live";
      // A segment already retired passes whatever the length, because MarkRetired then writes
      // nothing.
      if (!life.Retired() && length < 0) return "its length is not known";
      return {};
  }
  return "not a segment event";
}

// Applies the event without asking whether it is allowed; that is RefuseTransition's part. It
// changes a copy, so the caller's life stays as it was.
SegmentLife AfterTransition(SegmentLife life, SegmentEvent event, std::int64_t length) {
  switch (event) {
    case SegmentEvent::kClose:
    case SegmentEvent::kRecoverClose:
      life.stage = SegmentStage::kClosed;
      life.length = length;
      break;
    case SegmentEvent::kSum:
      life.summed = true;
      break;
    case SegmentEvent::kHandToHook:
      life.hook = HookStage::kPending;
      life.outputMoved = false;
      break;
    case SegmentEvent::kHookForgotten:
      life.hook = HookStage::kNone;
      life.outputMoved = false;
      break;
    case SegmentEvent::kHookFails:
      life.hook = HookStage::kFailed;
      life.outputMoved = false;
      break;
    case SegmentEvent::kHookFinishes:
      life.hook = HookStage::kDone;
      life.outputMoved = false;
      break;
    case SegmentEvent::kOutputMoved:
      life.hook = HookStage::kDone;
      life.outputMoved = true;
      break;
    case SegmentEvent::kRetire:
      // A repeated retirement keeps the length noted the first time.
      if (!life.Retired()) life.length = length;
      life.stage = SegmentStage::kRetired;
      life.summed = false;  // a CRC counts only beside a length
      break;
  }
  return life;
}

namespace detail {

SegmentLife LifeOfEntry(const TableEntry& entry, bool live) {
  SegmentLife life;
  life.length = entry.length;
  if (IsRemovedEntry(entry.length)) {
    life.stage = SegmentStage::kRetired;
    // A retired entry still carries its length in encoded form, as MarkRetired wrote it through
    // RemovedEntry; here it is decoded.
    life.length = RemovedLength(entry.length);
  } else {
    life.stage =
        live && entry.length == kUnknownLength ? SegmentStage::kLive : SegmentStage::kClosed;
    // The checksum counts only when the entry holds a real length, the same rule that
    // RefuseTransition applies to kSum.
    life.summed = entry.checksummed && entry.length >= 0;
  }
  life.hook = HookStageOf(entry.hookState, &life.outputMoved);
  return life;
}

core::Status ReadLife(const RecordFile& record, std::int32_t counter, bool live,
                      SegmentLife* life) {
  TableEntry entry;
  // On a failed read *life keeps its old value.
  if (core::Status s = ReadSegment(record, counter, &entry); !s.ok()) return s;
  *life = LifeOfEntry(entry, live);
  return {};
}

namespace {

LifeChange Refused(std::string why) {
  LifeChange change;
  // The status stays at its default, so LifeChange::ok() turns false through the refusal text
  // alone.
  change.refusal = std::move(why);
  return change;
}

LifeChange Written(core::Status status) {
  LifeChange change;
  // The refusal stays empty, which tells callers that the change was allowed and that only the
  // write can have failed.
  change.status = std::move(status);
  return change;
}

}  // namespace

// This and the two functions after it pass straight on to the table without RefuseTransition, so
// it is up to the caller to name the right segment.
core::Status StartSegment(const RecordFile& record, std::int32_t counter, std::int64_t time) {
  return WriteSegmentStart(record, counter, time);
}

core::Status AddTimePoint(const RecordFile& record, std::int32_t counter, std::uint32_t index,
                          const TimePoint& point) {
  return WriteSegmentPoint(record, counter, index, point);
}

core::Status NoteLastByte(const RecordFile& record, std::int32_t counter, std::int64_t time) {
  return WriteSegmentLastTime(record, counter, time);
}

LifeChange CloseSegment(const RecordFile& record, std::int32_t counter, const SegmentLife& from,
                        std::int64_t length, SegmentEvent event) {
  // Tested first because RefuseTransition would judge another event, such as kSum, by that event's
  // own rules, and a length would then be written for it.
  if (event != SegmentEvent::kClose && event != SegmentEvent::kRecoverClose) {
    return Refused("not a close");
  }
  if (std::string why = RefuseTransition(from, event, length); !why.empty()) return Refused(why);
  return Written(WriteSegmentLength(record, counter, length));
}

LifeChange SumSegment(const RecordFile& record, std::int32_t counter, const SegmentLife& from,
                      std::uint32_t crc) {
  if (std::string why = RefuseTransition(from, SegmentEvent::kSum); !why.empty()) {
    return Refused(why);
  }
  return Written(WriteSegmentChecksum(record, counter, crc));
}

LifeChange NoteHook(const RecordFile& record, std::int32_t counter, const SegmentLife& from,
                    SegmentEvent event) {
  // Worked out before the checks, which is harmless as it only changes a copy; the result is used
  // once all refusals are past.
  const SegmentLife after = AfterTransition(from, event);
  if (event != SegmentEvent::kHandToHook && event != SegmentEvent::kHookFails &&
      event != SegmentEvent::kHookFinishes && event != SegmentEvent::kOutputMoved &&
      event != SegmentEvent::kHookForgotten) {
    return Refused("not a hook event");
  }
  if (record.version < 3) return Refused("the record has no place for a hook state");
  if (std::string why = RefuseTransition(from, event); !why.empty()) return Refused(why);
  // For kOutputMoved, for example, `after` is kDone with the move set, and the word written is
  // kHookDone | kHookOutputMoved.
  return Written(WriteSegmentHookState(record, counter, HookWord(after.hook, after.outputMoved)));
}

LifeChange MarkRetired(const RecordFile& record, std::int32_t counter, const SegmentLife& from,
                       std::int64_t length) {
  if (std::string why = RefuseTransition(from, SegmentEvent::kRetire, length); !why.empty()) {
    return Refused(why);
  }
  // A default LifeChange is ok(), so retiring twice succeeds without a second write.
  if (from.Retired()) return {};
  // The mark and the length share one field of the entry, so a single write sets both and the
  // length can still be read afterwards.
  return Written(WriteSegmentLength(record, counter, RemovedEntry(length)));
}

}  // namespace detail

}  // namespace MemMappedFileIO::recording
