// The idle power saver on the simulated machine: single steps of the saver
// with the idle time set directly, then timelines through the governor cycle
// with the virtual clock, and start-ups after an engine that was killed.
#include "power/idle_saver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/idle_saver_note.h"
#include "config/registry_values.h"
#include "config/settings.h"
#include "config_document.h"
#include "engine/governor.h"
#include "memory/usage_counters.h"
#include "platform/sim/sim_machine.h"
#include "power/vista_power.h"
#include "sim_engine.h"

namespace zp::power {
namespace {

using platform::kBalancedPlan;
using platform::kHighPerformancePlan;
using platform::kPowerSaverPlan;
using platform::RegistryRoot;

// The note file the saver writes when it switches plans. Tests take its existence as the sign that
// an engagement switched and was not yet undone.
constexpr const wchar_t* kNotePath = L"C:\\ProgramData\\Corvanta\\pq-es-recovery-safety";
// A second plan called "Balanced", as a user's copy of the stock plan may
// be.
constexpr Guid kTwinPlan = platform::MakeGuid(0x5C1B0E21, 0x7A4D, 0x4E0B,
                                              {0x9F, 0x61, 0x2B, 0x83, 0xC4, 0x10, 0x55, 0xE7});
// A plan that exists only to be deleted while the saver is engaged, so that the return has to find
// a plan by name.
constexpr Guid kGonePlan = platform::MakeGuid(0x0D15EA5E, 0x1111, 0x2222,
                                              {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66});

// Text as the note keeps it: UTF-16LE, no byte-order mark, no terminator.
std::string NoteBytes(std::wstring_view text) {
  // Each wchar_t becomes two chars, low byte first. For example, L"Ba" gives 'B', 0, 'a', 0. Only
  // the low 16 bits of each character are kept.
  std::string bytes;
  for (const wchar_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
  return bytes;
}

// Reads the plan GUID that the saver stores under the companion key.
std::optional<Guid> StoredPlan(const sim::SimMachine& machine) {
  const auto value = machine.RegistryValue(RegistryRoot::kCurrentUser, L"alice",
                                           config::kCompanionKey, config::kIdleSaverPlanValue);
  // Anything other than a 16-byte binary value counts as no stored plan, so tests can compare
  // against nullopt.
  if (!value || value->type != platform::kRegBinary || value->bytes.size() != 16) {
    return std::nullopt;
  }
  Guid plan;
  for (std::size_t i = 0; i < 16; ++i) plan.bytes[i] = static_cast<std::uint8_t>(value->bytes[i]);
  return plan;
}

// Writes the 16 GUID bytes in the layout StoredPlan reads back, as an engine killed while engaged
// would leave them.
void StorePlan(sim::SimMachine& machine, const Guid& plan) {
  const auto bytes = std::as_bytes(std::span(plan.bytes));
  machine.SetRegistryValue(RegistryRoot::kCurrentUser, L"alice", config::kCompanionKey,
                           config::kIdleSaverPlanValue, platform::kRegBinary,
                           std::vector<std::byte>(bytes.begin(), bytes.end()));
}

// Counts every set-active call the machine has recorded. Tests compare the count before and after
// a step to prove that no switch was tried.
int SetActiveCalls(const sim::SimMachine& machine) {
  const auto calls = machine.PowerCalls();
  return static_cast<int>(std::count(calls.begin(), calls.end(), sim::PowerCall::kSetActive));
}

// Adds a second plan with the stock plan's name and makes the given plan active. By default the
// stock Balanced plan is active.
sim::MachineOptions WithTwin(Guid active = kBalancedPlan) {
  sim::MachineOptions options;
  options.power_plans.push_back({kTwinPlan, L"Balanced", L"A copy of Balanced."});
  options.active_power_plan = active;
  return options;
}

// The saver alone, stepped by the test: idle for 300 s to the stock Power
// saver plan.
struct Saver : test::SimEngine {
  // The members are built in declaration order. state and ledger_journal come before ledger, and
  // ledger comes before saver, which is the order the constructor arguments need. The settings are
  // set after construction, and tests change them between steps with visible effect.
  explicit Saver(sim::MachineOptions options = {})
      : SimEngine(std::move(options)),
        settings(platform, 4),
        power(platform),
        counters(platform),
        state(platform),
        ledger_journal(platform),
        ledger(platform, state, ledger_journal),
        saver(platform, settings, power, counters, ledger) {
    settings.EnergySaverEnabled = true;
    settings.PowerSaver_IdleTime = 300;
    settings.PowerSaver_TargetName = L"Power saver";
    // Far enough from the machine's start for any idle time a test asks
    // for.
    machine.RunFor(1'000'000);
  }

  // The user last gave input `ms` ago; then one step.
  void StepIdle(std::uint32_t ms, IdleSaverFacts facts = {}) {
    // The last input tick is computed in 32 bits, so it wraps like the tick count. For example,
    // with Now() at 1,000,000 and ms at 300,000, the last input is 700,000.
    machine.SetLastInput(static_cast<std::uint32_t>(machine.Now()) - ms);
    saver.Step(facts);
  }
  // This counter rises only when an engagement actually switched plans. A failed switch or a
  // target already active leaves it unchanged.
  std::uint64_t Engagements() { return counters.Read(L"EnergySaverMode"); }

  config::CSettings settings;
  CVistaPower power;
  memory::UsageCounters counters;
  ledger::PlatformMachineState state;
  ledger::RegistryLedgerJournal ledger_journal;
  // The ledger takes state and ledger_journal, which are declared above it so they exist first.
  ledger::ChangeLedger ledger;
  IdleSaver saver;
};

// A row for a single step. The defaults are an enabled saver with a 300 s idle time. engages is
// false unless a row sets it.
struct EngageCase {
  const char* name;
  std::uint32_t idle_ms;
  IdleSaverFacts facts{};
  bool enabled = true;
  std::int32_t idle_time = 300;
  bool disable_when_game_running = true;
  bool engages = false;
};

class IdleSaverEngage : public testing::TestWithParam<EngageCase> {};

// A fresh Saver for each row gets the three overridden settings and one step. Engagement is
// checked four ways: the flag, the active plan, the note file and the counter. armed follows
// enabled alone, so the IdleTimeZero row stays armed without engaging.
TEST_P(IdleSaverEngage, EngagesOnlyWhenIdleLongEnoughAndNothingHoldsItBack) {
  const EngageCase& c = GetParam();
  Saver s;
  s.settings.EnergySaverEnabled = c.enabled;
  s.settings.PowerSaver_IdleTime = c.idle_time;
  s.settings.DisableEnergySaverWhenGameRunning = c.disable_when_game_running;
  s.StepIdle(c.idle_ms, c.facts);
  EXPECT_EQ(s.saver.engaged(), c.engages);
  EXPECT_EQ(s.saver.armed(), c.enabled);
  EXPECT_EQ(s.machine.ActivePowerPlan(), c.engages ? kPowerSaverPlan : kBalancedPlan);
  EXPECT_EQ(s.machine.FileExists(kNotePath), c.engages);
  EXPECT_EQ(s.Engagements(), c.engages ? 1u : 0u);
}

// The boundary rows show that exactly 300,000 ms of idle engages and 299,999 ms does not. In the
// last row, 0x7FFFFFFF s is about 2.1e12 ms, a thousand times the idle given. The test names come
// from each row's name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdleSaverEngage,
    testing::Values(
        EngageCase{.name = "IdleTimeReached", .idle_ms = 300'000, .engages = true},
        EngageCase{.name = "LongIdle", .idle_ms = 4'000'000, .engages = true},
        EngageCase{.name = "OneMillisecondShort", .idle_ms = 299'999},
        EngageCase{.name = "ProfileActive", .idle_ms = 400'000, .facts = {.profile_active = true}},
        EngageCase{.name = "BlockerRuns", .idle_ms = 400'000, .facts = {.blockers = 1}},
        EngageCase{.name = "HighPerformanceProcessRuns",
                   .idle_ms = 400'000,
                   .facts = {.high_performance_running = true}},
        EngageCase{.name = "HighPerformanceProcessRunsButGamesDoNotCount",
                   .idle_ms = 400'000,
                   .facts = {.high_performance_running = true},
                   .disable_when_game_running = false,
                   .engages = true},
        EngageCase{.name = "Disabled", .idle_ms = 400'000, .enabled = false},
        EngageCase{.name = "IdleTimeZero", .idle_ms = 400'000, .idle_time = 0},
        EngageCase{.name = "OneSecondIdleTime", .idle_ms = 1'000, .idle_time = 1, .engages = true},
        // The largest idle time a document can hold, in milliseconds, does
        // not fit 32 bits.
        EngageCase{
            .name = "HugeIdleTimeNeverReached", .idle_ms = 0x7FFF'FFFF, .idle_time = 0x7FFF'FFFF}),
    [](const testing::TestParamInfo<EngageCase>& row) { return std::string(row.param.name); });

// Each pass holds the saver back differently on the returning steps. The return still happens, and
// it clears the note, the stored GUID and the previous name while the engagement count stays at
// one.
TEST(IdleSaver, BackToThePreviousPlanOnTheFirstInputEvenWhenHeldBackNow) {
  for (const IdleSaverFacts held :
       {IdleSaverFacts{}, IdleSaverFacts{.blockers = 2}, IdleSaverFacts{.profile_active = true}}) {
    Saver s;
    s.StepIdle(300'000);
    ASSERT_TRUE(s.saver.engaged());
    s.StepIdle(600'000, held);  // still away: nothing changes
    EXPECT_EQ(s.machine.ActivePowerPlan(), kPowerSaverPlan);
    s.StepIdle(300'001, held);
    EXPECT_TRUE(s.saver.engaged());
    s.StepIdle(300'000, held);  // input within the idle time
    EXPECT_FALSE(s.saver.engaged());
    EXPECT_EQ(s.machine.ActivePowerPlan(), kBalancedPlan);
    EXPECT_FALSE(s.machine.FileExists(kNotePath));
    EXPECT_EQ(StoredPlan(s.machine), std::nullopt);
    EXPECT_TRUE(s.saver.previous_name().empty());
    EXPECT_EQ(s.Engagements(), 1u);
  }
}

// While a high-performance process runs (and games hold the saver off) the
// saver does not engage; one engaged before still leaves at the first
// input, since whatever claimed the plan since stays above it.
TEST(IdleSaver, AHighPerformanceProcessHoldsOffTheEngagementNotTheReturn) {
  Saver s;
  s.StepIdle(300'000, {.high_performance_running = true});
  EXPECT_FALSE(s.saver.engaged());
  EXPECT_EQ(s.machine.ActivePowerPlan(), kBalancedPlan);
  s.StepIdle(300'000);
  ASSERT_TRUE(s.saver.engaged());
  // An idle of 10 ms is input after the engagement. The high-performance fact is present, yet the
  // saver leaves the target.
  s.StepIdle(10, {.high_performance_running = true});
  EXPECT_FALSE(s.saver.engaged());
  EXPECT_EQ(s.machine.ActivePowerPlan(), kBalancedPlan);
}

// The twin plan is active, so the note holds its name "Balanced" in the NoteBytes layout as a
// hidden file. The exact GUID goes to the registry. IdleSaverNote finds the same path and decodes
// the same text.
TEST(IdleSaver, NoteKeepsTheNameAsUtf16AndTheGuidBesideIt) {
  Saver s(WithTwin(kTwinPlan));
  s.StepIdle(300'000);
  ASSERT_TRUE(s.saver.engaged());
  EXPECT_EQ(s.machine.ReadFileBytes(kNotePath), NoteBytes(L"Balanced"));
  EXPECT_EQ(s.machine.FileAttributes(kNotePath), platform::kFileAttributeHidden);
  EXPECT_EQ(StoredPlan(s.machine), kTwinPlan);
  config::IdleSaverNote note(s.platform);
  EXPECT_EQ(note.Path(), kNotePath);
  EXPECT_EQ(note.Read(), L"Balanced");
}

// Two plans share a name: the one that was active comes back, not the first
// of that name.
TEST(IdleSaver, TheExactPreviousPlanComesBack) {
  Saver s(WithTwin(kTwinPlan));
  s.StepIdle(300'000);
  EXPECT_EQ(s.machine.ActivePowerPlan(), kPowerSaverPlan);
  // previous_plan holds the twin's GUID, not that of the stock plan that shares its name.
  EXPECT_EQ(s.saver.previous_plan(), kTwinPlan);
  s.StepIdle(10);
  EXPECT_EQ(s.machine.ActivePowerPlan(), kTwinPlan);
}

// The user deleted the previous plan while away: the first plan of its
// name stands in for it.
TEST(IdleSaver, ADeletedPreviousPlanIsFoundByName) {
  sim::MachineOptions options;
  options.power_plans.push_back({kGonePlan, L"Balanced", L"Soon gone."});
  options.active_power_plan = kGonePlan;
  Saver s(options);
  s.StepIdle(300'000);
  ASSERT_EQ(s.machine.ActivePowerPlan(), kPowerSaverPlan);
  // The plan is deleted through the platform's power calls while the saver is engaged.
  ASSERT_EQ(s.platform.power.Delete(kGonePlan), platform::kErrorSuccess);
  s.StepIdle(10);
  EXPECT_EQ(s.machine.ActivePowerPlan(), kBalancedPlan);
  // The note is removed even though the exact previous plan was not there to come back.
  EXPECT_FALSE(s.machine.FileExists(kNotePath));
}

// With the target already active the saver counts as engaged. It makes no set-active call, writes
// no note or GUID, and counts no engagement.
TEST(IdleSaver, TargetAlreadyActiveSwitchesNothingAndLeavesNoNote) {
  sim::MachineOptions options;
  options.active_power_plan = kPowerSaverPlan;
  Saver s(options);
  const int before = SetActiveCalls(s.machine);
  s.StepIdle(300'000);
  EXPECT_TRUE(s.saver.engaged());
  EXPECT_EQ(SetActiveCalls(s.machine), before);
  EXPECT_FALSE(s.machine.FileExists(kNotePath));
  EXPECT_EQ(StoredPlan(s.machine), std::nullopt);
  EXPECT_EQ(s.Engagements(), 0u);
  // The user picks another plan meanwhile: the saver changed nothing, so
  // input changes nothing either.
  s.machine.SetActivePowerPlan(kHighPerformancePlan);
  s.StepIdle(5);
  EXPECT_FALSE(s.saver.engaged());
  EXPECT_EQ(s.machine.ActivePowerPlan(), kHighPerformancePlan);
  // Leaving this engagement also makes no set-active call.
  EXPECT_EQ(SetActiveCalls(s.machine), before);
}

// A failed set-active still leaves the saver engaged, so it does not try again while the user
// stays away.
TEST(IdleSaver, FailedSwitchStaysEngagedUntilInputAndLeavesNoNote) {
  Saver s;
  s.machine.FailPowerCalls(sim::PowerCall::kSetActive, 5, 1);
  s.StepIdle(300'000);
  EXPECT_TRUE(s.saver.engaged());
  EXPECT_TRUE(test::Traced(s.machine, s.engine, L"ERROR switching power profile"));
  EXPECT_EQ(s.machine.ActivePowerPlan(), kBalancedPlan);
  EXPECT_EQ(s.Engagements(), 0u);
  // Nothing was changed, so nothing is noted.
  EXPECT_FALSE(s.machine.FileExists(kNotePath));
  // The change ledger records nothing for a switch that did not happen.
  EXPECT_TRUE(test::LedgerNotes(s.platform).empty());
  const int tried = SetActiveCalls(s.machine);
  for (std::uint32_t idle : {301'000u, 302'000u, 900'000u}) s.StepIdle(idle);
  EXPECT_EQ(SetActiveCalls(s.machine), tried);  // no second attempt while away
  // An idle of 100 ms counts as input. The saver disengages with no set-active call, since there
  // is nothing to undo.
  s.StepIdle(100);
  EXPECT_FALSE(s.saver.engaged());
  EXPECT_EQ(SetActiveCalls(s.machine), tried);
  EXPECT_EQ(s.machine.ActivePowerPlan(), kBalancedPlan);
}

// Without a note a kill would leave the machine on the saver's plan for
// good: the saver stays on the user's plan instead.
TEST(IdleSaver, NoSwitchWithoutANote) {
  // The GUID cannot be stored, and the plan does not change. So the GUID is written before the
  // switch, and its failure stops the switch.
  Saver s;
  s.machine.FailRegistryValueWrites(platform::RegistryRoot::kCurrentUser, L"alice",
                                    config::kCompanionKey, config::kIdleSaverPlanValue, 5, 1);
  s.StepIdle(300'000);
  EXPECT_TRUE(s.saver.engaged());
  EXPECT_EQ(s.machine.ActivePowerPlan(), kBalancedPlan);
  EXPECT_FALSE(s.machine.FileExists(kNotePath));
  EXPECT_EQ(s.Engagements(), 0u);
  s.StepIdle(100);
  EXPECT_FALSE(s.saver.engaged());
  EXPECT_EQ(s.machine.ActivePowerPlan(), kBalancedPlan);
}

// A target name that matches no plan is treated like a failed set-active: the saver is engaged,
// the error is traced and nothing is counted.
TEST(IdleSaver, MissingTargetPlanCountsAsAFailedSwitch) {
  Saver s;
  s.settings.PowerSaver_TargetName = L"No such plan";
  s.StepIdle(300'000);
  EXPECT_TRUE(s.saver.engaged());
  EXPECT_TRUE(test::Traced(s.machine, s.engine, L"ERROR switching power profile"));
  EXPECT_EQ(s.machine.ActivePowerPlan(), kBalancedPlan);
  EXPECT_EQ(s.Engagements(), 0u);
}

// When the return fails, the saver disengages anyway. The note and GUID of the plan it tried to
// restore stay for a later start-up.
TEST(IdleSaver, FailedReturnKeepsTheNoteForTheNextStart) {
  Saver s;
  s.StepIdle(300'000);
  ASSERT_EQ(s.machine.ActivePowerPlan(), kPowerSaverPlan);
  s.machine.FailPowerCalls(sim::PowerCall::kSetActive, 5, 1);
  s.StepIdle(100);
  EXPECT_FALSE(s.saver.engaged());
  EXPECT_TRUE(test::Traced(s.machine, s.engine, L"ERROR inducing Balanced"));
  EXPECT_EQ(s.machine.ActivePowerPlan(), kPowerSaverPlan);
  EXPECT_TRUE(s.machine.FileExists(kNotePath));
  EXPECT_EQ(StoredPlan(s.machine), kBalancedPlan);
  // The next engagement replaces the hidden note it left.
  s.machine.SetActivePowerPlan(kHighPerformancePlan);
  s.StepIdle(300'000);
  EXPECT_EQ(s.machine.ActivePowerPlan(), kPowerSaverPlan);
  EXPECT_EQ(s.machine.ReadFileBytes(kNotePath), NoteBytes(L"High performance"));
  EXPECT_EQ(StoredPlan(s.machine), kHighPerformancePlan);
}

// Three round trips each switch and come back, so the counter reads 3 and the stock plan is active
// at the end.
TEST(IdleSaver, EveryEngagementThatSwitchedIsCounted) {
  Saver s;
  for (int round = 0; round < 3; ++round) {
    s.StepIdle(300'000);
    s.StepIdle(20);
  }
  EXPECT_EQ(s.Engagements(), 3u);
  EXPECT_EQ(s.machine.ActivePowerPlan(), kBalancedPlan);
}

// The two ways to disarm: the saver turned off, or an idle time of zero.
struct DisarmCase {
  const char* name;
  bool enabled;
  std::int32_t idle_time;
};

class IdleSaverDisarm : public testing::TestWithParam<DisarmCase> {};

// The user is still away, yet disarming while engaged switches back and clears both the note and
// the GUID.
TEST_P(IdleSaverDisarm, TurningTheSaverOffWhileEngagedSwitchesBack) {
  Saver s;
  s.StepIdle(300'000);
  ASSERT_EQ(s.machine.ActivePowerPlan(), kPowerSaverPlan);
  s.settings.EnergySaverEnabled = GetParam().enabled;
  s.settings.PowerSaver_IdleTime = GetParam().idle_time;
  s.StepIdle(900'000);  // nobody has come back
  EXPECT_FALSE(s.saver.engaged());
  EXPECT_EQ(s.machine.ActivePowerPlan(), kBalancedPlan);
  EXPECT_FALSE(s.machine.FileExists(kNotePath));
  EXPECT_EQ(StoredPlan(s.machine), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, IdleSaverDisarm,
                         testing::Values(DisarmCase{"Disabled", false, 300},
                                         DisarmCase{"IdleTimeZero", true, 0}),
                         [](const testing::TestParamInfo<DisarmCase>& row) {
                           return std::string(row.param.name);
                         });

// If either the active plan or its friendly name cannot be read, the saver does not engage, switch
// or write a note.
TEST(IdleSaver, UnreadableActivePlanNeverEngages) {
  for (const sim::PowerCall call :
       {sim::PowerCall::kGetActive, sim::PowerCall::kReadFriendlyName}) {
    Saver s;
    s.machine.FailPowerCalls(call, 5, 1);
    s.StepIdle(300'000);
    EXPECT_FALSE(s.saver.engaged());
    EXPECT_EQ(s.machine.ActivePowerPlan(), kBalancedPlan);
    EXPECT_FALSE(s.machine.FileExists(kNotePath));
    // Readable again: the next step engages.
    s.StepIdle(301'000);
    EXPECT_TRUE(s.saver.engaged());
    EXPECT_EQ(s.machine.ActivePowerPlan(), kPowerSaverPlan);
  }
}

// A last input at now, 1 ms ahead or 60 s ahead gives no idle time, so the saver does not engage.
TEST(IdleSaver, LastInputNotEarlierThanNowTellsNothing) {
  Saver s;
  for (const std::int64_t ahead : {0, 1, 60'000}) {
    s.machine.SetLastInput(static_cast<std::uint32_t>(s.machine.Now() + ahead));
    s.saver.Step({});
    EXPECT_FALSE(s.saver.engaged());
  }
  // Nor does it count as input for an engaged saver.
  s.StepIdle(300'000);
  ASSERT_TRUE(s.saver.engaged());
  // A last input equal to now does not release an engaged saver either.
  s.machine.SetLastInput(static_cast<std::uint32_t>(s.machine.Now()));
  s.saver.Step({});
  EXPECT_TRUE(s.saver.engaged());
}

// The 32-bit tick count wraps after 49.7 days; idle time is measured across
// the wrap.
TEST(IdleSaver, IdleTimeIsMeasuredAcrossTheTickCountWrap) {
  Saver s;
  // This runs to 100,000 ms before 2^32, and the low 32 bits become the last input.
  s.machine.RunFor(0x1'0000'0000ull - s.machine.Now() - 100'000);
  s.machine.SetLastInput(static_cast<std::uint32_t>(s.machine.Now()));  // 100 s before the wrap
  s.machine.RunFor(350'000);
  // After 350,000 ms more, the 32-bit now is 250,000, which is below the stored last input. The
  // unsigned difference 250,000 - (2^32 - 100,000) wraps to 350,000, which is past 300,000, so the
  // saver engages.
  ASSERT_LT(static_cast<std::uint32_t>(s.machine.Now()), 300'000u);
  s.saver.Step({});
  EXPECT_TRUE(s.saver.engaged());
  EXPECT_EQ(s.machine.ActivePowerPlan(), kPowerSaverPlan);
}

// A note a killed engine left for companion programs is no longer true once
// the ledger has given its plan back: start-up deletes it, whatever it
// holds, and switches nothing itself.
TEST(IdleSaver, RecoveryDeletesANoteLeftBehind) {
  // The note file and the GUID are left separately and together, including an empty file and
  // padded text. The active plan is the target, and Recover must leave it as it is.
  struct Case {
    const char* what;
    std::optional<std::string> file;
    std::optional<Guid> plan;
  } cases[] = {
      {"file and GUID", NoteBytes(L"Balanced"), kTwinPlan},
      {"GUID alone", std::nullopt, kTwinPlan},
      {"file alone", NoteBytes(L"  High performance\r\n"), std::nullopt},
      {"empty file", std::string(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Saver s(WithTwin(kPowerSaverPlan));
    if (c.file) s.machine.WriteFile(kNotePath, *c.file);
    if (c.plan) StorePlan(s.machine, *c.plan);
    const int before = SetActiveCalls(s.machine);
    s.saver.Recover();
    EXPECT_EQ(s.machine.ActivePowerPlan(), kPowerSaverPlan);
    EXPECT_FALSE(s.machine.FileExists(kNotePath));
    EXPECT_FALSE(StoredPlan(s.machine).has_value());
    // Recover makes no set-active call and leaves the saver disengaged.
    EXPECT_EQ(SetActiveCalls(s.machine), before);
    EXPECT_FALSE(s.saver.engaged());
  }
}

// === through the governor cycle ============================================

constexpr const wchar_t* kSaverDocument =
    L"EnergySaverEnabled=True\r\nPowerSaver_IdleTime=300\r\n"
    L"PowerSaver_TargetName=Power saver\r\n";

// An engine on a machine whose user is at the keyboard now.
struct Engine : test::SimEngine {
  // The config document is stored, then 10 s pass and input is marked before start-up, so the idle
  // time counts from the moment the engine starts.
  explicit Engine(std::wstring_view document = kSaverDocument,
                  sim::MachineOptions options = WithTwin())
      : SimEngine(std::move(options)) {
    test::StoreConfigDocument(machine, document);
    machine.RunFor(10'000);
    Input();
    Start();
  }

  void Start() {
    // The process is made first because the governor is built on it.
    process = std::make_unique<engine::EngineProcess>();
    governor = std::make_unique<engine::Governor>(platform, *process);
    ASSERT_EQ(governor->Startup(), engine::Governor::kOk);
  }
  // The engine ends without giving anything back.
  void Kill() {
    // The governor goes before the process it refers to. No Shutdown runs, so nothing is restored.
    governor.reset();
    process.reset();
  }
  void Input() { machine.SetLastInput(static_cast<std::uint32_t>(machine.Now())); }
  void Cycle() { ASSERT_TRUE(governor->RunCycle()); }
  // Cycles until `done`; false when `limit` cycles did not do it.
  bool CycleUntil(const std::function<bool()>& done, int limit) {
    for (int i = 0; i < limit; ++i) {
      if (!governor->RunCycle()) return false;
      if (done()) return true;
    }
    return false;
  }
  bool OnTarget() const { return machine.ActivePowerPlan() == kPowerSaverPlan; }

  std::unique_ptr<engine::EngineProcess> process;
  std::unique_ptr<engine::Governor> governor;
};

TEST(IdleSaverCycle, FiveMinutesWithoutInputThenBackOnTheFirstInput) {
  Engine e;
  const std::uint64_t input_at = e.machine.Now();
  std::uint64_t previous_cycle_end = input_at;
  while (!e.OnTarget()) {
    // The 310 s guard ends the loop if the saver never engages.
    ASSERT_LT(e.machine.Now() - input_at, 310'000u) << "never engaged";
    previous_cycle_end = e.machine.Now();
    e.Cycle();
  }
  // The first cycle that saw five minutes pass switched.
  EXPECT_GE(e.machine.Now() - input_at, 300'000u);
  // The cycle before the switching one ended short of 300 s, and the switching cycle ended at or
  // past it.
  EXPECT_LT(previous_cycle_end - input_at, 300'000u);
  EXPECT_TRUE(e.governor->idle_saver().engaged());
  EXPECT_EQ(e.governor->counters().Read(L"EnergySaverMode"), 1u);

  for (int i = 0; i < 100; ++i) e.Cycle();  // away for longer
  EXPECT_TRUE(e.OnTarget());
  // One cycle after input restores the stock Balanced plan that WithTwin leaves active.
  e.Input();
  e.Cycle();
  EXPECT_EQ(e.machine.ActivePowerPlan(), kBalancedPlan);
  EXPECT_FALSE(e.machine.FileExists(kNotePath));
  e.governor->Shutdown();
}

TEST(IdleSaverCycle, ShutdownWhileEngagedSwitchesBack) {
  Engine e(kSaverDocument, WithTwin(kTwinPlan));
  // Shutdown while engaged restores the twin plan and clears both the note and the GUID.
  ASSERT_TRUE(e.CycleUntil([&] { return e.OnTarget(); }, 400));
  e.governor->Shutdown();
  EXPECT_EQ(e.machine.ActivePowerPlan(), kTwinPlan);
  EXPECT_FALSE(e.machine.FileExists(kNotePath));
  EXPECT_EQ(StoredPlan(e.machine), std::nullopt);
}

// The user changed the plan and the saver never engaged, so Shutdown makes no set-active call.
TEST(IdleSaverCycle, ShutdownWhenNotEngagedLeavesThePlanAlone) {
  Engine e;
  e.Cycle();
  e.machine.SetActivePowerPlan(kHighPerformancePlan);
  const int before = SetActiveCalls(e.machine);
  e.governor->Shutdown();
  EXPECT_EQ(e.machine.ActivePowerPlan(), kHighPerformancePlan);
  EXPECT_EQ(SetActiveCalls(e.machine), before);
}

// A reload that turns the saver off takes effect in the same cycle.
TEST(IdleSaverCycle, ReloadThatDisablesTheSaverSwitchesBack) {
  Engine e;
  ASSERT_TRUE(e.CycleUntil([&] { return e.OnTarget(); }, 400));
  test::StoreConfigDocument(e.machine,
                            L"EnergySaverEnabled=False\r\nPowerSaver_IdleTime=300\r\n"
                            L"PowerSaver_TargetName=Power saver\r\n");
  // Setting this event makes the next cycle reload the stored document.
  e.machine.SetNamedEvent(L"Local\\rareGovernorConfigChange");
  e.Cycle();
  EXPECT_EQ(e.machine.ActivePowerPlan(), kBalancedPlan);
  EXPECT_FALSE(e.governor->idle_saver().armed());
  EXPECT_FALSE(e.machine.FileExists(kNotePath));
  e.governor->Shutdown();
}

// The patterns cover a wildcard on the image name, a wildcard on the path given in another case,
// and a name that matches nothing.
struct BlockerCase {
  const char* name;
  const wchar_t* exclusions;
  bool blocks;
};

class IdleSaverBlockers : public testing::TestWithParam<BlockerCase> {};

TEST_P(IdleSaverBlockers, AnExcludedProcessKeepsTheSaverOffWhileItRuns) {
  const BlockerCase& c = GetParam();
  Engine e(std::wstring(kSaverDocument) + L"PowerSaver_Exclusions=" + c.exclusions + L"\r\n");
  const platform::Pid player =
      e.machine.Spawn({.image = L"movieplayer.exe", .path = L"C:\\media\\movieplayer.exe"});
  // notes.exe matches none of the patterns, so a blocking row counts one blocker, not two.
  e.machine.Spawn({.image = L"notes.exe", .path = L"C:\\apps\\notes.exe"});
  e.Cycle();
  EXPECT_EQ(e.governor->power_saver_blockers(), c.blocks ? 1u : 0u);
  const bool engaged = e.CycleUntil([&] { return e.OnTarget(); }, 400);
  EXPECT_EQ(engaged, !c.blocks);
  if (c.blocks) {
    // Once it has ended, the saver engages at the next cycle.
    e.machine.Exit(player);
    // The first cycle after the exit drops the count, and the engagement comes at the cycle after
    // it.
    e.Cycle();
    EXPECT_EQ(e.governor->power_saver_blockers(), 0u);
    e.Cycle();
    EXPECT_TRUE(e.OnTarget());
  }
  e.governor->Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Cases, IdleSaverBlockers,
                         testing::Values(BlockerCase{"ByName", L"movie*.exe", true},
                                         BlockerCase{"ByPath", L"c:\\media\\*", true},
                                         BlockerCase{"OtherName", L"game.exe", false}),
                         [](const testing::TestParamInfo<BlockerCase>& row) {
                           return std::string(row.param.name);
                         });

// A blocker counted while engaged does not stop input from restoring the previous plan.
TEST(IdleSaverCycle, ABlockerStartingWhileEngagedDoesNotHoldOffTheReturn) {
  Engine e(std::wstring(kSaverDocument) + L"PowerSaver_Exclusions=movie*.exe\r\n");
  ASSERT_TRUE(e.CycleUntil([&] { return e.OnTarget(); }, 400));
  e.machine.Spawn({.image = L"movieplayer.exe", .path = L"C:\\media\\movieplayer.exe"});
  e.Cycle();
  ASSERT_EQ(e.governor->power_saver_blockers(), 1u);
  e.Input();
  e.Cycle();
  EXPECT_EQ(e.machine.ActivePowerPlan(), kBalancedPlan);
  e.governor->Shutdown();
}

// The reloaded document has no exclusion line, so the blocker count falls to zero in that cycle
// and the engagement follows.
TEST(IdleSaverCycle, AReloadThatDropsTheExclusionUncountsTheBlocker) {
  Engine e(std::wstring(kSaverDocument) + L"PowerSaver_Exclusions=movie*.exe\r\n");
  e.machine.Spawn({.image = L"movieplayer.exe", .path = L"C:\\media\\movieplayer.exe"});
  e.Cycle();
  ASSERT_EQ(e.governor->power_saver_blockers(), 1u);
  test::StoreConfigDocument(e.machine, kSaverDocument);
  e.machine.SetNamedEvent(L"Local\\rareGovernorConfigChange");
  e.Cycle();
  EXPECT_EQ(e.governor->power_saver_blockers(), 0u);
  EXPECT_TRUE(e.CycleUntil([&] { return e.OnTarget(); }, 400));
  e.governor->Shutdown();
}

// The engine is killed at a point of the saver's round; a fresh engine on
// the same machine leaves the user's plan active.
enum class KillPoint { kAfterNote, kAfterSwitch, kAfterSwitchBack };

struct KillCase {
  const char* name;
  KillPoint point;
};

class IdleSaverKilled : public testing::TestWithParam<KillCase> {};

// For each kill point the engine dies without Shutdown. Input is marked before the restart, so the
// fresh engine starts with the user present.
TEST_P(IdleSaverKilled, TheNextStartPutsThePlanBack) {
  Engine e(kSaverDocument, WithTwin(kTwinPlan));
  switch (GetParam().point) {
    case KillPoint::kAfterNote:
      // The switch does not happen: nothing is left noted.
      e.machine.FailPowerCalls(sim::PowerCall::kSetActive, 5, 1);
      // The wait is on the engaged flag, not the plan, because the set-active call fails here.
      ASSERT_TRUE(e.CycleUntil([&] { return e.governor->idle_saver().engaged(); }, 400));
      ASSERT_EQ(e.machine.ActivePowerPlan(), kTwinPlan);
      ASSERT_FALSE(e.machine.FileExists(kNotePath));
      break;
    case KillPoint::kAfterSwitch:
      ASSERT_TRUE(e.CycleUntil([&] { return e.OnTarget(); }, 400));
      ASSERT_TRUE(e.machine.FileExists(kNotePath));
      break;
    case KillPoint::kAfterSwitchBack:
      ASSERT_TRUE(e.CycleUntil([&] { return e.OnTarget(); }, 400));
      e.Input();
      e.Cycle();
      ASSERT_EQ(e.machine.ActivePowerPlan(), kTwinPlan);
      ASSERT_FALSE(e.machine.FileExists(kNotePath));
      break;
  }
  e.Kill();
  e.Input();
  e.Start();
  // Start-up alone leaves the twin plan active, with no note, no GUID and no engagement, and one
  // more cycle keeps it.
  EXPECT_EQ(e.machine.ActivePowerPlan(), kTwinPlan);
  EXPECT_FALSE(e.machine.FileExists(kNotePath));
  EXPECT_EQ(StoredPlan(e.machine), std::nullopt);
  EXPECT_FALSE(e.governor->idle_saver().engaged());
  e.Cycle();
  EXPECT_EQ(e.machine.ActivePowerPlan(), kTwinPlan);
  e.governor->Shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdleSaverKilled,
    testing::Values(KillCase{"AfterTheNote", KillPoint::kAfterNote},
                    KillCase{"AfterTheSwitch", KillPoint::kAfterSwitch},
                    KillCase{"AfterTheSwitchBack", KillPoint::kAfterSwitchBack}),
    [](const testing::TestParamInfo<KillCase>& row) { return std::string(row.param.name); });

// After a clean switch back the note is gone, so a later start does not
// undo a plan the user chose since.
TEST(IdleSaverCycle, AStartWithoutANoteKeepsTheUsersChoice) {
  // After a clean return and Shutdown the user picks another plan, and the restart keeps that
  // choice.
  Engine e;
  ASSERT_TRUE(e.CycleUntil([&] { return e.OnTarget(); }, 400));
  e.Input();
  e.Cycle();
  e.governor->Shutdown();
  e.Kill();
  e.machine.SetActivePowerPlan(kHighPerformancePlan);
  e.Input();
  e.Start();
  EXPECT_EQ(e.machine.ActivePowerPlan(), kHighPerformancePlan);
  e.governor->Shutdown();
}

}  // namespace
}  // namespace zp::power
