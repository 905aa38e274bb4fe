// The restraint on the simulated machine with its virtual clock: timelines
// of busy processes through the governor cycle, exclusions, foreground
// boosting and the usage counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <memory>
#include <utility>

#include "config_document.h"
#include "engine/governor.h"
#include "memory/usage_counters.h"
#include "platform/sim/sim_machine.h"
#include "sim_engine.h"

namespace zp::restraint {
namespace {

using engine::Governor;
using platform::kAboveNormalPriorityClass;
using platform::kBelowNormalPriorityClass;
using platform::kHighPriorityClass;
using platform::kNormalPriorityClass;
using platform::Pid;

// A four-processor machine with a started engine on it.
struct World : test::SimEngine {
  World() : World(sim::MachineOptions{}) {}
  explicit World(sim::MachineOptions options)
      : SimEngine(std::move(options)), governor(platform, process) {
    EXPECT_EQ(governor.Startup(), Governor::kOk);
  }

  // A process keeping one processor of four busy: 25 % of the machine.
  Pid Busy(const std::wstring& image, std::uint32_t priority_class = kNormalPriorityClass,
           Pid parent = 0, std::wstring user = L"alice") {
    const Pid pid = machine.Spawn({.image = image,
                                   .path = L"C:\\apps\\" + image,
                                   .user = std::move(user),
                                   .parent = parent,
                                   .threads = 4,
                                   .priority_class = priority_class});
    machine.SetCpuLoad(pid, 1.0);
    return pid;
  }
  Pid Idle(const std::wstring& image) {
    return machine.Spawn({.image = image, .path = L"C:\\apps\\" + image});
  }
  void Foreground(Pid pid) { machine.SetForeground(pid, machine.ThreadIdsOf(pid).front()); }
  bool Restrained(Pid pid) const {
    const auto* entry = governor.table().Find(pid);
    return entry != nullptr && entry->restraint.restrained;
  }
  // The cycle in which `done` first holds, or -1 within `limit` cycles.
  int CycleWhen(const std::function<bool()>& done, int limit = 20) {
    for (int cycle = 1; cycle <= limit; ++cycle) {
      EXPECT_TRUE(governor.RunCycle());
      if (done()) return cycle;
    }
    return -1;
  }
  void Cycles(int count) {
    for (int i = 0; i < count; ++i) EXPECT_TRUE(governor.RunCycle());
  }
  std::uint64_t Counter(const wchar_t* name) {
    memory::UsageCounters counters(machine.PlatformFor(engine));
    return counters.Read(name);
  }

  engine::EngineProcess process;
  Governor governor;
};

// Cycle 1 admits the process (its first sample is the baseline); cycle 2
// sees it over the thresholds and back-dates that by one cycle, so with the
// default quota of 1,100 ms it is restrained in cycle 3, and with the bonus
// (9,200 ms) in cycle 11.
TEST(RestraintTimeline, Table) {
  struct Case {
    const char* what;
    std::function<void(config::CSettings&)> configure;
    std::function<Pid(World&)> start;
    int restrained_in;  // cycle, -1 for never within 20 cycles
    std::uint32_t class_while;
  } cases[] = {
      {"defaults", [](auto&) {}, [](World& w) { return w.Busy(L"indexer.exe"); }, 3,
       kBelowNormalPriorityClass},
      {"idle class instead", [](auto& s) { s.LowerToIdleInsteadOfBelowNormal = true; },
       [](World& w) { return w.Busy(L"indexer.exe"); }, 3, platform::kIdlePriorityClass},
      {"machine not busy enough", [](auto& s) { s.TotalProcessorUsageBeforeRestraint = 30; },
       [](World& w) { return w.Busy(L"indexer.exe"); }, -1, kNormalPriorityClass},
      {"process under its share", [](auto& s) { s.PerProcessUsageBeforeRestraint = 26; },
       [](World& w) { return w.Busy(L"indexer.exe"); }, -1, kNormalPriorityClass},
      {"browser gets the quota bonus", [](auto&) {},
       [](World& w) { return w.Busy(L"Firefox.exe"); }, 11, kBelowNormalPriorityClass},
      {"browser without the bonus while services are excluded",
       [](auto& s) { s.ExcludeServices = true; }, [](World& w) { return w.Busy(L"Firefox.exe"); },
       3, kBelowNormalPriorityClass},
      {"foreground without its exemption gets the bonus",
       [](auto& s) { s.ExcludeForegroundProcesses = false; },
       [](World& w) {
         const Pid pid = w.Busy(L"game.exe");
         w.Foreground(pid);
         return pid;
       },
       11, kBelowNormalPriorityClass},
      {"foreground is exempt by default", [](auto&) {},
       [](World& w) {
         const Pid pid = w.Busy(L"game.exe");
         w.Foreground(pid);
         return pid;
       },
       -1, kNormalPriorityClass},
      {"child of the foreground process", [](auto&) {},
       [](World& w) {
         const Pid editor = w.Idle(L"editor.exe");
         w.Foreground(editor);
         return w.Busy(L"helper.exe", kNormalPriorityClass, editor);
       },
       -1, kNormalPriorityClass},
      {"test program under the foreground process", [](auto&) {},
       [](World& w) {
         const Pid editor = w.Idle(L"editor.exe");
         w.Foreground(editor);
         return w.Busy(L"TestQuarl.exe", kNormalPriorityClass, editor);
       },
       3, kBelowNormalPriorityClass},
      {"child of a foreground program the engine does not manage", [](auto&) {},
       [](World& w) {
         const Pid console =
             w.machine.Spawn({.image = L"console.exe", .path = L"C:\\c.exe", .user = L"admin"});
         w.Foreground(console);
         return w.Busy(L"helper.exe", kNormalPriorityClass, console);
       },
       -1, kNormalPriorityClass},
      {"child of the foreground process with Exp3 off", [](auto& s) { s.Exp3 = false; },
       [](World& w) {
         const Pid editor = w.Idle(L"editor.exe");
         w.Foreground(editor);
         return w.Busy(L"helper.exe", kNormalPriorityClass, editor);
       },
       3, kBelowNormalPriorityClass},
      // With TameOnlyNormal the class is not the restraint's to lower, and
      // a restraint that would change nothing does not begin.
      {"above normal is left alone", [](auto&) {},
       [](World& w) { return w.Busy(L"encoder.exe", kAboveNormalPriorityClass); }, -1,
       kAboveNormalPriorityClass},
      {"above normal loses its class without TameOnlyNormal",
       [](auto& s) { s.TameOnlyNormal = false; },
       [](World& w) { return w.Busy(L"encoder.exe", kAboveNormalPriorityClass); }, 3,
       kBelowNormalPriorityClass},
      {"already below normal", [](auto&) {},
       [](World& w) { return w.Busy(L"backup.exe", kBelowNormalPriorityClass); }, -1,
       kBelowNormalPriorityClass},
      {"built-in exclusion", [](auto&) {}, [](World& w) { return w.Busy(L"explorer.exe"); }, -1,
       kNormalPriorityClass},
      {"built-in exclusion overridden",
       [](auto& s) { s.OocHardCodedExclusionOverrides.Load(L"dwm.exe"); },
       [](World& w) { return w.Busy(L"dwm.exe"); }, 3, kBelowNormalPriorityClass},
      {"configured exclusion", [](auto& s) { s.OocExclusions.Load(L"indexer.exe"); },
       [](World& w) { return w.Busy(L"indexer.exe"); }, -1, kNormalPriorityClass},
      {"restraint switched off", [](auto& s) { s.OocOn = false; },
       [](World& w) { return w.Busy(L"indexer.exe"); }, -1, kNormalPriorityClass},
      {"user away with idle suspension",
       [](auto& s) {
         s.DisableEvenorWhenSysIdle = true;
         s.DisableEvenorIfSysIdleThisManyMS = 500;
       },
       [](World& w) { return w.Busy(L"indexer.exe"); }, -1, kNormalPriorityClass},
      {"pmopt0 changes nothing", [](auto& s) { s.pmopt0 = true; },
       [](World& w) { return w.Busy(L"indexer.exe"); }, -1, kNormalPriorityClass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    c.configure(w.governor.settings());
    const Pid pid = c.start(w);
    EXPECT_EQ(w.CycleWhen([&] { return w.Restrained(pid); }), c.restrained_in);
    EXPECT_EQ(w.machine.PriorityClassOf(pid), c.class_while);
  }
}

TEST(RestraintTimeline, RestoredWhenCalmAfterTheMinimumTime) {
  World w;
  const Pid pid = w.Busy(L"indexer.exe");
  ASSERT_EQ(w.CycleWhen([&] { return w.Restrained(pid); }), 3);
  EXPECT_TRUE(w.machine.PriorityBoostDisabledOf(pid));  // no boost while restrained
  w.machine.SetCpuLoad(pid, 0.0);
  const auto calm_at = w.machine.Now();
  ASSERT_GT(w.CycleWhen([&] { return !w.Restrained(pid); }), 0);
  // Calm from the first cycle on, but held for MinimumTimeOfRestraint
  // (4,200 ms): the first cycle at or past it.
  EXPECT_EQ(w.machine.Now() - calm_at, 5'000u);
  EXPECT_EQ(w.machine.PriorityClassOf(pid), kNormalPriorityClass);
  EXPECT_FALSE(w.machine.PriorityBoostDisabledOf(pid));
  EXPECT_EQ(w.Counter(L"Restraints"), 0u);  // counted when the process ends
  w.machine.Exit(pid);
  w.Cycles(1);
  EXPECT_EQ(w.Counter(L"Restraints"), 1u);
  EXPECT_EQ(w.Counter(L"Threads"), 4u);
  EXPECT_GE(w.Counter(L"Duration"), 4'200u);
  EXPECT_NE(w.Counter(L"LastRestraintTime"), 0u);
}

TEST(RestraintTimeline, ClassTheUserChangedSurvivesTheRestore) {
  World w;
  const Pid pid = w.Busy(L"indexer.exe");
  ASSERT_EQ(w.CycleWhen([&] { return w.Restrained(pid); }), 3);
  w.machine.SetPriorityClassOf(pid, kHighPriorityClass);  // as the user would
  w.machine.SetCpuLoad(pid, 0.0);
  ASSERT_GT(w.CycleWhen([&] { return !w.Restrained(pid); }), 0);
  EXPECT_EQ(w.machine.PriorityClassOf(pid), kHighPriorityClass);
}

TEST(RestraintTimeline, BusyProcessStaysRestrainedWithoutAMaximum) {
  World w;
  const Pid pid = w.Busy(L"indexer.exe");
  ASSERT_EQ(w.CycleWhen([&] { return w.Restrained(pid); }), 3);
  w.Cycles(60);
  EXPECT_TRUE(w.Restrained(pid));
  w.governor.settings().MaximumTimeOfRestraint = 10'000;
  EXPECT_GT(w.CycleWhen([&] { return !w.Restrained(pid); }), 0);
  EXPECT_EQ(w.machine.PriorityClassOf(pid), kNormalPriorityClass);
}

TEST(RestraintTimeline, DroppingOneRandomProcessor) {
  World w;
  auto& s = w.governor.settings();
  s.RestrainByAffinity = true;
  s.EvenorDropOneRandomCore = true;
  const Pid pid = w.Busy(L"indexer.exe");
  ASSERT_EQ(w.CycleWhen([&] { return w.Restrained(pid); }), 3);
  const std::uint64_t mask = w.machine.AffinityOf(pid);
  EXPECT_EQ(mask & ~std::uint64_t{0xF}, 0u);
  EXPECT_EQ(std::popcount(mask), 3);
  w.machine.SetCpuLoad(pid, 0.0);
  ASSERT_GT(w.CycleWhen([&] { return !w.Restrained(pid); }), 0);
  EXPECT_EQ(w.machine.AffinityOf(pid), 0xFu);
}

TEST(RestraintTimeline, RestrainedProcessThatExitsIsCountedOnce) {
  World w;
  const Pid pid = w.Busy(L"indexer.exe");
  ASSERT_EQ(w.CycleWhen([&] { return w.Restrained(pid); }), 3);
  w.machine.Exit(pid);
  w.Cycles(3);
  EXPECT_EQ(w.Counter(L"Restraints"), 1u);
  w.governor.Shutdown();
  EXPECT_EQ(w.Counter(L"Restraints"), 1u);
}

TEST(RestraintTimeline, ShutdownGivesEverythingBackAndCountsIt) {
  World w;
  const Pid pid = w.Busy(L"indexer.exe");
  ASSERT_EQ(w.CycleWhen([&] { return w.Restrained(pid); }), 3);
  EXPECT_TRUE(w.machine.IsNamedEventSet(L"Global\\ProcessQuarl_EvenorEvent"));
  w.governor.Shutdown();
  EXPECT_EQ(w.machine.PriorityClassOf(pid), kNormalPriorityClass);
  EXPECT_EQ(w.Counter(L"Restraints"), 1u);
}

TEST(RestraintTimeline, ReloadThatSwitchesRestraintOffRestoresAll) {
  World w;
  const Pid pid = w.Busy(L"indexer.exe");
  ASSERT_EQ(w.CycleWhen([&] { return w.Restrained(pid); }), 3);
  test::StoreConfigDocument(w.machine, L"OocOn=False");
  w.machine.SetNamedEvent(L"Local\\rareGovernorConfigChange");
  w.Cycles(1);
  EXPECT_FALSE(w.Restrained(pid));
  EXPECT_EQ(w.machine.PriorityClassOf(pid), kNormalPriorityClass);
  EXPECT_EQ(w.Counter(L"Restraints"), 1u);
}

// I/O priority, boost and sounds cannot be observed under Wine; the
// simulated machine shows them.
TEST(RestraintTimeline, LowersAndGivesBackTheIoPriority) {
  World w;
  w.governor.settings().LowerIOPriorityDuringRestraint = true;
  const Pid pid = w.Busy(L"indexer.exe");
  ASSERT_EQ(w.machine.IoPriorityOf(pid), 2u);
  ASSERT_EQ(w.CycleWhen([&] { return w.Restrained(pid); }), 3);
  EXPECT_EQ(w.machine.IoPriorityOf(pid), 0u);
  w.machine.SetCpuLoad(pid, 0.0);
  ASSERT_GT(w.CycleWhen([&] { return !w.Restrained(pid); }), 0);
  EXPECT_EQ(w.machine.IoPriorityOf(pid), 2u);
}

TEST(RestraintTimeline, PlaysTheRestraintSound) {
  World w;
  w.machine.WriteFile(L"C:\\sounds\\lower.wav", "RIFF");
  auto& s = w.governor.settings();
  s.SoundsOff = false;
  s.PlaySoundOnRestraint = true;
  s.PlayOnRestraint = L"C:\\sounds\\lower.wav";
  w.governor.restraint().Reloaded();
  const Pid pid = w.Busy(L"indexer.exe");
  ASSERT_EQ(w.CycleWhen([&] { return w.Restrained(pid); }), 3);
  EXPECT_EQ(w.machine.SoundsPlayed(w.engine), std::vector<std::wstring>{L"C:\\sounds\\lower.wav"});
}

// Four logical processors on two cores: consecutive choices fall on
// different cores, and core 0 is skipped.
TEST(RestraintTimeline, RoundRobinAffinitySkipsCoreZero) {
  World w;
  auto& s = w.governor.settings();
  s.RestrainByAffinity = true;
  s.RoundRobinAffinitySelection = true;
  s.RoundRobinSkipCore0 = true;
  const Pid first = w.Busy(L"one.exe");
  const Pid second = w.Busy(L"two.exe");
  ASSERT_GT(w.CycleWhen([&] { return w.Restrained(first) && w.Restrained(second); }), 0);
  EXPECT_EQ(w.machine.AffinityOf(first) | w.machine.AffinityOf(second), 0b1010u);
  EXPECT_EQ(std::popcount(w.machine.AffinityOf(first)), 1);
}

TEST(RestraintTimeline, ReloadThatExcludesARestrainedProcessRestoresIt) {
  World w;
  const Pid pid = w.Busy(L"indexer.exe");
  ASSERT_EQ(w.CycleWhen([&] { return w.Restrained(pid); }), 3);
  test::StoreConfigDocument(w.machine, L"OocExclusions=indexer.exe");
  w.machine.SetNamedEvent(L"Local\\rareGovernorConfigChange");
  w.Cycles(1);
  EXPECT_FALSE(w.Restrained(pid));
  EXPECT_EQ(w.machine.PriorityClassOf(pid), kNormalPriorityClass);
  w.Cycles(10);
  EXPECT_FALSE(w.Restrained(pid));
}

TEST(Exclusions, ServicesAndPathPatterns) {
  struct Case {
    const char* what;
    std::function<void(config::CSettings&)> configure;
    std::wstring image;
    std::wstring user;
    bool restrained;
  } cases[] = {
      {"service host restrained by default", [](auto&) {}, L"svchost.exe", L"alice", true},
      {"service host excluded with ExcludeServices", [](auto& s) { s.ExcludeServices = true; },
       L"svchost.exe", L"alice", false},
      {"system account excluded with ExcludeServices",
       [](auto& s) {
         s.ExcludeServices = true;
         s.ManageOnlyCurrentUser = false;
       },
       L"worker.exe", L"SYSTEM", false},
      {"path pattern ignored by default", [](auto& s) { s.OocExclusions.Load(L"c:\\apps\\*"); },
       L"worker.exe", L"alice", true},
      {"path pattern with MatchExclusionsByPathnameToo",
       [](auto& s) {
         s.OocExclusions.Load(L"c:\\apps\\*");
         s.MatchExclusionsByPathnameToo = true;
       },
       L"worker.exe", L"alice", false},
      {"qualified by another owner", [](auto& s) { s.OocExclusions.Load(L"worker.exe:bob"); },
       L"worker.exe", L"alice", true},
      {"qualified by the owner", [](auto& s) { s.OocExclusions.Load(L"worker.exe:alice"); },
       L"worker.exe", L"alice", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    c.configure(w.governor.settings());
    const Pid pid = w.Busy(c.image, kNormalPriorityClass, 0, c.user);
    EXPECT_EQ(w.CycleWhen([&] { return w.Restrained(pid); }) > 0, c.restrained);
  }
}

TEST(Exclusions, BuiltInListHasItsEightyNames) {
  Exclusions exclusions;
  EXPECT_EQ(exclusions.built_in_count(), 80u);
  EXPECT_TRUE(exclusions.BuiltIn(L"Explorer.EXE"));
  EXPECT_TRUE(exclusions.BuiltIn(L"system"));
  EXPECT_FALSE(exclusions.BuiltIn(L"notepad.exe"));
}

TEST(Foreground, BoostMovesWithTheForeground) {
  World w;
  w.governor.settings().BoostForegroundProcess = true;
  const Pid editor = w.Idle(L"editor.exe");
  const Pid game = w.machine.Spawn(
      {.image = L"game.exe", .path = L"C:\\g.exe", .priority_class = kHighPriorityClass});
  w.Foreground(editor);
  w.Cycles(1);
  EXPECT_EQ(w.machine.PriorityClassOf(editor), kAboveNormalPriorityClass);
  w.Foreground(game);
  w.Cycles(1);
  EXPECT_EQ(w.machine.PriorityClassOf(editor), kNormalPriorityClass);
  EXPECT_EQ(w.machine.PriorityClassOf(game), kHighPriorityClass);
}

TEST(Foreground, ExcludedForegroundIsNotBoostedButThePreviousIsGivenBack) {
  World w;
  auto& s = w.governor.settings();
  s.BoostForegroundProcess = true;
  s.ForegroundBoostExclusions.Load(L"vm.exe:alice");
  const Pid editor = w.Idle(L"editor.exe");
  const Pid vm = w.Idle(L"vm.exe");
  w.Foreground(editor);
  w.Cycles(1);
  ASSERT_EQ(w.machine.PriorityClassOf(editor), kAboveNormalPriorityClass);
  w.Foreground(vm);
  w.Cycles(1);
  EXPECT_EQ(w.machine.PriorityClassOf(editor), kNormalPriorityClass);
  EXPECT_EQ(w.machine.PriorityClassOf(vm), kNormalPriorityClass);
}

TEST(Foreground, ThreadBoostAndTurningItOff) {
  World w;
  auto& s = w.governor.settings();
  s.BoostForegroundThread = true;
  const Pid editor = w.Idle(L"editor.exe");
  const auto thread = w.machine.ThreadIdsOf(editor).front();
  w.Foreground(editor);
  w.Cycles(1);
  // The thread is boosted only together with the process.
  EXPECT_EQ(w.machine.ThreadPriorityOf(thread), 0);
  s.BoostForegroundProcess = true;
  const Pid other = w.Idle(L"other.exe");
  w.Foreground(other);
  w.Cycles(1);
  w.Foreground(editor);
  w.Cycles(1);
  EXPECT_EQ(w.machine.ThreadPriorityOf(thread), 1);
  EXPECT_EQ(w.machine.PriorityClassOf(editor), kAboveNormalPriorityClass);
  // A reload that switches both off gives them back in that cycle.
  test::StoreConfigDocument(w.machine,
                            L"BoostForegroundProcess=False\nBoostForegroundThread=False");
  w.machine.SetNamedEvent(L"Local\\rareGovernorConfigChange");
  w.Cycles(1);
  EXPECT_FALSE(s.BoostForegroundProcess);
  EXPECT_EQ(w.machine.PriorityClassOf(editor), kNormalPriorityClass);
  EXPECT_EQ(w.machine.ThreadPriorityOf(thread), 0);
}

TEST(Foreground, ShutdownGivesTheBoostBack) {
  World w;
  w.governor.settings().BoostForegroundProcess = true;
  const Pid editor = w.Idle(L"editor.exe");
  w.Foreground(editor);
  w.Cycles(1);
  ASSERT_EQ(w.machine.PriorityClassOf(editor), kAboveNormalPriorityClass);
  w.governor.Shutdown();
  EXPECT_EQ(w.machine.PriorityClassOf(editor), kNormalPriorityClass);
}

TEST(RestraintTimeline, EveryRestraintIsCounted) {
  World w;
  const Pid pid = w.Busy(L"indexer.exe");
  std::uint64_t held = 0;
  for (int round = 0; round < 2; ++round) {
    w.machine.SetCpuLoad(pid, 1.0);
    ASSERT_GT(w.CycleWhen([&] { return w.Restrained(pid); }), 0) << round;
    const auto start = w.machine.Now();
    w.machine.SetCpuLoad(pid, 0.0);
    ASSERT_GT(w.CycleWhen([&] { return !w.Restrained(pid); }), 0) << round;
    held += w.machine.Now() - start;
  }
  w.machine.Exit(pid);
  w.Cycles(1);
  EXPECT_EQ(w.Counter(L"Restraints"), 2u);
  EXPECT_EQ(w.Counter(L"Threads"), 8u);
  // Each restraint began in the cycle before its measured start.
  EXPECT_GE(w.Counter(L"Duration"), held);
  EXPECT_LE(w.Counter(L"Duration"), held + 2'000);
}

TEST(RestraintTimeline, RestraintsAndGiveBacksAreTraced) {
  World w;
  const Pid pid = w.Busy(L"indexer.exe");
  ASSERT_EQ(w.CycleWhen([&] { return w.Restrained(pid); }), 3);
  w.machine.SetCpuLoad(pid, 0.0);
  ASSERT_GT(w.CycleWhen([&] { return !w.Restrained(pid); }), 0);
  const auto lines = w.machine.DebugLines(w.engine);
  const std::wstring id = L"indexer.exe (" + std::to_wstring(pid) + L")";
  auto has = [&](const std::wstring& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::wstring& line) { return line.starts_with(text); });
  };
  EXPECT_TRUE(has(L"ZPGovernor: restrained " + id +
                  L": using 25% of the machine with 25% busy, "
                  L"over 20% for longer than 1100 ms"));
  EXPECT_TRUE(has(L"ZPGovernor: gave back " + id + L" after "));
}

TEST(Foreground, ClassTheUserSetWhileInFrontStays) {
  World w;
  w.governor.settings().BoostForegroundProcess = true;
  const Pid editor = w.Idle(L"editor.exe");
  const Pid other = w.Idle(L"other.exe");
  w.Foreground(editor);
  w.Cycles(1);
  ASSERT_EQ(w.machine.PriorityClassOf(editor), kAboveNormalPriorityClass);
  w.machine.SetPriorityClassOf(editor, kHighPriorityClass);  // as the user would
  w.Foreground(other);
  w.Cycles(1);
  EXPECT_EQ(w.machine.PriorityClassOf(editor), kHighPriorityClass);
}

}  // namespace
}  // namespace zp::restraint
