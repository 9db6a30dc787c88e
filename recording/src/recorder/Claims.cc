/*
 * Keeps the claims on segment file names in a list that rises by counter, which is what lets Claim
 * look at the last entry alone. Claim takes a name before its file is made, Holds looks one up,
 * and Prune drops those behind the current segment. Each pointer in the list is released once, by
 * Prune or the destructor.
 */
#include "Claims.h"

#include <new>
#include <string>

#include "../Record.h"

namespace MemMappedFileIO::recording {

Recorder::Claims::Claims(Names names, bool newOnly)
    : m_Names(std::move(names)), m_NewOnly(newOnly) {}

Recorder::Claims::~Claims() {
  for (const auto& entry : m_Claims) platform::claims::Release(entry.second);
}

bool Recorder::Claims::Claim(std::int32_t counter) {
  // With 5 claimed last, a call for 3 returns true without a new claim, even where Prune has
  // dropped 3 since.
  if (counter < 0 || (!m_Claims.empty() && m_Claims.back().first >= counter)) return true;
  const std::string path = SegmentPath(m_Names, counter);
  const auto mode = !m_NewOnly && detail::IsSoleRegularFile(path) &&
                            detail::ClaimedByAnother(m_Names, counter).empty()
                        ? platform::claims::Mode::kReplace
                        : platform::claims::Mode::kNew;
  platform::claims::Claim* claim = platform::claims::Make(path, mode);
  if (claim == nullptr) return false;
  try {
    m_Claims.emplace_back(counter, claim);
  } catch (const std::bad_alloc&) {
    // The list did not take the pointer, so nothing else would release it.
    platform::claims::Release(claim);
    return false;
  }
  return true;
}

bool Recorder::Claims::Holds(std::int32_t counter) const {
  for (const auto& entry : m_Claims) {
    if (entry.first == counter) return platform::claims::Held(entry.second);
  }
  return false;
}

void Recorder::Claims::Prune(std::int32_t current) {
  std::erase_if(m_Claims, [current](const auto& entry) {
    if (entry.first >= current || !platform::claims::LetGoIfRemoved(entry.second)) return false;
    platform::claims::Release(entry.second);
    return true;
  });
}

}  // namespace MemMappedFileIO::recording
