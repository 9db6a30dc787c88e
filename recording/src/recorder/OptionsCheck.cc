// The checks of Open's, Replace's and Continue's arguments.
#include <new>
#include <string>

#include "Internal.h"
#include "MemMappedFileIO/common/Utf.h"

namespace MemMappedFileIO::recording {

namespace {

// What is wrong with `options`; empty when nothing is.
std::string OptionsProblem(const RecorderOptions& options) {
  if (options.durability != Durability::kNone && options.durability != Durability::kSegment &&
      options.durability != Durability::kPeriodic) {
    return "unknown durability mode";
  }
  // Only the periodic mode looks at these two values, so the other modes accept zero or negative
  // ones.
  if (options.durability == Durability::kPeriodic &&
      (options.flushInterval.count() <= 0 || options.flushBytes <= 0)) {
    return "the periodic flush needs a positive interval and byte count";
  }
  // The cast turns a negative value into a large one, so the single comparison refuses values on
  // both sides of the range.
  if (static_cast<std::uint32_t>(options.hookMode) > detail::kHighestHookMode) {
    return "unknown hook mode";
  }
  if (options.hookMode == HookMode::kOutputPattern) {
    const std::string& pattern = options.hookOutputPattern;
    // A pattern of exactly kOutputPatternSize bytes is refused already, which is why the message
    // gives one less as the longest.
    if (pattern.size() >= detail::kOutputPatternSize || pattern.find('\0') != std::string::npos ||
        pattern.find("{}") == std::string::npos) {
      return "the hook's output pattern must hold {} (the segment's path), be at most " +
             std::to_string(detail::kOutputPatternSize - 1) + " bytes long and hold no NUL";
    }
  } else if (!options.hookOutputPattern.empty()) {
    return "a hook output pattern goes with the output-pattern hook mode only";
  }
  return {};
}

// What is wrong with the shape of `names`; empty when nothing is. A stem
// that ends in a directory separator names a hidden file in that
// directory (adir/.dat), an empty extension a name ending in a full stop
// (x.): neither is what the caller meant.
std::string NamesProblem(const Names& names) {
  // The empty test must come first: back() on an empty string is undefined.
  if (names.stem.empty() || names.stem.back() == '/') {
    return "the stem must name a file, not be empty or end in '/'";
  }
  if (names.extension.empty()) return "the extension must not be empty";
  return {};
}

}  // namespace

Result Recorder::Fail(Result result, int error, const std::string& path, const std::string& what) {
  return detail::SetError(&m_Error, result, error, path, what);
}

// Checks the options, then the names, and reports the first problem only. The members are assigned
// after every check has passed, so refused arguments leave the recorder's earlier names and
// options as they were.
Result Recorder::CheckArguments(const Names& names, const RecorderOptions& options) {
  try {
    std::string problem = OptionsProblem(options);
    if (problem.empty()) problem = NamesProblem(names);
    if (!problem.empty()) return Fail(Result::kInvalidArgument, 0, "", problem);
    std::u16string stem16;
    std::u16string extension16;
    // Converted into locals because the second conversion may fail after the first succeeded;
    // neither member is touched then.
    if (!common::Utf8ToUtf16(names.stem, &stem16) ||
        !common::Utf8ToUtf16(names.extension, &extension16)) {
      return Fail(Result::kInvalidArgument, 0, "", "the names are not valid UTF-8");
    }
    m_Stem16 = std::move(stem16);
    m_Extension16 = std::move(extension16);
    m_Names = names;
    m_Options = options;
    m_RecordPath = RecordPath(names);
  } catch (const std::bad_alloc&) {
    // The copies and the message strings above allocate; running out becomes a result code here
    // instead of an exception reaching the caller.
    return Fail(Result::kNoMemory, 0, "", "out of memory");
  }
  return Result::kOk;
}

Result Recorder::CheckNewRecording(const Names& names, const RecorderOptions& options) {
  if (m_Inherited) Abandon();
  // Cleared after Abandon and before the first check, so an error found afterwards belongs to this
  // call.
  m_Error = Error{};
  // Must precede CheckArguments, which would overwrite the names, options and record path of the
  // recording still open.
  if (m_Open) return Fail(Result::kBusy, 0, m_RecordPath, "the recorder is open already");
  if (Result r = CheckArguments(names, options); r != Result::kOk) return r;
  try {
    // Only segment 0 is tested here, and a non-empty answer is the record that claims its name. By
    // now CheckArguments has stored the new names, so a refusal here leaves them in the members.
    if (const std::string other = detail::ClaimedByAnother(names, 0); !other.empty()) {
      return Fail(Result::kBusy, 0, SegmentPath(names, 0),
                  "a segment name that the record " + other + " claims; not used");
    }
  } catch (const std::bad_alloc&) {
    return Fail(Result::kNoMemory, 0, "", "out of memory");
  }
  return Result::kOk;
}

}  // namespace MemMappedFileIO::recording
