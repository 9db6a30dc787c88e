// Writes a short stream through the installed C++ headers and checks the
// segments it left.   consumer_cxx DIRECTORY
#include <MemMappedFileIO/MemMapFileIO.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string stem = std::string(argv[1]) + "/cxx";
  const std::int64_t g = MemMappedFileIO::MemMapFileIO::GetSystemAllocationGranularity();
  std::vector<unsigned char> block(static_cast<std::size_t>(g), 0xA5);
  {
    MemMappedFileIO::MemMapFileIO writer(2 * g, g);
    writer.OpenWriterW(std::u16string(stem.begin(), stem.end()).c_str(), u"bin", false);
    for (int i = 0; i < 5; ++i) {
      if (writer.Append(block.data(), g) != 0) return 1;
    }
    writer.Close();
  }
  std::uintmax_t total = 0;
  for (const char* name : {"/cxx.bin", "/cxx1.bin", "/cxx2.bin"}) {
    total += std::filesystem::file_size(std::string(argv[1]) + name);
  }
  if (total != static_cast<std::uintmax_t>(5 * g)) return 1;
  std::puts("consumer_cxx: ok");
  return 0;
}
