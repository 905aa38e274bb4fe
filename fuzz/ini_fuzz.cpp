// The INI reader takes any text and any bytes: no crash, no sanitizer report,
// and the three lists of the parsed document stay the same length.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "config/ini.h"
#include "fuzz_input.h"

namespace {

void CheckParallel(const zp::config::IniEntries& entries) {
  if (entries.sections.size() != entries.keys.size() || entries.values.size() != entries.keys.size()) {
    std::fprintf(stderr, "IniEntries lists differ in length\n");
    std::abort();
  }
}

// Stands in for the ANSI code page: each byte becomes one character.
std::wstring WidenAnsi(std::span<const std::byte> bytes) {
  std::wstring text;
  for (std::byte b : bytes) text.push_back(static_cast<wchar_t>(std::to_integer<unsigned char>(b)));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckParallel(zp::config::ParseIniText(zp::fuzz::WideFromBytes(data, size)));

  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  if (const std::optional<std::wstring> text = zp::config::DecodeIniBytes(bytes, WidenAnsi)) {
    const zp::config::IniEntries entries = zp::config::ParseIniText(*text);
    CheckParallel(entries);
    (void)entries.GetString(L"OocExclusions", L"");
    (void)entries.GetInteger(L"UpdateSpeedCore", 1000);
    (void)entries.GetBoolean(L"OocOn", true);
  }
  return 0;
}
