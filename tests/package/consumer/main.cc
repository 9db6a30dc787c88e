// Writes a short stream through the installed C++ headers, with the native
// writer and with MMFWriter, and checks the segments they left.
//   consumer_cxx DIRECTORY
#include <MemMappedFileIO/MMFWriter.h>
#include <MemMappedFileIO/MemMapFileIO.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::uintmax_t Total(const std::string& dir, std::initializer_list<const char*> names) {
  std::uintmax_t total = 0;
  // Each name begins with its own slash. file_size throws when a file is missing, so an absent
  // segment fails the run as well.
  for (const char* name : names) total += std::filesystem::file_size(dir + name);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  const std::int64_t g = MemMappedFileIO::MMFWriter::GetSystemAllocationGranularity();
  std::vector<unsigned char> block(static_cast<std::size_t>(g), 0xA5);

  const std::string stem = dir + "/cxx";
  {
    MemMappedFileIO::MemMapFileIO writer(2 * g, g);
    // The iterator pair widens each byte to one UTF-16 unit, which matches the path only while it
    // is ASCII.
    writer.OpenWriterW(std::u16string(stem.begin(), stem.end()).c_str(), u"bin", false);
    // Five pieces of g bytes into segments of 2 * g fill two segments and half of a third.
    for (int i = 0; i < 5; ++i) {
      if (writer.Append(block.data(), g) != 0) return 1;
    }
    writer.Close();
  }
  // The total must be 5 * g, not 6 * g, so the last segment has to be cut to its data by Close.
  if (Total(dir, {"/cxx.bin", "/cxx1.bin", "/cxx2.bin"}) != static_cast<std::uintmax_t>(5 * g)) {
    return 1;
  }

  namespace host = MemMappedFileIO::host;
  // This writer reports failure by exception, where the native Append above returns a code.
  try {
    MemMappedFileIO::MMFWriter writer(2 * g, g);
    writer.Open(host::String(dir + "/facade"), host::String("bin"), true);
    for (int i = 0; i < 3; ++i) writer.Append(host::IntPtr(block.data()), g);
    writer.Close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "MMFWriter: %s\n", e.what());
    return 1;
  }
  // With the last argument of Open true, the first segment is numbered too, and the number follows
  // the extension. Three pieces need two segments, 2 * g and g bytes long.
  if (Total(dir, {"/facade.bin0", "/facade.bin1"}) != static_cast<std::uintmax_t>(3 * g)) {
    return 1;
  }
  std::puts("consumer_cxx: ok");
  return 0;
}
