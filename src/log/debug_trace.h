// The debug trace: one printf-style line per call, in the conventions of the
// Windows wvsprintfW function, handed to the operating system's debug output.
// Always on; no newline and no timestamp are added.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/debug_output.h"

namespace zp::log {

// Longest line, as the 1,024-character buffer of the trace allows (one is
// kept for the terminator).
inline constexpr std::size_t kTraceCapacity = 1024;

// One argument of a trace line. Integers travel as 64 bits and are narrowed
// to the 32 bits that every integer conversion reads.
class TraceArg {
 public:
  enum class Kind { kSigned, kUnsigned, kWide, kNarrow };

  template <typename T>
  requires std::is_integral_v<T> TraceArg(T value)  // NOLINT(google-explicit-constructor)
      : kind_(std::is_signed_v<T> ? Kind::kSigned : Kind::kUnsigned),
        integer_(static_cast<std::uint64_t>(value)) {}
  TraceArg(const wchar_t* text) : kind_(Kind::kWide), wide_(text) {}               // NOLINT
  TraceArg(const std::wstring& text) : kind_(Kind::kWide), wide_(text.c_str()) {}  // NOLINT
  TraceArg(const char* text) : kind_(Kind::kNarrow), narrow_(text) {}              // NOLINT

  Kind kind() const { return kind_; }
  std::uint64_t integer() const { return integer_; }
  const wchar_t* wide() const { return wide_; }
  const char* narrow() const { return narrow_; }

 private:
  Kind kind_;
  std::uint64_t integer_ = 0;
  const wchar_t* wide_ = nullptr;
  const char* narrow_ = nullptr;
};

// Formats like wvsprintfW: the flags "-", "#", "0" (at most one of each, in
// that order), a width, a precision, one size prefix ("h", "l" and "w" pick
// narrow or wide characters and strings; "I64" and "I" read all 64 bits of an
// integer, "I32" and none read 32) and the types c C d i u x X p s S ("%%" is
// a percent sign). "#" puts "0x" before every hexadecimal number, zero too.
// An unknown type is printed as its character and takes no argument; a NUL
// character ends the line. No floating point. The result is cut at
// kTraceCapacity - 1 characters. A conversion without an argument of its kind
// prints only its padding.
std::wstring FormatTrace(std::wstring_view format, std::initializer_list<TraceArg> args);

// Formats one line and writes it to the debug output.
template <typename... Args>
void Trace(platform::DebugOutput& out, std::wstring_view format, const Args&... args) {
  out.Write(FormatTrace(format, {TraceArg(args)...}));
}

}  // namespace zp::log
