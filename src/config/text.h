#pragma once

#include <string>
#include <string_view>

namespace zp::config {

// Process names, paths and account names are compared without regard to
// case throughout the engine.
std::wstring ToLower(std::wstring_view text);
bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b);

}  // namespace zp::config
