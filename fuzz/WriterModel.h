// A small reference model of the segmented writer, written from its rules
// and not from its code: what names, lengths and bytes the segment files
// must have after each call. Used by the fuzz target and the fault tests.
//
// The model keeps the files on disk as a map from name (UTF-8, relative to
// the directory the writers work in) to content, where the content's size is
// the file's length: the reserve of a segment being written is zeros.
#pragma once

#include <utf8.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace mmf_model {

using Bytes = std::vector<unsigned char>;

// Results other than 0 and the count handed back.
inline constexpr std::int64_t kMappingFailed = -1;
inline constexpr std::int64_t kViewFailed = -2;
inline constexpr std::int64_t kNullData = -3;

// The file size limit (RLIMIT_FSIZE) that the process running a scenario
// sets: a growth to a length above it is refused before any space is
// allocated, every growth up to it succeeds.
inline constexpr std::int64_t kFileSizeLimit = std::int64_t{1} << 30;

// UTF-16 to UTF-8; false for an unpaired surrogate. utfcpp, an
// implementation independent of the library's own.
inline bool ToUtf8(const std::u16string& in, std::string* out) {
  out->clear();
  try {
    utf8::utf16to8(in.begin(), in.end(), std::back_inserter(*out));
  } catch (const utf8::exception&) {
    return false;
  }
  return true;
}

// The directory as the writers' rules leave it.
struct Disk {
  std::map<std::string, Bytes> files;
  // Names that are directories (a segment cannot be created there), and
  // directories that exist (a segment can be created inside).
  std::set<std::string> directories;
  // Segment files held by a live writer: no other writer may create them.
  std::set<std::string> held;

  bool CanCreate(const std::string& name) const {
    if (held.count(name) != 0 || directories.count(name) != 0) return false;
    const auto slash = name.rfind('/');
    return slash == std::string::npos || directories.count(name.substr(0, slash)) != 0;
  }
};

class WriterModel {
 public:
  // `stepArgument` becomes the growth step: its quotient by the granularity
  // (truncated), at least 1, times the granularity.
  WriterModel(Disk* disk, std::int64_t limit, std::int64_t stepArgument, std::int64_t granularity)
      : disk_(disk), limit_(limit), g_(granularity) {
    std::int64_t q = stepArgument / granularity;
    if (q <= 0) q = 1;
    step_ = q * granularity;
  }
  ~WriterModel() { Close(); }
  WriterModel(const WriterModel&) = delete;
  WriterModel& operator=(const WriterModel&) = delete;

  std::int64_t step() const { return step_; }
  bool is_open() const { return open_; }
  std::int64_t write_position() const { return wp_; }
  std::int64_t allocated() const { return size_; }
  std::int32_t counter() const { return counter_; }
  // The name of the current segment; empty when there is none or its
  // creation failed.
  const std::string& current() const { return name_; }

  // A null path or extension: nothing happens.
  void Open(const std::u16string* stem, const std::u16string* extension, bool enumerate) {
    if (stem == nullptr || extension == nullptr) return;
    if (open_) FinishSegment();  // an open writer finishes its segment; the counter runs on
    stem_ = *stem;
    ext_ = *extension;
    enumerate_ = enumerate;
    CreateNext();
    if (state_ != Seg::kNone) Extend(step_);  // one step against the empty segment
    open_ = true;
  }

  void Close() {
    if (state_ != Seg::kNone) {
      if (open_) SetLength(wp_);
      Release();
    }
    open_ = false;
    counter_ = 0;
  }

  std::int64_t Append(const unsigned char* data, std::int64_t n) {
    if (!open_ || n <= 0) return n;
    if (data == nullptr) return kNullData;
    std::int64_t remaining = n;
    while (remaining > 0) {
      EnsureSpace(remaining);
      const std::int64_t off = wp_ % g_;
      const std::int64_t len = off + remaining > g_ ? g_ - off : remaining;
      // Mapping object over the file's real length: none over a failed
      // creation or an empty file.
      if (state_ != Seg::kValid || File().empty()) return kMappingFailed;
      const std::int64_t base = wp_ - off;
      if (base + g_ > static_cast<std::int64_t>(File().size())) return kViewFailed;
      Bytes& f = File();
      std::copy(data, data + len, f.begin() + wp_);
      wp_ += len;
      data += len;
      remaining -= len;
    }
    return 0;
  }

  // The repeat form: the block `count` times; stops at the first result
  // other than 0 and returns it.
  std::int64_t Append(const unsigned char* data, std::int64_t n, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
      const std::int64_t r = Append(data, n);
      if (r != 0) return r;
    }
    return 0;
  }

  // The name of the segment with counter value `c` under the current names;
  // empty if it is not valid UTF-16.
  std::string NameFor(std::int32_t c) const {
    std::u16string n = stem_;
    const std::u16string digits = [&] {
      std::u16string d;
      for (char ch : std::to_string(c)) d.push_back(static_cast<char16_t>(ch));
      return d;
    }();
    if (enumerate_) {
      n += u'.';
      n += ext_;
      n += digits;
    } else {
      if (c > 0) n += digits;
      n += u'.';
      n += ext_;
    }
    std::string utf8;
    if (!ToUtf8(n, &utf8) || utf8.empty()) return {};
    return utf8;
  }

 private:
  enum class Seg { kNone, kInvalid, kValid };

  Bytes& File() { return disk_->files[name_]; }

  void CreateNext() {
    const std::string name = NameFor(counter_);
    ++counter_;
    wp_ = 0;
    size_ = 0;
    if (name.empty() || !disk_->CanCreate(name)) {
      state_ = Seg::kInvalid;
      name_.clear();
      return;
    }
    state_ = Seg::kValid;
    name_ = name;
    disk_->files[name_].clear();  // created empty, or an existing file emptied
    disk_->held.insert(name_);
  }

  // Extend by d: the real length grows unless the filesystem refuses; the
  // allocated length is counted as grown either way.
  void Extend(std::int64_t d) {
    if (state_ == Seg::kValid) {
      const auto target = static_cast<std::int64_t>(File().size()) + d;
      if (target <= kFileSizeLimit) File().resize(static_cast<std::size_t>(target), 0);
    }
    size_ += d;
  }

  void SetLength(std::int64_t p) {
    if (state_ == Seg::kValid) File().resize(static_cast<std::size_t>(p), 0);
    size_ = p;
  }

  void Release() {
    if (state_ == Seg::kValid) disk_->held.erase(name_);
    state_ = Seg::kNone;
    name_.clear();
  }

  // Trim and close the current segment without closing the writer.
  void FinishSegment() {
    if (state_ == Seg::kNone) return;
    if (open_) SetLength(wp_);
    Release();
  }

  void EnsureSpace(std::int64_t remaining) {
    if (state_ == Seg::kNone) CreateNext();
    if (size_ >= wp_ + g_) return;
    if (limit_ < size_ + step_) {
      SetLength(wp_);
      FinishSegment();
      CreateNext();
    }
    const std::int64_t need = wp_ - size_ + remaining;
    std::int64_t steps = need / step_;
    if (need - steps * step_ != 0) ++steps;
    Extend(steps * step_);
  }

  Disk* disk_;
  std::int64_t limit_;
  std::int64_t step_;
  std::int64_t g_;
  bool open_ = false;
  std::int32_t counter_ = 0;
  std::u16string stem_, ext_;
  bool enumerate_ = false;
  Seg state_ = Seg::kNone;
  std::string name_;
  std::int64_t wp_ = 0;
  std::int64_t size_ = 0;
};

}  // namespace mmf_model
