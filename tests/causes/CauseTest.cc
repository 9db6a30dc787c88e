// Each failure cause reaches the user: through the writer's LastFailure(),
// the C interface's mmf_last_error and mmf_last_error_message, and the
// facade's inner exception, with the append results unchanged. Every case
// runs in a child, which may drop privileges, lower its file size limit,
// arm the platform seam or mount a tmpfs of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

#include "MemMappedFileIO/MMFWriter.h"
#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/mmf.h"
#include "MemMappedFileIO/platform/Testing.h"
#include "support/TestSupport.h"

namespace MemMappedFileIO {
namespace {

using platform::testing::Syscall;

constexpr std::int64_t kG = 65536;
constexpr int kSkip = 77;  // the child could not set the case up here

// Collects what a child found wrong; the parent sees it on stderr.
class Problems {
 public:
  void Check(bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "  %s\n", what.c_str());
      ++m_Count;
    }
  }
  int ExitCode() const { return m_Count == 0 ? 0 : 1; }

 private:
  int m_Count = 0;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One way to make a segment fail. `setUp` runs in the child before the
// writer opens `stem`; it returns false when the case cannot be made here.
struct Cause {
  const char* name;
  std::int64_t step;
  std::int64_t bytes;  // appended in one call
  std::function<bool(const std::filesystem::path& dir, std::string* stem)> setUp;
  int error;
  const char* service;
  const char* systemCall;  // null: not checked
  const char* words;       // in the message, after the path
};

// The segment the writer will try, "<stem>.dat".
std::string SegmentOf(const std::string& stem) { return stem + ".dat"; }

bool DirectoryInPlace(const std::filesystem::path& dir, std::string* stem) {
  *stem = (dir / "seg").string();
  return ::mkdir(SegmentOf(*stem).c_str(), 0755) == 0;
}

// A file without write permission; as root, the child becomes nobody first.
bool ReadOnlyFile(const std::filesystem::path& dir, std::string* stem) {
  *stem = (dir / "seg").string();
  const int fd = ::open(SegmentOf(*stem).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0444);
  if (fd < 0) return false;
  ::close(fd);
  if (::geteuid() == 0) {
    if (::chmod(dir.c_str(), 0777) != 0) return false;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return false;
  }
  return true;
}

// Another writer of this layer holds the segment for the child's lifetime.
bool HeldByAnotherWriter(const std::filesystem::path& dir, std::string* stem) {
  *stem = (dir / "seg").string();
  static MemMapFileIO* holder = nullptr;
  holder = new MemMapFileIO(mmf_test::kLarge, kG);
  holder->OpenWriterW(mmf_test::ToU16(*stem).c_str(), u"dat", false);
  return holder->CurrentSegmentCounter() == 0 && holder->LastFailure().error == 0;
}

// Every allocation is refused as on a full disk, through the seam.
bool DiskFullBySeam(const std::filesystem::path& dir, std::string* stem) {
  *stem = (dir / "seg").string();
  platform::testing::FailSyscall(Syscall::kFallocate, ENOSPC, 1, true);
  return true;
}

// A real 256 KiB tmpfs in a mount namespace of the child's own.
bool DiskFullTmpfs(const std::filesystem::path& dir, std::string* stem) {
  const std::filesystem::path mnt = dir / "mnt";
  std::filesystem::create_directory(mnt);
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) return false;
  *stem = (mnt / "seg").string();
  return true;
}

// A growth step past the process's file size limit.
bool StepPastFileSizeLimit(const std::filesystem::path& dir, std::string* stem) {
  *stem = (dir / "seg").string();
  const struct rlimit limit = {1 << 20, RLIM_INFINITY};
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

const Cause kCauses[] = {
    {"DirectoryInPlaceOfSegment", kG, 100, DirectoryInPlace, EISDIR, "CreateFileW", nullptr,
     "Is a directory"},
    {"ReadOnlyFile", kG, 100, ReadOnlyFile, EACCES, "CreateFileW", "open", "Permission denied"},
    {"HeldByAnotherWriter", kG, 100, HeldByAnotherWriter, EWOULDBLOCK, "CreateFileW", "fcntl",
     "held by another writer"},
    {"DiskFullBySeam", kG, 3 * kG, DiskFullBySeam, ENOSPC, "SetEndOfFile", "fallocate",
     "No space left on device"},
    {"DiskFullTmpfs", kG, 1 << 20, DiskFullTmpfs, ENOSPC, "SetEndOfFile", "fallocate",
     "No space left on device"},
    {"StepPastFileSizeLimit", 2 << 20, 100, StepPastFileSizeLimit, EFBIG, "SetEndOfFile", nullptr,
     "File too large"},
};

enum class Front { kWriter, kCInterface, kFacade };

struct CauseCase {
  const Cause* cause;
  Front front;
};

// gtest's own output names the case instead of dumping its bytes.
void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.cause->name; }

std::string CaseName(const ::testing::TestParamInfo<CauseCase>& info) {
  static const char* const kFronts[] = {"Writer", "CInterface", "Facade"};
  return std::string(info.param.cause->name) + "_" + kFronts[static_cast<int>(info.param.front)];
}

std::vector<CauseCase> AllCases() {
  std::vector<CauseCase> cases;
  for (const Cause& cause : kCauses) {
    for (Front front : {Front::kWriter, Front::kCInterface, Front::kFacade}) {
      cases.push_back({&cause, front});
    }
  }
  return cases;
}

// The message names the segment, the cause and the service.
void CheckMessage(Problems& p, const Cause& c, const std::string& segment,
                  const std::string& message) {
  p.Check(message.rfind(segment + ": ", 0) == 0,
          "message does not start with the segment: " + message);
  p.Check(Contains(message, c.words), "message lacks \"" + std::string(c.words) + "\": " + message);
  p.Check(Contains(message, std::string("(") + c.service),
          "message lacks the service " + std::string(c.service) + ": " + message);
}

int ThroughWriter(const Cause& c, const std::string& stem) {
  Problems p;
  const std::vector<unsigned char> data(static_cast<std::size_t>(c.bytes), 0x5A);
  MemMapFileIO w(mmf_test::kLarge, c.step);
  w.OpenWriterW(mmf_test::ToU16(stem).c_str(), u"dat", false);
  const std::int64_t result = w.Append(data.data(), c.bytes);
  p.Check(result == kAppendMappingFailed || result == kAppendViewFailed,
          "append result " + std::to_string(result));
  const WriterFailure& f = w.LastFailure();
  p.Check(f.error == c.error, "errno " + std::to_string(f.error));
  p.Check(f.service == c.service, "service " + f.service);
  if (c.systemCall != nullptr) p.Check(f.systemCall == c.systemCall, "call " + f.systemCall);
  p.Check(f.path == SegmentOf(stem), "path " + f.path);
  CheckMessage(p, c, SegmentOf(stem), f.Message());
  // A later append of the same segment keeps the cause.
  (void)w.Append(data.data(), c.bytes);
  p.Check(w.LastFailure().error == c.error, "a later failure replaced the cause");
  return p.ExitCode();
}

int ThroughCInterface(const Cause& c, const std::string& stem) {
  Problems p;
  const std::vector<unsigned char> data(static_cast<std::size_t>(c.bytes), 0x5A);
  mmf_writer* w = mmf_create(mmf_test::kLarge, c.step);
  p.Check(w != nullptr, "mmf_create");
  if (w == nullptr) return p.ExitCode();
  p.Check(mmf_open_utf8(w, stem.c_str(), "dat", 0) == MMF_OK, "mmf_open_utf8");
  const int64_t result = mmf_append(w, data.data(), c.bytes);
  p.Check(result == MMF_MAPPING_FAILED || result == MMF_VIEW_FAILED,
          "append result " + std::to_string(result));
  p.Check(mmf_last_error(w) == c.error, "mmf_last_error " + std::to_string(mmf_last_error(w)));
  char buf[4096];
  const size_t length = mmf_last_error_message(w, buf, sizeof buf);
  p.Check(length == std::string(buf).size(), "the length returned is not the line's");
  CheckMessage(p, c, SegmentOf(stem), buf);
  mmf_destroy(w);
  return p.ExitCode();
}

int ThroughFacade(const Cause& c, const std::string& stem) {
  Problems p;
  const std::vector<unsigned char> data(static_cast<std::size_t>(c.bytes), 0x5A);
  MMFWriter w(mmf_test::kLarge, c.step);
  w.Open(host::String(stem), host::String("dat"), false);
  try {
    w.Append(host::IntPtr(data.data()), c.bytes);
    p.Check(false, "the append did not raise");
  } catch (const host::Exception& e) {
    p.Check(typeid(e) == typeid(host::Exception), "not exactly host::Exception");
    p.Check(e.Message().View() == u"Internal memory Allocation Error !!! ",
            std::string("message changed: ") + e.what());
    const auto* inner = dynamic_cast<const host::IOException*>(e.InnerException());
    p.Check(inner != nullptr, "no host::IOException inside");
    if (inner != nullptr) {
      p.Check(inner->ErrorCode() == c.error, "inner errno " + std::to_string(inner->ErrorCode()));
      CheckMessage(p, c, SegmentOf(stem), inner->Message().ToUtf8());
    }
  }
  return p.ExitCode();
}

class CauseTest : public mmf_test::TempDirTest, public ::testing::WithParamInterface<CauseCase> {};

TEST_P(CauseTest, NamesTheRealCause) {
  const Cause& c = *GetParam().cause;
  const Front front = GetParam().front;
  const std::filesystem::path directory = dir();
  const mmf_test::ChildResult child = mmf_test::RunInChild([&]() -> int {
    std::string stem;
    if (!c.setUp(directory, &stem)) return kSkip;
    switch (front) {
      case Front::kWriter:
        return ThroughWriter(c, stem);
      case Front::kCInterface:
        return ThroughCInterface(c, stem);
      case Front::kFacade:
        return ThroughFacade(c, stem);
    }
    return 1;
  });
  ASSERT_TRUE(child.exited) << "the child died of signal " << child.signal;
  if (child.exitCode == kSkip) GTEST_SKIP() << "this case cannot be set up here";
  EXPECT_EQ(child.exitCode, 0) << "see the child's findings above";
}

INSTANTIATE_TEST_SUITE_P(Causes, CauseTest, ::testing::ValuesIn(AllCases()), CaseName);

// Without a failure there is no cause, and an open from the closed state
// forgets the last one.
class NoCauseTest : public mmf_test::TempDirTest {};

TEST_F(NoCauseTest, NoFailureNoCauseAndAnOpenFromClosedForgetsIt) {
  const std::vector<unsigned char> data(1000, 1);
  MemMapFileIO w(mmf_test::kLarge, kG);
  EXPECT_EQ(w.LastFailure().error, 0);
  w.OpenWriterW(Path16("ok").c_str(), u"dat", false);
  ASSERT_EQ(w.Append(data.data(), 1000), 0);
  EXPECT_EQ(w.LastFailure().error, 0);
  EXPECT_EQ(w.LastFailure().Message(), "");
  w.Close();

  ASSERT_EQ(::mkdir(Path("bad.dat").c_str(), 0755), 0);
  w.OpenWriterW(Path16("bad").c_str(), u"dat", false);
  EXPECT_EQ(w.Append(data.data(), 1000), kAppendMappingFailed);
  EXPECT_EQ(w.LastFailure().error, EISDIR);
  // Reopening an open writer keeps it; opening from the closed state does
  // not.
  w.OpenWriterW(Path16("ok").c_str(), u"dat", false);
  EXPECT_EQ(w.LastFailure().error, EISDIR);
  w.Close();
  w.OpenWriterW(Path16("ok").c_str(), u"dat", false);
  EXPECT_EQ(w.LastFailure().error, 0);
}

TEST_F(NoCauseTest, CInterfaceWithoutFailureAndForNull) {
  EXPECT_EQ(mmf_last_error(nullptr), 0);
  char buf[8] = "x";
  EXPECT_EQ(mmf_last_error_message(nullptr, buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "");
  mmf_writer* w = mmf_create(mmf_test::kLarge, kG);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(mmf_last_error(w), 0);
  EXPECT_EQ(mmf_last_error_message(w, nullptr, 0), 0u);
  mmf_destroy(w);
}

TEST_F(NoCauseTest, CInterfaceMessageIsCutAsSnprintfCuts) {
  ASSERT_EQ(::mkdir(Path("seg.dat").c_str(), 0755), 0);
  mmf_writer* w = mmf_create(mmf_test::kLarge, kG);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(mmf_open_utf8(w, Path("seg").c_str(), "dat", 0), MMF_OK);
  const char data[4] = {1, 2, 3, 4};
  ASSERT_EQ(mmf_append(w, data, 4), MMF_MAPPING_FAILED);
  const size_t full = mmf_last_error_message(w, nullptr, 0);
  std::vector<char> whole(full + 1);
  ASSERT_EQ(mmf_last_error_message(w, whole.data(), whole.size()), full);
  char small[8];
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(mmf_last_error_message(w, small, sizeof small), full);
  EXPECT_EQ(std::string(small), std::string(whole.data(), 7));
  mmf_destroy(w);
}

// Failures that are not the platform's have no inner exception, and the
// facade's messages stay as they are.
TEST_F(NoCauseTest, FacadeFailuresWithoutPlatformCauseHaveNoInnerException) {
  MMFWriter w(mmf_test::kLarge, kG);
  w.Open(host::String(Path("ok")), host::String("dat"), false);
  const char data[4] = {1, 2, 3, 4};
  try {
    w.Append(host::IntPtr(data), -5);
    FAIL() << "a negative count did not raise";
  } catch (const host::Exception& e) {
    EXPECT_EQ(e.Message().View(), u"Internal memory Allocation Error !!! ");
    EXPECT_EQ(e.InnerException(), nullptr);
  }
  w.Close();
  try {
    w.Append(host::IntPtr(data), 4);
    FAIL() << "an append on a closed writer did not raise";
  } catch (const host::Exception& e) {
    EXPECT_EQ(e.Message().View(), u"Internal memory Block Error !!! ");
    EXPECT_EQ(e.InnerException(), nullptr);
  }
}

}  // namespace
}  // namespace MemMappedFileIO
