// The power layer, the engine's own plans and high-performance mode on the
// simulated machine.
#include "power/vista_power.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ledger/change_ledger.h"
#include "memory/usage_counters.h"
#include "platform/sim/sim_machine.h"
#include "power/plan_names.h"
#include "sim_engine.h"

namespace zp::power {
namespace {

using platform::Guid;
using platform::kBalancedPlan;
using platform::kHighPerformancePlan;
using platform::kMinUnparkedCoresSetting;
using platform::kPowerSaverPlan;
using platform::kProcessorSubgroup;
using platform::PowerSource;
using platform::RegistryRoot;
using sim::PowerCall;

// Fixed GUIDs for extra plans the tests add to the simulated machine. They differ from each other
// in every field, so a lookup that returns the wrong one shows up as a plain inequality.
constexpr Guid kUserPlan = platform::MakeGuid(0x11111111, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1});
constexpr Guid kOtherPlan = platform::MakeGuid(0x22222222, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2});

// Moves each extra plan onto the option list in the given order and makes `active` the running
// plan (Balanced unless told otherwise). Order matters because name lookups take the first match
// in enumeration order.
sim::MachineOptions WithPlans(std::vector<sim::PowerPlanSpec> extra, Guid active = kBalancedPlan) {
  sim::MachineOptions options;
  for (auto& plan : extra) options.power_plans.push_back(std::move(plan));
  options.active_power_plan = active;
  return options;
}

// A table row's name for the test's name: its `what`, blanks as underscores.
struct {
  // Works for any parameter type with a `what` string. gtest accepts only letters, digits and
  // underscores in test names, so each blank becomes an underscore; for example "read fails"
  // becomes "read_fails".
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& row) const {
    std::string name = row.param.what;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
  }
} constexpr CaseName;

// Base fixture for these tests; `platform_`, `machine_` and `engine_` come from SimEngineTest. The
// constructor takes machine options so a derived fixture can shape the machine (plans, power
// availability) before any test code runs.
class PowerTest : public test::SimEngineTest {
 protected:
  explicit PowerTest(sim::MachineOptions options = {}) : SimEngineTest(std::move(options)) {}

  // High-performance mode switches plans through the engine's ledger.
  ledger::PlatformMachineState state_{platform_};
  // Members are built in declaration order, and the ledger below keeps references to `state_` and
  // this journal. Both must stay declared above `ledger_`, or it would be handed objects not yet
  // constructed.
  ledger::RegistryLedgerJournal ledger_journal_{platform_};
  ledger::ChangeLedger ledger_{platform_, state_, ledger_journal_};

  // True only if some debug line the engine wrote matches `line` exactly and in full. A prefix or
  // substring does not count.
  bool Logged(std::wstring_view line) const {
    const auto lines = machine_.DebugLines(engine_);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Counts exact matches, for checks that a message appears once and not once per call.
  int CountLogged(std::wstring_view line) const {
    const auto lines = machine_.DebugLines(engine_);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  // Counts how often the simulated machine saw `call`. Tests take a count before an action and
  // compare after it, to prove the action made no such call.
  int Calls(PowerCall call) const {
    const auto calls = machine_.PowerCalls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
  // True if `plan` is among the plans the simulated machine currently enumerates.
  bool PlanExists(const Guid& plan) const {
    const auto ids = machine_.PowerPlanIds();
    return std::find(ids.begin(), ids.end(), plan) != ids.end();
  }
  // Reads the binary value named `value` under the plans key in the local-machine hive. Anything
  // but a 16-byte REG_BINARY gives nullopt, so a missing, mistyped or truncated record all read as
  // "no GUID". The bytes are copied in stored order into `Guid::bytes`.
  std::optional<Guid> StoredGuid(const wchar_t* value) const {
    const auto data = machine_.RegistryValue(RegistryRoot::kLocalMachine, L"", kPlansKey, value);
    if (!data || data->type != platform::kRegBinary || data->bytes.size() != 16)
      return std::nullopt;
    Guid guid;
    for (std::size_t i = 0; i < 16; ++i) guid.bytes[i] = static_cast<std::uint8_t>(data->bytes[i]);
    return guid;
  }
  // Inverse of StoredGuid. Writes the 16 GUID bytes as REG_BINARY so a test can plant a record
  // pointing at any plan, including one that does not exist.
  void StoreGuid(const wchar_t* value, const Guid& guid) {
    std::vector<std::byte> bytes;
    for (std::uint8_t b : guid.bytes) bytes.push_back(static_cast<std::byte>(b));
    machine_.SetRegistryValue(RegistryRoot::kLocalMachine, L"", kPlansKey, value,
                              platform::kRegBinary, bytes);
  }
  // nullopt means the plan holds no value for that power source, which is why tests use
  // EXPECT_FALSE on it.
  std::optional<std::uint32_t> Value(PowerSource source, const Guid& plan, const Guid& subgroup,
                                     const Guid& setting) const {
    return machine_.PowerValue(source, plan, subgroup, setting);
  }
};

// --- names ---------------------------------------------------------------------

struct NameCase {
  // The name to look up, and the GUID the lookup must yield; nullopt when no plan should match.
  const wchar_t* wanted;
  std::optional<Guid> found;
};
// gtest calls this to describe a parameter in failure output. Only the wanted name is printed,
// since GUIDs print as bytes.
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::wstring(c.wanted));
}

class PowerNameLookup : public PowerTest, public testing::WithParamInterface<NameCase> {
 protected:
  // Adds four plans after the machine's own: two whose names differ in ASCII case and in accented
  // letters, and two that differ only in ASCII case. This lets one table check folding rules and
  // first-match order.
  PowerNameLookup()
      : PowerTest(WithPlans({{kUserPlan, L"Gaming \u00C9t\u00E9", L""},
                             {kOtherPlan, L"gaming \u00C9T\u00C9", L""},
                             {platform::MakeGuid(3, 3, 3, {3}), L"Gaming", L""},
                             {platform::MakeGuid(4, 4, 4, {4}), L"GAMING", L""}})) {}
};

// `plan` starts as Balanced so a miss that left it untouched would be caught. On a miss the test
// expects it reset to `Guid{}`, and on a hit set to the expected GUID.
TEST_P(PowerNameLookup, FirstPlanWhoseNameMatchesWithAsciiCaseFolded) {
  CVistaPower power(platform_);
  Guid plan = kBalancedPlan;
  EXPECT_EQ(power.FindPowerSchemeByName(GetParam().wanted, &plan), GetParam().found.has_value());
  EXPECT_EQ(plan, GetParam().found.value_or(Guid{}));
}

// Traces: "gaming" folds equal to both "Gaming" and "GAMING", and the GUID-3 plan comes first.
// "GAMING Été" matches only kUserPlan, because É and é are not folded. A trailing blank or an
// empty name matches nothing.
INSTANTIATE_TEST_SUITE_P(Cases, PowerNameLookup,
                         testing::Values(NameCase{L"balanced", kBalancedPlan},
                                         NameCase{L"HIGH PERFORMANCE", kHighPerformancePlan},
                                         NameCase{L"Power saver", kPowerSaverPlan},
                                         // Duplicates: the first in enumeration order wins.
                                         NameCase{L"gaming", platform::MakeGuid(3, 3, 3, {3})},
                                         // Only A-Z fold: "\u00C9" and "\u00E9" stay apart.
                                         NameCase{L"GAMING \u00C9t\u00E9", kUserPlan},
                                         NameCase{L"gaming \u00C9T\u00C9", kOtherPlan},
                                         NameCase{L"Gaming \u00E9t\u00E9", std::nullopt},
                                         NameCase{L"Balanced ", std::nullopt},
                                         NameCase{L"", std::nullopt}));

TEST_F(PowerTest, PlanWhoseNameCannotBeReadIsSkipped) {
  // Gives the user's plan the same name as the stock Balanced plan, so a skipped Balanced still
  // leaves a match further down the list.
  machine_.SetPowerPlanText(kUserPlan, L"Balanced", L"");
  // The size query of Balanced's name fails; the copy later in the list wins.
  machine_.FailPowerCalls(PowerCall::kReadFriendlyName, platform::kErrorAccessDenied, 1);
  // The single injected failure hits the first name read, so the search must step past that plan
  // instead of giving up.
  CVistaPower power(platform_);
  Guid plan;
  ASSERT_TRUE(power.FindPowerSchemeByName(L"Balanced", &plan));
  EXPECT_EQ(plan, kUserPlan);
}

// The name is fetched afresh on each call, so switching the machine's plan changes the result with
// no new CVistaPower. A failed active-plan query returns false, clears the output and logs.
TEST_F(PowerTest, ActivePlanNameFollowsTheActivePlan) {
  CVistaPower power(platform_);
  std::wstring name;
  ASSERT_TRUE(power.GetActivePowerSchemeName(&name));
  EXPECT_EQ(name, L"Balanced");
  machine_.SetActivePowerPlan(kPowerSaverPlan);
  ASSERT_TRUE(power.GetActivePowerSchemeName(&name));
  EXPECT_EQ(name, L"Power saver");
  machine_.FailPowerCalls(PowerCall::kGetActive, platform::kErrorAccessDenied, 1);
  EXPECT_FALSE(power.GetActivePowerSchemeName(&name));
  EXPECT_EQ(name, L"");
  EXPECT_TRUE(Logged(L"Fail GetActivePowerScheme"));
}

// The odd-cased request is translated to the engine's custom plan name, which a user plan carries
// here, so that plan becomes active. The later calls check that ordinary names switch directly,
// that an unknown name fails without changing the plan, and that the warning is logged only for
// the translated request (count stays 1).
TEST_F(PowerTest, RareHighPerformanceIsTranslatedToTheCustomPlan) {
  machine_.SetPowerPlanText(kUserPlan, kCustomHighPerfName, L"");
  CVistaPower power(platform_);
  ASSERT_TRUE(power.SetActivePowerSchemeByName(L"RARE HIGH Performance"));
  EXPECT_EQ(machine_.ActivePowerPlan(), kUserPlan);
  EXPECT_TRUE(
      Logged(L"WARNING: Auto translated RARE HIGH Performance to Zephara Ultra Performance. Should "
             L"correct KT profile definition!"));

  ASSERT_TRUE(power.SetActivePowerSchemeByName(L"power SAVER"));
  EXPECT_EQ(machine_.ActivePowerPlan(), kPowerSaverPlan);
  EXPECT_FALSE(power.SetActivePowerSchemeByName(L"No such plan"));
  EXPECT_EQ(machine_.ActivePowerPlan(), kPowerSaverPlan);
  EXPECT_EQ(CountLogged(L"WARNING: Auto translated RARE HIGH Performance to Zephara Ultra "
                        L"Performance. Should correct KT profile definition!"),
            1);
}

// PowerPlanNames maps in both directions through CVistaPower. A name with no plan gives nullopt; a
// GUID absent from the machine gives an empty name.
TEST_F(PowerTest, ConfigurationLooksPlanNamesUpThroughThePowerLayer) {
  CVistaPower power(platform_);
  PowerPlanNames names(power);
  // Rule lists hold names lower-cased.
  EXPECT_EQ(names.GuidOf(L"power saver"), kPowerSaverPlan);
  EXPECT_EQ(names.GuidOf(L"turbo"), std::nullopt);
  EXPECT_EQ(names.NameOf(kHighPerformancePlan), L"High performance");
  EXPECT_EQ(names.NameOf(kUserPlan), L"");
}

// --- core parking ----------------------------------------------------------------

struct ParkingCase {
  // Used as the generated test name through CaseName.
  const char* what;
  const wchar_t* plan_name;
  // Written for both AC and DC before reading; nullopt leaves the plan without the value.
  std::optional<std::uint32_t> stored;  // the High performance plan's value
  // If set, the first read of the matching source fails with this error.
  std::optional<std::uint32_t> read_error;
  // Expected return value: true only when the read succeeds with a value below 100.
  bool parked;
  // Expected output; 0 whenever the read does not produce a value.
  std::uint32_t percent;
};
void PrintTo(const ParkingCase& c, std::ostream* os) {
  *os << c.what;
}

class PowerCoreParking : public PowerTest, public testing::WithParamInterface<ParkingCase> {};

// Each source gets a fresh CVistaPower. `percent` starts at 12345 so the test can see that every
// path writes it, 0 on failure included.
TEST_P(PowerCoreParking, ReadsMinimumUnparkedCores) {
  const ParkingCase& c = GetParam();
  for (PowerSource source : {PowerSource::kAc, PowerSource::kDc}) {
    SCOPED_TRACE(source == PowerSource::kAc ? "AC" : "DC");
    if (c.stored) {
      machine_.SetPowerValue(source, kHighPerformancePlan, kProcessorSubgroup,
                             kMinUnparkedCoresSetting, *c.stored);
    }
    const PowerCall read =
        source == PowerSource::kAc ? PowerCall::kReadAcValue : PowerCall::kReadDcValue;
    if (c.read_error) machine_.FailPowerCalls(read, *c.read_error, 1);
    CVistaPower power(platform_);
    std::uint32_t percent = 12345;
    const bool parked = source == PowerSource::kAc
                            ? power.GetMinUnparkedCoresAC(c.plan_name, &percent)
                            : power.GetMinUnparkedCoresDC(c.plan_name, &percent);
    EXPECT_EQ(parked, c.parked);
    EXPECT_EQ(percent, c.percent);
  }
  // Both sources failed once, and the injected access-denied error (5) is logged in hex by the API
  // name of each read.
  if (c.read_error) {
    EXPECT_TRUE(Logged(L"PowerReadACValueIndex error 0x5"));
    EXPECT_TRUE(Logged(L"PowerReadDCValueIndex error 0x5"));
  }
}

// Traces: 50 and 0 are parked; 100 reads back but counts as unparked. An unknown plan, a missing
// value and a failed read all give false with 0. The plan name matches regardless of ASCII case.
INSTANTIATE_TEST_SUITE_P(
    Cases, PowerCoreParking,
    testing::Values(
        ParkingCase{"parked", L"high performance", 50, std::nullopt, true, 50},
        ParkingCase{"all cores", L"High performance", 100, std::nullopt, false, 100},
        ParkingCase{"zero", L"High performance", 0, std::nullopt, true, 0},
        ParkingCase{"no plan", L"Turbo", 50, std::nullopt, false, 0},
        ParkingCase{"no value", L"High performance", std::nullopt, std::nullopt, false, 0},
        ParkingCase{"read fails", L"High performance", 50, platform::kErrorAccessDenied, false, 0}),
    CaseName);

// Writes go only to the plan found by name; Balanced gets no value. An unknown name fails before
// any write, shown by the unchanged write count. A failed write keeps the previous 40 and logs the
// error.
TEST_F(PowerTest, SetsMinimumUnparkedCoresOfTheNamedPlanOnly) {
  CVistaPower power(platform_);
  ASSERT_TRUE(power.SetMinUnparkedCoresAC(L"POWER SAVER", 30));
  ASSERT_TRUE(power.SetMinUnparkedCoresDC(L"power saver", 40));
  EXPECT_EQ(Value(PowerSource::kAc, kPowerSaverPlan, kProcessorSubgroup, kMinUnparkedCoresSetting),
            30u);
  EXPECT_EQ(Value(PowerSource::kDc, kPowerSaverPlan, kProcessorSubgroup, kMinUnparkedCoresSetting),
            40u);
  EXPECT_FALSE(
      Value(PowerSource::kAc, kBalancedPlan, kProcessorSubgroup, kMinUnparkedCoresSetting));

  const int writes = Calls(PowerCall::kWriteAcValue);
  EXPECT_FALSE(power.SetMinUnparkedCoresAC(L"Turbo", 30));
  EXPECT_EQ(Calls(PowerCall::kWriteAcValue), writes);

  machine_.FailPowerCalls(PowerCall::kWriteDcValue, platform::kErrorAccessDenied, 1);
  EXPECT_FALSE(power.SetMinUnparkedCoresDC(L"Power saver", 90));
  EXPECT_EQ(Value(PowerSource::kDc, kPowerSaverPlan, kProcessorSubgroup, kMinUnparkedCoresSetting),
            40u);
  EXPECT_TRUE(Logged(L"Error setting min unparked cores 0x5"));
}

// Exactly one process is started: powercfg from the system folder, with its path quoted as the
// first command-line token, detached and in its own process group.
TEST_F(PowerTest, ReapplyStartsPowercfgOnTheActivePlan) {
  CVistaPower power(platform_);
  EXPECT_TRUE(power.ReapplyActiveScheme());
  const auto launches = machine_.Launches();
  ASSERT_EQ(launches.size(), 1u);
  const std::wstring powercfg = platform_.system.SystemFolder() + L"\\powercfg.exe";
  EXPECT_EQ(launches[0].application, powercfg);
  EXPECT_EQ(launches[0].command_line, L"\"" + powercfg + L"\" -setactive scheme_current");
  EXPECT_EQ(launches[0].creation_flags,
            platform::kDetachedProcess | platform::kCreateNewProcessGroup);
}

// --- without the power interface ----------------------------------------------

class PowerMissing : public PowerTest {
 protected:
  // Default options with the power interface switched off, so CVistaPower cannot load it.
  PowerMissing()
      : PowerTest([] {
          sim::MachineOptions options;
          options.power_available = false;
          return options;
        }()) {}
};

// The load failure is logged once, at construction; no later call logs it again. Every query or
// change fails, with `percent` reset to 0, while leaving the mode succeeds because nothing was
// entered. No power call or process launch reaches the machine.
TEST_F(PowerMissing, SaysSoOnceAndEveryOperationFailsWithoutCallingTheSystem) {
  CVistaPower power(platform_, &ledger_);
  EXPECT_FALSE(power.IsLoaded());
  EXPECT_EQ(CountLogged(L"ERROR: Initializing power APIs.."), 1);
  Guid plan;
  std::wstring name;
  std::uint32_t percent = 7;
  EXPECT_FALSE(power.GetPowerSchemeName(kBalancedPlan, &name));
  EXPECT_TRUE(power.EnumeratePowerSchemes().empty());
  EXPECT_FALSE(power.GetActivePowerScheme(&plan));
  EXPECT_FALSE(power.GetActivePowerSchemeName(&name));
  EXPECT_FALSE(power.FindPowerSchemeByName(L"Balanced", &plan));
  EXPECT_FALSE(power.SetActivePowerScheme(kPowerSaverPlan));
  EXPECT_FALSE(power.SetActivePowerSchemeByName(L"Power saver"));
  EXPECT_FALSE(power.GetMinUnparkedCoresAC(L"Balanced", &percent));
  EXPECT_EQ(percent, 0u);
  EXPECT_FALSE(power.SetMinUnparkedCoresDC(L"Balanced", 50));
  EXPECT_FALSE(power.ReapplyActiveScheme());
  EXPECT_FALSE(power.InstallCustomPowerProfiles(BuiltInPlanTexts()));
  EXPECT_FALSE(power.EnterHighPerfMode());
  EXPECT_TRUE(power.LeaveHighPerfMode());  // nothing was changed, nothing is left
  EXPECT_TRUE(machine_.PowerCalls().empty());
  EXPECT_TRUE(machine_.Launches().empty());
  EXPECT_EQ(CountLogged(L"ERROR: Initializing power APIs.."), 1);
}

// Builds its own engine on version 5.1, below Vista's 6.0. CVistaPower then stays unloaded and
// never calls the power interface.
TEST(PowerOldSystem, NothingIsLoadedBeforeVista) {
  sim::MachineOptions options;
  options.version = {5, 1, 2600, 2};
  test::SimEngine on(options);
  CVistaPower power(on.platform);
  EXPECT_FALSE(power.IsLoaded());
  Guid plan;
  EXPECT_FALSE(power.GetActivePowerScheme(&plan));
  EXPECT_TRUE(on.machine.PowerCalls().empty());
}

// --- the engine's plans ------------------------------------------------------------

TablePlanTexts GermanTexts() {
  // Non-English texts for both plan keys, so the installed names prove they came from this table
  // and not from the built-in English ones.
  TablePlanTexts texts;
  texts.Add({kCustomHighPerfKey, L"Zephara Ultraleistung", L"Alle Kerne, volle Taktrate."});
  texts.Add({kCustomPowerSaverKey, L"Zephara Ausdauer", L"Spart Energie im Akkubetrieb."});
  return texts;
}

// After install, both plans carry the table's texts and their GUIDs are recorded in the registry.
// The high-performance plan has 100 for all three processor settings on both sources. The saver
// plan has only its battery values set (brightness 60, unparked cores 25, processor state 5 to
// 25). The active plan is unchanged.
TEST_F(PowerTest, InstallCreatesBothPlansTunedNamedAndRecorded) {
  CVistaPower power(platform_);
  ASSERT_TRUE(power.InstallCustomPowerProfiles(GermanTexts()));

  EXPECT_EQ(machine_.PowerPlanName(kCustomHighPerfPlan), L"Zephara Ultraleistung");
  EXPECT_EQ(machine_.PowerPlanDescription(kCustomHighPerfPlan), L"Alle Kerne, volle Taktrate.");
  EXPECT_EQ(machine_.PowerPlanName(kCustomPowerSaverPlan), L"Zephara Ausdauer");
  EXPECT_EQ(machine_.PowerPlanDescription(kCustomPowerSaverPlan), L"Spart Energie im Akkubetrieb.");
  EXPECT_EQ(StoredGuid(kCustomHighPerfValue), kCustomHighPerfPlan);
  EXPECT_EQ(StoredGuid(kCustomPowerSaverValue), kCustomPowerSaverPlan);

  using platform::kDisplayBrightnessSetting;
  using platform::kMaxProcessorStateSetting;
  using platform::kMinProcessorStateSetting;
  using platform::kVideoSubgroup;
  for (PowerSource source : {PowerSource::kAc, PowerSource::kDc}) {
    for (const Guid* setting :
         {&kMinUnparkedCoresSetting, &kMinProcessorStateSetting, &kMaxProcessorStateSetting}) {
      EXPECT_EQ(Value(source, kCustomHighPerfPlan, kProcessorSubgroup, *setting), 100u);
    }
  }
  EXPECT_EQ(
      Value(PowerSource::kDc, kCustomPowerSaverPlan, kVideoSubgroup, kDisplayBrightnessSetting),
      60u);
  EXPECT_EQ(
      Value(PowerSource::kDc, kCustomPowerSaverPlan, kProcessorSubgroup, kMinUnparkedCoresSetting),
      25u);
  EXPECT_EQ(
      Value(PowerSource::kDc, kCustomPowerSaverPlan, kProcessorSubgroup, kMinProcessorStateSetting),
      5u);
  EXPECT_EQ(
      Value(PowerSource::kDc, kCustomPowerSaverPlan, kProcessorSubgroup, kMaxProcessorStateSetting),
      25u);
  // Mains values stay as duplicated (the stock plan has none here).
  EXPECT_FALSE(Value(PowerSource::kAc, kCustomPowerSaverPlan, kProcessorSubgroup,
                     kMaxProcessorStateSetting));
  EXPECT_EQ(machine_.ActivePowerPlan(), kBalancedPlan);
  EXPECT_TRUE(Logged(L"InstallCustomPowerProfiles ends true"));
}

// A second install deletes both earlier copies (two deletes), even after user edits, and
// duplicates afresh under the same GUID. The name and tuning return to the built-in values. Five
// plans in all means no stray copy is left.
TEST_F(PowerTest, ReinstallReplacesAnInactiveOldCopy) {
  CVistaPower power(platform_);
  ASSERT_TRUE(power.InstallCustomPowerProfiles(GermanTexts()));
  machine_.SetPowerValue(PowerSource::kAc, kCustomHighPerfPlan, kProcessorSubgroup,
                         kMinUnparkedCoresSetting, 10);
  machine_.SetPowerPlanText(kCustomHighPerfPlan, L"renamed by the user", L"");
  ASSERT_TRUE(power.InstallCustomPowerProfiles(BuiltInPlanTexts()));
  EXPECT_EQ(Calls(PowerCall::kDelete), 2);
  EXPECT_EQ(machine_.PowerPlanName(kCustomHighPerfPlan), kCustomHighPerfName);
  EXPECT_EQ(
      Value(PowerSource::kAc, kCustomHighPerfPlan, kProcessorSubgroup, kMinUnparkedCoresSetting),
      100u);
  const auto ids = machine_.PowerPlanIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), kCustomHighPerfPlan), 1);
  EXPECT_EQ(ids.size(), 5u);
}

// An active custom plan cannot be replaced, so the reinstall fails and logs. The plan survives and
// stays active.
TEST_F(PowerTest, ReinstallOfTheActiveCustomPlanFailsAndKeepsIt) {
  CVistaPower power(platform_);
  ASSERT_TRUE(power.InstallCustomPowerProfiles(BuiltInPlanTexts()));
  machine_.SetActivePowerPlan(kCustomHighPerfPlan);
  EXPECT_FALSE(power.InstallCustomPowerProfiles(BuiltInPlanTexts()));
  EXPECT_TRUE(Logged(L"ERROR: Could not duplicate High Performance power profile"));
  EXPECT_TRUE(Logged(L"Could not initialize HP mode!"));
  EXPECT_TRUE(PlanExists(kCustomHighPerfPlan));
  EXPECT_EQ(machine_.ActivePowerPlan(), kCustomHighPerfPlan);
}

TEST_F(PowerTest, CustomPlanIsKeptWhenItsStockSourceIsGone) {
  CVistaPower power(platform_);
  ASSERT_TRUE(power.InstallCustomPowerProfiles(BuiltInPlanTexts()));
  // The user deleted the stock plans (the machine's test hook stands in for
  // a delete that the engine could not do to itself).
  machine_.SetPowerPlanText(kCustomHighPerfPlan, L"still here", L"");
  machine_.SetPowerValue(PowerSource::kAc, kCustomHighPerfPlan, kProcessorSubgroup,
                         kMinUnparkedCoresSetting, 10);
  // Deleting through the platform layer returns 0 for success. The delete count is read after this
  // so these two deletes are not charged to the install.
  ASSERT_EQ(platform_.power.Delete(kHighPerformancePlan), 0u);
  ASSERT_EQ(platform_.power.Delete(kPowerSaverPlan), 0u);
  const int deletes = Calls(PowerCall::kDelete);

  // With its stock source gone, each existing custom plan is kept: no delete, the user's name
  // stays, but its tuning is rewritten to 100 and its GUID stays recorded.
  EXPECT_TRUE(power.InstallCustomPowerProfiles(BuiltInPlanTexts()));
  EXPECT_EQ(Calls(PowerCall::kDelete), deletes);
  EXPECT_TRUE(PlanExists(kCustomHighPerfPlan));
  EXPECT_TRUE(PlanExists(kCustomPowerSaverPlan));
  EXPECT_EQ(machine_.PowerPlanName(kCustomHighPerfPlan), L"still here");
  // The kept plan is tuned again and still recorded.
  EXPECT_EQ(
      Value(PowerSource::kAc, kCustomHighPerfPlan, kProcessorSubgroup, kMinUnparkedCoresSetting),
      100u);
  EXPECT_EQ(StoredGuid(kCustomHighPerfValue), kCustomHighPerfPlan);
}

// With no High performance plan to copy and no custom copy, creation fails and leaves neither a
// plan nor a registry record.
TEST_F(PowerTest, NoStockSourceAndNoCopyFailsCleanly) {
  ASSERT_EQ(platform_.power.Delete(kHighPerformancePlan), 0u);
  CVistaPower power(platform_);
  EXPECT_FALSE(power.CreateCustomHighPerfPlan(BuiltInPlanTexts()));
  EXPECT_TRUE(Logged(L"ERROR: Could not duplicate High Performance power profile"));
  EXPECT_FALSE(PlanExists(kCustomHighPerfPlan));
  EXPECT_FALSE(StoredGuid(kCustomHighPerfValue));
}

struct EmptyTextCase {
  const char* what;
  // Table entries to add, followed by the four texts expected on the two installed plans.
  PlanEntry high, saver;
  const wchar_t *high_name, *high_description, *saver_name, *saver_description;
};
void PrintTo(const EmptyTextCase& c, std::ostream* os) {
  *os << c.what;
}

class PowerPlanTextFallback : public PowerTest,
                              public testing::WithParamInterface<EmptyTextCase> {};

// The table is built from the row's two entries. An empty PlanEntry adds nothing usable, so the
// built-in texts apply.
TEST_P(PowerPlanTextFallback, EmptyNameFallsBackToEnglish) {
  const EmptyTextCase& c = GetParam();
  TablePlanTexts texts;
  texts.Add(c.high);
  texts.Add(c.saver);
  CVistaPower power(platform_);
  ASSERT_TRUE(power.InstallCustomPowerProfiles(texts));
  EXPECT_EQ(machine_.PowerPlanName(kCustomHighPerfPlan), c.high_name);
  EXPECT_EQ(machine_.PowerPlanDescription(kCustomHighPerfPlan), c.high_description);
  EXPECT_EQ(machine_.PowerPlanName(kCustomPowerSaverPlan), c.saver_name);
  EXPECT_EQ(machine_.PowerPlanDescription(kCustomPowerSaverPlan), c.saver_description);
}

// Traces: with no entries, both plans take the English texts. An empty name discards the entry's
// description too ("Beschreibung" is not used). An empty description alone is filled with the
// plan's own name ("Ultra" twice).
INSTANTIATE_TEST_SUITE_P(Cases, PowerPlanTextFallback,
                         testing::Values(EmptyTextCase{"no entries",
                                                       {},
                                                       {},
                                                       kCustomHighPerfName,
                                                       kCustomHighPerfDescription,
                                                       kCustomPowerSaverName,
                                                       kCustomPowerSaverDescription},
                                         EmptyTextCase{"empty name",
                                                       {kCustomHighPerfKey, L"", L"Beschreibung"},
                                                       {kCustomPowerSaverKey, L"", L""},
                                                       kCustomHighPerfName,
                                                       kCustomHighPerfDescription,
                                                       kCustomPowerSaverName,
                                                       kCustomPowerSaverDescription},
                                         EmptyTextCase{"empty description",
                                                       {kCustomHighPerfKey, L"Ultra", L""},
                                                       {kCustomPowerSaverKey, L"Ausdauer", L"Lang"},
                                                       L"Ultra",
                                                       L"Ultra",
                                                       L"Ausdauer",
                                                       L"Lang"}),
                         CaseName);

// `count` consecutive failures of `call` are injected. `high_result` is the expected return of
// creating the high-performance plan, and `line` a debug line that must appear.
struct FailureCase {
  const char* what;
  PowerCall call;
  int count;
  bool high_result;
  const wchar_t* line;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.what;
}

class PowerInstallFailure : public PowerTest, public testing::WithParamInterface<FailureCase> {};

// Only a failed duplicate makes creation fail. Failed name, description or value writes are logged
// but tolerated. The GUID is recorded exactly when creation returns true.
TEST_P(PowerInstallFailure, SingleFailedCall) {
  const FailureCase& c = GetParam();
  machine_.FailPowerCalls(c.call, platform::kErrorAccessDenied, c.count);
  CVistaPower power(platform_);
  EXPECT_EQ(power.CreateCustomHighPerfPlan(BuiltInPlanTexts()), c.high_result);
  EXPECT_TRUE(Logged(c.line)) << c.line;
  EXPECT_EQ(StoredGuid(kCustomHighPerfValue).has_value(), c.high_result);
}

// The last row fails two DC writes in a row; the line expected then is the raw API error rather
// than the core-parking message.
INSTANTIATE_TEST_SUITE_P(
    Cases, PowerInstallFailure,
    testing::Values(FailureCase{"duplicate", PowerCall::kDuplicate, 1, false,
                                L"ERROR: Could not duplicate High Performance power profile"},
                    FailureCase{"friendly_name", PowerCall::kWriteFriendlyName, 1, true,
                                L"ERROR: Writing friendly name of power profile ..."},
                    FailureCase{"description", PowerCall::kWriteDescription, 1, true,
                                L"ERROR: Writing description of power profile ..."},
                    FailureCase{"cores", PowerCall::kWriteAcValue, 1, true,
                                L"Error setting min unparked cores 0x5"},
                    FailureCase{"processor_state", PowerCall::kWriteDcValue, 2, true,
                                L"PowerWriteDCValueIndex error 0x5"}),
    CaseName);

// --- finding the custom high-performance plan ----------------------------------------

TEST_F(PowerTest, CustomPlanIsFoundByNameWhenTheRegistryLacksIt) {
  // No registry record exists, so the lookup falls back to names, ignoring ASCII case. It finds
  // the user's plan without duplicating anything.
  machine_.SetPowerPlanText(kUserPlan, L"zephara ULTRA performance", L"");
  CVistaPower power(platform_);
  Guid plan;
  ASSERT_TRUE(power.GetOrCreateCustomHighPerfPlan(&plan));
  EXPECT_EQ(plan, kUserPlan);
  EXPECT_EQ(Calls(PowerCall::kDuplicate), 0);
  EXPECT_TRUE(
      Logged(L"Custom hp profile not indicated in registry, trying lookup by name: Zephara Ultra "
             L"Performance"));
}

// The record points at a plan the machine lacks. A new copy is made under a fresh GUID, unlike
// both the stale one and the fixed custom one, fully named and tuned, and its GUID replaces the
// stale record.
TEST_F(PowerTest, DeletedCustomPlanIsRecreatedUnderANewGuid) {
  StoreGuid(kCustomHighPerfValue, kOtherPlan);
  CVistaPower power(platform_);
  Guid plan;
  ASSERT_TRUE(power.GetOrCreateCustomHighPerfPlan(&plan));
  EXPECT_TRUE(Logged(L"WARNING: Custom power profile has been deleted, recreating"));
  EXPECT_NE(plan, kOtherPlan);
  EXPECT_NE(plan, kCustomHighPerfPlan);
  EXPECT_TRUE(PlanExists(plan));
  EXPECT_EQ(machine_.PowerPlanName(plan), kCustomHighPerfName);
  EXPECT_EQ(machine_.PowerPlanDescription(plan), kCustomHighPerfDescription);
  EXPECT_EQ(Value(PowerSource::kDc, plan, kProcessorSubgroup, platform::kMaxProcessorStateSetting),
            100u);
  EXPECT_EQ(StoredGuid(kCustomHighPerfValue), plan);

  // Found from the registry now: no further copy.
  Guid again;
  // The second call is satisfied from the updated record: the duplicate count stays 1.
  ASSERT_TRUE(power.GetOrCreateCustomHighPerfPlan(&again));
  EXPECT_EQ(again, plan);
  EXPECT_EQ(Calls(PowerCall::kDuplicate), 1);
}

// A 2-byte binary value is not a GUID. The lookup fails, resets the output from kUserPlan to
// `Guid{}` and logs.
TEST_F(PowerTest, ShortRegistryValueIsNoPlan) {
  machine_.SetRegistryValue(RegistryRoot::kLocalMachine, L"", kPlansKey, kCustomHighPerfValue,
                            platform::kRegBinary, {std::byte{1}, std::byte{2}});
  CVistaPower power(platform_);
  Guid plan = kUserPlan;
  EXPECT_FALSE(power.LookupCustomHighPerfPlan(&plan));
  EXPECT_EQ(plan, Guid{});
  EXPECT_TRUE(Logged(L"Could NOT find GUID for our custom power profile!"));
}

// --- high-performance mode ----------------------------------------------------------

class PowerHighPerf : public PowerTest {
 protected:
  // The user's own plan shares its name with a stock plan: only its GUID
  // tells it apart.
  PowerHighPerf() : PowerTest(WithPlans({{kUserPlan, L"Balanced", L"mine"}}, kUserPlan)) {}
  // Reads the shared usage counter that a successful high-performance entry increments; failed
  // attempts leave it alone.
  std::uint64_t HpModeCount() {
    memory::UsageCounters counters(platform_);
    return counters.Read(L"HPMode");
  }
};

// The user's active plan is named "Balanced" like a stock plan, so only restoring by GUID lands
// back on kUserPlan.
TEST_F(PowerHighPerf, EnterThenLeaveGivesBackTheUsersPlanByGuid) {
  CVistaPower power(platform_, &ledger_);
  ASSERT_TRUE(power.InstallCustomPowerProfiles(BuiltInPlanTexts()));
  ASSERT_TRUE(power.EnterHighPerfMode());
  EXPECT_EQ(machine_.ActivePowerPlan(), kCustomHighPerfPlan);
  EXPECT_EQ(HpModeCount(), 1u);
  ASSERT_TRUE(power.LeaveHighPerfMode());
  EXPECT_EQ(machine_.ActivePowerPlan(), kUserPlan);
}

// No install first: entering creates the custom plan on demand. The second entry counts again but
// does not overwrite the saved prior plan with the custom one, so leaving still restores
// kUserPlan.
TEST_F(PowerHighPerf, EnteringTwiceStillGivesBackTheFirstPlan) {
  CVistaPower power(platform_, &ledger_);
  ASSERT_TRUE(power.EnterHighPerfMode());
  const Guid custom = machine_.ActivePowerPlan();
  ASSERT_TRUE(power.EnterHighPerfMode());
  EXPECT_EQ(machine_.ActivePowerPlan(), custom);
  EXPECT_EQ(HpModeCount(), 2u);
  ASSERT_TRUE(power.LeaveHighPerfMode());
  EXPECT_EQ(machine_.ActivePowerPlan(), kUserPlan);
}

// Without the plan to give back there is no promise to keep: the machine
// stays on the user's plan.
TEST_F(PowerHighPerf, UnknownPriorPlanMakesNoSwitch) {
  // The failed active-plan query means there is nothing to restore later, so entering fails before
  // switching and nothing is counted.
  CVistaPower power(platform_, &ledger_);
  ASSERT_TRUE(power.InstallCustomPowerProfiles(BuiltInPlanTexts()));
  machine_.FailPowerCalls(PowerCall::kGetActive, platform::kErrorAccessDenied, 1);
  EXPECT_FALSE(power.EnterHighPerfMode());
  EXPECT_EQ(machine_.ActivePowerPlan(), kUserPlan);
  EXPECT_EQ(HpModeCount(), 0u);
}

// A user who runs on the engine's own plan keeps it after the mode.
TEST_F(PowerHighPerf, UserWhoseActivePlanIsTheCustomPlanKeepsIt) {
  // The plans are installed through a ledger-less instance; the instance under test saw the
  // machine only after the custom plan became active.
  CVistaPower setup(platform_);
  ASSERT_TRUE(setup.InstallCustomPowerProfiles(BuiltInPlanTexts()));
  machine_.SetActivePowerPlan(kCustomHighPerfPlan);
  CVistaPower power(platform_, &ledger_);
  ASSERT_TRUE(power.EnterHighPerfMode());
  ASSERT_TRUE(power.LeaveHighPerfMode());
  EXPECT_EQ(machine_.ActivePowerPlan(), kCustomHighPerfPlan);
}

// A failed switch returns false and logs, and the usage counter is not incremented.
TEST_F(PowerHighPerf, FailedSwitchIsNotCounted) {
  CVistaPower power(platform_, &ledger_);
  machine_.FailPowerCalls(PowerCall::kSetActive, platform::kErrorAccessDenied, 1);
  EXPECT_FALSE(power.EnterHighPerfMode());
  EXPECT_TRUE(Logged(L"ERROR: Could not enter high perf mode"));
  EXPECT_EQ(machine_.ActivePowerPlan(), kUserPlan);
  EXPECT_EQ(HpModeCount(), 0u);
}

// Without a stock source to copy, no custom plan can be had, and entering fails before the active
// plan is touched.
TEST_F(PowerHighPerf, NoCustomPlanObtainableLeavesThePlanAlone) {
  machine_.FailPowerCalls(PowerCall::kDuplicate, platform::kErrorAccessDenied, 1);
  CVistaPower power(platform_, &ledger_);
  EXPECT_FALSE(power.EnterHighPerfMode());
  EXPECT_TRUE(Logged(L"ERROR: Could not get or create custom high perf power profile"));
  EXPECT_EQ(machine_.ActivePowerPlan(), kUserPlan);
}

TEST_F(PowerHighPerf, HungCounterHolderDoesNotHangTheMode) {
  bool holding = false;
  machine_.Launch({.image = L"companion.exe", .path = L"C:\\c.exe"}, [&](platform::Platform& p) {
    // The companion opens the counters mutex, waits until it owns it, then sleeps forever without
    // releasing it.
    auto mutex = p.sync.CreateMutex(memory::kCountersMutex, false);
    holding = mutex && p.sync.Wait(*mutex, platform::kInfinite) == platform::kWaitObject0;
    p.clock.Sleep(platform::kInfinite);
    return 0u;
  });
  // Runs the simulation until the companion has taken the mutex, so `holding` is known before the
  // engine acts.
  machine_.RunFor(0);
  ASSERT_TRUE(holding);
  CVistaPower power(platform_, &ledger_);
  // Even with the mutex held forever, entering returns, switches to the custom plan and the
  // counter reads 1.
  ASSERT_TRUE(power.EnterHighPerfMode());
  EXPECT_EQ(machine_.PowerPlanName(machine_.ActivePowerPlan()), kCustomHighPerfName);
  EXPECT_EQ(HpModeCount(), 1u);
}

}  // namespace
}  // namespace zp::power
