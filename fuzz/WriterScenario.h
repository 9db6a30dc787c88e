// Decodes a byte string into a scenario of writer calls, runs it against the
// real writer and the reference model side by side, and compares the
// directory with the model after every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mmf_fuzz {

// Runs the scenario encoded in [data, data + size) in `root`, an existing
// directory owned by the caller; its content is replaced. Returns an empty
// string when the writer and the model agreed throughout, otherwise a
// description of the first disagreement and the calls that led to it.
// REQUIRES: the process's file size limit is mmf_model::kFileSizeLimit (see
// LimitFileSize), so that the scenarios' huge growth steps are refused
// before any space is allocated rather than filling the disk.
std::string RunScenario(const std::uint8_t* data, std::size_t size, const std::string& root);

// How a fault scenario arms and disarms the platform layer's seeded random
// faults (the test seam's FailRandomly and ClearFaults), and which system
// calls it may fail (a mask of 1 << Syscall).
struct FaultHooks {
  void (*arm)(std::uint64_t seed, std::uint32_t oneIn, int error, std::uint32_t calls);
  void (*disarm)();
  std::uint32_t callsAllowed;
};

// Runs one writer over a scenario of appends in `root` while one call in N
// of the chosen kinds fails with a chosen errno (seed, N, errno and kinds
// decoded from the input), then checks the segments: the writer may fail,
// but never loses or reorders a byte it accepted. Returns an empty string
// when that holds, else what broke it.
std::string RunFaultScenario(const std::uint8_t* data, std::size_t size, const std::string& root,
                             const FaultHooks& hooks);

// Sets the process's soft file size limit to mmf_model::kFileSizeLimit
// (SIGXFSZ is not raised: the platform layer refuses such growth itself).
// Returns false if it cannot be set.
bool LimitFileSize();

}  // namespace mmf_fuzz
