// A segment's life, as its record holds it, in one type.
//
// A segment is live while the record's commit names it as the last segment
// of a live recording; closed once it is finished (its final length is in
// the segment table, or marked unknown where its recorder could not tell
// it); retired once retention removed it on purpose (its length stays
// known). Beside its stage the record holds whether it is summed (its
// CRC-32C is in the table) and, in format version 3, its hook's state and
// whether its bytes moved to the hook's output.
//
// The record's words are read into a SegmentLife and written from its
// transitions by the recording layer alone, so that the reader, recovery,
// retention, the hooks and the tools take one meaning from one word, an
// untrusted one included (a hook state word this version does not know
// reads as a hook that did not finish: the segment's bytes are still owed).
//
// The transitions (SegmentEvent); any other is refused:
//   kClose          live -> closed, at its final length or unknown; a
//                   closed segment's again only at the length it holds or
//                   where that is unknown
//   kRecoverClose   recovery closes the last segment at the length it
//                   found (any stage but retired)
//   kSum            closed at a known length, not summed yet -> summed
//   kHandToHook     handed to its hook: pending
//   kHookFails      its hook failed: it runs again later
//   kHookFinishes   its hook finished, the segment in place or gone
//   kOutputMoved    its hook finished and its bytes are at its output
//   kHookForgotten  noted as never handed to its hook
//                   The hook events apply to any segment not retired: the
//                   hook runner notes what it found (a run killed before it
//                   noted a hook done leaves it pending, to run again).
//   kRetire         closed at a known length -> retired; retired again is
//                   nothing
// The next stages (pinned, shipped, closed by the clock) are further
// events on this type.
#pragma once

#include <cstdint>
#include <string>

#include "MemMappedFileIO/Export.h"
#include "MemMappedFileIO/Recording.h"

namespace MemMappedFileIO::recording {

enum class SegmentStage : std::uint8_t {
  kLive = 0,
  kClosed = 1,
  kRetired = 2,
};

enum class HookStage : std::uint8_t {
  kNone = 0,     // never handed to a hook (or the record has no hooks)
  kPending = 1,  // handed to its hook, not noted finished
  kDone = 2,     // the hook exited 0
  kFailed = 3,   // the hook failed; it runs again
  kUnknown = 4,  // a word this version does not know: as one not finished
};

enum class SegmentEvent : std::uint8_t {
  kClose,
  kRecoverClose,
  kSum,
  kHandToHook,
  kHookFails,
  kHookFinishes,
  kOutputMoved,
  kHookForgotten,  // noted as never handed to its hook (kHookNone)
  kRetire,
};

struct SegmentLife {
  SegmentStage stage = SegmentStage::kLive;
  // Its final length (a retired one's too); -1 while live or unknown.
  std::int64_t length = -1;
  bool summed = false;
  HookStage hook = HookStage::kNone;
  // Its bytes are at its hook's output, its own file gone (with kDone).
  bool outputMoved = false;

  bool Finished() const { return stage != SegmentStage::kLive; }
  bool Retired() const { return stage == SegmentStage::kRetired; }
  // Its hook finished with it: it never runs again.
  bool HookFinished() const { return hook == HookStage::kDone; }
  // A finished segment, not retired, whose hook (a record of hook mode
  // `mode`) has not finished with it: its bytes are still owed to it.
  bool HookOwed(HookMode mode) const {
    return mode != HookMode::kNone && Finished() && !Retired() && !HookFinished();
  }
  // Where its bytes are, in a record whose hooks leave their output at
  // `pattern` (SegmentOutputPattern): its output when its hook moved it
  // there, else its own file at `segmentPath`.
  MMF_API std::string BytesAt(const std::string& segmentPath, const std::string& pattern) const;
};

// The life of segment `counter` as `info` holds it; a counter outside the
// record's segments reads as live, nothing known.
MMF_API SegmentLife LifeOf(const RecordInfo& info, std::int32_t counter);

// The hook state word (kHook*) of a hook stage, and back. The word of
// kUnknown is none: HookWord gives kHookNone for it.
MMF_API std::uint32_t HookWord(HookStage stage, bool outputMoved = false);
MMF_API HookStage HookStageOf(std::uint32_t word, bool* outputMoved = nullptr);
// The event that notes `word` (kHookNone: kHookForgotten, kHookPending:
// kHandToHook, kHookFailed, kHookDone, kHookDone | kHookOutputMoved);
// false for any other word (a moved segment whose hook did not finish, a
// stage or flag this version does not know).
MMF_API bool HookEventOf(std::uint32_t word, SegmentEvent* event);

// Whether `event` may happen to a segment in `life`; `length` is the one a
// close gives. Returns "" when it may.
// Returns why not, in a few words, when it may not.
MMF_API std::string RefuseTransition(const SegmentLife& life, SegmentEvent event,
                                     std::int64_t length = -1);
// The life after `event` (one RefuseTransition allows).
MMF_API SegmentLife AfterTransition(SegmentLife life, SegmentEvent event, std::int64_t length = -1);

}  // namespace MemMappedFileIO::recording
