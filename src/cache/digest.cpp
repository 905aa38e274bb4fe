#include "cache/digest.h"

#include <span>
#include <vector>

namespace zp::cache {

std::string DigestHex(const platform::Sha1Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(kDigestLength);
  for (std::uint8_t byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

std::string NameDigest(platform::System& system, std::wstring_view name) {
  const std::vector<std::byte> ansi = system.WideToAnsi(name);
  platform::Sha1Digest digest{};
  if (!system.Sha1(ansi, &digest)) return {};
  return DigestHex(digest);
}

bool IsDigest(std::string_view text) {
  if (text.size() != kDigestLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace zp::cache
