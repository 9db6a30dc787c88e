// Writes one short segment through the library built as a subproject.
//   parent_app DIRECTORY
#include <MemMappedFileIO/MemMapFileIO.h>

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string stem = std::string(argv[1]) + "/parent";
  static const char kData[] = "from the parent";
  {
    MemMappedFileIO::MemMapFileIO writer(1 << 20, 1 << 16);
    writer.OpenWriterW(std::u16string(stem.begin(), stem.end()).c_str(), u"dat", false);
    if (writer.Append(kData, sizeof kData - 1) != 0) return 1;
  }
  if (std::filesystem::file_size(stem + ".dat") != sizeof kData - 1) return 1;
  std::puts("parent_app: ok");
  return 0;
}
