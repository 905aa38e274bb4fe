/*
 * Sorts a subcommand's argument words into positional values, switches and valued options,
 * checking them against the command's accepted sets. Parsing stops at the first error, with a
 * one-line message. Value looks a name up in the parsed map.
 */
#include "ctl/arguments.h"

namespace zp::ctl {

std::optional<std::wstring> ParsedArguments::Value(std::wstring_view name) const {
  const auto found = values.find(name);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

std::optional<ParsedArguments> ParseArguments(const std::vector<std::wstring>& args,
                                              const AcceptedOptions& accepted,
                                              std::wstring* error) {
  ParsedArguments parsed;
  bool options_over = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    if (options_over || arg.size() < 2 || arg[0] != L'-') {
      // A lone "-" is a value (standard input or output by convention).
      parsed.positional.push_back(arg);
      continue;
    }
    // After "--", every word goes to positional, even one that starts with "-".
    if (arg == L"--") {
      options_over = true;
      continue;
    }
    if (arg == L"-h" || arg == L"--help") {
      parsed.help = true;
      continue;
    }
    // Only long options are recognised past this point; "-x" and any other single-dash word is an
    // error.
    if (arg.size() < 3 || arg[1] != L'-') {
      *error = L"unknown option " + arg;
      return std::nullopt;
    }
    std::wstring name = arg.substr(2);
    std::optional<std::wstring> inline_value;
    // Example: "--since=X" gives the name "since" and the value "X". "--since=" gives an empty
    // value, which still counts as given.
    if (const std::size_t equals = name.find(L'='); equals != std::wstring::npos) {
      inline_value = name.substr(equals + 1);
      name.erase(equals);
    }
    if (accepted.switches.contains(name)) {
      if (inline_value) {
        *error = L"the option --" + name + L" takes no value";
        return std::nullopt;
      }
      parsed.switches.insert(name);
    } else if (accepted.valued.contains(name)) {
      if (!inline_value) {
        if (i + 1 >= args.size()) {
          *error = L"the option --" + name + L" needs a value";
          return std::nullopt;
        }
        // Without "=", the next word is taken as the value even if it starts with "-". A repeated
        // valued option keeps its last value.
        inline_value = args[++i];
      }
      parsed.values[name] = *inline_value;
    } else {
      *error = L"unknown option --" + name;
      return std::nullopt;
    }
  }
  return parsed;
}

}  // namespace zp::ctl
