// No exception leaves the C interface: allocation failures inside the C++
// writer come back as result codes. The test replaces the global operator
// new so that allocations can be made to fail on demand; the library's own
// allocations go through it too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "MemMappedFileIO/mmf.h"
#include "support/TestSupport.h"

namespace {

// Allocations left before every further one fails; negative: none fails.
long g_allocationsLeft = -1;
// Allocations refused so far.
long g_refused = 0;

void* Allocate(std::size_t n) {
  if (g_allocationsLeft == 0) {
    ++g_refused;
    throw std::bad_alloc();
  }
  if (g_allocationsLeft > 0) --g_allocationsLeft;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

// Arms the failure for the scope: after `allowed` allocations, all fail.
class FailAllocations {
 public:
  explicit FailAllocations(long allowed) { g_allocationsLeft = allowed; }
  ~FailAllocations() { g_allocationsLeft = -1; }
  FailAllocations(const FailAllocations&) = delete;
  FailAllocations& operator=(const FailAllocations&) = delete;
};

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace mmf_test {
namespace {

class CapiNoThrowTest : public TempDirTest {};

TEST_F(CapiNoThrowTest, CreateReturnsNullWhenMemoryRunsOut) {
  mmf_writer* w = nullptr;
  {
    FailAllocations fail(0);
    w = mmf_create(1 << 20, 1 << 16);
  }
  EXPECT_EQ(w, nullptr);
  mmf_destroy(w);
}

// Every allocation of an open, in turn, made to fail. The open reports
// MMF_NO_MEMORY, or, where the platform turned the failure into a
// failed creation, MMF_OK with the failure showing at the first append.
// Either way a close makes the writer work normally again.
//
// Each round uses a name of its own and the whole runs in a child process:
// a failure at one point inside CreateFileW (after the file is locked)
// leaves that file's handle behind, which would hold its name and show as
// a leak at exit.
TEST_F(CapiNoThrowTest, OpenReportsNoMemoryAtEveryAllocation) {
  const ChildResult child = RunInChild([&] {
    bool allSatisfied = false;
    int noMemory = 0;
    for (long allowed = 0; allowed < 1000 && !allSatisfied; ++allowed) {
      const std::string stem = Path("run" + std::to_string(allowed));
      mmf_writer* w = mmf_create(1 << 20, 1 << 16);
      if (w == nullptr) return 2;
      const long refusedBefore = g_refused;
      int rc;
      {
        FailAllocations fail(allowed);
        rc = mmf_open_utf8(w, stem.c_str(), "dat", 0);
      }
      allSatisfied = g_refused == refusedBefore;
      if (allSatisfied) {
        EXPECT_EQ(rc, MMF_OK);
      } else if (rc == MMF_NO_MEMORY) {
        ++noMemory;
        mmf_close(w);
        EXPECT_EQ(mmf_append(w, "x", 1), 1) << "open after a failed open";
      } else {
        EXPECT_EQ(rc, MMF_OK) << "allocation " << allowed;
        EXPECT_EQ(mmf_append(w, "x", 1), MMF_MAPPING_FAILED) << "allocation " << allowed;
        mmf_close(w);
      }
      if (!allSatisfied) {
        const std::string again = stem + "-again";
        EXPECT_EQ(mmf_open_utf8(w, again.c_str(), "dat", 0), MMF_OK);
        EXPECT_EQ(mmf_append(w, "abc", 3), MMF_OK) << "allocation " << allowed;
        mmf_destroy(w);
        EXPECT_EQ(FileLength(again + ".dat"), 3) << "allocation " << allowed;
      } else {
        EXPECT_EQ(mmf_append(w, "abc", 3), MMF_OK);
        mmf_destroy(w);
        EXPECT_EQ(FileLength(stem + ".dat"), 3);
      }
    }
    EXPECT_TRUE(allSatisfied);
    EXPECT_GT(noMemory, 0);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_TRUE(child.exited) << "died by signal " << child.signal;
  EXPECT_EQ(child.exitCode, 0);
}

// An append that rolls over must name and create the next segment; with
// memory gone it reports MMF_NO_MEMORY, and what was appended
// before stays in the first segment, trimmed.
TEST_F(CapiNoThrowTest, RolloverReportsNoMemory) {
  const std::int64_t g = mmf_granularity();
  const auto data = Pattern(static_cast<std::size_t>(g), 3);
  mmf_writer* w = mmf_create(g, g);
  ASSERT_EQ(mmf_open_utf8(w, Path("run").c_str(), "dat", 0), MMF_OK);
  ASSERT_EQ(mmf_append(w, data.data(), g), MMF_OK);  // fills segment 0
  std::int64_t rc;
  {
    FailAllocations fail(0);
    rc = mmf_append(w, data.data(), 10);  // needs segment 1
  }
  EXPECT_EQ(rc, MMF_NO_MEMORY);
  mmf_close(w);
  mmf_destroy(w);
  EXPECT_EQ(ReadFile(Path("run.dat")), data);
}

}  // namespace
}  // namespace mmf_test
