// Helpers shared by the test suites.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace mmf_test {

// A segment size limit no test reaches.
inline constexpr std::int64_t kLarge = std::int64_t{1} << 40;

// A fresh, empty directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& dir() const { return dir_; }
  // dir()/name as a string.
  std::string Path(const std::string& name) const;
  // dir()/name as UTF-16, for the writer.
  std::u16string Path16(const std::string& name) const;
  // Creates dir()/name holding `bytes`; fails the test if it cannot.
  void WriteFile(const std::string& name, const std::vector<unsigned char>& bytes) const;

 private:
  std::filesystem::path dir_;
};

std::u16string ToU16(const std::string& utf8);

// The whole content of a file; fails the test if it cannot be read.
std::vector<unsigned char> ReadFile(const std::string& path);
// Length of a file, or -1 if it does not exist.
std::int64_t FileLength(const std::string& path);
// Names of the entries of a directory, sorted.
std::vector<std::string> ListDir(const std::filesystem::path& dir);

// Repeatable test data: `n` bytes derived from `seed`.
std::vector<unsigned char> Pattern(std::size_t n, std::uint32_t seed);

// How a child process ended.
struct ChildResult {
  bool exited = false;
  int exitCode = -1;
  int signal = 0;
};

// Runs `body` in a forked child; its return value is the exit code. Death by
// a signal shows in `signal`.
ChildResult RunInChild(const std::function<int()>& body);

// Takes the writer's lock (a whole-file record lock of fd's open file, not
// waiting) as another writer holds it: true when taken. fd is open for
// writing.
inline bool TakeWriterLock(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace mmf_test
