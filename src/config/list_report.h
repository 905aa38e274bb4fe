// How a rule list's load tells what it leaves out. A list never fails as a
// whole (one bad element must not cost the user every other rule), so each
// element it drops is told here instead, with a text that quotes the element
// and says why. The engine traces these texts with the list's key; ZPctl
// shows them before it stores a document.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/ini.h"
#include "config/pattern.h"

namespace zp::config {

// Called once per element dropped; empty when nobody listens.
using ListReport = std::function<void(const std::wstring& problem)>;

inline void Report(const ListReport& report, const std::wstring& problem) {
  if (report) report(problem);
}

// A text as the problems quote it.
inline std::wstring Quoted(std::wstring_view text) {
  return L"\"" + std::wstring(text) + L"\"";
}

// A number field of an element: a whole number of 32 bits. Anything else
// (read as the C runtime would, "low" and "" are 0 and "2x" is 2) would set
// a value the user never wrote; nullopt then, with *why quoting the field.
inline std::optional<std::int32_t> ReadNumberField(std::wstring_view field, std::wstring* why) {
  const std::optional<std::int64_t> parsed = ParseWholeNumber(field);
  if (const wchar_t* problem = WholeNumberProblem(parsed, false)) {
    *why = Quoted(Trim(field)) + L" " + problem;
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*parsed);
}

}  // namespace zp::config
