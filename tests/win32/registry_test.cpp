// The registry through the backend, against the real registry (Wine's).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/win.h"
#include "test_support.h"

namespace {

using namespace zp::platform;
using namespace zp::test;
using zp::platform::win32::UniqueKey;

constexpr wchar_t kTestsKey[] = L"Software\\ZPGovernorTests";

std::vector<std::byte> BytesOf(const void* data, std::size_t size) {
  std::vector<std::byte> out(size);
  std::memcpy(out.data(), data, size);
  return out;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = std::wstring(kTestsKey) + L"\\" + UniqueName(L"run"); }
  void TearDown() override {
    // Each root's test key goes, and the common parent with it when no
    // other run still uses it.
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      HKEY raw = nullptr;
      if (::RegOpenKeyExW(root, kTestsKey, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &raw) ==
          ERROR_SUCCESS) {
        const UniqueKey parent(raw);
        ::RegDeleteTreeW(parent.Get(), path_.substr(std::wcslen(kTestsKey) + 1).c_str());
      }
      ::RegDeleteKeyExW(root, kTestsKey, KEY_WOW64_64KEY, 0);
    }
  }

  std::unique_ptr<RegistryKey> Create(RegistryRoot root, const std::wstring& path,
                                      std::uint32_t access) {
    std::uint32_t error = 99;
    auto key = Machine().registry.CreateKey(root, path, access, &error);
    EXPECT_EQ(error, kErrorSuccess);
    return key;
  }

  std::wstring path_;
};

// The typed round trips are in tests/contract/registry_contract.cpp; here,
// the system itself reads what the backend wrote.
TEST_F(RegistryTest, TextWrittenThroughTheBackendIsWhatTheSystemReads) {
  auto key = Create(RegistryRoot::kCurrentUser, path_, kKeyRead | kKeyWrite);
  ASSERT_NE(key, nullptr);
  const wchar_t text[] = L"h\u00E9llo";
  ASSERT_EQ(key->SetValue(L"Text", kRegSz, BytesOf(text, sizeof text)), kErrorSuccess);
  // What the system itself reads back.
  wchar_t read[16] = {};
  DWORD size = sizeof read;
  ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, path_.c_str(), L"Text", RRF_RT_REG_SZ, nullptr, read,
                           &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(read, text);
}

TEST_F(RegistryTest, MachineKeysInThe64BitView) {
  auto key = Create(RegistryRoot::kLocalMachine, path_, kKeyWrite | kKeyWow64_64Key);
  ASSERT_NE(key, nullptr);
  const std::uint32_t value = 64;
  ASSERT_EQ(key->SetValue(L"View", kRegDword, BytesOf(&value, sizeof value)), kErrorSuccess);
  key.reset();

  std::uint32_t error = 99;
  auto read = Machine().registry.OpenKey(RegistryRoot::kLocalMachine, path_,
                                         kKeyRead | kKeyWow64_64Key, &error);
  ASSERT_NE(read, nullptr);
  std::uint32_t type = 0;
  std::vector<std::byte> data;
  ASSERT_EQ(read->QueryValue(L"View", &type, &data), kErrorSuccess);
  EXPECT_EQ(data, BytesOf(&value, sizeof value));
  // The system finds it in the 64-bit view too.
  DWORD direct = 0;
  DWORD size = sizeof direct;
  EXPECT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE, path_.c_str(), L"View",
                           RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, nullptr, &direct, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(direct, value);
}

}  // namespace
