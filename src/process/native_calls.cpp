/*
 * Wraps NativeSystem's query, set and memory-read calls on another process, with each wrapper
 * fixing its own information class. The two priority pairs share QueryValue and SetValue, which
 * pass one 32-bit value by address and accept only kStatusSuccess. ReadCommandLine follows a chain
 * of three reads through the target's memory, taking its field offsets from nt_layout. The
 * static_asserts tie those offsets to the sizes of the local blocks, so a changed layout stops the
 * build instead of reading past a block.
 */
#include "process/native_calls.h"

#include <vector>

#include "platform/nt_layout.h"

namespace zp::process {
namespace {

namespace nt = platform::nt;

std::optional<std::uint32_t> QueryValue(platform::NativeSystem& native,
                                        platform::ProcessHandle& process,
                                        std::uint32_t info_class) {
  std::uint32_t value = 0;
  std::uint32_t returned = 0;
  // Any status other than kStatusSuccess, including other success codes, yields no value. The
  // returned length is not consulted.
  if (native.QueryInformationProcess(process, info_class, &value, sizeof value, &returned) !=
      platform::kStatusSuccess) {
    return std::nullopt;
  }
  return value;
}

bool SetValue(platform::NativeSystem& native, platform::ProcessHandle& process,
              std::uint32_t info_class, std::uint32_t value) {
  return native.SetInformationProcess(process, info_class, &value, sizeof value) ==
         platform::kStatusSuccess;
}

// The fields read below must lie within the blocks read.
static_assert(nt::process_basic::kPebBaseAddress + sizeof(std::uint64_t) <=
              nt::process_basic::kSize);
static_assert(nt::peb::kProcessParameters + sizeof(std::uint64_t) <= nt::peb::kReadSize);
static_assert(nt::process_parameters::kCommandLine + nt::unicode_string::kSize <=
              nt::process_parameters::kReadSize);

}  // namespace

std::optional<std::uint32_t> QueryIoPriority(platform::NativeSystem& native,
                                             platform::ProcessHandle& process) {
  return QueryValue(native, process, platform::kProcessIoPriority);
}

bool SetIoPriority(platform::NativeSystem& native, platform::ProcessHandle& process,
                   std::uint32_t value) {
  return SetValue(native, process, platform::kProcessIoPriority, value);
}

std::optional<std::uint32_t> QueryPagePriority(platform::NativeSystem& native,
                                               platform::ProcessHandle& process) {
  return QueryValue(native, process, platform::kProcessPagePriority);
}

bool SetPagePriority(platform::NativeSystem& native, platform::ProcessHandle& process,
                     std::uint32_t value) {
  return SetValue(native, process, platform::kProcessPagePriority, value);
}

std::optional<std::wstring> ReadCommandLine(platform::NativeSystem& native,
                                            platform::ProcessHandle& process) {
  std::byte basic[nt::process_basic::kSize] = {};
  std::uint32_t returned = 0;
  if (native.QueryInformationProcess(process, platform::kProcessBasicInformation, basic,
                                     sizeof basic, &returned) != platform::kStatusSuccess) {
    return std::nullopt;
  }
  // The PEB address is loaded as a 64-bit field of the basic block, and then kReadSize bytes of
  // the PEB are fetched at that address.
  const auto peb_address = nt::Load<std::uint64_t>(basic, nt::process_basic::kPebBaseAddress);
  std::byte peb[nt::peb::kReadSize] = {};
  std::uint64_t read = 0;
  if (native.ReadVirtualMemory(process, peb_address, peb, sizeof peb, &read) !=
      platform::kStatusSuccess) {
    return std::nullopt;
  }
  std::byte parameters[nt::process_parameters::kReadSize] = {};
  if (native.ReadVirtualMemory(process, nt::Load<std::uint64_t>(peb, nt::peb::kProcessParameters),
                               parameters, sizeof parameters, &read) != platform::kStatusSuccess) {
    return std::nullopt;
  }
  constexpr std::size_t kLine = nt::process_parameters::kCommandLine;
  // The recorded length counts bytes, not characters. With a capacity of 8192 characters, any
  // length of 16384 bytes or more is refused before anything is allocated.
  const auto length = nt::Load<std::uint16_t>(parameters, kLine + nt::unicode_string::kLength);
  const auto address = nt::Load<std::uint64_t>(parameters, kLine + nt::unicode_string::kBuffer);
  if (length >= 2 * kCommandLineCapacity) return std::nullopt;
  std::vector<std::byte> bytes(length);
  // A zero length skips the read, so an empty line yields an empty text and not a failure.
  if (length != 0 && native.ReadVirtualMemory(process, address, bytes.data(), length, &read) !=
                         platform::kStatusSuccess) {
    return std::nullopt;
  }
  // The text ends after length / 2 characters; an odd last byte is no
  // character.
  std::wstring text;
  text.reserve(bytes.size() / 2);
  // The i + 1 bound stops before a lone last byte: a length of 7 bytes gives three characters.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<wchar_t>(nt::Load<std::uint16_t>(bytes.data(), i)));
  }
  return text;
}

}  // namespace zp::process
