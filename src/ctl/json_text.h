// A JSON object written member by member, for the machine-readable output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zp::ctl {

// A JSON string literal of the text, quotes included; control characters,
// quotes and backslashes escaped.
std::wstring JsonString(std::wstring_view text);

class JsonObject {
 public:
  void String(std::wstring_view name, std::wstring_view value);
  void Number(std::wstring_view name, std::uint64_t value);
  void Bool(std::wstring_view name, bool value);
  void Null(std::wstring_view name);
  // A value that is already JSON text (an object or an array).
  void Raw(std::wstring_view name, std::wstring_view json);
  std::wstring Text() const { return L"{" + members_ + L"}"; }

 private:
  void Member(std::wstring_view name, std::wstring_view json);
  std::wstring members_;
};

}  // namespace zp::ctl
