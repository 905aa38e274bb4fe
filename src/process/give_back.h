// Every temporary change the engine makes is given back, but only while the
// process still holds the value the engine set: whatever somebody else set
// meanwhile stays as they set it.
#pragma once

#include <utility>

namespace zp::process {

// Reads the current value; when it is still `ours`, writes `prior` back.
// True when the value was given back.
template <typename T, typename Read, typename Write>
bool GiveBackIfStillOurs(const T& ours, const T& prior, Read&& read, Write&& write) {
  if (std::forward<Read>(read)() != ours) return false;
  return std::forward<Write>(write)(prior);
}

}  // namespace zp::process
