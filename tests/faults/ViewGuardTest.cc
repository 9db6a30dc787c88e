// The SIGBUS guard: faults in the armed view range become failed copies;
// every other fault still reaches the handler installed before.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "FaultTestUtil.h"
#include "MemMappedFileIO/platform/Testing.h"
#include "MemMappedFileIO/platform/ViewGuard.h"

namespace MemMappedFileIO {
namespace {

using fault_test::kG;
using fault_test::RunChecksInChild;
namespace pt = platform::testing;

const long kPage = ::sysconf(_SC_PAGESIZE);

// A shared mapping of two pages over a file one page long: writing the
// second page raises SIGBUS.
struct PastEndMapping {
  explicit PastEndMapping(const std::string& path) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, kPage), 0);
    base = static_cast<unsigned char*>(
        ::mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    EXPECT_NE(base, MAP_FAILED);
  }
  ~PastEndMapping() {
    ::munmap(base, 2 * kPage);
    ::close(fd);
  }
  unsigned char* past_end() const { return base + kPage; }
  int fd = -1;
  unsigned char* base = nullptr;
};

class ViewGuardTest : public mmf_test::TempDirTest {};

TEST_F(ViewGuardTest, CopiesWhenNothingFaults) {
  const auto src = mmf_test::Pattern(10000, 1);
  std::vector<unsigned char> dst(10000);
  ASSERT_TRUE(platform::GuardedCopyToView(dst.data(), src.data(), src.size()));
  EXPECT_EQ(dst, src);
  EXPECT_TRUE(platform::GuardedCopyToView(dst.data(), src.data(), 0));
}

// Every copy: the fault-table one that GuardedCopyToView runs here, in both
// of its variants past 2 KiB (rep movsb and SSE2 moves), and the portable
// one; over every size class of the copy routine, the edges of the vector
// rounds and a few alignments: exactly the bytes asked for land, and none
// around them.
using CopyFn = bool (*)(void*, const void*, std::size_t);
using platform::CopyVariant;
struct NamedCopy {
  const char* name;
  CopyFn copy;
  CopyVariant variant;  // the variant the fault-table copy runs with
};
const NamedCopy kCopies[] = {
    {"fault table, string moves", platform::GuardedCopyToView, CopyVariant::kStringMoves},
    {"fault table, vector moves", platform::GuardedCopyToView, CopyVariant::kVectorMoves},
    {"portable", platform::GuardedCopyToViewPortable, CopyVariant::kPortable}};
const std::size_t kSizes[] = {0,   1,    2,    3,    4,    5,    7,    8,    9,    15,
                              16,  17,   31,   32,   33,   48,   63,   64,   65,   79,
                              80,  81,   95,   127,  128,  129,  143,  191,  255,  256,
                              257, 1000, 2047, 2048, 2049, 4095, 4096, 4097, 65536};

// Runs `check` once per copy, with the fault-table copy set to its variant;
// the variant chosen for this processor is in force again afterwards.
template <typename Check>
void ForEachCopy(Check check) {
  const CopyVariant chosen = platform::ChosenCopyVariant();
  for (const NamedCopy& c : kCopies) {
    platform::UseCopyVariant(c.variant);
    check(c);
  }
  platform::UseCopyVariant(chosen);
}

TEST_F(ViewGuardTest, CopiesExactlyTheBytesOfEverySize) {
  ForEachCopy([&](const NamedCopy& c) {
    for (const std::size_t n : kSizes) {
      for (const std::size_t shift : {0, 1, 7, 9, 15}) {
        const auto src = mmf_test::Pattern(n + 16, static_cast<std::uint32_t>(n));
        std::vector<unsigned char> dst(n + 64, 0xEE);
        ASSERT_TRUE(c.copy(dst.data() + 16 + shift, src.data() + shift, n)) << c.name << " " << n;
        for (std::size_t i = 0; i < dst.size(); ++i) {
          const bool inside = i >= 16 + shift && i < 16 + shift + n;
          ASSERT_EQ(dst[i], inside ? src[i - 16] : 0xEE)
              << c.name << ": size " << n << ", shift " << shift << ", byte " << i;
        }
      }
    }
  });
}

// The variant follows the processor: rep movsb only where it runs at full
// speed (ERMS or FSRM, CPUID leaf 7).
TEST_F(ViewGuardTest, CopyVariantFollowsTheProcessor) {
#if MMF_VIEW_GUARD_FAULT_TABLE
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  const bool fast = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 &&
                    ((ebx & (1u << 9)) != 0 || (edx & (1u << 4)) != 0);
  EXPECT_EQ(platform::ChosenCopyVariant(),
            fast ? CopyVariant::kStringMoves : CopyVariant::kVectorMoves);
#else
  EXPECT_EQ(platform::ChosenCopyVariant(), CopyVariant::kPortable);
#endif
}

// Every size class fails cleanly when only its last destination byte lies
// past the end of the file, and when all of it does.
TEST_F(ViewGuardTest, EverySizeFailsOnAFaultAtItsLastByte) {
  EXPECT_CHILD_OK(RunChecksInChild([&] {
    PastEndMapping m(Path("short"));
    const auto src = mmf_test::Pattern(kPage, 6);
    ForEachCopy([&](const NamedCopy& c) {
      for (const std::size_t n : kSizes) {
        if (n == 0 || n > static_cast<std::size_t>(kPage)) continue;
        const std::uint64_t before = platform::ViewFaultsCaught();
        EXPECT_FALSE(c.copy(m.past_end() - (n - 1), src.data(), n)) << c.name << " " << n;
        EXPECT_FALSE(c.copy(m.past_end() + std::min<std::size_t>(8, kPage - n), src.data(), n))
            << c.name << " " << n;
        EXPECT_EQ(platform::ViewFaultsCaught() - before, 2u) << c.name << " " << n;
        EXPECT_TRUE(c.copy(m.past_end() - n, src.data(), n)) << c.name << " " << n;
      }
    });
    return 0;
  }));
}

// A source guarded by GuardedSource (a mapping of an input file cut under
// it): a fault reading it fails the copy, in every variant, at its first and
// at its last byte; the scope's end guards the source no longer (a nested
// scope restores the outer one), so a later fault there is SIGBUS again.
TEST_F(ViewGuardTest, GuardedSourceFailsTheCopyInsteadOfSigbus) {
  EXPECT_CHILD_OK(RunChecksInChild([&] {
    PastEndMapping m(Path("short"));
    std::vector<unsigned char> dst(kPage);
    ForEachCopy([&](const NamedCopy& c) {
      const platform::GuardedSource outer(m.base, 2 * kPage);
      for (const std::size_t n : kSizes) {
        if (n == 0 || n > static_cast<std::size_t>(kPage)) continue;
        const std::uint64_t before = platform::ViewFaultsCaught();
        EXPECT_FALSE(c.copy(dst.data(), m.past_end() - (n - 1), n)) << c.name << " " << n;
        {
          const platform::GuardedSource inner(m.past_end(), n);
          EXPECT_FALSE(c.copy(dst.data(), m.past_end(), n)) << c.name << " " << n;
        }
        EXPECT_FALSE(c.copy(dst.data(), m.past_end(), n)) << c.name << " " << n;  // outer again
        EXPECT_EQ(platform::ViewFaultsCaught() - before, 3u) << c.name << " " << n;
        EXPECT_TRUE(c.copy(dst.data(), m.past_end() - n, n)) << c.name << " " << n;
      }
    });
    return 0;
  }));
  // Outside the scope a fault in the source is not the guard's: the copy
  // never returns (SIGBUS kills the child, or the sanitizer's own handler
  // ends it).
  const auto copyNeverReturned = [](int status) {
    return !WIFEXITED(status) || (WEXITSTATUS(status) != 2 && WEXITSTATUS(status) != 3);
  };
  EXPECT_EXIT(
      {
        PastEndMapping m(Path("short"));
        std::vector<unsigned char> dst(64);
        { const platform::GuardedSource gone(m.past_end(), 64); }
        const bool copied = platform::GuardedCopyToView(dst.data(), m.past_end(), dst.size());
        ::_exit(copied ? 3 : 2);
      },
      copyNeverReturned, "");
}

// A thread that blocks every signal (as sigwait and signalfd workers do)
// would be killed by the kernel on a fault it cannot deliver. Its copies
// fail like anyone's, and its mask is as it was afterwards.
TEST_F(ViewGuardTest, ThreadThatBlocksFaultSignalsGetsAFailedCopy) {
  EXPECT_CHILD_OK(RunChecksInChild([&] {
    PastEndMapping m(Path("short"));
    const auto src = mmf_test::Pattern(kPage, 7);
    std::thread worker([&] {
      sigset_t all;
      sigfillset(&all);
      EXPECT_EQ(pthread_sigmask(SIG_BLOCK, &all, nullptr), 0);
      for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(platform::GuardedCopyToView(m.base + 100, src.data(), kPage));
        EXPECT_TRUE(platform::GuardedCopyToView(m.base, src.data(), 64));
      }
      sigset_t now;
      EXPECT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
      EXPECT_TRUE(sigismember(&now, SIGBUS));
      EXPECT_TRUE(sigismember(&now, SIGSEGV));
      // A thread that unblocks again is looked at anew after a mapping.
      EXPECT_EQ(pthread_sigmask(SIG_UNBLOCK, &all, nullptr), 0);
      platform::RecheckThreadSignalMask();
      EXPECT_FALSE(platform::GuardedCopyToView(m.past_end(), src.data(), 16));
    });
    worker.join();
    return 0;
  }));
}

// A fault in the destination fails the copy, again and again (the signal
// mask is restored each time), and the process goes on; also when the
// handler runs on an alternate signal stack.
TEST_F(ViewGuardTest, FaultInDestinationFailsTheCopyEveryTime) {
  EXPECT_CHILD_OK(RunChecksInChild([&] {
    std::vector<unsigned char> altStack(1 << 16);
    stack_t ss = {};
    ss.ss_sp = altStack.data();
    ss.ss_size = altStack.size();
    EXPECT_EQ(sigaltstack(&ss, nullptr), 0);
    const auto src = mmf_test::Pattern(2 * kPage, 2);
    PastEndMapping m(Path("short"));
    void* readOnly = ::mmap(nullptr, kPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const std::uint64_t before = platform::ViewFaultsCaught();
    for (int i = 0; i < 3; ++i) {
      // Straddling the end of file: SIGBUS on the second page.
      EXPECT_FALSE(platform::GuardedCopyToView(m.base + 100, src.data(), kPage));
      // SIGSEGV inside the armed range.
      EXPECT_FALSE(platform::GuardedCopyToView(readOnly, src.data(), 16));
    }
    EXPECT_EQ(platform::ViewFaultsCaught() - before, 6u);
    EXPECT_TRUE(platform::GuardedCopyToView(m.base, src.data(), kPage));
    sigset_t mask;
    EXPECT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
    EXPECT_FALSE(sigismember(&mask, SIGBUS));
    EXPECT_FALSE(sigismember(&mask, SIGSEGV));
    ss.ss_flags = SS_DISABLE;
    EXPECT_EQ(sigaltstack(&ss, nullptr), 0);
    return 0;
  }));
}

// Each thread has its own armed range: faults on several threads at once
// each fail their own copy only.
TEST_F(ViewGuardTest, ThreadsFaultIndependently) {
  EXPECT_CHILD_OK(RunChecksInChild([&] {
    PastEndMapping m(Path("short"));
    const auto src = mmf_test::Pattern(kPage, 3);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        std::vector<unsigned char> own(kPage);
        for (int i = 0; i < 500; ++i) {
          const bool faulting = (i + t) % 2 == 0;
          const bool ok = faulting
                              ? platform::GuardedCopyToView(m.past_end() + t * 128, src.data(), 64)
                              : platform::GuardedCopyToView(own.data(), src.data(), kPage);
          if (ok == faulting) ++wrong;
        }
        if (std::memcmp(own.data(), src.data(), kPage) != 0) ++wrong;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    return 0;
  }));
}

// What the process had installed for SIGBUS/SIGSEGV before the guard.
enum class Prior { kSigInfoHandler, kPlainHandler, kDefault, kIgnore };
// A fault the guard must not take.
enum class Fault {
  kBusOutsideCopy,     // past the end of our own mapping, no copy armed
  kBusInSourceOfCopy,  // the source of a guarded copy faults
  kBusSent,            // raise(SIGBUS): a sent signal is never a fault of ours
  kSegvOutsideCopy,    // write to a read-only page, no copy armed
};

struct ChainCase {
  const char* name;
  Prior prior;
  Fault fault;
  // What the child's end looks like: exit code 42 from the prior handler,
  // death by `signal`, or 0 when the signal is ignored.
  int exitCode;
  int signal;
};

constexpr int kFromPrior = 42;
std::atomic<void*> g_expectedAddress{nullptr};

void PriorSigInfo(int, siginfo_t* info, void*) {
  // Right address: the prior handler got the fault unchanged.
  const bool sent = info->si_code <= 0;
  ::_exit(sent || info->si_addr == g_expectedAddress.load() ? kFromPrior : 43);
}
void PriorPlain(int) { ::_exit(kFromPrior); }

class ViewGuardChainTest : public mmf_test::TempDirTest,
                           public ::testing::WithParamInterface<ChainCase> {};

// Runs in a freshly executed copy of the test binary (the threadsafe death
// test style), so that the prior handler is in place before the guard is
// installed. Ends the process with the outcome.
[[noreturn]] void InstallPriorThenFault(const ChainCase& c, const std::string& dir) {
  // This process ends without the fixture's TearDown: map the file, then
  // remove the directory (the mapping stays valid).
  PastEndMapping m(dir + "/short");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  const int signal = c.fault == Fault::kSegvOutsideCopy ? SIGSEGV : SIGBUS;
  struct sigaction prior;
  std::memset(&prior, 0, sizeof prior);
  sigemptyset(&prior.sa_mask);
  switch (c.prior) {
    case Prior::kSigInfoHandler:
      prior.sa_sigaction = PriorSigInfo;
      prior.sa_flags = SA_SIGINFO;
      break;
    case Prior::kPlainHandler:
      prior.sa_handler = PriorPlain;
      break;
    case Prior::kDefault:
      prior.sa_handler = SIG_DFL;
      break;
    case Prior::kIgnore:
      prior.sa_handler = SIG_IGN;
      break;
  }
  if (sigaction(signal, &prior, nullptr) != 0) ::_exit(3);

  // The first guarded copy installs the guard over the prior handler.
  unsigned char a[16] = {}, b[16] = {};
  if (!platform::GuardedCopyToView(a, b, sizeof a)) ::_exit(4);
  struct sigaction now;
  if (sigaction(signal, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) == 0 ||
      now.sa_sigaction == PriorSigInfo) {
    ::_exit(5);  // the guard is not in place
  }

  switch (c.fault) {
    case Fault::kBusOutsideCopy:
      g_expectedAddress = m.past_end();
      *static_cast<volatile unsigned char*>(m.past_end()) = 1;
      break;
    case Fault::kBusInSourceOfCopy: {
      g_expectedAddress = m.past_end();
      std::vector<unsigned char> dst(64);
      (void)platform::GuardedCopyToView(dst.data(), m.past_end(), dst.size());
      break;
    }
    case Fault::kBusSent:
      (void)::raise(SIGBUS);
      break;
    case Fault::kSegvOutsideCopy: {
      void* ro = ::mmap(nullptr, kPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      g_expectedAddress = ro;
      *static_cast<volatile unsigned char*>(ro) = 1;
      break;
    }
  }
  ::_exit(0);  // reached only when the signal was ignored
}

TEST_P(ViewGuardChainTest, FaultsNotInTheArmedRangeReachThePriorHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ChainCase c = GetParam();
  if (c.signal != 0) {
    EXPECT_EXIT(InstallPriorThenFault(c, dir().string()), ::testing::KilledBySignal(c.signal), "");
  } else {
    EXPECT_EXIT(InstallPriorThenFault(c, dir().string()), ::testing::ExitedWithCode(c.exitCode),
                "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ViewGuardChainTest,
    ::testing::Values(
        ChainCase{"SigInfoHandlerGetsBusOutsideCopy", Prior::kSigInfoHandler,
                  Fault::kBusOutsideCopy, kFromPrior, 0},
        ChainCase{"SigInfoHandlerGetsBusInSource", Prior::kSigInfoHandler,
                  Fault::kBusInSourceOfCopy, kFromPrior, 0},
        ChainCase{"SigInfoHandlerGetsSentBus", Prior::kSigInfoHandler, Fault::kBusSent, kFromPrior,
                  0},
        ChainCase{"SigInfoHandlerGetsSegvOutsideCopy", Prior::kSigInfoHandler,
                  Fault::kSegvOutsideCopy, kFromPrior, 0},
        ChainCase{"PlainHandlerGetsBusOutsideCopy", Prior::kPlainHandler, Fault::kBusOutsideCopy,
                  kFromPrior, 0},
        ChainCase{"PlainHandlerGetsSegvOutsideCopy", Prior::kPlainHandler, Fault::kSegvOutsideCopy,
                  kFromPrior, 0},
        ChainCase{"DefaultKillsOnBusOutsideCopy", Prior::kDefault, Fault::kBusOutsideCopy, 0,
                  SIGBUS},
        ChainCase{"DefaultKillsOnBusInSource", Prior::kDefault, Fault::kBusInSourceOfCopy, 0,
                  SIGBUS},
        ChainCase{"DefaultKillsOnSentBus", Prior::kDefault, Fault::kBusSent, 0, SIGBUS},
        ChainCase{"DefaultKillsOnSegvOutsideCopy", Prior::kDefault, Fault::kSegvOutsideCopy, 0,
                  SIGSEGV},
        ChainCase{"IgnoredFaultStillKills", Prior::kIgnore, Fault::kBusOutsideCopy, 0, SIGBUS},
        ChainCase{"IgnoredSentBusIsIgnored", Prior::kIgnore, Fault::kBusSent, 0, 0}),
    [](const auto& param) { return std::string(param.param.name); });

// The writer: a segment cut short by another descriptor between mapping the
// view and copying into it. The piece fails with -2, the view is unmapped
// and the mapping closed, the write position stays, and the writer goes on
// to report the lost file and close cleanly.
class GuardedWriterTest : public mmf_test::TempDirTest {};

int g_truncateFd = -1;
void* TruncatingMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  void* p = ::mmap(addr, length, prot, flags, fd, offset);
  if (g_truncateFd >= 0) (void)::ftruncate(g_truncateFd, 0);
  return p;
}

TEST_F(GuardedWriterTest, SegmentTruncatedUnderTheViewFailsThePiece) {
  EXPECT_CHILD_OK(RunChecksInChild([&] {
    pt::ScopedSeam seam;
    // Each view a fresh mmap, so that the replaced one runs for it.
    const pt::ScopedPlainPath plain;
    const auto data = mmf_test::Pattern(3 * kG, 4);
    // Once with each variant of the copy past 64 bytes.
    for (int round = 0; round < 2; ++round) {
      const std::string name = round == 0 ? "run" : "again";
      platform::UseCopyVariant(round == 0 ? CopyVariant::kStringMoves : CopyVariant::kVectorMoves);
      MemMapFileIO w(1 << 30, kG);
      w.OpenWriterW(Path16(name).c_str(), u"dat", false);
      EXPECT_EQ(w.Append(data.data(), 1000), 0);

      g_truncateFd = ::open(Path(name + ".dat").c_str(), O_RDWR);
      EXPECT_GE(g_truncateFd, 0);
      pt::Syscalls().mmap = TruncatingMmap;
      const std::uint64_t caught = platform::ViewFaultsCaught();
      pt::StartCallTrace();
      EXPECT_EQ(w.Append(data.data() + 1000, 5000), kAppendViewFailed);
      const auto calls = pt::StopCallTrace();
      pt::ClearFaults();
      ::close(g_truncateFd);
      g_truncateFd = -1;

      EXPECT_EQ(platform::ViewFaultsCaught() - caught, 1u);
      EXPECT_EQ(MemMapFileIOTestPeer::WritePosition(w), 1000);
      // Mapping, view, copy (faulted), unmap, close of the mapping; nothing
      // after.
      if (calls.size() < 4) {
        ADD_FAILURE() << "only " << calls.size() << " service calls";
        return 1;
      }
      const auto& last = calls.back();
      const auto& unmap = calls[calls.size() - 2];
      EXPECT_EQ(unmap.service, pt::Service::kUnmapViewOfFile);
      EXPECT_TRUE(unmap.ok);
      EXPECT_EQ(last.service, pt::Service::kCloseHandle);
      EXPECT_TRUE(last.ok);
      EXPECT_EQ(calls[calls.size() - 3].service, pt::Service::kMapViewOfFile);
      EXPECT_EQ(calls[calls.size() - 4].service, pt::Service::kCreateFileMappingW);
      EXPECT_EQ(last.handle, calls[calls.size() - 4].handle);  // that mapping

      // The file is now empty: no mapping can be made over it.
      EXPECT_EQ(w.Append(data.data() + 1000, 5000), kAppendMappingFailed);
      w.Close();
      EXPECT_FALSE(MemMapFileIOTestPeer::IsOpen(w));
      EXPECT_EQ(w.Append(data.data(), 10), 10);
      // Close set the length back to the bytes the writer had written; the
      // truncation took their content.
      EXPECT_EQ(mmf_test::FileLength(Path(name + ".dat")), 1000);
    }
    // Still alive, and a fresh writer works as ever.
    MemMapFileIO w(1 << 30, kG);
    w.OpenWriterW(Path16("after").c_str(), u"dat", false);
    EXPECT_EQ(w.Append(data.data(), 3 * kG), 0);
    w.Close();
    EXPECT_EQ(mmf_test::ReadFile(Path("after.dat")), data);
    return 0;
  }));
}

// A worker thread that blocks every signal appends to a segment that another
// process cuts to nothing: the next append fails with -2 and the process
// lives; the writer still closes cleanly.
TEST_F(GuardedWriterTest, ThreadThatBlocksSignalsGetsAFailedAppendOnACutSegment) {
  EXPECT_CHILD_OK(RunChecksInChild([&] {
    const auto data = mmf_test::Pattern(4 * kG, 8);
    std::thread worker([&] {
      sigset_t all;
      sigfillset(&all);
      EXPECT_EQ(pthread_sigmask(SIG_BLOCK, &all, nullptr), 0);
      for (const std::int64_t first : {std::int64_t{1000}, 2 * kG + 10, kG}) {
        MemMapFileIO w(mmf_test::kLarge, 4 * kG);
        w.OpenWriterW(Path16("run").c_str(), u"dat", false);
        EXPECT_EQ(w.Append(data.data(), first), 0);
        const pid_t cutter = ::fork();
        if (cutter == 0) {
          const int fd = ::open(Path("run.dat").c_str(), O_RDWR);
          ::_exit(fd >= 0 && ::ftruncate(fd, 0) == 0 ? 0 : 1);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(cutter, &status, 0), cutter);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // Within the granule already written to, and in the next one.
        EXPECT_EQ(w.Append(data.data(), 10), kAppendViewFailed) << first;
        EXPECT_EQ(w.WritePosition(), first);
        w.Close();
        EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), first);
      }
    });
    worker.join();
    return 0;
  }));
}

// Another process truncates and regrows the segment over and over while the
// writer appends: every append reports 0, -1 or -2, and the writer never
// dies.
TEST_F(GuardedWriterTest, SegmentTruncatedByAnotherProcessNeverKillsTheWriter) {
  EXPECT_CHILD_OK(RunChecksInChild([&] {
    const auto data = mmf_test::Pattern(kG, 5);
    MemMapFileIO w(std::int64_t{1} << 40, kG);
    w.OpenWriterW(Path16("run").c_str(), u"dat", false);
    const pid_t truncator = ::fork();
    if (truncator == 0) {
      const int fd = ::open(Path("run.dat").c_str(), O_RDWR);
      for (;;) {
        (void)::ftruncate(fd, 0);
        (void)::ftruncate(fd, 64 * kG);
      }
    }
    int counts[3] = {0, 0, 0};
    int other = 0;
    const std::uint64_t caught = platform::ViewFaultsCaught();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
      const std::int64_t r = w.Append(data.data(), 512);
      if (r == 0 || r == kAppendMappingFailed || r == kAppendViewFailed) {
        ++counts[-r];
      } else {
        ++other;
      }
      // Keep within the regrown length so that mappings keep succeeding.
      if (MemMapFileIOTestPeer::WritePosition(w) > 60 * kG) break;
    }
    ::kill(truncator, SIGKILL);
    ::waitpid(truncator, nullptr, 0);
    w.Close();
    EXPECT_EQ(other, 0);
    EXPECT_FALSE(MemMapFileIOTestPeer::IsOpen(w));
    std::printf("appends: %d ok, %d no mapping, %d failed view; faults caught: %llu\n", counts[0],
                counts[1], counts[2],
                static_cast<unsigned long long>(platform::ViewFaultsCaught() - caught));
    return 0;
  }));
}

}  // namespace
}  // namespace MemMappedFileIO
