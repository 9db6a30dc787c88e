/*
 * Writes messages straight to the standard error descriptor and formats lists of names for them.
 */
#include "Messages.h"

#include <unistd.h>

#include "MemMappedFileIO/core/File.h"

namespace mmfwrite {

void Err(const std::string& text) {
  (void)MemMappedFileIO::core::WriteAll(STDERR_FILENO, text.data(), text.size());
}

std::string QuotedList(const std::vector<std::string>& items, std::size_t shown) {
  std::string list;
  for (std::size_t i = 0; i < items.size() && i < shown; ++i) {
    list += (i == 0 ? "'" : ", '") + items[i] + "'";
  }
  // Seven items with `shown` at 5 end in " and 2 more"; an empty list gives "".
  if (items.size() > shown) list += " and " + std::to_string(items.size() - shown) + " more";
  return list;
}

}  // namespace mmfwrite
