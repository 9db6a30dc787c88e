// The directory a microbenchmark writes into: --dir=DIR, else /dev/shm when
// writable, else $TMPDIR, else /tmp. TakeDirectory takes --dir=DIR out of
// the arguments, so that the rest goes to Google Benchmark.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace mmf_bench {

// Returns the directory; *rest receives argv without --dir=DIR.
inline std::string TakeDirectory(int argc, char** argv, std::vector<char*>* rest) {
  std::string dir;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], "--dir=", 6) == 0) {
      dir = argv[i] + 6;
    } else {
      rest->push_back(argv[i]);
    }
  }
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
  }
  return dir;
}

}  // namespace mmf_bench
