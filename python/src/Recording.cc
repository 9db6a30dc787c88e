// The recording layer: memmappedfileio.Recorder, recover() and the reader
// behind open_recording().
#include "MemMappedFileIO/Recording.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Append.h"
#include "Bindings.h"
#include "Buffer.h"
#include "Errors.h"
#include "MemMappedFileIO/Recorder.h"
#include "MemMappedFileIO/RecordingReader.h"
#include "Names.h"

namespace py = pybind11;

namespace mmfpy {

namespace {

namespace rec = MemMappedFileIO::recording;

// Used by Recover, RemoveRecording and Reader, which take names as bytes: a name that is not UTF-8
// passes here but is refused by MakeRecorderNames.
rec::Names MakeNames(py::handle stem, py::handle extension, bool enumerateExtension) {
  return {FileSystemName(stem, "stem"), FileSystemName(extension, "ext"), enumerateExtension};
}

// The names of a recording the recorder creates files of: UTF-8 only.
rec::Names MakeRecorderNames(py::handle stem, py::handle extension, bool enumerateExtension) {
  // Utf8Name raises ValueError for bytes that are not UTF-8, so the recorder is not called at all
  // for a name it could not create.
  return {Utf8Name(stem, "stem"), Utf8Name(extension, "ext"), enumerateExtension};
}

// The match is exact: "Segment" or an empty string raises. DurabilityName is the way back, so a
// new mode has to be added to both.
rec::Durability ParseDurability(const std::string& mode) {
  if (mode == "none") return rec::Durability::kNone;
  if (mode == "segment") return rec::Durability::kSegment;
  if (mode == "periodic") return rec::Durability::kPeriodic;
  throw py::value_error("durability must be 'none', 'segment' or 'periodic', not '" + mode + "'");
}

// The returned pointers are string literals, so they stay valid after the caller's lock is gone.
// kNone shares the last return with any value the switch does not list.
const char* DurabilityName(rec::Durability d) {
  switch (d) {
    case rec::Durability::kSegment:
      return "segment";
    case rec::Durability::kPeriodic:
      return "periodic";
    case rec::Durability::kNone:
      break;
  }
  return "none";
}

std::chrono::milliseconds Milliseconds(double seconds, const char* name) {
  // Written as a negated >= so that NaN, for which each comparison is false, is refused too.
  // Infinity passes that test and is caught by isfinite.
  if (!(seconds >= 0) || !std::isfinite(seconds)) {
    throw py::value_error(std::string(name) + " must be a finite number of seconds >= 0");
  }
  // Rounds up, so a positive time never becomes 0: 0.25 gives 250 ms and 0.0001 gives 1 ms, not 0.
  // Callers can therefore test count() == 0 to find an argument that was exactly zero.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

// How a Recorder starts: mode="new", "continue" or "replace".
enum class StartMode { kNew, kContinue, kReplace };

// An empty string is an error, not the default; "new" as the default comes from the binding's
// py::arg.
StartMode ParseMode(const std::string& mode) {
  if (mode == "new") return StartMode::kNew;
  if (mode == "continue") return StartMode::kContinue;
  if (mode == "replace") return StartMode::kReplace;
  throw py::value_error("mode must be 'new', 'continue' or 'replace', not '" + mode + "'");
}

// The object behind the Python class Recorder: each method takes m_Lock, calls m_Recorder and
// turns a failure into an exception. Failures arrive in two ways: LastError() explains a result
// other than kOk, while LastFailure() holds the writer's own cause, which Append, Rotate and the
// constructor look at as well.
class Recorder {
 public:
  // Each argument is checked and each name converted before m_Recorder is called, so a bad value
  // raises with the files untouched. That matters most for mode="replace", which removes the
  // earlier recording. An exception thrown here means Python gets no object. No lock is needed,
  // since no other thread can have the object yet.
  Recorder(py::handle stem, py::handle extension, const std::string& mode,
           std::int64_t maximumFileSize, std::int64_t fileSizeIncreaseSteps,
           bool enumerateExtension, const std::string& durability, bool prefetch,
           double flushInterval, std::int64_t flushBytes) {
    const StartMode start = ParseMode(mode);
    if (maximumFileSize <= 0) throw py::value_error("maximum_file_size must be positive");
    if (fileSizeIncreaseSteps <= 0) {
      throw py::value_error("file_size_increase_steps must be positive");
    }
    if (flushBytes <= 0) throw py::value_error("flush_bytes must be positive");
    rec::RecorderOptions options;
    options.maximumFileSize = maximumFileSize;
    options.fileSizeIncreaseSteps = fileSizeIncreaseSteps;
    options.durability = ParseDurability(durability);
    options.flushInterval = Milliseconds(flushInterval, "flush_interval");
    // Milliseconds has already refused negative values and rounded up, so this catches only an
    // interval of exactly 0.
    if (options.flushInterval.count() == 0) {
      throw py::value_error("flush_interval must be positive");
    }
    options.flushBytes = flushBytes;
    options.prefetch = prefetch;
    const rec::Names names = MakeRecorderNames(stem, extension, enumerateExtension);
    // Exactly one of the three calls runs, and they share the same names and options; the mode is
    // not kept afterwards.
    const rec::Result started = start == StartMode::kContinue  ? m_Recorder.Continue(names, options)
                                : start == StartMode::kReplace ? m_Recorder.Replace(names, options)
                                                               : m_Recorder.Open(names, options);
    if (started != rec::Result::kOk) RaiseRecordingError(m_Recorder.LastError());
    // The start can return kOk although the writer recorded a failure for its first segment. The
    // empty snapshot has error 0, so it differs from any cause with a nonzero errno: each such
    // cause closes the recorder and raises.
    RaiseOpenFailure(m_Recorder, FailureSnapshot{});
  }

  void Append(py::handle data) {
    // Taken before AppendTo checks IsOpen(), so that no other thread can close the recorder
    // between the check and the write. The lock also stays held while AppendObject releases the
    // GIL for a large block; a second caller then waits its turn in Held without the GIL.
    CallLock::Held held(m_Lock);
    AppendTo(m_Recorder, data, "recorder");
  }

  // As Writer.append_many.
  void AppendMany(py::handle blocks) {
    // The lock is taken for each block and not around the loop, because fetching the next block
    // can run Python code. A generator that reads total_accepted, for example, would otherwise
    // wait for a lock its own thread holds. So blocks of two threads may interleave, and when one
    // block fails, those before it stay appended.
    for (py::handle block : py::iter(blocks)) {
      CallLock::Held held(m_Lock);
      AppendTo(m_Recorder, block, "recorder");
    }
  }

  void Rotate() {
    CallLock::Held held(m_Lock);
    if (!m_Recorder.IsOpen()) RaiseClosed("recorder");
    // A copy of the cause, not a reference, since Rotate() may overwrite what LastFailure() refers
    // to. RaiseNewFailure compares it with the cause afterwards, so a failure left from an earlier
    // call is not reported again as one of this rotation.
    const FailureSnapshot before = FailureSnapshot::Of(m_Recorder.LastFailure());
    if (m_Recorder.Rotate() != rec::Result::kOk) RaiseRecordingError(m_Recorder.LastError());
    RaiseNewFailure(m_Recorder, before, "rotate");
  }

  // Flushes with the GIL released.
  void Sync() {
    // Held through the flush: other threads can run Python code meanwhile, but a call on this
    // recorder waits until the flush is over.
    CallLock::Held held(m_Lock);
    if (!m_Recorder.IsOpen()) RaiseClosed("recorder");
    rec::Result result;
    {
      // The inner scope ends the release before the result is looked at, because raising an
      // exception needs the GIL again.
      py::gil_scoped_release release;
      result = m_Recorder.Sync();
    }
    if (result != rec::Result::kOk) RaiseRecordingError(m_Recorder.LastError());
  }

  // Has no IsOpen() check, unlike Append, Rotate and Sync, so a second close does not raise the
  // "closed" ValueError; only the result of m_Recorder.Close() decides. __exit__ comes here too,
  // so a with block may contain its own close().
  void Close() {
    CallLock::Held held(m_Lock);
    if (m_Recorder.Close() != rec::Result::kOk) RaiseRecordingError(m_Recorder.LastError());
  }

  // This getter and those below take the lock too, so each waits for an append or sync running in
  // another thread and reads the state between two calls, not in the middle of one.
  bool closed() {
    return m_Lock.Run([&] { return !m_Recorder.IsOpen(); });
  }
  std::int32_t segmentCounter() {
    return m_Lock.Run([&] { return m_Recorder.CurrentSegmentCounter(); });
  }
  py::object segmentPath() {
    CallLock::Held held(m_Lock);
    // An empty path means there is no current segment to name, and Python gets None instead of an
    // empty str.
    const std::string path = m_Recorder.CurrentSegmentPath();
    return path.empty() ? py::none() : py::object(PathText(path));
  }
  std::int64_t writePosition() {
    return m_Lock.Run([&] { return m_Recorder.WritePosition(); });
  }
  std::int64_t totalAccepted() {
    return m_Lock.Run([&] { return m_Recorder.TotalAccepted(); });
  }
  py::str recordPath() {
    // Run returns by value, so the path is copied under the lock, and PathText makes the str after
    // the lock is released.
    return PathText(m_Lock.Run([&] { return m_Recorder.RecordFilePath(); }));
  }
  std::string durability() {
    return m_Lock.Run([&] { return DurabilityName(m_Recorder.durability()); });
  }
  bool prefetch() {
    return m_Lock.Run([&] { return m_Recorder.Writer()->Prefetch(); });
  }

 private:
  // Guards m_Recorder. The mutex is not recursive: a method that holds it must not call another
  // method of this class that takes it. The __exit__ binding therefore calls Close() without
  // locking first.
  CallLock m_Lock;
  rec::Recorder m_Recorder;
};

rec::RecoveryReport Recover(py::handle stem, py::handle extension, bool enumerateExtension) {
  // Converted before the GIL is released, since MakeNames calls into Python's os module. From
  // there on Recover needs only the C++ locals below.
  const rec::Names names = MakeNames(stem, extension, enumerateExtension);
  rec::RecoveryReport report;
  rec::Error error;
  rec::Result result;
  {
    py::gil_scoped_release release;
    result = rec::Recover(names, &report, &error);
  }
  if (result != rec::Result::kOk) {
    // Here the call left no message in error, so one is built from the report. The result has to
    // be set as well, because RaiseRecordingError switches on it: kNoRecord leads to ENOENT, and
    // so to FileNotFoundError with the report's summary as its strerror.
    if (result == rec::Result::kNoRecord && error.message.empty()) {
      error = rec::Error{};
      error.result = result;
      error.path = rec::RecordPath(names);
      error.message = report.summary;
    }
    RaiseRecordingError(error);
  }
  return report;
}

// A segment as open_recording() lists it: the reader's entry, and the
// times of its first and last byte the record holds (0 where unknown).
struct Segment {
  // The reader's entry is kept whole and the times are put beside it, as segments() takes them
  // from the record's own lists.
  rec::SegmentInfo info;
  std::int64_t firstTime = 0;
  std::int64_t lastTime = 0;
};

// A time of the record as Python hands it out: ns since the epoch, or None
// where the record does not know it.
py::object TimeOrNone(std::int64_t ns) { return ns > 0 ? py::object(py::int_(ns)) : py::none(); }

// Follows the same order as Recover: names with the GIL, file work without it, and the exception
// once it is held again. It takes no CallLock, as there is no shared object, only locals.
void RemoveRecording(py::handle stem, py::handle extension, bool enumerateExtension) {
  const rec::Names names = MakeNames(stem, extension, enumerateExtension);
  rec::Error error;
  rec::Result result;
  {
    py::gil_scoped_release release;
    result = rec::RemoveRecordingFiles(names, &error);
  }
  if (result != rec::Result::kOk) RaiseRecordingError(error);
}

// The native side of open_recording(): one rec::Reader. offset, length,
// since and until are rec::OpenOptions' (kToEnd, kNoTime for none).
class Reader {
 public:
  // Both sets of options are filled whatever follow says, so a poll_interval of 0 raises even for
  // a reader that never polls. wait_for_start may be 0.
  Reader(py::handle stem, py::handle extension, bool enumerateExtension, bool follow,
         double pollInterval, double waitForStart, bool fromEnd, std::int64_t offset,
         std::int64_t length, std::int64_t since, std::int64_t until) {
    const rec::Names names = MakeNames(stem, extension, enumerateExtension);
    rec::FollowOptions options;
    options.pollInterval = Milliseconds(pollInterval, "poll_interval");
    if (options.pollInterval.count() == 0) throw py::value_error("poll_interval must be positive");
    options.waitForStart = Milliseconds(waitForStart, "wait_for_start");
    options.fromEnd = fromEnd;
    rec::OpenOptions slice;
    slice.offset = offset;
    slice.length = length;
    slice.since = since;
    slice.until = until;
    rec::Result result;
    {
      py::gil_scoped_release release;
      // Follow gets only the follow options and Open only the slice: offset, length, since and
      // until have no effect with follow, and from_end none without it. The GIL is released
      // because opening reads files and may wait for a recording to start.
      result = follow ? m_Reader.Follow(names, options) : m_Reader.Open(names, slice);
    }
    if (result != rec::Result::kOk) RaiseRecordingError(m_Reader.LastError());
    // Set once, before the object is handed out, and not changed later, so Verify can read it
    // without the lock.
    m_Follow = follow;
  }

  // Reads every segment with the GIL released. A damaged segment is a
  // finding in the report, not an exception; a segment that cannot be read
  // raises OSError.
  rec::VerifyReport Verify() {
    // Tested before the lock is taken: a follow read waiting for data may hold the lock for long,
    // and the caller gets the error at once instead of queueing behind it.
    if (m_Follow) {
      throw py::value_error("verify() checks a finished recording: open it without follow");
    }
    CallLock::Held held(m_Lock);
    rec::VerifyReport report;
    rec::Result result;
    {
      py::gil_scoped_release release;
      result = m_Reader.Verify(&report);
    }
    // kBadChecksum goes through with the report, whose bad fields then describe the damage; any
    // other failure leaves no report to return.
    if (result != rec::Result::kOk && result != rec::Result::kBadChecksum) {
      RaiseRecordingError(m_Reader.LastError());
    }
    return report;
  }

  // Reads into a writable, C-contiguous buffer with the GIL released (a
  // follow read waits for the recorder). Returns the count, 0 at the end.
  std::int64_t ReadInto(py::handle target) {
    // An optional, so that the view can be made inside the try and still live until the read is
    // done. Being declared before the lock, it is released after it, and with the GIL held, as
    // PyBuffer_Release requires.
    std::optional<BufferView> buffer;
    try {
      // While the view exists the exporter must keep its memory in place (a bytearray refuses to
      // be resized), so the pointer stays valid while other threads run Python code during the
      // read.
      buffer.emplace(target, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
    } catch (const py::error_already_set&) {
      throw py::type_error(
          "readinto() argument must be a writable, C-contiguous bytes-like object, not " +
          std::string(Py_TYPE(target.ptr())->tp_name));
    }
    // Taken after the buffer has been checked, so a wrong argument raises TypeError without
    // waiting for another thread's read.
    CallLock::Held held(m_Lock);
    std::int64_t n;
    {
      py::gil_scoped_release release;
      n = m_Reader.Read(buffer->view().buf, static_cast<std::int64_t>(buffer->view().len));
    }
    // A negative count is the reader's sign of failure. 0 is not an error and is returned as it
    // is.
    if (n < 0) RaiseRecordingError(m_Reader.LastError());
    return n;
  }

  // Needs no lock: the reader's stop flag is atomic, and a read waiting
  // for the recorder holds the lock.
  void Stop() { m_Reader.Stop(); }

  // Like the getters below, this waits for a read in progress, which in follow mode may itself be
  // waiting for the recorder. Stop() is the one call that gets through meanwhile.
  std::int64_t position() {
    return m_Lock.Run([&] { return m_Reader.Position(); });
  }
  bool hasRecord() {
    return m_Lock.Run([&] { return m_Reader.HasRecord(); });
  }
  std::int64_t totalBytes() {
    return m_Lock.Run([&] { return m_Reader.TotalBytes(); });
  }
  std::vector<Segment> segments() {
    // The whole list is built under the lock, with each entry copied, so that a read in another
    // thread cannot change the reader's lists during the loop, and the result does not depend on
    // the reader afterwards.
    return m_Lock.Run([&] {
      std::vector<Segment> out;
      const rec::RecordInfo& record = m_Reader.Record();
      const bool timed = m_Reader.HasRecord();
      const auto time = [&](const std::vector<std::int64_t>& times, std::int32_t counter) {
        // The counter is the index into the time lists. A negative one becomes a huge unsigned
        // number and fails the size test just as one past the end does. With three times listed,
        // counter 2 gives times[2] and counter 3 gives 0, which Python sees as None. Without a
        // record each time is 0.
        const auto at = static_cast<std::size_t>(counter);
        return timed && at < times.size() ? times[at] : 0;
      };
      for (const rec::SegmentInfo& s : m_Reader.Segments()) {
        out.push_back({s, time(record.segmentFirstTimes, s.counter),
                       time(record.segmentLastTimes, s.counter)});
      }
      return out;
    });
  }

 private:
  // Guards m_Reader in each method but the constructor and Stop(). It is held for the whole of a
  // read or verify, so two threads reading the same object get successive parts of the stream.
  CallLock m_Lock;
  rec::Reader m_Reader;
  bool m_Follow = false;
};

// One line for people, as mmfcat --verify says it.
std::string VerifySummary(const rec::VerifyReport& r) {
  // With 3 checked, 1 bad, badStart 100 and badLength 50 the line reads "3 segments checked, 1
  // bad: the first PATH (bytes 100 to 150 of the recording)". The second number is the end, not
  // itself part of the segment. Parts whose count is 0 are left out, except the first, which then
  // says "0 segments checked".
  std::string line =
      std::to_string(r.checked) + (r.checked == 1 ? " segment checked" : " segments checked");
  if (r.bad > 0) {
    line += ", " + std::to_string(r.bad) + " bad: the first " + r.badPath + " (bytes " +
            std::to_string(r.badStart) + " to " + std::to_string(r.badStart + r.badLength) +
            " of the recording)";
  }
  if (!r.unchecked.empty()) line += ", " + std::to_string(r.unchecked.size()) + " unchecked";
  if (r.removed > 0) line += ", " + std::to_string(r.removed) + " removed by retention";
  return line;
}

constexpr const char* kRecorderDoc =
    R"(Recorder(stem, ext, *, mode='new', maximum_file_size=1 << 30, file_size_increase_steps=64 << 20, enumerate_extension=False, durability='none', prefetch=False, flush_interval=1.0, flush_bytes=64 << 20)

A writer that keeps a commit record (STEM.EXT.mmfrec) beside its segments,
as the C++ recording::Recorder does. The record names the exact end of the
data at every instant, so that after kill -9 recover() cuts the last
segment to exactly the bytes whose append returned; it locks the recording
while the recorder is open (a second recorder on the same names, in any
process, raises OSError(EBUSY)), and stays after close as the manifest.

    with memmappedfileio.Recorder("/data/run", "dat",
                                  maximum_file_size=256 << 20,
                                  durability="segment") as r:
        for frame in frames:
            r.append(frame)      # as Writer.append
        r.rotate()               # optional: start the next segment now

durability: 'none' (the bytes are in the page cache when append returns),
'segment' (each segment is flushed to stable storage with its directory
entry when it is closed, then the record), 'periodic' (a background thread
flushes the data written, the segments closed since and the one being
written, at least every flush_interval seconds and every flush_bytes bytes). prefetch turns the writer's prefetch
helper on (see Writer.prefetch).

mode: 'new' (the default) starts a new recording and never one over an
earlier recording of the names: a record that holds anything, or a file
at segment 0's name, raises FileExistsError (errno EEXIST) and leaves the
files as they are. 'continue' carries the recording on (its segments, stream
and totals run on; a recording whose recorder died is recovered first; none
there: a new one starts); the sizes must be the recording's. 'replace'
removes the recording's record and segment files (regular files of the name
set only, never a link or what it points to) and starts a new one.

Opening raises OSError when the record or the first segment cannot be made,
ValueError for bad options.)";

// CPython takes the signature of a plain method from its docstring: the text up to the "--" line
// becomes __text_signature__, with $self marking the bound argument, and the rest becomes __doc__.
// The blank line after "--" is part of that form.
constexpr const char* kRecorderAppendDoc = R"(append($self, data, /)
--

As Writer.append (the same buffers, no copy, the same errors), then commits
the new end of the data into the record: four stores into its mapped page,
no system call.)";

constexpr const char* kRecorderAppendManyDoc = R"(append_many($self, blocks, /)
--

Appends and commits each block of the iterable blocks in turn, as append()
does, in one call (see Writer.append_many).)";

// A text of its own although the method is the one behind append_many: CPython finds the signature
// only when the docstring begins with the method's own name.
constexpr const char* kRecorderWritelinesDoc = R"(writelines($self, blocks, /)
--

append_many() under the name of a file's method.)";

constexpr const char* kReprDoc = "__repr__(self, /)\n--\n\nOne line for people.";

constexpr const char* kRemoveDoc = R"(remove_recording(stem, ext, enumerate_extension=False)
--

Removes a recording: its record and every segment file of its names
(regular files only, never a link or what it points to). Raises
OSError(EBUSY), removing nothing, while a live recorder holds it.)";

constexpr const char* kRecoverDoc =
    R"(recover(stem, ext, enumerate_extension=False)
--

Recovers a recording whose recorder died (kill -9, a crash): trims the last
segment to the committed bytes, removes a next segment begun by a rollover
the crash interrupted, writes the CRC-32C of each finished segment the
record holds without one (over its bytes as found, for verify()) and marks
the record closed. Changes no committed
byte; running it again does nothing (report.was_closed). Raises
FileNotFoundError when there is no record (the end of the data is then
unknown and nothing is trimmed), OSError(EBUSY) while a recorder or writer
holds the recording.)";

constexpr const char* kVerifyReportDoc = R"(What RecordingFile.verify() found.

checked segments were read and their CRC-32C compared with the one the
record holds; bad of them do not match, the first named by bad_counter,
bad_path and the stream range [bad_start, bad_start + bad_length). unchecked
lists the segments with nothing to check against (a record of version 1 or
none, a recorder that kept no CRCs, one recovery found missing or of another
length): never counted as good. ok is bad == 0 (also the report's truth
value); complete is ok with nothing unchecked.)";

}  // namespace

// The append methods are added first as plain CPython methods, the rest through pybind11. Texts
// that may carry a path go through PathText throughout, because pybind11's own conversion of
// std::string expects UTF-8 and would raise for a name such as b"run\xff", which recover() and the
// reader accept.
void BindRecording(py::module_& m) {
  py::class_<Recorder> recorder(m, "Recorder", kRecorderDoc);
  // The null function and the 0 flags are placeholders that AddOneArgumentMethod fills in. The
  // descriptor keeps a pointer to this struct, hence static: a local one would dangle as soon as
  // this function returned.
  static PyMethodDef append = {"append", nullptr, 0, kRecorderAppendDoc};
  AddOneArgumentMethod<Recorder, &Recorder::Append>(recorder, append);
  static PyMethodDef appendMany = {"append_many", nullptr, 0, kRecorderAppendManyDoc};
  AddOneArgumentMethod<Recorder, &Recorder::AppendMany>(recorder, appendMany);
  static PyMethodDef writelines = {"writelines", nullptr, 0, kRecorderWritelinesDoc};
  // Binds the same C++ method again under a second name. It needs a separate PyMethodDef because
  // the name and the docstring are stored there.
  AddOneArgumentMethod<Recorder, &Recorder::AppendMany>(recorder, writelines);
  // Each docstring starts with the signature inspect.signature reads
  // (__text_signature__), in place of pybind11's own line.
  py::options options;
  // pybind11 restores the earlier settings when the options object is destroyed, so it has to live
  // to the end of this function to cover the definitions below.
  options.disable_function_signatures();
  // The defaults are written three times: here, in the __init__ docstring and in kRecorderDoc. A
  // change has to reach all of them. 1 << 30 is the 1073741824 of the docstring and 64 << 20 its
  // 67108864. The shifts start from std::int64_t to match the constructor's parameters.
  recorder
      .def(py::init<py::handle, py::handle, const std::string&, std::int64_t, std::int64_t, bool,
                    const std::string&, bool, double, std::int64_t>(),
           py::arg("stem"), py::arg("ext"), py::kw_only(), py::arg("mode") = "new",
           py::arg("maximum_file_size") = std::int64_t{1} << 30,
           py::arg("file_size_increase_steps") = std::int64_t{64} << 20,
           py::arg("enumerate_extension") = false, py::arg("durability") = "none",
           py::arg("prefetch") = false, py::arg("flush_interval") = 1.0,
           py::arg("flush_bytes") = std::int64_t{64} << 20,
           "__init__(self, /, stem, ext, *, mode='new', maximum_file_size=1073741824, "
           "file_size_increase_steps=67108864, enumerate_extension=False, durability='none', "
           "prefetch=False, flush_interval=1.0, flush_bytes=67108864)\n--\n\nOpens the "
           "recording as mode says; see help(Recorder).")
      .def("rotate", &Recorder::Rotate,
           "rotate(self, /)\n--\n\nEnds the current segment (trimmed, and flushed in the durable "
           "modes) "
           "and starts the next one; the counter runs on.")
      .def("sync", &Recorder::Sync,
           "sync(self, /)\n--\n\nFlushes the bytes appended so far to stable storage (the current "
           "segment with its directory entry) and advances the record's durable mark to "
           "them, whatever the durability mode; the GIL is released meanwhile. Raises "
           "OSError (with errno and the filename) when a flush failed: the mark then "
           "moves no further, and every later sync and close raise it again.")
      .def(
          "fileno", [](py::object) { RaiseNoFileno(); },
          "fileno(self, /)\n--\n\nRaises io.UnsupportedOperation, as io's objects without a "
          "descriptor do: the recorder's segment file changes at each rollover.")
      .def("close", &Recorder::Close,
           "close(self, /)\n--\n\nTrims the last segment, flushes as the durability mode asks and "
           "marks "
           "the record closed. Does nothing when closed. Raises OSError when a "
           "flush failed (the recorder is closed all the same).")
      .def(
          "__enter__", [](py::object self) { return self; },
          "__enter__(self, /)\n--\n\nThe recorder itself.")
      .def(
          "__exit__",
          [](Recorder& self, py::handle, py::handle, py::handle) {
            // If closing fails, its OSError goes out of the with block in place of the return
            // value below, even when the block itself ended with an exception.
            self.Close();
            // False tells Python not to swallow an exception raised in the with block.
            return false;
          },
          "__exit__(self, exc_type, exc, tb, /)\n--\n\nCloses the recorder; an exception "
          "goes on.")
      .def_property_readonly("closed", &Recorder::closed)
      .def_property_readonly("segment_counter", &Recorder::segmentCounter)
      .def_property_readonly("segment_path", &Recorder::segmentPath)
      .def_property_readonly("write_position", &Recorder::writePosition)
      .def_property_readonly("total_accepted", &Recorder::totalAccepted)
      .def_property_readonly("record_path", &Recorder::recordPath)
      .def_property_readonly("durability", &Recorder::durability)
      .def_property_readonly("prefetch", &Recorder::prefetch,
                             "Whether the recorder's writer prefetches (see Writer.prefetch).");

  // Binds no constructor: Python gets a report only from recover(), and its fields are read-only.
  // summary is a getter of its own instead of def_readonly because it has to pass through
  // PathText.
  py::class_<rec::RecoveryReport>(m, "RecoveryReport", "What recover() found and did.")
      .def_readonly("had_record", &rec::RecoveryReport::hadRecord)
      .def_readonly("was_closed", &rec::RecoveryReport::wasClosed,
                    "The record said closed already: nothing was done.")
      .def_readonly("segments", &rec::RecoveryReport::segments)
      .def_readonly("last_segment", &rec::RecoveryReport::lastSegment)
      .def_readonly("length_before", &rec::RecoveryReport::lengthBefore)
      .def_readonly("committed", &rec::RecoveryReport::committed)
      .def_readonly("bytes_cut", &rec::RecoveryReport::bytesCut)
      .def_readonly("total", &rec::RecoveryReport::total)
      .def_readonly("removed_segment", &rec::RecoveryReport::removedSegment)
      .def_readonly("removed_bytes", &rec::RecoveryReport::removedBytes)
      .def_readonly("system_restarted", &rec::RecoveryReport::systemRestarted)
      .def_readonly("durable_counter", &rec::RecoveryReport::durableCounter)
      .def_readonly("durable_bytes", &rec::RecoveryReport::durableBytes)
      .def_readonly("bytes_lost", &rec::RecoveryReport::bytesLost,
                    "After a restart, the committed bytes past the durable mark that did not "
                    "reach the disk (committed and total are lowered by them).")
      .def_property_readonly("summary",
                             [](const rec::RecoveryReport& r) { return PathText(r.summary); })
      .def(
          "__repr__",
          [](const rec::RecoveryReport& r) {
            return PathText("<RecoveryReport: " + r.summary + ">");
          },
          kReprDoc);

  // enumerate_extension may be given by position here and in remove_recording, whereas Recorder
  // takes it by keyword only.
  m.def("recover", &Recover, py::arg("stem"), py::arg("ext"),
        py::arg("enumerate_extension") = false, kRecoverDoc);
  m.def("remove_recording", &RemoveRecording, py::arg("stem"), py::arg("ext"),
        py::arg("enumerate_extension") = false, kRemoveDoc);

  // Python's SegmentInfo is the Segment struct above, not rec::SegmentInfo, so that the times can
  // be shown beside the reader's entry; hence the lambdas that reach into info. pybind11/stl.h
  // turns the vector from Reader::segments into a new list at each access, so a list already
  // fetched does not follow a growing recording.
  py::class_<Segment>(m, "SegmentInfo", "One segment of a recording being read.")
      .def_property_readonly("counter", [](const Segment& s) { return s.info.counter; })
      .def_property_readonly("path", [](const Segment& s) { return PathText(s.info.path); })
      .def_property_readonly(
          "size", [](const Segment& s) { return s.info.size; }, "Length on disk when listed.")
      .def_property_readonly(
          "length", [](const Segment& s) { return s.info.length; }, "Bytes of the recording in it.")
      .def_property_readonly(
          "first_time", [](const Segment& s) { return TimeOrNone(s.firstTime); },
          "When its first byte was appended (ns since the Unix epoch, as time.time_ns()), None "
          "where the record holds no times.")
      .def_property_readonly(
          "last_time", [](const Segment& s) { return TimeOrNone(s.lastTime); },
          "When its last byte was appended (ns since the Unix epoch), None where unknown (the "
          "live segment, one recovery finished, a record without times).")
      .def(
          "__repr__",
          [](const Segment& s) {
            // Shows length, the bytes that belong to the recording, and not size, the length on
            // disk, which may differ from it.
            return PathText("<SegmentInfo " + std::to_string(s.info.counter) + " '" + s.info.path +
                            "' " + std::to_string(s.info.length) + " bytes>");
          },
          kReprDoc);

  // ok and the truth value look only at bad, so a report with nothing checked is true as well;
  // complete also asks that unchecked be empty. Segments counted in removed affect neither of
  // them.
  py::class_<rec::VerifyReport>(m, "VerifyReport", kVerifyReportDoc)
      .def_readonly("checked", &rec::VerifyReport::checked,
                    "Segments whose CRC-32C the record holds, read and compared.")
      .def_readonly("bad", &rec::VerifyReport::bad, "Of them, those whose bytes do not match.")
      .def_readonly("unchecked", &rec::VerifyReport::unchecked,
                    "Counters of the segments with no CRC to check against.")
      .def_readonly("removed", &rec::VerifyReport::removed,
                    "Segments left out: retention removed them.")
      .def_property_readonly(
          "bad_counter",
          [](const rec::VerifyReport& r) -> py::object {
            // The counter means something only when a segment is bad, so None is given otherwise:
            // a plain number could be mistaken for a real segment. bad_path does the same, while
            // bad_start and bad_length are handed out whatever bad is.
            return r.bad > 0 ? py::object(py::int_(r.badCounter)) : py::none();
          },
          "Counter of the first bad segment, None when none is.")
      .def_property_readonly(
          "bad_path",
          [](const rec::VerifyReport& r) -> py::object {
            return r.bad > 0 ? py::object(PathText(r.badPath)) : py::none();
          },
          "Path of the first bad segment, None when none is.")
      .def_readonly("bad_start", &rec::VerifyReport::badStart,
                    "Where the first bad segment's bytes start in the stream.")
      .def_readonly("bad_length", &rec::VerifyReport::badLength,
                    "How many bytes of the stream it holds: the damage is within them.")
      .def_property_readonly(
          "ok", [](const rec::VerifyReport& r) { return r.bad == 0; },
          "No checked segment is bad (unchecked ones may remain).")
      .def_property_readonly(
          "complete", [](const rec::VerifyReport& r) { return r.bad == 0 && r.unchecked.empty(); },
          "Every segment on disk was checked and matches.")
      .def_property_readonly("summary",
                             [](const rec::VerifyReport& r) { return PathText(VerifySummary(r)); })
      .def(
          "__bool__", [](const rec::VerifyReport& r) { return r.bad == 0; },
          "__bool__(self, /)\n--\n\nTrue when no checked segment is bad.")
      .def(
          "__repr__",
          [](const rec::VerifyReport& r) {
            return PathText("<VerifyReport: " + VerifySummary(r) + ">");
          },
          kReprDoc);

  // None of the arguments has a default, so the Python caller has to pass all eleven, with
  // rec::OpenOptions' own markers where no offset, length or time limit is meant. stop can be
  // called from another thread during a readinto, because the read runs without the GIL and Stop()
  // takes no lock.
  py::class_<Reader>(m, "_Reader", "The native reader behind open_recording().")
      .def(py::init<py::handle, py::handle, bool, bool, double, double, bool, std::int64_t,
                    std::int64_t, std::int64_t, std::int64_t>(),
           py::arg("stem"), py::arg("ext"), py::arg("enumerate_extension"), py::arg("follow"),
           py::arg("poll_interval"), py::arg("wait_for_start"), py::arg("from_end"),
           py::arg("offset"), py::arg("length"), py::arg("since"), py::arg("until"))
      .def("readinto", &Reader::ReadInto, py::arg("buffer"))
      .def("stop", &Reader::Stop)
      .def("verify", &Reader::Verify)
      .def_property_readonly("position", &Reader::position)
      .def_property_readonly("has_record", &Reader::hasRecord)
      .def_property_readonly("total_bytes", &Reader::totalBytes)
      .def_property_readonly("segments", &Reader::segments);
}

}  // namespace mmfpy
