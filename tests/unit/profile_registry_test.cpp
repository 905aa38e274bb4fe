// The active profile as the registry publishes it for companion programs.
#include "profiles/profile_registry.h"

#include <gtest/gtest.h>

#include <string>

#include "config/registry_values.h"
#include "sim_engine.h"

namespace zp::profiles {
namespace {

using platform::RegistryRoot;

// Has and Companion reach the machine key directly rather than through ProfileRegistry, so each
// test checks exactly what a companion program would see or write.
class ProfileRegistryTest : public test::SimEngineTest {
 protected:
  // True whenever the value exists under the machine key, whatever its type or content.
  bool Has(const wchar_t* value) const {
    return machine_.RegistryValue(RegistryRoot::kLocalMachine, L"", config::kDedodezoKey, value)
        .has_value();
  }
  void Companion(const std::wstring& manual) {
    machine_.SetRegistryString(RegistryRoot::kLocalMachine, L"", config::kDedodezoKey,
                               kManualEngageProfileValue, manual);
  }

  ProfileRegistry registry_{platform_};
};

TEST_F(ProfileRegistryTest, EnterWithAndWithoutTriggerThenLeave) {
  registry_.PublishProfile(L"Gaming", L"Jeux");
  registry_.PublishTrigger(L"sc2.exe");
  // Kept so the leave further down can be shown to move the change stamp forward.
  const std::uint64_t entered = registry_.ReadLastChange();
  EXPECT_NE(entered, 0u);
  ASSERT_TRUE(registry_.ReadProfile().has_value());
  EXPECT_EQ(registry_.ReadProfile()->profile, L"Gaming");
  EXPECT_EQ(registry_.ReadProfile()->display_name, L"Jeux");
  EXPECT_EQ(registry_.ReadTrigger(), L"sc2.exe");

  // A manual engage has no trigger.
  machine_.RunFor(1000);
  registry_.PublishProfile(L"Programming", L"Programming");
  // Publishing an empty trigger removes the value instead of storing an empty string, as the check
  // after it shows.
  registry_.PublishTrigger(L"");
  EXPECT_FALSE(Has(kCurrentTriggerValue));
  EXPECT_EQ(registry_.ReadProfile()->profile, L"Programming");

  // Simulated time passes so the stamp written by the leave is strictly greater than `entered`.
  machine_.RunFor(1000);
  registry_.ClearProfile();
  registry_.PublishTrigger(L"");
  EXPECT_FALSE(Has(kCurrentProfileValue));
  EXPECT_FALSE(Has(kCurrentProfileDisplayNameValue));
  EXPECT_FALSE(Has(kCurrentTriggerValue));
  EXPECT_FALSE(registry_.ReadProfile().has_value());
  EXPECT_GT(registry_.ReadLastChange(), entered);
}

TEST_F(ProfileRegistryTest, AMissingDisplayNameReadsAsAnError) {
  // Only the profile name is written, with no display name beside it.
  machine_.SetRegistryString(RegistryRoot::kLocalMachine, L"", config::kDedodezoKey,
                             kCurrentProfileValue, L"Gaming");
  ASSERT_TRUE(registry_.ReadProfile().has_value());
  // The profile still reads back, with a placeholder display name instead of a failure.
  EXPECT_EQ(registry_.ReadProfile()->display_name, L"ERROR: Display Name");
}

// A name of 255 characters is read; one longer does not fit and counts as
// missing, as does a value of another type.
TEST_F(ProfileRegistryTest, ManualEngageNamesAreBounded) {
  EXPECT_FALSE(registry_.ReadManualEngageProfile().has_value());
  Companion(std::wstring(255, L'p'));
  EXPECT_EQ(registry_.ReadManualEngageProfile(), std::wstring(255, L'p'));
  // Going from 255 to 256 characters turns a readable name into a missing one.
  Companion(std::wstring(256, L'p'));
  EXPECT_FALSE(registry_.ReadManualEngageProfile().has_value());
  // A binary value under the same name is not a string, so it reads as missing.
  machine_.SetRegistryValue(RegistryRoot::kLocalMachine, L"", config::kDedodezoKey,
                            kManualEngageProfileValue, platform::kRegBinary,
                            std::vector<std::byte>(4, std::byte{0x41}));
  EXPECT_FALSE(registry_.ReadManualEngageProfile().has_value());
}

}  // namespace
}  // namespace zp::profiles
