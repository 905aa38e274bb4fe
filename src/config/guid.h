#pragma once

#include <array>
#include <cstdint>

namespace zp::config {

// A power plan's identity as the power layer hands it out: the 16 bytes of a
// Windows GUID in memory order. The configuration only stores and compares
// them.
struct Guid {
  std::array<std::uint8_t, 16> bytes{};

  friend bool operator==(const Guid&, const Guid&) = default;
};

}  // namespace zp::config
