// The engine's command line: whatever starts the engine chooses it. Any
// text parses without a crash, and each option is what the rules of its
// switch make of the text: a switch is found in any case (but "/nocompat"),
// a value is lower-case, cut at a quote or else at a blank, a
// folder ends in the configuration file's name, and a process id is the
// value's leading digits, or 0 when they are no process id.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "config/text.h"
#include "engine/command_line.h"
#include "fuzz_input.h"

namespace {

constexpr std::wstring_view kCurrentDirectory = L"C:\\Work Dir";

using zp::fuzz::Fail;

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// What a value taken from the command line may be: without a quote,
// lower-case, and with a blank only when a quote ended it.
void CheckValue(const std::wstring& value, const std::wstring& rest) {
  if (value.find(L'"') != std::wstring::npos) Fail("a switch value holds a quote");
  if (zp::config::ToLower(value) != value) Fail("a switch value is not lower-case");
  const bool blank = std::any_of(value.begin(), value.end(), IsBlank);
  if (blank && rest.find(L'"') == std::wstring::npos) Fail("a value not quoted holds a blank");
}

// The text after a switch, when the command line has it.
std::optional<std::wstring> Rest(const std::wstring& lowered, std::wstring_view name) {
  const std::size_t at = lowered.find(name);
  if (at == std::wstring::npos) return std::nullopt;
  return lowered.substr(at + name.size());
}

std::optional<std::wstring> Raw(const std::wstring& lowered, std::wstring_view name) {
  const std::optional<std::wstring> rest = Rest(lowered, name);
  if (!rest) return std::nullopt;
  return zp::engine::SwitchValue(*rest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring line = zp::fuzz::WideFromBytes(data, size);
  const zp::engine::CommandLineOptions options =
      zp::engine::ParseCommandLine(line, kCurrentDirectory);
  const std::wstring lowered = zp::config::ToLower(line);

  if (options.no_compat != (line.find(L"/nocompat") != std::wstring::npos)) Fail("/nocompat");
  if (options.exit != (lowered.find(L"/exit") != std::wstring::npos)) Fail("/exit");
  if (options.trim_now != (lowered.find(L"/trimnow") != std::wstring::npos)) Fail("/trimnow");

  const std::optional<std::wstring> restart = Raw(lowered, L"/restart=");
  if (options.restart_pid.has_value() != restart.has_value()) Fail("/restart= found or not");
  if (restart) {
    std::uint64_t pid = 0;
    for (wchar_t c : *restart) {
      if (c < L'0' || c > L'9' || pid > 0xFFFFFFFFu) break;
      pid = pid * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    if (pid > 0xFFFFFFFFu) pid = 0;  // no process has such an id
    if (*options.restart_pid != pid) Fail("/restart= does not give the process id written");
  }

  if (options.log_folder) {
    if (*options.log_folder != kCurrentDirectory) {
      CheckValue(*options.log_folder, *Rest(lowered, L"/logfolder="));
    }
  } else if (Raw(lowered, L"/logfolder=")) {
    Fail("/logfolder= was passed over");
  }
  if (options.config_file) {
    const std::optional<std::wstring> folder = Raw(lowered, L"/configfolder=");
    if (folder && !folder->empty()) {
      if (!options.config_file->ends_with(L"\\proquarl.ini")) Fail("a configuration folder");
    } else {
      CheckValue(*options.config_file, *Rest(lowered, L"/configfile="));
    }
  }
  return 0;
}
