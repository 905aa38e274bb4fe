#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zp::engine {

// What the engine's command line asks for. Switches are found anywhere in
// the command line; all but "/nocompat" are matched in a lower-cased copy, so
// every value read from it is lower-case.
struct CommandLineOptions {
  bool no_compat = false;  // "/nocompat", matched case-sensitively
  bool exit = false;       // "/exit": signal a running engine and end
  bool trim_now = false;   // "/trimnow": ask a running engine to trim memory
  // "/restart=": id of the previous instance to wait for (0 when the value is
  // not a number, or a number beyond any process id).
  std::optional<std::uint32_t> restart_pid;
  // Configuration file path, from "/configfile=" or, overriding it,
  // "/configfolder=" + "\proquarl.ini".
  std::optional<std::wstring> config_file;
  std::optional<std::wstring> log_folder;  // "/logfolder="
};

// The value of a switch: the text after its "=" to the end of the command
// line, trimmed of white space, then cut at the first double quote if it has
// one, otherwise at the first blank.
std::wstring SwitchValue(std::wstring_view text_after_equals);

// `current_directory` replaces the values ".", ".\" and "./" of the folder
// switches.
CommandLineOptions ParseCommandLine(std::wstring_view command_line,
                                    std::wstring_view current_directory);

}  // namespace zp::engine
