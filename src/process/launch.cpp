#include "process/launch.h"

namespace zp::process {

std::wstring QuoteArgument(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size() + 2);
  out += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : text) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each one
    // needs a partner, and the quote its own escape.
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  // The closing quote follows the last of them.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

SplitCommand SplitCommandLine(std::wstring_view command_line) {
  constexpr std::wstring_view kBlanks = L" \t";
  SplitCommand split;
  std::size_t at = command_line.find_first_not_of(kBlanks);
  if (at == std::wstring_view::npos) return split;
  std::size_t rest;
  if (command_line[at] == L'"') {
    const std::size_t close = command_line.find(L'"', at + 1);
    if (close == std::wstring_view::npos) {
      split.program = std::wstring(command_line.substr(at + 1));
      return split;
    }
    split.program = std::wstring(command_line.substr(at + 1, close - at - 1));
    rest = close + 1;
  } else {
    const std::size_t end = command_line.find_first_of(kBlanks, at);
    split.program = std::wstring(command_line.substr(at, end - at));
    if (end == std::wstring_view::npos) return split;
    rest = end;
  }
  const std::size_t arguments = command_line.find_first_not_of(kBlanks, rest);
  if (arguments != std::wstring_view::npos)
    split.arguments = std::wstring(command_line.substr(arguments));
  return split;
}

std::wstring SubstitutePlaceholders(std::wstring_view text, std::span<const std::wstring> values) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A placeholder the template quotes itself takes the value in place of
    // its quotes: the value brings its own, and a second pair would end the
    // argument at the first blank inside it.
    if (text[i] == L'"' && i + 3 < text.size() && text[i + 1] == L'%' && text[i + 2] >= L'1' &&
        text[i + 2] <= L'9' && text[i + 3] == L'"') {
      const std::size_t index = static_cast<std::size_t>(text[i + 2] - L'1');
      if (index < values.size()) {
        out += values[index];
        i += 3;
        continue;
      }
    }
    if (text[i] == L'%' && i + 1 < text.size() && text[i + 1] >= L'1' && text[i + 1] <= L'9') {
      const std::size_t index = static_cast<std::size_t>(text[i + 1] - L'1');
      if (index < values.size()) {
        out += values[index];
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace zp::process
