#include "engine/command_line.h"

#include "config/text.h"

namespace zp::engine {
namespace {

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// The value of `name` in the lower-cased command line, if the switch occurs.
std::optional<std::wstring> Find(std::wstring_view lowered, std::wstring_view name) {
  const std::size_t at = lowered.find(name);
  if (at == std::wstring_view::npos) return std::nullopt;
  return SwitchValue(lowered.substr(at + name.size()));
}

std::wstring ExpandCurrentDirectory(std::wstring value, std::wstring_view current_directory) {
  if (value == L"." || value == L".\\" || value == L"./") return std::wstring(current_directory);
  return value;
}

}  // namespace

std::wstring SwitchValue(std::wstring_view rest) {
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && IsBlank(rest.back())) rest.remove_suffix(1);
  const std::size_t quote = rest.find(L'"');
  if (quote != std::wstring_view::npos) return std::wstring(rest.substr(0, quote));
  std::size_t blank = 0;
  while (blank < rest.size() && !IsBlank(rest[blank])) ++blank;
  return std::wstring(rest.substr(0, blank));
}

CommandLineOptions ParseCommandLine(std::wstring_view command_line,
                                    std::wstring_view current_directory) {
  CommandLineOptions options;
  options.no_compat = command_line.find(L"/nocompat") != std::wstring_view::npos;
  const std::wstring lowered = config::ToLower(command_line);

  if (auto value = Find(lowered, L"/restart=")) {
    std::uint64_t pid = 0;
    for (wchar_t c : *value) {
      if (c < L'0' || c > L'9') break;
      pid = pid * 10 + static_cast<std::uint64_t>(c - L'0');
      // Digits past any process id are no process id: wrapped around, they
      // would name some other process to wait for.
      if (pid > 0xFFFFFFFFu) {
        pid = 0;
        break;
      }
    }
    options.restart_pid = static_cast<std::uint32_t>(pid);
  }
  options.exit = lowered.find(L"/exit") != std::wstring::npos;
  options.trim_now = lowered.find(L"/trimnow") != std::wstring::npos;

  if (auto value = Find(lowered, L"/configfile=")) options.config_file = *value;
  if (auto value = Find(lowered, L"/logfolder=")) {
    options.log_folder = ExpandCurrentDirectory(*value, current_directory);
  }
  if (auto value = Find(lowered, L"/configfolder=")) {
    // An empty folder would put the file at the root of the current drive;
    // the switch is ignored instead.
    if (!value->empty()) {
      std::wstring folder = ExpandCurrentDirectory(*value, current_directory);
      if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
      options.config_file = folder + L"\\proquarl.ini";
    }
  }
  return options;
}

}  // namespace zp::engine
