#pragma once

#include <string>
#include <string_view>

#include "platform/system.h"

namespace zp::cache {

// A SHA-1 digest as the recognition lists and the hash caches hold it: 40
// lower-case hexadecimal digits.
inline constexpr std::size_t kDigestLength = 40;

std::string DigestHex(const platform::Sha1Digest& digest);
// The digest of a name: the name in the thread's ANSI code page, hashed.
// Empty when the system cannot hash.
std::string NameDigest(platform::System& system, std::wstring_view name);
// Exactly 40 lower-case hexadecimal digits.
bool IsDigest(std::string_view text);

}  // namespace zp::cache
