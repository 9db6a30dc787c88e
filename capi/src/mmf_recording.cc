// The C interface over the recording layer. Every entry point catches what
// the C++ side may raise (std::bad_alloc) and turns it into a result code.
#include "MemMappedFileIO/mmf_recording.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "AtExit.h"
#include "Calls.h"
#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/Recorder.h"
#include "MemMappedFileIO/RecordingReader.h"
#include "MemMappedFileIO/common/Utf.h"
#include "Text.h"

// The C handles: the C++ object and the in-flight mark of the calls on it.
struct mmf_recorder {
  // Part of the handle itself, so the object lives exactly as long as the mark and the exit entry
  // that refer to it.
  MemMappedFileIO::recording::Recorder recorder;
  // Mutable because the const queries (position, total, last error) take the mark too, and taking
  // it writes to it.
  mutable MemMappedFileIO::capi::CallMark mark;
  // Embedded, so putting the recorder on the exit list needs no allocation of its own. The list
  // points into the handle, which is why mmf_recorder_destroy takes the entry off before it
  // deletes.
  MemMappedFileIO::capi::ExitEntry exitEntry;
};
// Unlike the recorder, a reader carries no exit entry: mmf_close_at_exit does nothing for it.
struct mmf_reader {
  MemMappedFileIO::recording::Reader reader;
  mutable MemMappedFileIO::capi::CallMark mark;
};

namespace {

namespace rec = MemMappedFileIO::recording;
using MemMappedFileIO::capi::InCall;
using MemMappedFileIO::capi::IsCount;

// StartRecorder uses MMF_DURABILITY_PERIODIC as the upper bound of its range check and then casts
// the C value straight to rec::Durability, so the two numberings have to agree.
static_assert(MMF_DURABILITY_PERIODIC == static_cast<int>(rec::Durability::kPeriodic));

// The R and D overloads keep constness: a const handle yields a const object, so a query cannot
// call a method that changes the recorder or the reader.
rec::Recorder* R(mmf_recorder* h) { return &h->recorder; }
const rec::Recorder* R(const mmf_recorder* h) { return &h->recorder; }
rec::Reader* D(mmf_reader* h) { return &h->reader; }
const rec::Reader* D(const mmf_reader* h) { return &h->reader; }

// The C interface's code for each of the recording layer's results.
int Code(rec::Result r) {
  // There is no default label, so a compiler that warns on unhandled enumerators points here when
  // rec::Result gains one.
  switch (r) {
    case rec::Result::kOk:
      return MMF_OK;
    case rec::Result::kInvalidArgument:
      return MMF_INVALID_ARGUMENT;
    case rec::Result::kBusy:
      return MMF_BUSY;
    case rec::Result::kNoRecord:
      return MMF_NO_RECORD;
    case rec::Result::kBadRecord:
      return MMF_BAD_RECORD;
    case rec::Result::kMissingSegment:
      return MMF_MISSING_SEGMENT;
    case rec::Result::kIoError:
      return MMF_IO_ERROR;
    case rec::Result::kNotOpen:
      return MMF_NOT_OPEN;
    case rec::Result::kNoMemory:
      return MMF_NO_MEMORY;
    case rec::Result::kNotFound:
      return MMF_NOT_FOUND;
    case rec::Result::kBadChecksum:
      return MMF_BAD_CHECKSUM;
    case rec::Result::kExists:
      return MMF_EXISTS;
  }
  // Reached only by a value that matches no case above; it still comes out as a failure, never as
  // MMF_OK.
  return MMF_IO_ERROR;
}

using MemMappedFileIO::capi::CopyOut;

// MMF_OK, or why the names cannot name a recording: a null one, or one
// that is not UTF-8.
int MakeNames(const char* stem, const char* extension, int enumerate, rec::Names* names) {
  // Checked first because the conversions below read both strings. On either refusal *names is
  // left as the caller passed it.
  if (stem == nullptr || extension == nullptr) return MMF_NULL_ARGUMENT;
  std::u16string scratch;
  // The conversions are run only for their verdict: the UTF-16 text in scratch is dropped, and the
  // names are set from the original UTF-8 strings.
  if (!MemMappedFileIO::common::Utf8ToUtf16(stem, &scratch) ||
      !MemMappedFileIO::common::Utf8ToUtf16(extension, &scratch)) {
    return MMF_INVALID_NAME;
  }
  names->stem = stem;
  names->extension = extension;
  // Any non-zero int counts as true, as C callers expect: 2 enables the enumeration just as 1
  // does.
  names->enumerateExtension = enumerate != 0;
  return MMF_OK;
}

// Opens `reader` on the names with `options`, as the mmf_reader_open
// functions do.
int OpenReader(mmf_reader* reader, const char* stem, const char* extension, int enumerate,
               const rec::OpenOptions& options) {
  // The mark lives inside the handle, so null has to be ruled out before the mark can be taken.
  if (reader == nullptr) return MMF_NULL_ARGUMENT;
  // Taken before the names are looked at: a reader in use answers MMF_IN_USE even when the stem is
  // null as well. The destructor gives the mark back on every return below, and when an exception
  // unwinds.
  const InCall call(reader->mark);
  if (!call) return MMF_IN_USE;
  try {
    rec::Names names;
    if (int rc = MakeNames(stem, extension, enumerate, &names); rc != MMF_OK) return rc;
    return Code(D(reader)->Open(names, options));
  } catch (...) {
    return MMF_NO_MEMORY;
  }
}

// How mmf_recorder_open, _continue and _replace start.
enum class Start { kNew, kContinue, kReplace };

// The three ways to start share all checks of handle, names and options; `how` matters only in the
// switch at the end, so a new option needs handling in this one place.
int StartRecorder(Start how, mmf_recorder* recorder, const char* path_without_extension,
                  const char* extension, int enumerate_extension,
                  const mmf_recorder_options* options) {
  if (recorder == nullptr) return MMF_NULL_ARGUMENT;
  const InCall call(recorder->mark);
  if (!call) return MMF_IN_USE;
  try {
    rec::Names names;
    if (int rc = MakeNames(path_without_extension, extension, enumerate_extension, &names);
        rc != MMF_OK) {
      return rc;
    }
    // Starts out with the recording layer's own defaults; null options leave every one of them in
    // force.
    rec::RecorderOptions o;
    if (options != nullptr) {
      // Everything is checked before anything is copied, so a refused struct never reaches the
      // recorder. A durability of -1, a prefetch of 2 or a flush_bytes of -1 each end here; zero
      // passes for all six fields.
      if (options->durability < 0 || options->durability > MMF_DURABILITY_PERIODIC ||
          options->prefetch < -1 || options->prefetch > 1 || !IsCount(options->maximum_file_size) ||
          !IsCount(options->file_size_increase_steps) || !IsCount(options->flush_interval_ms) ||
          !IsCount(options->flush_bytes)) {
        return MMF_INVALID_ARGUMENT;
      }
      // Three states in one int: 1 turns prefetch on, 0 turns it off, and -1 skips the assignment
      // so that the default of RecorderOptions stays.
      if (options->prefetch >= 0) o.prefetch = options->prefetch == 1;
      o.maximumFileSize = options->maximum_file_size;
      o.fileSizeIncreaseSteps = options->file_size_increase_steps;
      // The cast checks nothing itself; it relies on the range check above and on the
      // static_assert that ties the highest value to the enum.
      o.durability = static_cast<rec::Durability>(options->durability);
      o.flushInterval = std::chrono::milliseconds(options->flush_interval_ms);
      o.flushBytes = options->flush_bytes;
    }
    switch (how) {
      case Start::kNew:
        return Code(R(recorder)->Open(names, o));
      case Start::kContinue:
        return Code(R(recorder)->Continue(names, o));
      case Start::kReplace:
        return Code(R(recorder)->Replace(names, o));
    }
    // Only a `how` outside the enumerators gets here, since each case returns.
    return MMF_INVALID_ARGUMENT;
  } catch (...) {
    return MMF_NO_MEMORY;
  }
}

}  // namespace

extern "C" {

void mmf_recorder_options_init(mmf_recorder_options* options) {
  if (options == nullptr) return;
  // The values are read from a fresh RecorderOptions instead of being repeated here, so the C
  // defaults follow the C++ ones when those change.
  const rec::RecorderOptions defaults;
  options->maximum_file_size = defaults.maximumFileSize;
  options->file_size_increase_steps = defaults.fileSizeIncreaseSteps;
  options->durability = static_cast<int32_t>(defaults.durability);
  options->flush_interval_ms = defaults.flushInterval.count();
  options->flush_bytes = defaults.flushBytes;
  // Not a copy of the default but the "leave it" value: StartRecorder then keeps whatever
  // RecorderOptions holds for prefetch.
  options->prefetch = -1;
}

mmf_recorder* mmf_recorder_create(void) {
  // With std::nothrow a failed allocation gives null, which is handed to the caller; only a real
  // object goes on the exit list.
  mmf_recorder* recorder = new (std::nothrow) mmf_recorder;
  if (recorder != nullptr) {
    // The lambda captures nothing, so it converts to the plain function pointer that ExitEntry
    // stores; the recorder reaches it through the owner argument.
    MemMappedFileIO::capi::Enlist(&recorder->exitEntry, recorder, [](void* owner) {
      auto* r = static_cast<mmf_recorder*>(owner);
      // As mmf_recorder_destroy closes: after a call in flight has ended.
      const MemMappedFileIO::capi::InCallAfterWait call(r->mark);
      // At exit no caller is left to take a result code, so both the result of Close and any
      // exception end here. The handle is closed but not deleted.
      try {
        (void)R(r)->Close();
      } catch (...) {
      }
    });
  }
  return recorder;
}

int mmf_recorder_open(mmf_recorder* recorder, const char* path_without_extension,
                      const char* extension, int enumerate_extension,
                      const mmf_recorder_options* options) {
  return StartRecorder(Start::kNew, recorder, path_without_extension, extension,
                       enumerate_extension, options);
}

int mmf_recorder_continue(mmf_recorder* recorder, const char* path_without_extension,
                          const char* extension, int enumerate_extension,
                          const mmf_recorder_options* options) {
  return StartRecorder(Start::kContinue, recorder, path_without_extension, extension,
                       enumerate_extension, options);
}

int mmf_recorder_replace(mmf_recorder* recorder, const char* path_without_extension,
                         const char* extension, int enumerate_extension,
                         const mmf_recorder_options* options) {
  return StartRecorder(Start::kReplace, recorder, path_without_extension, extension,
                       enumerate_extension, options);
}

int64_t mmf_recorder_append(mmf_recorder* recorder, const void* data, int64_t count) {
  // Comes before the null check: a count of -1 is MMF_INVALID_ARGUMENT even with a null handle,
  // and never gets returned as if it were a count handed back.
  if (!IsCount(count)) return MMF_INVALID_ARGUMENT;
  // A null recorder takes nothing, so the whole count is handed back: appending 100 bytes to it
  // returns 100.
  if (recorder == nullptr) return count;
  const InCall call(recorder->mark);
  if (!call) return MMF_IN_USE;
  try {
    // Passed through without Code(), because Append answers with an int64_t and not with a
    // rec::Result.
    return R(recorder)->Append(data, count);
  } catch (...) {
    return MMF_NO_MEMORY;
  }
}

int mmf_recorder_rotate(mmf_recorder* recorder) {
  // Null is treated as a recorder that is not open, here and in mmf_recorder_sync, where the
  // functions that start a recording answer MMF_NULL_ARGUMENT.
  if (recorder == nullptr) return MMF_NOT_OPEN;
  const InCall call(recorder->mark);
  if (!call) return MMF_IN_USE;
  try {
    return Code(R(recorder)->Rotate());
  } catch (...) {
    return MMF_NO_MEMORY;
  }
}

int mmf_recorder_sync(mmf_recorder* recorder) {
  if (recorder == nullptr) return MMF_NOT_OPEN;
  const InCall call(recorder->mark);
  if (!call) return MMF_IN_USE;
  try {
    return Code(R(recorder)->Sync());
  } catch (...) {
    return MMF_NO_MEMORY;
  }
}

int mmf_recorder_close(mmf_recorder* recorder) {
  if (recorder == nullptr) return MMF_OK;
  // This close can report a refusal, so it does not wait: during another thread's call it returns
  // MMF_IN_USE and the recorder stays as it is. A caller who needs the close has to call again.
  const InCall call(recorder->mark);
  if (!call) return MMF_IN_USE;
  try {
    // Closes the recording only. The handle stays allocated and on the exit list until
    // mmf_recorder_destroy, so the exit handler may call Close on it once more.
    return Code(R(recorder)->Close());
  } catch (...) {
    return MMF_NO_MEMORY;
  }
}

void mmf_recorder_destroy(mmf_recorder* recorder) {
  if (recorder == nullptr) return;
  // Never under another thread's call.
  MemMappedFileIO::capi::Unlist(&recorder->exitEntry);
  // Waits for a call in flight to end and keeps later ones out, so the Close and the delete below
  // run alone on the object.
  recorder->mark.EnterToRelease();
  // Closed explicitly before the delete, so that an exception from Close is caught here instead of
  // reaching the C caller.
  try {
    (void)R(recorder)->Close();
  } catch (...) {
  }
  delete recorder;
}

// The queries answer as for NULL while another thread's call is in flight.
int32_t mmf_recorder_segment_counter(const mmf_recorder* recorder) {
  // The answer is -1 and not 0 because 0 can be a real counter: mmf_reader_segment_times uses
  // counters as indexes that start at 0.
  if (recorder == nullptr) return -1;
  const InCall call(recorder->mark);
  return call ? R(recorder)->CurrentSegmentCounter() : -1;
}

int64_t mmf_recorder_write_position(const mmf_recorder* recorder) {
  // A 0 can mean a null handle, a call in flight or a true position of 0; the caller cannot tell
  // these apart from the value. The same holds for mmf_recorder_total.
  if (recorder == nullptr) return 0;
  const InCall call(recorder->mark);
  return call ? R(recorder)->WritePosition() : 0;
}

int64_t mmf_recorder_total(const mmf_recorder* recorder) {
  if (recorder == nullptr) return 0;
  const InCall call(recorder->mark);
  return call ? R(recorder)->TotalAccepted() : 0;
}

int mmf_recorder_last_errno(const mmf_recorder* recorder) {
  if (recorder == nullptr) return 0;
  const InCall call(recorder->mark);
  if (!call) return 0;
  // The recorder's own last error comes first, and the failure from LastFailure is used only when
  // that one is kOk. A recorder error whose number is 0 therefore returns 0 without looking
  // further.
  const rec::Error& e = R(recorder)->LastError();
  if (e.result != rec::Result::kOk) return e.error;
  return R(recorder)->LastFailure().error;
}

size_t mmf_recorder_last_error_message(const mmf_recorder* recorder, char* buf, size_t size) {
  if (recorder == nullptr) return CopyOut(std::string(), buf, size);
  const InCall call(recorder->mark);
  if (!call) return CopyOut(std::string(), buf, size);
  try {
    // Same order of sources as in mmf_recorder_last_errno, so that the number and the words come
    // from the same failure; change both together.
    const rec::Error& e = R(recorder)->LastError();
    if (e.result != rec::Result::kOk) return CopyOut(e.message, buf, size);
    return CopyOut(R(recorder)->LastFailure().Message(), buf, size);
  } catch (...) {
    // Message() may run out of memory. The caller then gets an empty, terminated line and length
    // 0.
    return CopyOut(std::string(), buf, size);
  }
}

int mmf_recover(const char* path_without_extension, const char* extension, int enumerate_extension,
                mmf_recovery_report* report, char* summary, size_t summary_size) {
  try {
    // Works on the names alone: there is no handle here, hence no mark to take and no MMF_IN_USE
    // to return.
    rec::Names names;
    if (int rc = MakeNames(path_without_extension, extension, enumerate_extension, &names);
        rc != MMF_OK) {
      // Every path writes the summary, so a caller that prints the buffer after a failure finds an
      // empty string and not its old contents. CopyOut ignores a null buffer or a size of 0.
      CopyOut(std::string(), summary, summary_size);
      return rc;
    }
    rec::RecoveryReport r;
    const rec::Result result = rec::Recover(names, &r);
    // Filled whatever the result of Recover was, so a failed recovery still reports what it found.
    // The report stays untouched only when the names are refused or an exception is caught.
    if (report != nullptr) {
      report->had_record = r.hadRecord ? 1 : 0;
      report->was_closed = r.wasClosed ? 1 : 0;
      report->segments = r.segments;
      report->length_before = r.lengthBefore;
      report->committed = r.committed;
      report->bytes_cut = r.bytesCut;
      report->total = r.total;
    }
    // A longer summary is cut to summary_size - 1 bytes; the full length that CopyOut returns is
    // not passed on.
    CopyOut(r.summary, summary, summary_size);
    return Code(result);
  } catch (...) {
    CopyOut(std::string(), summary, summary_size);
    return MMF_NO_MEMORY;
  }
}

int mmf_recording_remove(const char* path_without_extension, const char* extension,
                         int enumerate_extension) {
  try {
    rec::Names names;
    if (int rc = MakeNames(path_without_extension, extension, enumerate_extension, &names);
        rc != MMF_OK) {
      return rc;
    }
    return Code(rec::RemoveRecordingFiles(names));
  } catch (...) {
    return MMF_NO_MEMORY;
  }
}

mmf_reader* mmf_reader_create(void) { return new (std::nothrow) mmf_reader; }

int mmf_reader_open(mmf_reader* reader, const char* path_without_extension, const char* extension,
                    int enumerate_extension) {
  return OpenReader(reader, path_without_extension, extension, enumerate_extension,
                    rec::OpenOptions{});
}

int mmf_reader_open_slice(mmf_reader* reader, const char* path_without_extension,
                          const char* extension, int enumerate_extension, int64_t offset,
                          int64_t length) {
  // Only offset and length are set; the other options keep their defaults. Neither value is
  // checked here, so judging a negative or too large one is up to Reader::Open.
  rec::OpenOptions options;
  options.offset = offset;
  options.length = length;
  return OpenReader(reader, path_without_extension, extension, enumerate_extension, options);
}

int mmf_reader_open_times(mmf_reader* reader, const char* path_without_extension,
                          const char* extension, int enumerate_extension, int64_t since_ns,
                          int64_t until_ns) {
  // Because the special values are equal on both sides, since_ns and until_ns can be assigned
  // below without translation.
  static_assert(MMF_NO_TIME == rec::kNoTime && MMF_TO_END == rec::kToEnd);
  rec::OpenOptions options;
  options.since = since_ns;
  options.until = until_ns;
  return OpenReader(reader, path_without_extension, extension, enumerate_extension, options);
}

int64_t mmf_reader_position(const mmf_reader* reader) {
  if (reader == nullptr) return 0;
  const InCall call(reader->mark);
  return call ? D(reader)->Position() : 0;
}

int mmf_reader_follow(mmf_reader* reader, const char* path_without_extension, const char* extension,
                      int enumerate_extension, int64_t poll_ms, int64_t wait_for_start_ms) {
  return mmf_reader_follow_flags(reader, path_without_extension, extension, enumerate_extension,
                                 poll_ms, wait_for_start_ms, 0);
}

int mmf_reader_follow_flags(mmf_reader* reader, const char* path_without_extension,
                            const char* extension, int enumerate_extension, int64_t poll_ms,
                            int64_t wait_for_start_ms, int flags) {
  if (reader == nullptr) return MMF_NULL_ARGUMENT;
  // The mask clears the one known flag, so any bit that remains is an unknown flag and is refused
  // instead of being ignored. This runs before the mark is taken, so a bad argument is reported
  // even while the reader is in use.
  if (!IsCount(poll_ms) || !IsCount(wait_for_start_ms) || (flags & ~MMF_FOLLOW_FROM_END) != 0) {
    return MMF_INVALID_ARGUMENT;
  }
  const InCall call(reader->mark);
  if (!call) return MMF_IN_USE;
  try {
    rec::Names names;
    if (int rc = MakeNames(path_without_extension, extension, enumerate_extension, &names);
        rc != MMF_OK) {
      return rc;
    }
    rec::FollowOptions options;
    // A poll_ms of 0 keeps the default interval of FollowOptions, while 250 sets 250 ms. The wait
    // for the start has no such rule: its 0 is passed on as 0.
    if (poll_ms > 0) options.pollInterval = std::chrono::milliseconds(poll_ms);
    options.waitForStart = std::chrono::milliseconds(wait_for_start_ms);
    options.fromEnd = (flags & MMF_FOLLOW_FROM_END) != 0;
    return Code(D(reader)->Follow(names, options));
  } catch (...) {
    return MMF_NO_MEMORY;
  }
}

int64_t mmf_reader_read(mmf_reader* reader, void* buffer, int64_t size) {
  if (reader == nullptr) return MMF_NULL_ARGUMENT;
  if (!IsCount(size)) return MMF_INVALID_ARGUMENT;
  // A null buffer is accepted for a size of 0, where there is nothing to write.
  if (buffer == nullptr && size > 0) return MMF_NULL_ARGUMENT;
  const InCall call(reader->mark);
  if (!call) return MMF_IN_USE;
  try {
    const int64_t n = D(reader)->Read(buffer, size);
    // Zero and up is the number Read returned, unchanged; only a negative value is turned into a
    // code.
    if (n >= 0) return n;
    // A failure is the reader's last error, as one code of the list.
    const rec::Result why = D(reader)->LastError().result;
    // Read has failed at this point, so a last error of kOk must not become MMF_OK, which would
    // look like a successful read; MMF_IO_ERROR stands in for it.
    return why == rec::Result::kOk ? MMF_IO_ERROR : Code(why);
  } catch (...) {
    return MMF_NO_MEMORY;
  }
}

void mmf_reader_stop(mmf_reader* reader) {
  // Takes no mark on purpose: the read to be stopped holds it, and TryEnter would be refused.
  // Reader::Stop therefore runs beside another thread's call and has to allow for that, as does
  // Resume below. The caller must keep the handle alive meanwhile.
  if (reader != nullptr) D(reader)->Stop();
}

void mmf_reader_resume(mmf_reader* reader) {
  if (reader != nullptr) D(reader)->Resume();
}

int mmf_reader_verify(mmf_reader* reader, int32_t* checked, int32_t* unchecked,
                      int32_t* bad_counter, int64_t* bad_start) {
  if (reader == nullptr) return MMF_NULL_ARGUMENT;
  const InCall call(reader->mark);
  if (!call) return MMF_IN_USE;
  try {
    rec::VerifyReport report;
    const int rc = Code(D(reader)->Verify(&report));
    // The outputs are written before rc is returned, whether or not the check succeeded, so a
    // failure comes with its bad_counter and bad_start. A null pointer skips that output; after an
    // exception none is written.
    if (checked != nullptr) *checked = report.checked;
    if (unchecked != nullptr) *unchecked = static_cast<int32_t>(report.unchecked.size());
    if (bad_counter != nullptr) *bad_counter = report.badCounter;
    if (bad_start != nullptr) *bad_start = report.badStart;
    return rc;
  } catch (...) {
    return MMF_NO_MEMORY;
  }
}

int32_t mmf_reader_segment_count(const mmf_reader* reader) {
  if (reader == nullptr) return 0;
  const InCall call(reader->mark);
  return call ? static_cast<int32_t>(D(reader)->Segments().size()) : 0;
}

int mmf_reader_segment(const mmf_reader* reader, int32_t index, int32_t* counter, int64_t* size,
                       int64_t* length) {
  if (reader == nullptr || !IsCount(index)) return MMF_INVALID_ARGUMENT;
  const InCall call(reader->mark);
  if (!call) return MMF_IN_USE;
  // IsCount has ruled out negative values, so the cast keeps the index as it is: with 3 segments,
  // 0 to 2 pass and 3 is refused. The size is read under the mark, since another call could change
  // the list.
  if (static_cast<size_t>(index) >= D(reader)->Segments().size()) return MMF_INVALID_ARGUMENT;
  const rec::SegmentInfo& s = D(reader)->Segments()[static_cast<size_t>(index)];
  if (counter != nullptr) *counter = s.counter;
  if (size != nullptr) *size = s.size;
  if (length != nullptr) *length = s.length;
  return MMF_OK;
}

int mmf_reader_segment_times(const mmf_reader* reader, int32_t index, int64_t* first_ns,
                             int64_t* last_ns) {
  if (reader == nullptr || !IsCount(index)) return MMF_INVALID_ARGUMENT;
  const InCall call(reader->mark);
  if (!call) return MMF_IN_USE;
  const std::vector<rec::SegmentInfo>& segments = D(reader)->Segments();
  if (static_cast<size_t>(index) >= segments.size()) return MMF_INVALID_ARGUMENT;
  const rec::RecordInfo& info = D(reader)->Record();
  // The time lists are indexed by the segment's counter, not by its place in the list: if entry 0
  // has counter 5, its times are at [5].
  const auto at = static_cast<size_t>(segments[static_cast<size_t>(index)].counter);
  const bool known = D(reader)->HasRecord();
  const auto time = [&](const std::vector<std::int64_t>& times) {
    // Gives 0 when there is no record or the list is too short for the counter. The bound is
    // tested for each list separately, so first and last times may differ in length.
    return known && at < times.size() ? times[at] : 0;
  };
  if (first_ns != nullptr) *first_ns = time(info.segmentFirstTimes);
  if (last_ns != nullptr) *last_ns = time(info.segmentLastTimes);
  return MMF_OK;
}

int mmf_reader_has_record(const mmf_reader* reader) {
  if (reader == nullptr) return 0;
  const InCall call(reader->mark);
  // && binds tighter than ?:, and HasRecord is not called when the mark was refused, so the reader
  // is never touched beside another call.
  return call && D(reader)->HasRecord() ? 1 : 0;
}

int mmf_reader_record_state(const mmf_reader* reader) {
  if (reader == nullptr) return 0;
  const InCall call(reader->mark);
  // 0 stands for "no state to report": a null handle, a call in flight or a recording without a
  // record.
  if (!call || !D(reader)->HasRecord()) return 0;
  return static_cast<int>(D(reader)->Record().state);
}

int mmf_reader_last_error(const mmf_reader* reader) {
  if (reader == nullptr) return MMF_OK;
  const InCall call(reader->mark);
  // MMF_OK is also the answer while another thread's call runs, so it does not prove that the
  // reader has no error.
  return call ? Code(D(reader)->LastError().result) : MMF_OK;
}

int mmf_reader_last_errno(const mmf_reader* reader) {
  if (reader == nullptr) return 0;
  const InCall call(reader->mark);
  return call ? D(reader)->LastError().error : 0;
}

size_t mmf_reader_last_error_message(const mmf_reader* reader, char* buf, size_t size) {
  if (reader == nullptr) return CopyOut(std::string(), buf, size);
  const InCall call(reader->mark);
  if (!call) return CopyOut(std::string(), buf, size);
  return CopyOut(D(reader)->LastError().message, buf, size);
}

void mmf_reader_destroy(mmf_reader* reader) {
  if (reader == nullptr) return;
  // Never under another thread's read: one that waits for a recorder is
  // ended first, as mmf_reader_stop ends it.
  reader->reader.Stop();
  // Returns once the stopped read has left, and no later call can enter. No Unlist is needed
  // before the delete, because a reader is never put on the exit list.
  reader->mark.EnterToRelease();
  delete reader;
}

}  // extern "C"
