#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "platform/types.h"

namespace zp::config {

// A power plan's identity as the power layer hands it out. The configuration
// only stores and compares them.
using platform::Guid;

// The 16 bytes a GUID is stored as in a binary registry value.
inline std::span<const std::byte, 16> GuidBytes(const Guid& guid) {
  return std::as_bytes(std::span(guid.bytes));
}
// nullopt unless there are exactly 16 bytes.
inline std::optional<Guid> GuidFromBytes(std::span<const std::byte> bytes) {
  Guid guid;
  if (bytes.size() != guid.bytes.size()) return std::nullopt;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    guid.bytes[i] = std::to_integer<std::uint8_t>(bytes[i]);
  return guid;
}

}  // namespace zp::config
