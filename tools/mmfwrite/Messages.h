// What mmfwrite says on standard error, and its exit statuses.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mmfwrite {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitBadArguments = 2;

// Writes all of `text` to standard error.
void Err(const std::string& text);

// The first `shown` of `items`, each in quotes, separated by commas, then
// " and N more" for the rest: 'a', 'b' and 3 more.
std::string QuotedList(const std::vector<std::string>& items, std::size_t shown = 5);

}  // namespace mmfwrite
