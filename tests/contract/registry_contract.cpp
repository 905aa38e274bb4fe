// Registry keys and values: typed round trips, missing keys and values,
// handle rights, both roots, and other processes' view of the same values.
#include <cstring>
#include <string>
#include <vector>

#include "contract.h"

namespace zp::contract {
namespace {

using namespace platform;

// Tests the registry interface: RegistryContract creates or opens keys under a path the backend
// supplies, writes values with SetValue and reads them with QueryValue, each value going in and
// out as a type plus raw bytes. BytesOf copies the memory of a scalar or array into such a byte
// vector. It skips memcpy when size is 0, so an empty result never touches data. Utf16Bytes builds
// a string's stored form, so the expected bytes are spelled out by the test rather than produced
// by the code under test. Every call reports an error code, compared with kErrorSuccess,
// kErrorFileNotFound or kErrorAccessDenied.
std::vector<std::byte> BytesOf(const void* data, std::size_t size) {
  std::vector<std::byte> out(size);
  if (size != 0) std::memcpy(out.data(), data, size);
  return out;
}

// Each wchar_t is written low byte first, keeping its low 16 bits, and two zero bytes end the
// string: L"d" becomes 64 00 00 00.
std::vector<std::byte> Utf16Bytes(const std::wstring& text) {
  std::vector<std::byte> out;
  for (wchar_t c : text) {
    out.push_back(static_cast<std::byte>(c & 0xFF));
    out.push_back(static_cast<std::byte>((c >> 8) & 0xFF));
  }
  out.push_back(std::byte{0});
  out.push_back(std::byte{0});
  return out;
}

// Fixture whose helpers wrap the platform's key calls on self().registry.
class RegistryContract : public Contract {
 protected:
  // error starts at 99, so a CreateKey that returns without setting it fails the EXPECT; the key,
  // or null, still goes back to the caller to assert on.
  std::unique_ptr<RegistryKey> Create(RegistryRoot root, const std::wstring& path,
                                      std::uint32_t access) {
    std::uint32_t error = 99;
    auto key = self().registry.CreateKey(root, path, access, &error);
    EXPECT_EQ(error, kErrorSuccess) << Narrow(path);
    return key;
  }
  // Passes error through untouched so each test checks the exact failure code itself.
  std::unique_ptr<RegistryKey> Open(RegistryRoot root, const std::wstring& path,
                                    std::uint32_t access, std::uint32_t* error) {
    return self().registry.OpenKey(root, path, access, error);
  }
};

TEST_F(RegistryContract, TypedValuesRoundTripAsStoredBytes) {
  auto key = Create(RegistryRoot::kCurrentUser, backend().RegistryPath(), kKeyRead | kKeyWrite);
  ASSERT_NE(key, nullptr);
  const std::uint32_t dword = 0xA1B2C3D4u;
  const std::uint64_t qword = 0x0102030405060708ull;
  const unsigned char blob[] = {0, 0xFF, 0x10, 0};
  struct Case {
    const wchar_t* name;
    std::uint32_t type;
    std::vector<std::byte> bytes;
  };
  // Covers a string with a non-ASCII letter, 4- and 8-byte integers in native byte order, binary
  // data holding zero bytes, an empty binary value, and the key's unnamed default value.
  const std::vector<Case> cases = {
      {L"Text", kRegSz, Utf16Bytes(L"h\u00E9llo")},
      {L"Count", kRegDword, BytesOf(&dword, sizeof dword)},
      {L"Big", kRegQword, BytesOf(&qword, sizeof qword)},
      {L"Blob", kRegBinary, BytesOf(blob, sizeof blob)},
      {L"Empty", kRegBinary, {}},
      {L"", kRegSz, Utf16Bytes(L"d")},  // the key's default value
  };
  // Every value is written before any is read, so each read also shows that later writes left
  // earlier values intact.
  for (const Case& c : cases)
    ASSERT_EQ(key->SetValue(c.name, c.type, c.bytes), kErrorSuccess) << Narrow(c.name);
  for (const Case& c : cases) {
    std::uint32_t type = 0;
    // data starts as three bytes of 7, so the comparison shows that QueryValue replaces both size
    // and contents, down to empty for the Empty case.
    std::vector<std::byte> data(3, std::byte{7});
    ASSERT_EQ(key->QueryValue(c.name, &type, &data), kErrorSuccess) << Narrow(c.name);
    EXPECT_EQ(type, c.type) << Narrow(c.name);
    EXPECT_EQ(data, c.bytes) << Narrow(c.name);
  }
}

TEST_F(RegistryContract, KeyPathsAndValueNamesIgnoreCase) {
  const std::wstring path = backend().RegistryPath() + L"\\Vendor\\App";
  const std::uint32_t value = 7;
  ASSERT_EQ(Create(RegistryRoot::kCurrentUser, path, kKeyWrite)
                ->SetValue(L"Path", kRegDword, BytesOf(&value, sizeof value)),
            kErrorSuccess);
  std::wstring other_case = path;
  // Swaps the case of each ASCII letter, e.g. Vendor becomes vENDOR, so the root path and the
  // nested names are all reopened in the other case.
  for (wchar_t& c : other_case) {
    if (c >= L'a' && c <= L'z')
      c = c - L'a' + L'A';
    else if (c >= L'A' && c <= L'Z')
      c = c - L'A' + L'a';
  }
  std::uint32_t error = 99;
  auto key = Open(RegistryRoot::kCurrentUser, other_case, kKeyRead, &error);
  ASSERT_NE(key, nullptr) << error;
  std::uint32_t type = 0;
  std::vector<std::byte> data;
  // Queried as PATH though written as Path.
  ASSERT_EQ(key->QueryValue(L"PATH", &type, &data), kErrorSuccess);
  EXPECT_EQ(data, BytesOf(&value, sizeof value));
}

TEST_F(RegistryContract, MissingKeyAndMissingValueGiveFileNotFound) {
  const std::wstring path = backend().RegistryPath();
  std::uint32_t error = 0;
  EXPECT_EQ(Open(RegistryRoot::kCurrentUser, path + L"\\Nothing", kKeyRead, &error), nullptr);
  EXPECT_EQ(error, kErrorFileNotFound);
  auto key = Create(RegistryRoot::kCurrentUser, path, kKeyRead | kKeyWrite);
  ASSERT_NE(key, nullptr);
  std::uint32_t type = 0;
  std::vector<std::byte> data;
  // On a key that exists, reading or deleting an absent value also gives kErrorFileNotFound.
  EXPECT_EQ(key->QueryValue(L"absent", &type, &data), kErrorFileNotFound);
  EXPECT_EQ(key->DeleteValue(L"absent"), kErrorFileNotFound);
}

TEST_F(RegistryContract, CreateKeyCreatesParentsAndDeleteValueRemoves) {
  const std::wstring path = backend().RegistryPath();
  // Two levels below the path are created in one call.
  auto key = Create(RegistryRoot::kCurrentUser, path + L"\\Deep\\Er", kKeyRead | kKeyWrite);
  ASSERT_NE(key, nullptr);
  std::uint32_t error = 99;
  // The intermediate Deep key must now exist on its own.
  EXPECT_NE(Open(RegistryRoot::kCurrentUser, path + L"\\Deep", kKeyRead, &error), nullptr);
  const std::uint32_t one = 1;
  ASSERT_EQ(key->SetValue(L"v", kRegDword, BytesOf(&one, sizeof one)), kErrorSuccess);
  // Set as v and deleted as V, so deletion also matches names without regard to case.
  EXPECT_EQ(key->DeleteValue(L"V"), kErrorSuccess);
  std::uint32_t type = 0;
  std::vector<std::byte> data;
  EXPECT_EQ(key->QueryValue(L"v", &type, &data), kErrorFileNotFound);
}

TEST_F(RegistryContract, AKeyDoesOnlyWhatItWasOpenedFor) {
  const std::wstring path = backend().RegistryPath();
  // Only makes sure the key exists; the returned key is dropped at once.
  ASSERT_NE(Create(RegistryRoot::kCurrentUser, path, kKeyWrite), nullptr);
  const std::uint32_t one = 1;
  std::uint32_t error = 99;
  auto read_only = Open(RegistryRoot::kCurrentUser, path, kKeyRead, &error);
  ASSERT_NE(read_only, nullptr);
  // The access a key was opened with decides what it may do: read access refuses set and delete,
  // and write access refuses query.
  EXPECT_EQ(read_only->SetValue(L"v", kRegDword, BytesOf(&one, sizeof one)), kErrorAccessDenied);
  EXPECT_EQ(read_only->DeleteValue(L"v"), kErrorAccessDenied);
  auto write_only = Open(RegistryRoot::kCurrentUser, path, kKeyWrite, &error);
  ASSERT_NE(write_only, nullptr);
  ASSERT_EQ(write_only->SetValue(L"v", kRegDword, BytesOf(&one, sizeof one)), kErrorSuccess);
  std::uint32_t type = 0;
  std::vector<std::byte> data;
  EXPECT_EQ(write_only->QueryValue(L"v", &type, &data), kErrorAccessDenied);
}

TEST_F(RegistryContract, MachineKeysInThe64BitView) {
  const std::wstring path = backend().RegistryPath();
  // kKeyWow64_64Key joins the access mask on both create and open, so both work in the same view
  // of the machine root.
  auto key = Create(RegistryRoot::kLocalMachine, path, kKeyWrite | kKeyWow64_64Key);
  ASSERT_NE(key, nullptr);
  const std::uint32_t value = 64;
  ASSERT_EQ(key->SetValue(L"View", kRegDword, BytesOf(&value, sizeof value)), kErrorSuccess);
  // The writing key is closed first, so the read does not depend on the handle that wrote the
  // value.
  key.reset();

  std::uint32_t error = 99;
  auto read = Open(RegistryRoot::kLocalMachine, path, kKeyRead | kKeyWow64_64Key, &error);
  ASSERT_NE(read, nullptr) << error;
  std::uint32_t type = 0;
  std::vector<std::byte> data;
  ASSERT_EQ(read->QueryValue(L"View", &type, &data), kErrorSuccess);
  EXPECT_EQ(type, kRegDword);
  EXPECT_EQ(data, BytesOf(&value, sizeof value));
}

TEST_F(RegistryContract, AnotherProcessSeesOurValuesAndWeSeeItsValues) {
  const std::wstring path = backend().RegistryPath();
  auto key = Create(RegistryRoot::kCurrentUser, path, kKeyRead | kKeyWrite);
  ASSERT_NE(key, nullptr);
  const std::uint32_t ours = 4242;
  ASSERT_EQ(key->SetValue(L"Ours", kRegDword, BytesOf(&ours, sizeof ours)), kErrorSuccess);
  // The other process must see the value as soon as SetValue has returned.
  EXPECT_EQ(backend().ReadDwordElsewhere(path, L"Ours"), ours);
  // ReadDwordElsewhere is expected to report a failed read as 1000000 plus the error code.
  EXPECT_EQ(backend().ReadDwordElsewhere(path, L"Absent"), 1000000u + kErrorFileNotFound);

  // WriteDwordElsewhere returns 0 on success.
  ASSERT_EQ(backend().WriteDwordElsewhere(path, L"Theirs", 777), 0u);
  std::uint32_t type = 0;
  std::vector<std::byte> data;
  // The key opened before the other process wrote still sees the new value.
  ASSERT_EQ(key->QueryValue(L"Theirs", &type, &data), kErrorSuccess);
  EXPECT_EQ(type, kRegDword);
  const std::uint32_t theirs = 777;
  EXPECT_EQ(data, BytesOf(&theirs, sizeof theirs));
}

}  // namespace
}  // namespace zp::contract
