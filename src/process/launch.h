// Command lines of the programs the engine starts: quoting one argument so
// that the started program reads it back whole, splitting a process's
// command line into its program and its arguments, and filling "%1".."%9"
// placeholders.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zp::process {

// `text` as one argument in double quotes, escaped so that the rules of
// CommandLineToArgvW (and of the C runtime) give back exactly `text`: a
// quote inside is preceded by a backslash, and the backslashes right before
// a quote or before the closing quote are doubled. Blanks, tabs and "%"
// signs inside stay part of the one argument.
std::wstring QuoteArgument(std::wstring_view text);

struct SplitCommand {
  std::wstring program;    // without its quotes
  std::wstring arguments;  // the rest, leading blanks and tabs removed
};

// Splits a command line after its program: a program in double quotes ends
// at the next quote, an unquoted one at the first blank or tab. Leading
// blanks and tabs are skipped. An unterminated quote takes the whole rest.
SplitCommand SplitCommandLine(std::wstring_view command_line);

// Replaces "%1" to "%9" in `text` with values[0] to values[8] in one pass:
// an inserted value is never scanned again, so a value holding "%2" stays as
// it is. A placeholder without a value, and every other "%", is kept. The
// values are meant to come quoted (QuoteArgument): a placeholder that the
// text already wraps in quotes ("\"%3\"") is replaced with its quotes, so
// the value is still one argument, quoted once.
std::wstring SubstitutePlaceholders(std::wstring_view text, std::span<const std::wstring> values);

}  // namespace zp::process
