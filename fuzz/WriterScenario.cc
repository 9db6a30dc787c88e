/*
 * Turns fuzz input into calls on memory-mapped writers and checks the files they leave, in two
 * ways. RunScenario drives two writers that share one directory, mirrors each call on a model of
 * that directory, and compares return values and then file contents after every call.
 * RunFaultScenario drives a single writer while system calls fail at random; with no model to
 * follow, it keeps a list of the appended blocks and matches the segment files against it at the
 * end. Both draw their choices from a Reader and their payload from Source(), so the same input
 * gives the same sequence of calls.
 */
#include "WriterScenario.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "MemMappedFileIO/MemMapFileIO.h"
#include "WriterModel.h"

namespace mmf_fuzz {
namespace {

namespace fs = std::filesystem;
using MemMappedFileIO::MemMapFileIO;
using mmf_model::Bytes;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// Bytes appended per scenario at most, so that one run stays fast.
constexpr std::int64_t kBudget = 1 << 20;
// Both kinds of scenario stop after this many calls, even when input is left.
constexpr int kMaxCalls = 48;

// Reads the input front to back; yields zeros once it is used up.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ == end_; }
  std::uint8_t Byte() { return p_ == end_ ? 0 : *p_++; }
  // Big-endian: the bytes 0x01 0x02 give 0x0102. Bytes past the end of the input count as zero, so
  // a call cut short by the end still decodes to something definite.
  std::uint32_t Bits(int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | Byte();
    return v;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Some entries collide on purpose with others or with what ResetRoot makes. With the extension
// "dat", "dir" names the directory dir.dat, "run1" names the same file as segment 1 of "run", and
// "nodir/run" lies in a directory that does not exist.
const std::array<std::u16string, 9> kStems = {
    u"run",
    u"sub/run",
    u"nodir/run",
    u"dir",
    u"r\u00e9s",
    std::u16string(u"x") + char16_t(0xD800) + u"y",  // unpaired surrogate
    u"e\U0001F600",                                  // a valid pair
    u"",
    u"run1"};
const std::array<std::u16string, 5> kExtensions = {u"dat", u"", u".x", u"dat1",
                                                   std::u16string(1, char16_t(0xDC00))};

// Payload shared by all scenarios, filled once from a fixed xorshift seed so that it is the same
// in every run. The slack past kBudget lets a source pointer start at an offset: Step begins at
// most 255 * 131 = 33405 bytes in and appends at most kBudget, which stays inside the 8 * 65536
// extra bytes.
const Bytes& Source() {
  static const Bytes bytes = [] {
    Bytes b(static_cast<std::size_t>(kBudget + 8 * 65536));
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& c : b) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<unsigned char>(x);
    }
    return b;
  }();
  return bytes;
}

// A small offset that moves a multiple of g onto, just beside or well off the granule boundary.
std::int64_t Delta(Reader& in, std::int64_t g) {
  switch (in.Byte() % 5) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return -1;
    case 3:
      // The cast makes the two bytes signed: 0xFF 0xFE gives -2, so the offset runs from -32768 to
      // 32767.
      return static_cast<std::int16_t>(in.Bits(2));
    default:
      return g / 2;
  }
}

std::int64_t DecodeLimit(Reader& in, std::int64_t g) {
  switch (in.Byte() % 8) {
    case 0:
      return kMin;
    case 1:
      return kMax;
    case 2:
      return 0;
    case 3:
      return -1;
    default:
      // The signed byte gives -23 to 23 granules. For example, 26 % 24 = 2, so with g = 65536 the
      // limit is 131072 plus the delta; a byte of 0xFF gives -1 granule.
      return (static_cast<std::int8_t>(in.Byte()) % 24) * g + Delta(in, g);
  }
}

std::int64_t DecodeStep(Reader& in, std::int64_t g) {
  switch (in.Byte() % 9) {
    case 0:
      return kMin;
    case 1:
      return kMax;  // a step beyond the file size limit
    case 2:
      return 0;
    case 3:
      return -g;
    case 4:
      return std::int64_t{1} << 41;  // beyond it as well
    case 5:
      return 1;
    default:
      // Between -2 and 8 granules, before the delta.
      return (static_cast<int>(in.Byte() % 11) - 2) * g + Delta(in, g);
  }
}

// One writer and the model that must agree with it. The limit is kept here so that DecodeCount can
// aim at it.
struct Slot {
  std::unique_ptr<MemMapFileIO> writer;
  std::unique_ptr<mmf_model::WriterModel> model;
  std::int64_t limit = 0;
};

class Scenario {
 public:
  Scenario(const std::string& root)
      : root_(root), g_(MemMapFileIO::GetSystemAllocationGranularity()) {}

  // Both slots are constructed before the first Step, and each Step leaves them filled, so Step
  // and DecodeCount dereference the writer and model without a null check. The loop stops at the
  // first disagreement, because anything later could merely follow from it.
  std::string Run(Reader& in) {
    if (auto error = ResetRoot(); !error.empty()) return error;
    for (auto& slot : slots_) Construct(slot, in);
    for (int call = 0; call < kMaxCalls && !in.done(); ++call) {
      Step(in);
      if (!error_.empty()) return Report();
      Compare();
      if (!error_.empty()) return Report();
    }
    for (auto& slot : slots_) {
      log_ << "destroy\n";
      slot.writer.reset();
      slot.model.reset();
    }
    // Destroying a writer may still change its files, so the directory is compared once more after
    // both are gone.
    Compare();
    return error_.empty() ? std::string() : Report();
  }

 private:
  std::string Report() const { return error_ + "\ncalls:\n" + log_.str(); }

  std::string ResetRoot() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_, ec)) fs::remove_all(entry.path(), ec);
    fs::create_directory(root_ + "/sub", ec);
    fs::create_directory(root_ + "/dir.dat", ec);
    // Assigned in place: the models hold a pointer to disk_, so its address has to stay the same
    // for the life of the Scenario.
    disk_ = mmf_model::Disk();
    // These must match the directories created above, since Compare reports any other as
    // unexpected. Iteration never yields "." and "..", so Compare does not look those two up.
    disk_.directories = {".", "..", "sub", "dir.dat"};
    return ec ? "cannot prepare " + root_ + ": " + ec.message() : std::string();
  }

  void Construct(Slot& slot, Reader& in) {
    const std::int64_t limit = DecodeLimit(in, g_);
    const std::int64_t step = DecodeStep(in, g_);
    log_ << "construct(" << limit << ", " << step << ")\n";
    // The old pair is destroyed before the new one is built. Assigning the new writer directly
    // would run its constructor while the old writer still held its file, and the model would see
    // the two events in another order.
    slot.writer.reset();
    slot.model.reset();
    slot.writer = std::make_unique<MemMapFileIO>(limit, step);
    slot.model = std::make_unique<mmf_model::WriterModel>(&disk_, limit, step, g_);
    slot.limit = limit;
  }

  // Picks an append size, favouring the edges: zero, negatives, one byte around a granule, around
  // the end of the reserve and around the size limit. The position comes from the model, so the
  // writer under test has no influence on which sizes are tried.
  std::int64_t DecodeCount(Reader& in, const Slot& slot) {
    const mmf_model::WriterModel& m = *slot.model;
    std::int64_t n;
    switch (in.Byte() % 12) {
      case 0:
        n = 0;
        break;
      case 1:
        n = -1;
        break;
      case 2:
        n = kMin;
        break;
      case 3:
        n = -g_;
        break;
      case 4:
        n = 1;
        break;
      case 5:
        n = g_ - 1;
        break;
      case 6:
        n = g_;
        break;
      case 7:
        n = g_ + 1;
        break;
      case 8:  // to the end of the reserve, and one either side
        n = m.allocated() - m.write_position() + (static_cast<int>(in.Byte() % 3) - 1);
        break;
      case 9:  // to the size limit, and one either side
        // Subtracting the write position from a limit near kMin would overflow, so extreme limits
        // take kMax instead, which the clamp below cuts to the budget.
        n = slot.limit > kMax / 2 || slot.limit < -kMax / 2
                ? kMax
                : slot.limit - m.write_position() + (static_cast<int>(in.Byte() % 3) - 1);
        break;
      case 10:
        n = in.Bits(2);
        break;
      default:
        n = in.Bits(3) % (3 * g_);
        break;
    }
    // Only large values are cut; negative ones pass through as bad input. Once the budget is
    // spent, every positive size becomes 0.
    if (n > budget_) n = budget_;
    return n;
  }

  void Step(Reader& in) {
    const std::uint8_t op = in.Byte();
    // Bit 0 picks the writer and the remaining bits pick the call. For example, op 11 is odd, so
    // it goes to B, and 11 >> 1 = 5 closes it.
    Slot& slot = slots_[op & 1];
    const char which = (op & 1) != 0 ? 'B' : 'A';
    switch ((op >> 1) % 9) {
      case 0:
        Construct(slot, in);
        break;
      case 1: {
        const auto& stem = kStems[in.Byte() % kStems.size()];
        const auto& ext = kExtensions[in.Byte() % kExtensions.size()];
        const bool enumerate = (in.Byte() & 1) != 0;
        const std::u16string path = Root16() + u"/" + stem;
        log_ << which << ".open(stem #" << (&stem - kStems.data()) << ", ext #"
             << (&ext - kExtensions.data()) << ", " << enumerate << ")\n";
        slot.writer->OpenWriterW(path.c_str(), ext.c_str(), enumerate);
        // The writer gets the full path, while the model gets the bare stem, because its file
        // names are relative to the root, as are those Compare looks up.
        slot.model->Open(&stem, &ext, enumerate);
        break;
      }
      case 2:
      case 3: {
        const std::int64_t n = DecodeCount(in, slot);
        const unsigned char* src = Source().data() + in.Byte() * 131;
        log_ << which << ".append(" << n << ")";
        const std::int64_t got = slot.writer->Append(src, n);
        const std::int64_t want = slot.model->Append(src, n);
        log_ << " -> " << got << "\n";
        if (got != want)
          Fail("append result " + std::to_string(got) + ", model " + std::to_string(want));
        // Charged whether or not the append was accepted, which bounds the work of a scenario even
        // if every append fails.
        if (n > 0) budget_ -= n;
        break;
      }
      case 4: {
        std::int64_t n = DecodeCount(in, slot);
        const std::int32_t count = static_cast<int>(in.Byte() % 5) - 1;
        // The count runs from -1 to 3, and the budget has to cover the product: with 100 bytes
        // left and a count of 3, n is cut to 33. Dividing rather than multiplying also avoids
        // overflow.
        if (count > 1 && n > budget_ / count) n = budget_ / count;
        const unsigned char* src = Source().data() + in.Byte() * 131;
        log_ << which << ".append(" << n << ", x" << count << ")";
        const std::int64_t got = slot.writer->Append(src, n, count);
        const std::int64_t want = slot.model->Append(src, n, count);
        log_ << " -> " << got << "\n";
        if (got != want)
          Fail("repeat result " + std::to_string(got) + ", model " + std::to_string(want));
        if (n > 0 && count > 0) budget_ -= n * count;
        break;
      }
      case 5:
        log_ << which << ".close()\n";
        slot.writer->Close();
        slot.model->Close();
        break;
      case 6: {
        // Bad input at the native boundary: null data, null names.
        const std::int64_t n = DecodeCount(in, slot);
        log_ << which << ".append(null, " << n << ")";
        const std::int64_t got = slot.writer->Append(nullptr, n);
        const std::int64_t want = slot.model->Append(nullptr, n);
        log_ << " -> " << got << "\n";
        if (got != want)
          Fail("null-data result " + std::to_string(got) + ", model " + std::to_string(want));
        const std::u16string path = Root16() + u"/run";
        const bool nullPath = (in.Byte() & 1) != 0;
        log_ << which << ".open(" << (nullPath ? "null, dat" : "run, null") << ")\n";
        slot.writer->OpenWriterW(nullPath ? nullptr : path.c_str(), nullPath ? u"dat" : nullptr,
                                 false);
        const std::u16string stem = u"run", ext = u"dat";
        // Exactly one name is null here, the same one the writer was given.
        slot.model->Open(nullPath ? nullptr : &stem, nullPath ? &ext : nullptr, false);
        break;
      }
      case 7: {
        // Names of any UTF-16: unpaired surrogates, non-ASCII, embedded
        // NULs (the name ends at the first), dots.
        const std::u16string stem = RandomName(in), ext = RandomName(in);
        const bool enumerate = (in.Byte() & 1) != 0;
        log_ << which << ".open(random stem of " << stem.size() << ", ext of " << ext.size() << ", "
             << enumerate << ")\n";
        const std::u16string path = Root16() + u"/" + stem;
        slot.writer->OpenWriterW(path.c_str(), ext.c_str(), enumerate);
        // The writer sees a C string that ends at the first NUL, so the model's copy is cut there
        // too. Without a NUL, find returns npos and substr keeps the whole name.
        const std::u16string modelStem = stem.substr(0, stem.find(u'\0'));
        const std::u16string modelExt = ext.substr(0, ext.find(u'\0'));
        slot.model->Open(&modelStem, &modelExt, enumerate);
        break;
      }
      default:
        log_ << which << ".destroy\n";
        slot.writer.reset();
        slot.model.reset();
        Construct(slot, in);
        break;
    }
  }

  // Up to 6 code units from an alphabet without '/', so that every name
  // stays inside the root.
  static std::u16string RandomName(Reader& in) {
    // Neighbouring draws can form valid pairs, such as 0xD83D followed by 0xDE00, so both
    // well-formed and broken UTF-16 come up.
    static const char16_t kUnits[] = {
        u'a',           u'.', u'\0', char16_t(0xD800), char16_t(0xDC00),
        char16_t(0xE9), u'1', u' ',  char16_t(0xD83D), char16_t(0xDE00)};
    std::u16string name;
    const int length = in.Byte() % 7;
    for (int i = 0; i < length; ++i) name.push_back(kUnits[in.Byte() % std::size(kUnits)]);
    return name;
  }

  // Widens byte by byte, which is right only for an ASCII root.
  std::u16string Root16() const { return std::u16string(root_.begin(), root_.end()); }

  // Keeps the first failure only, since Compare carries on through the directory after one.
  void Fail(const std::string& what) {
    if (error_.empty()) error_ = what;
  }

  static bool ReadAll(const std::string& path, Bytes* out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    unsigned char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fd);
        return n == 0;
      }
      out->insert(out->end(), buffer, buffer + n);
    }
  }

  // Checks both ways: everything on disk must be known to the model, and every file of the model
  // must have been seen on disk.
  void Compare() {
    std::error_code ec;
    std::set<std::string> seen;
    Bytes content;
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      const std::string rel = fs::relative(it->path(), root_, ec).string();
      if (it->is_directory(ec)) {
        if (disk_.directories.count(rel) == 0) Fail("unexpected directory " + rel);
        continue;
      }
      seen.insert(rel);
      const auto want = disk_.files.find(rel);
      if (want == disk_.files.end()) {
        Fail("stray file " + rel);
        continue;
      }
      if (!ReadAll(it->path().string(), &content)) {
        Fail("cannot read " + rel);
        continue;
      }
      if (content.size() != want->second.size()) {
        Fail(rel + ": length " + std::to_string(content.size()) + ", model " +
             std::to_string(want->second.size()));
      } else if (content != want->second) {
        // The lengths are equal and the contents differ, so this search stops before the end.
        std::size_t i = 0;
        while (content[i] == want->second[i]) ++i;
        Fail(rel + ": content differs at offset " + std::to_string(i));
      }
    }
    if (ec) Fail("cannot list " + root_ + ": " + ec.message());
    for (const auto& [name, bytes] : disk_.files) {
      if (seen.count(name) == 0) Fail("missing file " + name);
    }
  }

  std::string root_;
  std::int64_t g_;
  mmf_model::Disk disk_;
  std::array<Slot, 2> slots_;
  std::int64_t budget_ = kBudget;
  std::ostringstream log_;
  std::string error_;
};

}  // namespace

// Changes the soft limit and keeps the hard one. A hard limit below the wanted value gives false,
// because a soft limit cannot exceed it.
bool LimitFileSize() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(mmf_model::kFileSizeLimit);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur) return false;
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

std::string RunScenario(const std::uint8_t* data, std::size_t size, const std::string& root) {
  Reader in(data, size);
  Scenario scenario(root);
  return scenario.Run(in);
}

namespace {

constexpr std::int64_t kGranule = 65536;

// One append of a fault scenario: its bytes and whether it was accepted.
struct Block {
  // Not owned: points into Source(), which lives until the program exits.
  const unsigned char* data;
  std::int64_t length;
  bool accepted;
};

bool AllZero(const Bytes& s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] != 0) return false;
  }
  return true;
}

// Whether `s` from `at` continues with the next bytes of `b` from `in`: as
// far as both go, up to the next granule of the segment (a failed append's
// bytes end at one), at most 16 bytes.
bool Continues(const Bytes& s, std::size_t at, const Block& b, std::int64_t in) {
  // At offset 65530 of a segment only 65536 - 65530 = 6 bytes are compared, as the block may end
  // at that granule. Nothing left on either side gives n <= 0, which counts as not continuing.
  const std::int64_t n =
      std::min<std::int64_t>({16, b.length - in, static_cast<std::int64_t>(s.size() - at),
                              kGranule - static_cast<std::int64_t>(at % kGranule)});
  if (n <= 0) return false;
  return std::equal(s.begin() + static_cast<std::ptrdiff_t>(at),
                    s.begin() + static_cast<std::ptrdiff_t>(at + static_cast<std::size_t>(n)),
                    b.data + in);
}

// Checks the segments, in counter order, against the appends: every accepted
// block lies there whole and in order; of a failed one a prefix may, ending
// at the block's start or at a granule of its segment; a segment whose trim
// failed may end in zeros.
std::string CheckStream(const std::vector<Bytes>& segments, const std::vector<Block>& blocks) {
  std::size_t b = 0;
  // Carried from one segment to the next along with b, because a block may start in one segment
  // and go on in another.
  std::int64_t in = 0;  // bytes of blocks[b] matched so far
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const Bytes& s = segments[k];
    std::size_t i = 0;
    while (i < s.size()) {
      // Zeros from here to the segment's end, with no block begun: the tail
      // of a segment whose trim failed. The next block (failed or not) is
      // looked for in the next segment, not ended here.
      if (in == 0 && AllZero(s, i)) break;
      // Passes over failed blocks that end at this offset. Take 100 accepted bytes, a failed block
      // of 70000 and then an accepted one: the failed block matches from offset 100 to 65536, no
      // longer continues there, and the accepted block is expected from that granule on. A
      // mismatch inside a granule, after the block has begun, does not end it and is reported
      // below.
      while (b < blocks.size() && !blocks[b].accepted &&
             (in == blocks[b].length ||
              ((in == 0 || i % kGranule == 0) && !Continues(s, i, blocks[b], in)))) {
        ++b;  // the failed block ends here
        in = 0;
      }
      // An accepted block is complete. The offset has not moved, so the loop starts over and
      // judges the next block, or a tail of zeros, at this same byte.
      if (b < blocks.size() && in == blocks[b].length) {
        ++b;
        in = 0;
        continue;
      }
      if (b == blocks.size() || s[i] != blocks[b].data[in]) {
        if (AllZero(s, i)) break;  // the tail of a segment whose trim failed
        std::string what = "segment " + std::to_string(k) + " offset " + std::to_string(i) +
                           ": a byte that no append put there (block " + std::to_string(b) +
                           " at " + std::to_string(in) + "); appends:";
        for (const Block& x : blocks) {
          what += " " + std::to_string(x.length) + (x.accepted ? "" : " failed");
        }
        what += "; segments:";
        for (const Bytes& y : segments) what += " " + std::to_string(y.size());
        return what;
      }
      ++i;
      ++in;
    }
  }
  // The segments are used up. Failed blocks may be absent, but an accepted one that is absent or
  // cut short is an error; only the first block looked at can have bytes matched already.
  for (; b < blocks.size(); ++b, in = 0) {
    if (blocks[b].accepted && in < blocks[b].length) {
      return "accepted block " + std::to_string(b) + " is missing from byte " + std::to_string(in) +
             " on";
    }
  }
  return {};
}

}  // namespace

std::string RunFaultScenario(const std::uint8_t* data, std::size_t size, const std::string& root,
                             const FaultHooks& hooks) {
  Reader in(data, size);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) fs::remove_all(entry.path(), ec);
  // Faults: one call in `oneIn` of the chosen kinds fails with the chosen errno.
  static constexpr int kErrors[] = {ENOSPC, EIO, ENOMEM, EINTR, EAGAIN, EDQUOT, EFBIG, EACCES};
  const std::uint64_t seed = in.Bits(4);
  // From 2 to 31, so never a fault on every call.
  const std::uint32_t oneIn = 2 + in.Byte() % 30;
  const int error = kErrors[in.Byte() % std::size(kErrors)];
  std::uint32_t calls = in.Bits(2) & hooks.callsAllowed;
  // An empty choice would mean no faults at all, so it selects every allowed kind.
  if (calls == 0) calls = hooks.callsAllowed;
  const std::int64_t limit = (1 + in.Byte() % 8) * kGranule + (in.Byte() % 2) * (in.Byte() % 4096);
  const std::int64_t step = (in.Byte() % 4) * kGranule;
  const std::string stem8 = root + "/run";  // the root is ASCII, as Root16 assumes
  const std::u16string stem(stem8.begin(), stem8.end());

  const Bytes& source = Source();
  std::vector<Block> blocks;
  std::int64_t used = 0;
  int maxCounter = -1;
  {
    // Constructed before the faults are armed, and closed before they are disarmed, so that
    // opening, appending and closing run under faults but the constructor does not.
    MemMapFileIO w(limit, step);
    hooks.arm(seed, oneIn, error, calls);
    w.OpenWriterW(stem.c_str(), u"dat", false);
    for (int call = 0; call < kMaxCalls && !in.done(); ++call) {
      const std::uint8_t op = in.Byte();
      std::int64_t n = 0;
      switch (op % 4) {
        case 0:
          n = in.Byte() % 200;
          break;
        case 1:
          n = in.Bits(2) % (3 * kGranule);
          break;
        case 2:
          n = kGranule - in.Byte() % 3;
          break;
        default:
          n = in.Bits(3) % (limit + kGranule);
          break;
      }
      n = std::min(n, kBudget - used);
      // A size of 0, drawn or left by a spent budget, ends the appends, so no Block is ever empty.
      if (n <= 0) break;
      const unsigned char* src = source.data() + used;
      const std::int64_t r = w.Append(src, n);
      if (r > 0) return "append handed the count back on an open writer";
      blocks.push_back({src, n, r == 0});
      // Advances after a failed append as well. Each block thus has its own stretch of the source,
      // which lets CheckStream tell a failed block's prefix from the start of the next one.
      used += n;
      maxCounter = std::max(maxCounter, w.CurrentSegmentCounter());
    }
    w.Close();
    hooks.disarm();
  }
  std::vector<Bytes> segments;
  for (int k = 0; k <= maxCounter; ++k) {
    // Segment 0 is run.dat, segment 1 is run1.dat. Absent ones are skipped, so the segment numbers
    // in CheckStream's messages count the files found and can be lower than the counter in the
    // name.
    const std::string name = root + "/run" + (k == 0 ? "" : std::to_string(k)) + ".dat";
    std::ifstream f(name, std::ios::binary);
    if (!f) continue;  // a segment whose creation failed
    segments.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  return CheckStream(segments, blocks);
}

}  // namespace mmf_fuzz
