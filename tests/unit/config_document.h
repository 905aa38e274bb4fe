// The configuration document as companion programs store it: UTF-16LE with
// a byte-order mark in the registry value Config of the user.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/registry_values.h"
#include "platform/sim/sim_machine.h"

namespace zp::test {

inline void StoreConfigDocument(sim::SimMachine& machine, std::wstring_view text,
                                std::wstring_view user = L"alice") {
  std::vector<std::byte> bytes = {std::byte{0xFF}, std::byte{0xFE}};
  const auto utf16 = config::Utf16Bytes(text, false);
  bytes.insert(bytes.end(), utf16.begin(), utf16.end());
  machine.SetRegistryValue(platform::RegistryRoot::kCurrentUser, user, config::kDedodezoKey,
                           L"Config", platform::kRegBinary, bytes);
}

// The stored document's text without its byte-order mark; empty when none.
inline std::wstring StoredConfigDocument(sim::SimMachine& machine,
                                         std::wstring_view user = L"alice") {
  const auto value = machine.RegistryValue(platform::RegistryRoot::kCurrentUser, user,
                                           config::kDedodezoKey, L"Config");
  if (!value || value->bytes.size() < 2) return {};
  return config::FromUtf16Bytes(std::span(value->bytes).subspan(2));
}

}  // namespace zp::test
