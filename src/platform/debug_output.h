#pragma once

#include <string_view>

namespace zp::platform {

// The operating system's debug output (OutputDebugStringW).
class DebugOutput {
 public:
  virtual ~DebugOutput() = default;
  virtual void Write(std::wstring_view text) = 0;
};

}  // namespace zp::platform
