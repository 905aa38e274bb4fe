// Turning fuzzer bytes into wide text, shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zp::fuzz {

// Odd first byte: the rest as UTF-16 code units (little-endian pairs), so
// every 16-bit value, surrogates included, reaches the parsers as it would
// from a Unicode INI file. Even first byte: each byte widened on its own,
// which keeps ASCII seeds readable and mutations cheap.
inline std::wstring WideFromBytes(const std::uint8_t* data, std::size_t size) {
  std::wstring text;
  if (size == 0) return text;
  const bool utf16 = (data[0] & 1) != 0;
  ++data;
  --size;
  if (utf16) {
    for (std::size_t i = 0; i + 1 < size; i += 2) {
      text.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
    }
  } else {
    for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<wchar_t>(data[i]));
  }
  return text;
}

}  // namespace zp::fuzz
