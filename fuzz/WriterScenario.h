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
std::string RunScenario(const std::uint8_t* data, std::size_t size, const std::string& root);

}  // namespace mmf_fuzz
