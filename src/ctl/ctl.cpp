/*
 * Holds the command table and runs one command line. The longest run of leading words that matches
 * a table entry picks the command. The remaining words go through ParseArguments with that
 * command's accepted options, and the positional count is checked against the command's bounds.
 * Only then is the command's function called. Help is given at three levels: all commands, one
 * group and one command. Command-line mistakes end through Usage with kExitUsage, and failures
 * inside commands end through Fail with kExitFailed.
 */
#include "ctl/ctl.h"

#include <algorithm>
#include <cstddef>
#include <span>

#include "ctl/commands.h"

namespace zp::ctl {
namespace {

struct Command {
  // One or two leading words, matched exactly and case-sensitively against the command line.
  std::vector<std::wstring> words;
  const wchar_t* usage;  // after the words
  const wchar_t* summary;
  // The count of positional arguments must lie in [least_arguments, most_arguments]. Example:
  // "config set" needs exactly 2.
  std::size_t least_arguments;
  std::size_t most_arguments;
  AcceptedOptions options;
  int (*run)(Context&, const ParsedArguments&);
};

const std::vector<Command>& Commands() {
  // Built once, on the first call. The order here is the order the overview lists the commands in.
  static const std::vector<Command> commands = {
      {{L"status"},
       L"[--json]",
       L"Whether the engine runs, its process id and running time, the active profile and "
       L"power plan, and the usage counters.",
       0,
       0,
       {{L"json"}, {}},
       Status},
      {{L"config", L"show"},
       L"",
       L"Prints the stored configuration document as INI text.",
       0,
       0,
       {},
       ConfigShow},
      {{L"config", L"export"},
       L"FILE",
       L"Writes the stored configuration document to FILE, byte for byte.",
       1,
       1,
       {},
       ConfigExport},
      {{L"config", L"import"},
       L"FILE [--force]",
       L"Checks FILE with the engine's reader and settings catalogue, reports every problem "
       L"with its line number (a key given twice and an empty document among them) and refuses "
       L"the document unless --force is given; then keeps the stored document as ConfigBackup, "
       L"stores FILE and tells the engine. Text that is UTF-8 without a byte-order mark is read "
       L"as UTF-8 and stored with the mark.",
       1,
       1,
       {{L"force"}, {}},
       ConfigImport},
      {{L"config", L"get"},
       L"KEY",
       L"Prints the value of KEY: as stored, or the engine's default when the document does "
       L"not name it.",
       1,
       1,
       {},
       ConfigGet},
      {{L"config", L"set"},
       L"KEY VALUE",
       L"Checks VALUE against the settings catalogue, keeps the stored document as "
       L"ConfigBackup, stores the changed document and tells the engine.",
       2,
       2,
       {},
       ConfigSet},
      {{L"config", L"reset"},
       L"",
       L"Stores the default configuration (keeping the stored one as ConfigBackup) and tells "
       L"the engine.",
       0,
       0,
       {},
       ConfigReset},
      {{L"reload"},
       L"",
       L"Asks the running engine to read its configuration again.",
       0,
       0,
       {},
       Reload},
      {{L"exit"}, L"", L"Asks the running engine to end, and waits until it has.", 0, 0, {}, Exit},
      {{L"trim"},
       L"",
       L"Asks the running engine to trim the working sets now (as /trimnow).",
       0,
       0,
       {},
       Trim},
      {{L"autostart"},
       L"on|off|status",
       L"Adds the engine to the user's Run key, removes it, or tells whether it is there.",
       1,
       1,
       {},
       Autostart},
      {{L"log"},
       L"[--csv] [--since TIME] [--follow]",
       L"Prints the engine's log file as text or CSV; --since yyyy-mm-dd[ hh:mm[:ss]] (UTC) "
       L"skips older records; --follow keeps printing new records until interrupted.",
       0,
       0,
       {{L"csv", L"follow"}, {L"since"}},
       Log},
      {{L"profile", L"list"},
       L"",
       L"Lists the activity profiles and marks the active one.",
       0,
       0,
       {},
       ProfileList},
      {{L"profile", L"engage"},
       L"NAME",
       L"Asks the engine to engage the profile NAME.",
       1,
       1,
       {},
       ProfileEngage},
      {{L"profile", L"release"},
       L"",
       L"Asks the engine to release a profile engaged by hand.",
       0,
       0,
       {},
       ProfileRelease},
  };
  return commands;
}

std::wstring Joined(const std::vector<std::wstring>& words) {
  std::wstring text;
  for (const std::wstring& word : words) text += (text.empty() ? L"" : L" ") + word;
  return text;
}

std::wstring UsageLine(const Command& command) {
  std::wstring line = L"ZPctl " + Joined(command.words);
  // An empty usage adds nothing, so "ZPctl reload" has no trailing space.
  if (*command.usage != L'\0') line += std::wstring(L" ") + command.usage;
  return line;
}

// The commands whose words start with `prefix`.
std::vector<const Command*> CommandsUnder(std::span<const std::wstring> prefix) {
  std::vector<const Command*> found;
  for (const Command& command : Commands()) {
    // An empty prefix matches every command. A one-word prefix such as "config" picks out that
    // group.
    if (prefix.size() <= command.words.size() &&
        std::equal(prefix.begin(), prefix.end(), command.words.begin())) {
      found.push_back(&command);
    }
  }
  return found;
}

void PrintOverview(Output& output, const std::vector<const Command*>& commands) {
  output.Out(std::wstring_view(L"Usage:\n"));
  for (const Command* command : commands) output.Out(L"  " + UsageLine(*command) + L"\n");
  output.Out(std::wstring_view(
      L"Every command takes --help. Exit code 0 on success; otherwise one line on the error "
      L"stream.\n"));
}

int Usage(Context& context, const std::wstring& message, std::wstring_view usage) {
  context.output.Err(L"ZPctl: " + message + L" (usage: " + std::wstring(usage) + L")\n");
  return kExitUsage;
}

}  // namespace

int Fail(Context& context, std::wstring_view message) {
  context.output.Err(L"ZPctl: " + std::wstring(message) + L"\n");
  return kExitFailed;
}

int Run(Context& context, const std::vector<std::wstring>& args) {
  const auto is_help = [](const std::wstring& arg) {
    return arg == L"--help" || arg == L"-h" || arg == L"/?" || arg == L"help";
  };
  // No arguments at all prints the overview but exits with kExitUsage; asking for help exits with
  // kExitOk.
  if (args.empty() || is_help(args.front())) {
    PrintOverview(context.output, CommandsUnder({}));
    return args.empty() ? kExitUsage : kExitOk;
  }
  // The longest run of words that names a command; the rest are its
  // arguments.
  const Command* command = nullptr;
  for (const Command& candidate : Commands()) {
    // Example: for "config set K V", the entry with words "config set" matches and "K V" is left
    // as its arguments. A shorter match is replaced only by a strictly longer one.
    if (candidate.words.size() <= args.size() &&
        std::equal(candidate.words.begin(), candidate.words.end(), args.begin()) &&
        (command == nullptr || candidate.words.size() > command->words.size())) {
      command = &candidate;
    }
  }
  if (command == nullptr) {
    // A group named without its subcommand ("config", "profile").
    const auto group = CommandsUnder(std::span(args).first(1));
    if (!group.empty()) {
      // "profile --help" lists just that group. A help word in any later place is not looked at
      // here.
      const bool help = args.size() > 1 && is_help(args[1]);
      if (help) {
        PrintOverview(context.output, group);
        return kExitOk;
      }
      std::wstring choices;
      for (const Command* member : group) {
        choices += (choices.empty() ? L"" : L"|") + member->words.back();
      }
      // Example: "config" alone gives "\"config\" needs a subcommand" with the choices
      // "show|export|import|get|set|reset". "config bogus" gives "unknown command \"config
      // bogus\"".
      return Usage(context,
                   args.size() > 1 ? L"unknown command \"" + args[0] + L" " + args[1] + L"\""
                                   : L"\"" + args[0] + L"\" needs a subcommand",
                   L"ZPctl " + args[0] + L" " + choices);
    }
    return Usage(context, L"unknown command \"" + args[0] + L"\"", L"ZPctl --help");
  }
  // Arguments start right after the command's words, so options and positional values may come in
  // any order after them.
  const std::vector<std::wstring> rest(
      args.begin() + static_cast<std::ptrdiff_t>(command->words.size()), args.end());
  std::wstring error;
  const auto parsed = ParseArguments(rest, command->options, &error);
  if (!parsed) return Usage(context, error, UsageLine(*command));
  // Help is checked only after a successful parse, so an unknown option anywhere in the line is
  // reported instead of the help.
  if (parsed->help) {
    context.output.Out(L"Usage: " + UsageLine(*command) + L"\n" + command->summary + L"\n");
    return kExitOk;
  }
  const std::size_t count = parsed->positional.size();
  if (count < command->least_arguments) {
    return Usage(context, L"missing argument", UsageLine(*command));
  }
  if (count > command->most_arguments) {
    // Names the first extra argument. Example: "config get A B" allows at most 1, so the message
    // names "B".
    return Usage(context,
                 L"unexpected argument \"" + parsed->positional[command->most_arguments] + L"\"",
                 UsageLine(*command));
  }
  // The command's function can rely on the positional count being within its bounds and on every
  // option being one it accepts.
  return command->run(context, *parsed);
}

}  // namespace zp::ctl
