#include "support/TestSupport.h"

#include <sys/wait.h>
#include <unistd.h>
#include <utf8.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace {

// Set in a child that RunInChild forked.
bool g_forkedChild = false;

}  // namespace

// The leak checker's switch, read at exit. A forked child has only the
// forking thread: what the parent's other threads (a recorder's flusher
// or checksum thread) held on their stacks is reachable from nowhere in the
// child, so its exit check would report that memory as lost.
extern "C" int __lsan_is_turned_off() { return g_forkedChild ? 1 : 0; }

namespace mmf_test {

void TempDirTest::SetUp() {
  const char* base = std::getenv("MMF_TEST_TMPDIR");
  std::string templ = std::string(base != nullptr ? base : "/tmp") + "/mmf-test-XXXXXX";
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  ASSERT_NE(::mkdtemp(buffer.data()), nullptr) << "mkdtemp failed";
  dir_ = buffer.data();
}

void TempDirTest::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TempDirTest::Path(const std::string& name) const { return (dir_ / name).string(); }

std::u16string TempDirTest::Path16(const std::string& name) const { return ToU16(Path(name)); }

void TempDirTest::WriteFile(const std::string& name,
                            const std::vector<unsigned char>& bytes) const {
  std::FILE* f = std::fopen(Path(name).c_str(), "wb");
  ASSERT_NE(f, nullptr) << "cannot create " << Path(name);
  if (!bytes.empty()) {
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  EXPECT_EQ(std::fclose(f), 0);
}

std::u16string ToU16(const std::string& utf8) {
  // utfcpp, an implementation independent of the library's own.
  std::u16string out;
  utf8::utf8to16(utf8.begin(), utf8.end(), std::back_inserter(out));
  return out;
}

std::vector<unsigned char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

std::int64_t FileLength(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<std::int64_t>(size);
}

std::vector<std::string> ListDir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<unsigned char> Pattern(std::size_t n, std::uint32_t seed) {
  std::vector<unsigned char> out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

ChildResult RunInChild(const std::function<int()>& body) {
  ChildResult result;
  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    g_forkedChild = true;
    int code = 1;
    try {
      code = body();
    } catch (...) {
      code = 99;
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace mmf_test
