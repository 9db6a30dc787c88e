// The writer mmfwrite records through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace mmfwrite {

// Owns one writer for one recording. Append reports a failure by throwing
// an exception derived from std::exception whose what() is the writer's
// message. The destructor closes the writer, trimming the last segment.
class StreamWriter {
 public:
  StreamWriter(std::int64_t maximumFileSize, std::int64_t step);
  ~StreamWriter();

  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Names are UTF-8. A segment that cannot be created is not reported here.
  void Open(const std::string& stem, const std::string& extension,
            bool enumerateExtension);
  // REQUIRES: data addresses bytes readable bytes; bytes > 0.
  void Append(const void* data, std::int64_t bytes);
  void Close();

  static std::int64_t Granularity();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mmfwrite
