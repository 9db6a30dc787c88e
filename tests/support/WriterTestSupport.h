// Helpers for the writer and platform suites: access to the writer's private
// fields, a readable form of the recorded service calls, and small file and
// process helpers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/platform/Testing.h"

namespace MemMappedFileIO {

// Reads and sets the writer's private fields, for checks that the public
// interface cannot make (the counter, the tracked length).
class MemMapFileIOTestPeer {
 public:
  static std::int32_t Counter(const MemMapFileIO& w) { return w.m_Engine.NextCounter(); }
  static void SetCounter(MemMapFileIO& w, std::int32_t counter) {
    w.m_Engine.SetNextCounter(counter);
  }
  static std::int64_t Step(const MemMapFileIO& w) { return w.m_Engine.GrowthStep(); }
  static std::int64_t WritePosition(const MemMapFileIO& w) {
    return w.m_Engine.cursor.writePosition;
  }
  static std::int64_t FileSize(const MemMapFileIO& w) { return w.m_Engine.SegmentLength(); }
  static bool IsOpen(const MemMapFileIO& w) { return w.m_IsOpen; }
  static bool HasSegment(const MemMapFileIO& w) { return w.m_Engine.HasSegment(); }
};

}  // namespace MemMappedFileIO

namespace mmf_test {

inline constexpr std::int64_t kGranule = 65536;

// The platform layer's two ways to serve views: the production one (a kept
// view per file and a length record) and the plain one (a system call for
// every length and every view). Fault tables run over both and must give the
// same results and the same bytes on disk.
enum class ViewPath { kKept, kPlain };

inline const char* ViewPathName(ViewPath path) {
  return path == ViewPath::kKept ? "KeptView" : "PlainPath";
}

inline constexpr ViewPath kBothViewPaths[] = {ViewPath::kKept, ViewPath::kPlain};

// Switches the platform layer to `path` for a scope.
class ScopedViewPath {
 public:
  explicit ScopedViewPath(ViewPath path) : plain_(path == ViewPath::kPlain) {}

 private:
  MemMappedFileIO::platform::testing::ScopedPlainPath plain_;
};

// "<label>_<path>" for a parameter of (case, path).
template <typename Param>
std::string CaseAndPathName(const ::testing::TestParamInfo<Param>& info) {
  return std::string(std::get<0>(info.param).label) + "_" + ViewPathName(std::get<1>(info.param));
}

// The recorded service calls in a compact, comparable form. Each piece of an
// append must show as the four calls of one windowed copy:
//   CreateFileMappingW(size 0) -> MapViewOfFile(one granule) ->
//   UnmapViewOfFile(that view) -> CloseHandle(that mapping)
// and becomes "piece <view offset>". A copy whose view failed becomes
// "noview <offset>" (mapping made and closed, no unmap); a failed mapping
// object "nomapping". A length change becomes "extend <distance>"
// (FILE_END) or "setlen <length>" (FILE_BEGIN), each followed by its
// SetEndOfFile; "close" is the CloseHandle of a file; "create <name>" a
// CreateFileW with the writer's share mode and disposition (the name without
// its directory). A failed call gets " failed". Anything out of this shape
// shows as "unexpected ..." so that a comparison with the expected trace
// fails and shows it.
inline std::vector<std::string> Trace(
    const std::vector<MemMappedFileIO::platform::testing::ServiceCall>& calls) {
  using MemMappedFileIO::platform::FILE_BEGIN;
  using MemMappedFileIO::platform::FILE_END;
  using MemMappedFileIO::platform::testing::Service;
  using MemMappedFileIO::platform::testing::ServiceName;
  std::vector<std::string> out;
  const auto failed = [](bool ok) { return ok ? std::string() : std::string(" failed"); };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    const auto at = [&](std::size_t k, Service s) {
      return i + k < calls.size() && calls[i + k].service == s;
    };
    switch (c.service) {
      case Service::kCreateFileMappingW: {
        if (!c.ok) {
          out.push_back(c.arg1 == 0 ? "nomapping" : "unexpected mapping size");
          break;
        }
        const void* mapping = c.handle;
        if (c.arg1 != 0 || !at(1, Service::kMapViewOfFile)) {
          out.push_back("unexpected mapping shape");
          break;
        }
        const auto& view = calls[i + 1];
        const std::string offset = std::to_string(view.arg1);
        if (view.arg2 != kGranule || view.arg1 % kGranule != 0) {
          out.push_back("unexpected view " + offset + " of " + std::to_string(view.arg2));
          i += 1;
          break;
        }
        if (!view.ok) {
          if (at(2, Service::kCloseHandle) && calls[i + 2].handle == mapping && calls[i + 2].ok) {
            out.push_back("noview " + offset);
            i += 2;
          } else {
            out.push_back("unexpected release after failed view " + offset);
            i += 1;
          }
          break;
        }
        if (at(2, Service::kUnmapViewOfFile) && calls[i + 2].handle == view.handle &&
            calls[i + 2].ok && at(3, Service::kCloseHandle) && calls[i + 3].handle == mapping &&
            calls[i + 3].ok) {
          out.push_back("piece " + offset);
          i += 3;
        } else {
          out.push_back("unexpected release of view " + offset);
          i += 1;
        }
        break;
      }
      case Service::kSetFilePointer: {
        std::string what;
        if (c.arg2 == FILE_END) {
          what = "extend " + std::to_string(c.arg1);
        } else if (c.arg2 == FILE_BEGIN) {
          what = "setlen " + std::to_string(c.arg1);
        } else {
          what = "unexpected move method " + std::to_string(c.arg2);
        }
        if (at(1, Service::kSetEndOfFile) && calls[i + 1].handle == c.handle) {
          out.push_back(what + failed(c.ok && calls[i + 1].ok));
          i += 1;
        } else {
          out.push_back(what + " without SetEndOfFile");
        }
        break;
      }
      case Service::kCloseHandle:
        out.push_back("close" + failed(c.ok));
        break;
      case Service::kCreateFileW: {
        const std::string name = std::filesystem::path(c.name).filename().string();
        if (c.arg1 != MemMappedFileIO::platform::FILE_SHARE_READ ||
            c.arg2 != MemMappedFileIO::platform::CREATE_ALWAYS) {
          out.push_back("unexpected create mode " + name);
        } else {
          out.push_back("create " + name + failed(c.ok));
        }
        break;
      }
      default:
        out.push_back(std::string("unexpected ") + ServiceName(c.service));
        break;
    }
  }
  return out;
}

// Bytes the file really has allocated (st_blocks), or -1.
inline std::int64_t AllocatedBytes(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_blocks) * 512;
}

// Whether the writer's lock on the file (a whole-file record lock of its
// open file) could be taken now, that is, whether no writer holds it. The
// test takes nothing.
inline bool CanLockExclusively(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool ok = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_UNLCK;
  ::close(fd);
  return ok;
}

// Concatenation of byte vectors.
inline std::vector<unsigned char> Concat(const std::vector<std::vector<unsigned char>>& parts) {
  std::vector<unsigned char> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace mmf_test
