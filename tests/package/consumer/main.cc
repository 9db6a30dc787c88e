// Writes a short stream through the installed C++ headers, with the native
// writer, with MMFWriter and with a recorder (its inline Append over two
// rollovers), checks the segments they left, and reads the recording back.
//   consumer_cxx DIRECTORY
#include <MemMappedFileIO/MMFWriter.h>
#include <MemMappedFileIO/MemMapFileIO.h>
#include <MemMappedFileIO/Recorder.h>
#include <MemMappedFileIO/RecordingReader.h>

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
    writer.OpenWriterW(std::u16string(stem.begin(), stem.end()).c_str(), u"bin", false);
    for (int i = 0; i < 5; ++i) {
      if (writer.Append(block.data(), g) != 0) return 1;
    }
    writer.Close();
  }
  if (Total(dir, {"/cxx.bin", "/cxx1.bin", "/cxx2.bin"}) != static_cast<std::uintmax_t>(5 * g)) {
    return 1;
  }

  namespace host = MemMappedFileIO::host;
  try {
    MemMappedFileIO::MMFWriter writer(2 * g, g);
    writer.Open(host::String(dir + "/facade"), host::String("bin"), true);
    for (int i = 0; i < 3; ++i) writer.Append(host::IntPtr(block.data()), g);
    writer.Close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "MMFWriter: %s\n", e.what());
    return 1;
  }
  if (Total(dir, {"/facade.bin0", "/facade.bin1"}) != static_cast<std::uintmax_t>(3 * g)) {
    return 1;
  }

  namespace rec = MemMappedFileIO::recording;
  const rec::Names names{dir + "/rec", "dat", false};
  {
    rec::RecorderOptions options;
    options.maximumFileSize = 2 * g;
    options.fileSizeIncreaseSteps = g;
    rec::Recorder recorder;
    if (recorder.Open(names, options) != rec::Result::kOk) return 1;
    for (int i = 0; i < 5; ++i) {
      if (recorder.Append(block.data(), g) != 0) return 1;
    }
    if (recorder.Close() != rec::Result::kOk) return 1;
  }
  {
    rec::Reader reader;
    if (reader.Open(names) != rec::Result::kOk || reader.TotalBytes() != 5 * g) return 1;
    std::vector<unsigned char> back(block.size());
    std::int64_t read = 0;
    for (std::int64_t got; (got = reader.Read(back.data(), g)) > 0; read += got) {
      if (back[0] != 0xA5 || back[static_cast<std::size_t>(got) - 1] != 0xA5) return 1;
    }
    rec::VerifyReport report;
    if (read != 5 * g || reader.Verify(&report) != rec::Result::kOk) return 1;
  }
  std::puts("consumer_cxx: ok");
  return 0;
}
