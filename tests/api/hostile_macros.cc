// Every installed C++ header compiles after the macros of HostileMacros.h:
// the headers show no platform type, constant or service name. Compiling is
// the check; running makes sure the program links and the library answers.
#include <MemMappedFileIO/Export.h>
#include <MemMappedFileIO/MMFWriter.h>
#include <MemMappedFileIO/MemMapFileIO.h>
#include <MemMappedFileIO/Recorder.h>
#include <MemMappedFileIO/Recording.h>
#include <MemMappedFileIO/RecordingReader.h>
#include <MemMappedFileIO/host/Exception.h>
#include <MemMappedFileIO/host/Host.h>
#include <MemMappedFileIO/host/IntPtr.h>
#include <MemMappedFileIO/host/Marshal.h>
#include <MemMappedFileIO/host/Object.h>
#include <MemMappedFileIO/host/String.h>
#include <MemMappedFileIO/mmf.h>
#include <MemMappedFileIO/mmf_recording.h>

#include <cstdio>

#include "HostileMacros.h"

int main() {
  const bool ok = MemMappedFileIO::MemMapFileIO::GetSystemAllocationGranularity() > 0 &&
                  MemMappedFileIO::MMFWriter::GetSystemAllocationGranularity() > 0 &&
                  mmf_granularity() > 0 && TRUE == 1 && FALSE == 0;
  std::puts(ok ? "hostile macros (C++): ok" : "hostile macros (C++): wrong answers");
  return ok ? 0 : 1;
}
