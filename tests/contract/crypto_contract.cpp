// SHA-1 from the system's cryptography, against the published test vectors
// (FIPS 180), and the version resource of a file that has none.
#include <cstddef>
#include <string>
#include <string_view>

#include "contract.h"

namespace zp::contract {
namespace {

using namespace platform;

std::string Hex(const Sha1Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::span<const std::byte> Bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

TEST_F(Contract, Sha1GivesThePublishedDigests) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    Sha1Digest digest{};
    ASSERT_TRUE(self().system.Sha1(Bytes(c.message), &digest)) << c.message.size();
    EXPECT_EQ(Hex(digest), c.digest) << "message of " << c.message.size() << " bytes";
  }
}

TEST_F(Contract, AFileWithoutVersionResourceHasNoVersionStrings) {
  const std::wstring path = backend().Folder() + L"\\plain.exe";
  {
    auto file = self().files.Open(path, kGenericWrite, 0, kCreateAlways, kFileAttributeNormal);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(Put(*file, "not an executable"));
  }
  VersionStrings strings;
  EXPECT_FALSE(self().system.FileVersion(path, &strings));
  EXPECT_FALSE(self().system.FileVersion(backend().Folder() + L"\\missing.exe", &strings));
}

}  // namespace
}  // namespace zp::contract
