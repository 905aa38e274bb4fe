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
// The digest of an image name as the hash caches and the image list key
// it: the name's UTF-8 form, hashed. The ANSI code page would turn every
// character it lacks into '?' ("абв.exe" and "где.exe" both "???.exe"), so
// one program's outcome would be kept for another. A lone surrogate, which
// a file name may hold, is encoded as its own three bytes, so that no two
// names share a key. For the ASCII names the lists hold, both forms are the
// same bytes, so ASCII keys in older cache files still hold; older keys of
// other names (ANSI bytes, or '?') are no name's UTF-8 form and never match.
// Empty when the system cannot hash.
std::string ImageNameDigest(platform::System& system, std::wstring_view lower_image);
// Exactly 40 lower-case hexadecimal digits.
bool IsDigest(std::string_view text);

}  // namespace zp::cache
