// The simulated registry as simulated processes see it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/sim_machine.h"

namespace zp::sim {
namespace {

using namespace platform;

std::vector<std::byte> Bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

class SimRegistry : public testing::Test {
 protected:
  SimRegistry()
      : alice_(machine_.Spawn({.user = L"alice"})),
        bob_(machine_.Spawn({.user = L"bob"})),
        reg_(machine_.PlatformFor(alice_).registry) {}

  std::unique_ptr<RegistryKey> Create(std::wstring_view path,
                                      std::uint32_t access = kKeyRead | kKeyWrite,
                                      RegistryRoot root = RegistryRoot::kCurrentUser) {
    std::uint32_t error = 99;
    auto key = reg_.CreateKey(root, path, access, &error);
    EXPECT_EQ(error, kErrorSuccess);
    return key;
  }

  SimMachine machine_;
  Pid alice_;
  Pid bob_;
  Registry& reg_;
};

// Typed round trips through a key: tests/contract/registry_contract.cpp.
TEST_F(SimRegistry, TheMachineReadsWhatAProcessWrote) {
  auto key = Create(L"Software\\ZP");
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(key->SetValue(L"Text", kRegSz, Bytes({'h', 0, 'i', 0, 0, 0})), kErrorSuccess);
  ASSERT_EQ(key->SetValue(L"Count", kRegDword, Bytes({1, 2, 3, 4})), kErrorSuccess);
  EXPECT_EQ(machine_.RegistryString(RegistryRoot::kCurrentUser, L"alice", L"software\\zp", L"TEXT"),
            L"hi");
  EXPECT_EQ(machine_.RegistryDword(RegistryRoot::kCurrentUser, L"alice", L"software\\zp", L"count"),
            0x04030201u);
}

TEST_F(SimRegistry, KeysAndValueNamesIgnoreCase) {
  machine_.SetRegistryString(RegistryRoot::kLocalMachine, L"", L"SOFTWARE\\Vendor\\App", L"Path",
                             L"C:\\App");
  std::uint32_t error = 99;
  auto key =
      reg_.OpenKey(RegistryRoot::kLocalMachine, L"software\\VENDOR\\app\\", kKeyRead, &error);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(error, kErrorSuccess);
  std::uint32_t type = 0;
  std::vector<std::byte> data;
  ASSERT_EQ(key->QueryValue(L"PATH", &type, &data), kErrorSuccess);
  EXPECT_EQ(type, kRegSz);
  EXPECT_EQ(data.size(), 14u);  // six characters and the terminator
}

TEST_F(SimRegistry, MissingKeysAndValuesGiveFileNotFound) {
  std::uint32_t error = 0;
  EXPECT_EQ(reg_.OpenKey(RegistryRoot::kCurrentUser, L"Software\\Nothing", kKeyRead, &error),
            nullptr);
  EXPECT_EQ(error, kErrorFileNotFound);
  auto key = Create(L"Software\\ZP");
  std::uint32_t type = 0;
  std::vector<std::byte> data;
  EXPECT_EQ(key->QueryValue(L"absent", &type, &data), kErrorFileNotFound);
  EXPECT_EQ(key->DeleteValue(L"absent"), kErrorFileNotFound);
  EXPECT_EQ(reg_.OpenKey(RegistryRoot::kCurrentUser, L"\\Software", kKeyRead, &error), nullptr);
  EXPECT_EQ(error, 161u);  // ERROR_BAD_PATHNAME, as Windows refuses a leading backslash
}

TEST_F(SimRegistry, CreateKeyMakesParentsAndDeleteValueRemoves) {
  auto key = Create(L"Software\\ZP\\Deep\\Er");
  EXPECT_TRUE(machine_.RegistryKeyExists(RegistryRoot::kCurrentUser, L"alice", L"Software\\ZP"));
  EXPECT_TRUE(
      machine_.RegistryKeyExists(RegistryRoot::kCurrentUser, L"alice", L"Software\\ZP\\Deep"));
  ASSERT_EQ(key->SetValue(L"v", kRegDword, Bytes({5, 0, 0, 0})), kErrorSuccess);
  EXPECT_EQ(key->DeleteValue(L"V"), kErrorSuccess);
  EXPECT_FALSE(machine_.RegistryValue(RegistryRoot::kCurrentUser, L"alice",
                                      L"Software\\ZP\\Deep\\Er", L"v"));
}

TEST_F(SimRegistry, CurrentUserIsPerAccountAndLocalMachineShared) {
  Registry& bobs = machine_.PlatformFor(bob_).registry;
  std::uint32_t error = 0;
  ASSERT_EQ(Create(L"Software\\ZP")->SetValue(L"who", kRegDword, Bytes({1, 0, 0, 0})),
            kErrorSuccess);
  EXPECT_EQ(bobs.OpenKey(RegistryRoot::kCurrentUser, L"Software\\ZP", kKeyRead, &error), nullptr);
  EXPECT_EQ(error, kErrorFileNotFound);

  ASSERT_EQ(Create(L"Software\\ZP", kKeyWrite | kKeyWow64_64Key, RegistryRoot::kLocalMachine)
                ->SetValue(L"shared", kRegDword, Bytes({2, 0, 0, 0})),
            kErrorSuccess);
  auto key = bobs.OpenKey(RegistryRoot::kLocalMachine, L"Software\\ZP", kKeyRead | kKeyWow64_64Key,
                          &error);
  ASSERT_NE(key, nullptr);
  std::uint32_t type = 0;
  std::vector<std::byte> data;
  EXPECT_EQ(key->QueryValue(L"shared", &type, &data), kErrorSuccess);
  EXPECT_EQ(machine_.RegistryDword(RegistryRoot::kLocalMachine, L"", L"software\\zp", L"shared"),
            2u);
}

TEST_F(SimRegistry, ScriptedCreateFailuresAndDeniedAccess) {
  machine_.FailRegistryCreates(RegistryRoot::kCurrentUser, L"alice", L"Software\\ZP",
                               kErrorAccessDenied);
  std::uint32_t error = 0;
  EXPECT_EQ(reg_.CreateKey(RegistryRoot::kCurrentUser, L"software\\zp\\below", kKeyWrite, &error),
            nullptr);
  EXPECT_EQ(error, kErrorAccessDenied);
  EXPECT_FALSE(machine_.RegistryKeyExists(RegistryRoot::kCurrentUser, L"alice", L"Software\\ZP"));
  // Bob's hive is another one.
  EXPECT_NE(machine_.PlatformFor(bob_).registry.CreateKey(RegistryRoot::kCurrentUser,
                                                          L"Software\\ZP", kKeyWrite, &error),
            nullptr);
  machine_.FailRegistryCreates(RegistryRoot::kCurrentUser, L"alice", L"Software\\ZP", 0);
  EXPECT_NE(Create(L"Software\\ZP"), nullptr);

  machine_.DenyRegistryAccess(RegistryRoot::kLocalMachine, L"", L"Software\\Policies",
                              kKeySetValue);
  machine_.SetRegistryDword(RegistryRoot::kLocalMachine, L"", L"Software\\Policies", L"p", 1);
  EXPECT_EQ(reg_.OpenKey(RegistryRoot::kLocalMachine, L"Software\\Policies", kKeyWrite, &error),
            nullptr);
  EXPECT_EQ(error, kErrorAccessDenied);
  EXPECT_EQ(reg_.CreateKey(RegistryRoot::kLocalMachine, L"Software\\Policies", kKeyWrite, &error),
            nullptr);
  EXPECT_EQ(error, kErrorAccessDenied);
  EXPECT_NE(reg_.OpenKey(RegistryRoot::kLocalMachine, L"Software\\Policies", kKeyRead, &error),
            nullptr);
}

}  // namespace
}  // namespace zp::sim
