// Helpers shared by the fault tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "MemMappedFileIO/MemMapFileIO.h"
#include "support/TestSupport.h"
#include "support/WriterTestSupport.h"

namespace MemMappedFileIO {

namespace fault_test {

inline constexpr std::int64_t kG = 65536;

// Runs `body` in a forked child. Failed expectations in the child are
// printed there and make it exit with 1; death by a signal fails the test.
// A body that returns kSkip makes the child exit with 77.
inline mmf_test::ChildResult RunChecksInChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  return mmf_test::RunInChild([&] {
    const int code = body();
    std::fflush(nullptr);
    return ::testing::Test::HasFailure() ? 1 : code;
  });
}
inline constexpr int kSkip = 77;

#define EXPECT_CHILD_OK(result)                                            \
  do {                                                                     \
    const ::mmf_test::ChildResult r_ = (result);                           \
    EXPECT_TRUE(r_.exited) << "child died by signal " << r_.signal;        \
    EXPECT_EQ(r_.exitCode, 0) << "the child's failures are printed above"; \
  } while (0)

// The concatenated content of the files `paths`, in that order.
inline std::vector<unsigned char> Concat(const std::vector<std::string>& paths) {
  std::vector<unsigned char> all;
  for (const auto& p : paths) {
    const auto part = mmf_test::ReadFile(p);
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

}  // namespace fault_test
}  // namespace MemMappedFileIO
