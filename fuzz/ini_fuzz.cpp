// The INI reader takes any text and any bytes: no crash, no sanitizer report,
// and the three lists of the parsed document stay the same length. What it
// parsed survives the writer: encoded, decoded and parsed again it gives the
// same sections, keys and values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/ini.h"
#include "config/pattern.h"
#include "fuzz_input.h"

namespace {

void CheckParallel(const zp::config::IniEntries& entries) {
  if (entries.sections.size() != entries.keys.size() ||
      entries.values.size() != entries.keys.size()) {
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

// The writer trims each section, key and value and loses nothing else: a
// decoded document, encoded, decoded and parsed again, gives the same
// entries, trimmed.
void CheckRoundTrip(const zp::config::IniEntries& entries) {
  // A document without entries is written as the byte-order mark alone,
  // which reads back as the empty document.
  const std::vector<std::byte> bytes = zp::config::EncodeIni(entries);
  const std::optional<std::wstring> text = zp::config::DecodeIniBytes(bytes, WidenAnsi);
  const zp::config::IniEntries again =
      text ? zp::config::ParseIniText(*text) : zp::config::IniEntries{};
  bool same = again.size() == entries.size();
  for (std::size_t i = 0; same && i < entries.size(); ++i) {
    // A "]" inside a section name cannot be written: the reader drops the
    // first "]" of a header. Lookups never consult the section, so only
    // names without one are compared.
    const std::wstring_view section = zp::config::Trim(entries.sections[i]);
    same = (section.find(L']') != std::wstring_view::npos || again.sections[i] == section) &&
           again.keys[i] == zp::config::Trim(entries.keys[i]) &&
           again.values[i] == zp::config::Trim(entries.values[i]);
  }
  if (!same) {
    std::fprintf(stderr, "encode, decode and parse changed the document\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Any wide text, NULs and all: the reader keeps its lists in step.
  CheckParallel(zp::config::ParseIniText(zp::fuzz::WideFromBytes(data, size)));

  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  if (const std::optional<std::wstring> text = zp::config::DecodeIniBytes(bytes, WidenAnsi)) {
    const zp::config::IniEntries entries = zp::config::ParseIniText(*text);
    CheckParallel(entries);
    CheckRoundTrip(entries);
    (void)entries.GetString(L"OocExclusions", L"");
    (void)entries.GetInteger(L"UpdateSpeedCore", 1000);
    (void)entries.GetBoolean(L"OocOn", true);
  }
  return 0;
}
