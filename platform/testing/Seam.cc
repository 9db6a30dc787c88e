// The test seam's control: faults, counters and replaced entries of the
// platform layer's system call table.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../src/Syscalls.h"
#include "MemMappedFileIO/platform/Testing.h"
#include "MemMappedFileIO/platform/ViewEpoch.h"

namespace MemMappedFileIO::platform::testing {
namespace {

struct Fault {
  bool armed = false;
  bool persistent = false;
  std::uint64_t failAt = 0;  // call number (1-based) of the first failure
  int error = 0;
};

constexpr std::size_t kCalls = static_cast<std::size_t>(Syscall::kCount);

struct RandomFaults {
  bool armed = false;
  std::uint64_t state = 0;  // xorshift64 state, never 0 while armed
  std::uint32_t oneIn = 0;
  int error = 0;
  std::uint64_t calls = 0;
  std::uint64_t failed = 0;
};

struct Seam {
  std::mutex mutex;
  SyscallTable table = sys::kRealSyscalls;
  std::array<Fault, kCalls> faults{};
  std::array<std::uint64_t, kCalls> counts{};
  RandomFaults random;
};

Seam& TheSeam() {
  static Seam seam;
  return seam;
}

// Returns the errno to fail `call` with, or 0 to run it. Counts the call.
int Check(Syscall call) {
  Seam& seam = TheSeam();
  std::lock_guard<std::mutex> lock(seam.mutex);
  const auto i = static_cast<std::size_t>(call);
  const std::uint64_t n = ++seam.counts[i];
  RandomFaults& random = seam.random;
  if (random.armed && (random.calls >> i & 1u) != 0) {
    std::uint64_t x = random.state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    random.state = x;
    if (x % random.oneIn == 0) {
      ++random.failed;
      return random.error;
    }
  }
  Fault& fault = seam.faults[i];
  if (!fault.armed || n < fault.failAt) return 0;
  if (!fault.persistent) fault.armed = false;
  return fault.error;
}

const sys::Interposer& TheInterposer() {
  static const sys::Interposer interposer{Check, &TheSeam().table};
  return interposer;
}

// Installing or removing the seam ends every kept view's standing (see
// ViewEpoch.h): the next piece reaches the services, and through them the
// seam.
void Arm() {
  sys::g_interposer.store(&TheInterposer(), std::memory_order_release);
  BumpViewEpochs();
}

// Puts the real entries back where one was replaced. An unchanged table is
// not written: a background thread of the code under test (a flusher, a
// checksum thread) may be reading its entries right now, outside the lock.
void RestoreTable(Seam& seam) {
  if (std::memcmp(&seam.table, &sys::kRealSyscalls, sizeof seam.table) != 0) {
    seam.table = sys::kRealSyscalls;
  }
}

// The power-loss model. Files are known by identity (a new one for each file
// a creating open makes, so that a reused inode number is another file);
// each has the image stable storage holds of it: the bytes and the length
// its last flush found. Names are known by path: the durable names are the
// ones a flush of their directory found, each with the identity it named.
struct PowerLossModel {
  std::mutex mutex;
  bool on = false;
  bool cut = false;  // the power is off: nothing becomes durable any more
  std::string root;  // canonical; files under it are tracked
  std::uint64_t nextId = 1;
  std::map<std::pair<dev_t, ino_t>, std::uint64_t> ids;
  std::map<std::uint64_t, std::vector<unsigned char>> images;
  std::map<std::string, std::uint64_t> durableNames;
  std::set<std::string> paths;  // every name under the root seen made, moved or removed
  std::map<std::string, off_t> lengthsAtCut;
  std::uint64_t flushes = 0;  // fsync and fdatasync calls seen while on
  std::uint64_t cutAt = 0;    // the flush before which the power goes; 0: none

  // Forgets every file and flush; on (tracking files under `under`) or off.
  void Reset(bool turnOn, std::string under) {
    on = turnOn;
    cut = false;
    root = std::move(under);
    ids.clear();
    images.clear();
    durableNames.clear();
    paths.clear();
    lengthsAtCut.clear();
    flushes = 0;
    cutAt = 0;
  }
};

PowerLossModel& TheModel() {
  static PowerLossModel model;
  return model;
}

// `path` with its directory made canonical (the name itself may be gone);
// empty where the directory cannot be resolved.
std::string Canonical(const char* path) {
  std::string p = path;
  const std::size_t slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) return {};
  std::string out = resolved;
  if (out != "/") out += '/';
  return out + name;
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool Under(const PowerLossModel& model, const std::string& path) {
  return !path.empty() && path.size() > model.root.size() &&
         path.compare(0, model.root.size(), model.root) == 0 && path[model.root.size()] == '/';
}

// The path an open descriptor names now, canonical.
std::string PathOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return {};
  return std::string(target, static_cast<std::size_t>(n));
}

// Every byte of the file `fd` is open on, read through a descriptor of its
// own (`fd` may be write-only or its name gone).
bool ReadWhole(int fd, std::vector<unsigned char>* bytes) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const int own = ::open(link, O_RDONLY | O_CLOEXEC);
  if (own < 0) return false;
  bytes->clear();
  unsigned char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::pread(own, buffer, sizeof buffer, static_cast<off_t>(bytes->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes->insert(bytes->end(), buffer, buffer + n);
  }
  ::close(own);
  return ok;
}

// A file seen for the first time that the model did not see made: it was
// there before, on stable storage as it is now, under the name it has.
std::uint64_t Adopt(PowerLossModel& model, int fd, const struct stat& st, const std::string& path) {
  const std::uint64_t id = model.nextId++;
  model.ids[{st.st_dev, st.st_ino}] = id;
  (void)ReadWhole(fd, &model.images[id]);
  if (!path.empty() && model.paths.insert(path).second) model.durableNames[path] = id;
  return id;
}

// The power goes: lengths are taken for the files that show them after it.
void Cut(PowerLossModel& model) {
  model.cut = true;
  for (const std::string& path : model.paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      model.lengthsAtCut[path] = st.st_size;
    }
  }
}

// Before a flush: counts it, and the power goes where it was asked to go
// before this one.
void BeforeFlush() {
  PowerLossModel& model = TheModel();
  std::lock_guard<std::mutex> lock(model.mutex);
  if (!model.on) return;
  ++model.flushes;
  if (!model.cut && model.cutAt != 0 && model.flushes >= model.cutAt) Cut(model);
}

int ModelOpen(const char* path, int flags, mode_t mode) {
  PowerLossModel& model = TheModel();
  const std::string canonical = Canonical(path);
  struct stat before {};
  const bool existed = ::lstat(path, &before) == 0;
  const int fd = sys::kRealSyscalls.open(path, flags, mode);
  if (fd < 0) return fd;
  const int saved = errno;
  std::lock_guard<std::mutex> lock(model.mutex);
  struct stat st {};
  if (model.on && Under(model, canonical) && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    const bool created = (flags & O_CREAT) != 0 && !existed;
    if (created) {
      model.paths.insert(canonical);
      if (!model.cut) {
        const std::uint64_t id = model.nextId++;
        model.ids[key] = id;
        model.images[id].clear();
      }
    } else if (!model.cut && model.ids.find(key) == model.ids.end()) {
      (void)Adopt(model, fd, st, canonical);
    }
  }
  errno = saved;
  return fd;
}

// A flush of `fd`: a file's image becomes its bytes and length now; a
// directory's names under the root become durable as they stand now.
void Flushed(int fd) {
  PowerLossModel& model = TheModel();
  std::lock_guard<std::mutex> lock(model.mutex);
  if (!model.on || model.cut) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    const std::string dir = PathOf(fd);
    for (const std::string& path : model.paths) {
      if (DirectoryOf(path) != dir) continue;
      struct stat now {};
      if (::lstat(path.c_str(), &now) != 0) {
        model.durableNames.erase(path);
        continue;
      }
      const auto it = model.ids.find({now.st_dev, now.st_ino});
      if (it != model.ids.end()) model.durableNames[path] = it->second;
    }
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  const auto it = model.ids.find({st.st_dev, st.st_ino});
  if (it == model.ids.end()) {
    const std::string path = PathOf(fd);
    if (Under(model, path)) (void)Adopt(model, fd, st, path);
    return;
  }
  (void)ReadWhole(fd, &model.images[it->second]);
}

// A flush through the real call `flush`, the file's state taken as durable
// once it succeeded; errno is the call's.
int ModelFlush(int (*flush)(int), int fd) {
  BeforeFlush();
  const int r = flush(fd);
  const int saved = errno;
  if (r == 0) Flushed(fd);
  errno = saved;
  return r;
}

int ModelFsync(int fd) { return ModelFlush(sys::kRealSyscalls.fsync, fd); }

// Takes the length with the bytes, as fdatasync does where the length
// changed.
int ModelFdatasync(int fd) { return ModelFlush(sys::kRealSyscalls.fdatasync, fd); }

void NameChanged(const char* path) {
  PowerLossModel& model = TheModel();
  const std::string canonical = Canonical(path);
  std::lock_guard<std::mutex> lock(model.mutex);
  if (model.on && Under(model, canonical)) model.paths.insert(canonical);
}

int ModelRename(const char* from, const char* to) {
  // Both names are known before the call: `from` is gone after it.
  NameChanged(from);
  NameChanged(to);
  return sys::kRealSyscalls.rename(from, to);
}

int ModelUnlink(const char* path) {
  NameChanged(path);
  return sys::kRealSyscalls.unlink(path);
}

// Writes `bytes` as the whole of a new file at `path`, `length` bytes long
// (zeros past the bytes).
bool WriteImage(const std::string& path, const std::vector<unsigned char>& bytes, off_t length) {
  (void)::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (ok && length > static_cast<off_t>(bytes.size())) ok = ::ftruncate(fd, length) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok;
}

}  // namespace

SyscallTable& Syscalls() {
  // Replacing an entry only takes effect while the seam is armed.
  Arm();
  return TheSeam().table;
}

void ResetSyscalls() {
  std::lock_guard<std::mutex> lock(TheSeam().mutex);
  RestoreTable(TheSeam());
}

void FailSyscall(Syscall call, int error, int nth, bool persistent) {
  Seam& seam = TheSeam();
  {
    std::lock_guard<std::mutex> lock(seam.mutex);
    const auto i = static_cast<std::size_t>(call);
    Fault& fault = seam.faults[i];
    fault.armed = true;
    fault.persistent = persistent;
    fault.failAt = seam.counts[i] + static_cast<std::uint64_t>(nth < 1 ? 1 : nth);
    fault.error = error;
  }
  Arm();
}

void CountSyscalls() { Arm(); }

void FailRandomly(std::uint64_t seed, std::uint32_t oneIn, int error, std::uint64_t calls) {
  Seam& seam = TheSeam();
  {
    std::lock_guard<std::mutex> lock(seam.mutex);
    RandomFaults& random = seam.random;
    random.armed = oneIn > 0 && error != 0;
    random.state = seed * 0x9E3779B97F4A7C15ull + 1;
    if (random.state == 0) random.state = 1;
    random.oneIn = oneIn;
    random.error = error;
    random.calls = calls;
    random.failed = 0;
  }
  Arm();
}

std::uint64_t RandomFailures() {
  Seam& seam = TheSeam();
  std::lock_guard<std::mutex> lock(seam.mutex);
  return seam.random.failed;
}

void ClearFaults() {
  Seam& seam = TheSeam();
  std::lock_guard<std::mutex> lock(seam.mutex);
  {
    PowerLossModel& model = TheModel();
    std::lock_guard<std::mutex> modelLock(model.mutex);
    model.Reset(false, {});
  }
  sys::g_interposer.store(nullptr, std::memory_order_release);
  BumpViewEpochs();
  RestoreTable(seam);
  seam.faults = {};
  seam.counts = {};
  seam.random = {};
}

std::uint64_t SyscallCount(Syscall call) {
  Seam& seam = TheSeam();
  std::lock_guard<std::mutex> lock(seam.mutex);
  return seam.counts[static_cast<std::size_t>(call)];
}

bool StartPowerLossModel(const std::string& directory) {
  char resolved[PATH_MAX];
  if (::realpath(directory.c_str(), resolved) == nullptr) return false;
  Seam& seam = TheSeam();
  {
    std::lock_guard<std::mutex> lock(seam.mutex);
    PowerLossModel& model = TheModel();
    std::lock_guard<std::mutex> modelLock(model.mutex);
    model.Reset(true, resolved);
    seam.table.open = ModelOpen;
    seam.table.fsync = ModelFsync;
    seam.table.fdatasync = ModelFdatasync;
    seam.table.rename = ModelRename;
    seam.table.unlink = ModelUnlink;
  }
  Arm();
  return true;
}

void CutPower() {
  PowerLossModel& model = TheModel();
  std::lock_guard<std::mutex> lock(model.mutex);
  if (model.on && !model.cut) Cut(model);
}

void CutPowerAtFlush(std::uint64_t nth) {
  PowerLossModel& model = TheModel();
  std::lock_guard<std::mutex> lock(model.mutex);
  model.cutAt = nth == 0 ? 0 : model.flushes + nth;
}

std::uint64_t FlushesSeen() {
  PowerLossModel& model = TheModel();
  std::lock_guard<std::mutex> lock(model.mutex);
  return model.flushes;
}

bool PowerCut() {
  PowerLossModel& model = TheModel();
  std::lock_guard<std::mutex> lock(model.mutex);
  return model.cut;
}

bool RestoreAfterPowerLoss(PowerLossLeaves leaves, std::vector<std::string>* removed) {
  PowerLossModel& model = TheModel();
  std::lock_guard<std::mutex> lock(model.mutex);
  if (!model.on || !model.cut) return false;
  bool ok = true;
  for (const std::string& path : model.paths) {
    const auto durable = model.durableNames.find(path);
    if (durable == model.durableNames.end()) {
      if (::unlink(path.c_str()) == 0 && removed != nullptr) removed->push_back(path);
      continue;
    }
    const std::vector<unsigned char>& image = model.images[durable->second];
    off_t length = static_cast<off_t>(image.size());
    const auto atCut = model.lengthsAtCut.find(path);
    if (leaves == PowerLossLeaves::kZerosPastTheFlushedLength &&
        atCut != model.lengthsAtCut.end()) {
      length = std::max(length, atCut->second);
    }
    ok = WriteImage(path, image, length) && ok;
  }
  model.on = false;
  return ok;
}

}  // namespace MemMappedFileIO::platform::testing
