// The fuzz targets' scratch directory: made once under $MMF_FUZZ_DIR, else
// /dev/shm, else /tmp, and removed when the process exits.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace mmf_fuzz {

// A new directory named after `prefix`; aborts when none can be made.
inline std::string MakeScratchDirectory(const std::string& prefix) {
  static std::string made;
  const char* base = std::getenv("MMF_FUZZ_DIR");
  if (base == nullptr) base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string templ = std::string(base) + "/" + prefix + "-XXXXXX";
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  made = buffer.data();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  });
  return made;
}

}  // namespace mmf_fuzz
