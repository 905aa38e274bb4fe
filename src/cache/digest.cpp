/*
 * Turns SHA-1 digests into the 40 lower-case hex digits the lists and caches keep, hashes names
 * through the platform's System in either ANSI or hand-built UTF-8 form, and checks text for that
 * exact form. Both hashing functions return an empty string when hashing fails.
 */
#include "cache/digest.h"

#include <span>
#include <vector>

namespace zp::cache {

std::string DigestHex(const platform::Sha1Digest& digest) {
  // Each byte yields two digits, high nibble first: 0x3A gives "3a".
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

std::string ImageNameDigest(platform::System& system, std::wstring_view lower_image) {
  std::vector<std::byte> utf8;
  utf8.reserve(lower_image.size());
  const auto put = [&utf8](std::uint32_t byte) { utf8.push_back(static_cast<std::byte>(byte)); };
  for (std::size_t i = 0; i < lower_image.size(); ++i) {
    // The mask keeps one UTF-16 unit even where wchar_t is wider.
    std::uint32_t code = static_cast<std::uint32_t>(lower_image[i]) & 0xFFFF;
    // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. An unpaired surrogate stays as it is and takes the three-byte branch.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < lower_image.size()) {
      const std::uint32_t low = static_cast<std::uint32_t>(lower_image[i + 1]) & 0xFFFF;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (code < 0x80) {
      put(code);
    } else if (code < 0x800) {
      put(0xC0 | (code >> 6));
      put(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      put(0xE0 | (code >> 12));
      put(0x80 | ((code >> 6) & 0x3F));
      put(0x80 | (code & 0x3F));
    } else {
      // Only combined pairs reach here, so code is at most 0x10FFFF.
      put(0xF0 | (code >> 18));
      put(0x80 | ((code >> 12) & 0x3F));
      put(0x80 | ((code >> 6) & 0x3F));
      put(0x80 | (code & 0x3F));
    }
  }
  platform::Sha1Digest digest{};
  if (!system.Sha1(utf8, &digest)) return {};
  return DigestHex(digest);
}

bool IsDigest(std::string_view text) {
  if (text.size() != kDigestLength) return false;
  for (char c : text) {
    // Upper-case digits fail, as DigestHex never writes them.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace zp::cache
