/*
 * Builds JSON text by hand. JsonString quotes and escapes one string, and JsonObject appends
 * comma-separated name:value members to a string that Text wraps in braces.
 */
#include "ctl/json_text.h"

#include <cwchar>

namespace zp::ctl {

std::wstring JsonString(std::wstring_view text) {
  std::wstring json = L"\"";
  for (wchar_t c : text) {
    switch (c) {
      case L'"':
        json += L"\\\"";
        break;
      case L'\\':
        json += L"\\\\";
        break;
      case L'\n':
        json += L"\\n";
        break;
      case L'\r':
        json += L"\\r";
        break;
      case L'\t':
        json += L"\\t";
        break;
      default:
        if (static_cast<std::uint32_t>(c) < 0x20) {
          wchar_t escape[8];
          std::swprintf(escape, 8, L"\\u%04x", static_cast<unsigned>(c));
          json += escape;
        } else {
          json.push_back(c);
        }
    }
  }
  return json + L"\"";
}

void JsonObject::Member(std::wstring_view name, std::wstring_view json) {
  // A comma goes before every member except the first. Names are not checked for repeats.
  if (!members_.empty()) members_ += L",";
  members_ += JsonString(name) + L":" + std::wstring(json);
}

void JsonObject::String(std::wstring_view name, std::wstring_view value) {
  Member(name, JsonString(value));
}

void JsonObject::Number(std::wstring_view name, std::uint64_t value) {
  Member(name, std::to_wstring(value));
}

void JsonObject::Bool(std::wstring_view name, bool value) {
  Member(name, value ? L"true" : L"false");
}

void JsonObject::Null(std::wstring_view name) {
  Member(name, L"null");
}

// The text is appended unchanged, so it must already be valid JSON.
void JsonObject::Raw(std::wstring_view name, std::wstring_view json) {
  Member(name, json);
}

}  // namespace zp::ctl
