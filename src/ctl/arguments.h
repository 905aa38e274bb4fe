// The companion's own argument parsing: options are the same for every
// subcommand ("--name" switches and "--name VALUE" or "--name=VALUE"
// options), given anywhere after the subcommand's words; "--" ends them.
// Values are kept exactly as given.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zp::ctl {

struct AcceptedOptions {
  std::set<std::wstring, std::less<>> switches;  // e.g. "json", "force"
  std::set<std::wstring, std::less<>> valued;    // e.g. "since"
};

struct ParsedArguments {
  std::vector<std::wstring> positional;
  std::set<std::wstring, std::less<>> switches;
  std::map<std::wstring, std::wstring, std::less<>> values;
  bool help = false;  // "--help" or "-h" or "/?"

  bool Has(std::wstring_view name) const { return switches.contains(name); }
  std::optional<std::wstring> Value(std::wstring_view name) const;
};

// nullopt with *error set (one line, no newline) for an option the command does
// not name, a switch given a value, or a valued option without its value.
std::optional<ParsedArguments> ParseArguments(const std::vector<std::wstring>& args,
                                              const AcceptedOptions& accepted, std::wstring* error);

}  // namespace zp::ctl
