// Watchdog rules on the simulated machine with its virtual clock: when a
// condition has held long enough, what each action does, the metrics and
// their thresholds, and when a process's states are built again.
#include "restraint/watchdog.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "platform/sim/sim_machine.h"
#include "process_target.h"
#include "restraint/process_ender.h"
#include "services/service_manager.h"
#include "sim_engine.h"

namespace zp::restraint {
namespace {

using platform::Pid;
// One mebibyte in bytes; rule thresholds for memory are written in MiB, while the simulated
// counters are set in bytes, so 41 * kMiB is just above a threshold of 40.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Wires a simulated engine to the watchdog under test: the settings hold the rule list, the
// process ender carries out ending and restarting, and the watchdog reads both. The members are
// built in the order they are declared, so ender must stay after services and watchdog after
// settings and ender, or a constructor would receive an object that is not built yet.
struct World : test::SimEngine {
  // The one processor count goes to the simulated machine, the settings and the watchdog, so the
  // machine's full affinity mask (0xF for the default 4) matches what the watchdog assumes.
  explicit World(std::uint32_t processors = 4, bool elevated = false)
      : SimEngine(sim::MachineOptions{.processors = processors}),
        settings(platform, processors),
        services(platform),
        ender(platform, services, engine, elevated),
        watchdog(platform, settings, ender, processors) {}

  // Loading alone does not reach states that are already built; raising generation is what makes
  // the next Evaluate build them again from the new list.
  void Rules(const std::wstring& text) {
    settings.WatchdogRules2.Load(text);
    ++generation;
  }
  // The command line ends in " --x" so a restart can be checked for keeping the original
  // arguments; denied names access rights the simulated process refuses, such as kProcessVmRead to
  // make its memory counters unreadable.
  Pid App(const std::wstring& image = L"victim.exe", std::uint32_t denied = 0) {
    return machine.Spawn({.image = image,
                          .path = L"C:\\apps\\" + image,
                          .command_line = L"C:\\apps\\" + image + L" --x",
                          .denied_access = denied});
  }
  // The name may differ from the spawned image, but the path and the user stay fixed; they are
  // what the %3 and %4 placeholders of a run-program rule are expected to give.
  std::unique_ptr<test::ProcessTarget> Target(Pid pid, std::wstring name = L"victim.exe") {
    return std::make_unique<test::ProcessTarget>(platform, pid, std::move(name),
                                                 L"C:\\apps\\victim.exe", L"alice");
  }
  // Always passes the World's current generation, so a test that edits the rules through Rules
  // sees the states rebuilt on this call.
  void Evaluate(test::ProcessTarget& target, WatchdogStates& states, std::uint32_t cpu) {
    watchdog.Evaluate(target.view(), states, cpu, generation);
  }

  config::CSettings settings;
  services::CMyServiceManager services;
  ProcessEnder ender;
  Watchdog watchdog;
  std::uint64_t generation = 1;
};

// A rule element: pattern;action;metric;threshold;time;parameter;counter;
// comparison;program;arguments;-;-
std::wstring Rule(const std::wstring& pattern, int action, int metric, int threshold, int time_ms,
                  long long parameter, int counter, int comparison,
                  const std::wstring& program = L"-", const std::wstring& arguments = L"-") {
  // Fills in the three trailing fields that are never used here with "-". For example,
  // Rule(L"victim.exe", 0, 0, 90, 10000, 0, 0, 1) gives "victim.exe;0;0;90;10000;0;0;1;-;-;-;-".
  // Several rules are joined with "," to make one list.
  return pattern + L";" + std::to_wstring(action) + L";" + std::to_wstring(metric) + L";" +
         std::to_wstring(threshold) + L";" + std::to_wstring(time_ms) + L";" +
         std::to_wstring(parameter) + L";" + std::to_wstring(counter) + L";" +
         std::to_wstring(comparison) + L";" + program + L";" + arguments + L";-;-";
}

// One watchdog action under test: its action number in the rule, the parameter written beside it,
// and a check that the action's effect is visible.
struct Action {
  const char* what;
  int action;
  long long parameter;
  // Whether the action's effect shows on the process (and the machine).
  std::function<bool(World&, Pid, const WatchdogState&)> done;
};

// Actions 0 to 5, 7 and 8; action 6 is the stop rule, which has a test of its own below.
std::vector<Action> Actions() {
  return {
      {"end", 0, 0,
       [](World& w, Pid pid, const WatchdogState&) {
         // Ending exits the process with code 1.
         return !w.machine.IsRunning(pid) && w.machine.ExitCodeOf(pid) == 1u;
       }},
      {"restart", 1, 0,
       [](World& w, Pid pid, const WatchdogState&) {
         // Exactly one launch is allowed, with the image path quoted and the original " --x" kept,
         // and the new process has to be running while the old one is gone.
         const auto launches = w.machine.Launches();
         return !w.machine.IsRunning(pid) && launches.size() == 1 &&
                launches[0].command_line == L"\"C:\\apps\\victim.exe\" --x" &&
                w.machine.IsRunning(launches[0].started);
       }},
      {"affinity", 2, 0x3,
       [](World& w, Pid pid, const WatchdogState& state) {
         // The parameter 0x3 becomes the mask, and the state remembers the earlier mask 0xF, all
         // four processors of the default World.
         return w.machine.AffinityOf(pid) == 0x3 && state.prior_mask == 0xF;
       }},
      {"trim", 3, 0,
       [](World& w, Pid pid, const WatchdogState&) {
         return w.machine.EmptiedWorkingSets(pid) == 1;
       }},
      {"priority class", 4, platform::kIdlePriorityClass,
       [](World& w, Pid pid, const WatchdogState&) {
         return w.machine.PriorityClassOf(pid) == platform::kIdlePriorityClass;
       }},
      {"I/O priority", 5, 0,
       [](World& w, Pid pid, const WatchdogState&) { return w.machine.IoPriorityOf(pid) == 0; }},
      {"notify", 7, 0,
       [](World& w, Pid pid, const WatchdogState& state) {
         // Notify changes nothing on the process; the only trace is acted_at, and the process has
         // to keep running.
         return state.acted_at != 0 && w.machine.IsRunning(pid);
       }},
      {"run a program", 8, 0,
       [](World& w, Pid pid, const WatchdogState&) {
         // %1 in "/pid %1" is replaced by the process id and quoted as its own argument, and the
         // program path is quoted too.
         const auto launches = w.machine.Launches();
         return launches.size() == 1 &&
                launches[0].command_line ==
                    L"\"c:\\tools\\note.exe\" /pid \"" + std::to_wstring(pid) + L"\"";
       }},
  };
}

// For each metric there is one value that makes the condition hold and one that does not; only the
// fields of the metric in use are read.
struct Condition {
  const char* what;
  int metric;  // 0 processor, 1 memory
  int comparison;
  std::uint32_t cpu_holding, cpu_not;
  std::uint64_t memory_holding, memory_not;
};

// Threshold 40 (percent or MiB), 10 s: every action with both metrics and
// both comparisons. The condition holds at 0 s and 5 s, not yet long
// enough; at 10 s the action is taken, and never again after.
TEST(WatchdogActions, EachActionWithBothMetricsAndComparisons) {
  // Comparison 1 is above and 2 is below. A reading equal to the threshold (40 % or 40 MiB) holds
  // for neither comparison, which is why it serves as the value that does not hold.
  const Condition conditions[] = {
      {"processor above", 0, 1, 55, 40, 0, 0},
      {"processor below", 0, 2, 25, 40, 0, 0},
      {"memory above", 1, 1, 0, 0, 41 * kMiB, 40 * kMiB},
      {"memory below", 1, 2, 0, 0, 39 * kMiB, 40 * kMiB},
  };
  for (const Action& action : Actions()) {
    for (const Condition& condition : conditions) {
      SCOPED_TRACE(std::string(action.what) + ", " + condition.what);
      World w;
      // Counter 3 reads either memory counter. The program and its arguments matter only for
      // action 8; every other action ignores them.
      w.Rules(Rule(L"victim.exe", action.action, condition.metric, 40, 10000, action.parameter, 3,
                   condition.comparison, L"c:\\tools\\note.exe", L"/pid %1"));
      const Pid pid = w.App();
      auto target = w.Target(pid);
      const bool memory = condition.metric != 0;
      // The processor reading is forced to 0 for memory conditions, so it cannot make the
      // condition hold by itself.
      const std::uint32_t cpu = memory ? 0 : condition.cpu_holding;
      // Working set and private bytes get the same value, so whichever counter the rule reads, it
      // sees the value that holds.
      if (memory) w.machine.SetMemoryOf(pid, condition.memory_holding, condition.memory_holding);
      WatchdogStates states;
      // The first evaluation builds the single state and starts timing the condition at virtual
      // time 0.
      w.Evaluate(*target, states, cpu);
      ASSERT_EQ(states.states.size(), 1u);
      w.machine.RunFor(5000);
      w.Evaluate(*target, states, cpu);
      // At 5 s the condition has held for only half of the 10000 ms the rule asks for.
      EXPECT_FALSE(states.states[0].performed);
      EXPECT_FALSE(action.done(w, pid, states.states[0]));

      // At exactly 10 s the time has been reached, and that is enough for the action to be taken.
      w.machine.RunFor(5000);
      w.Evaluate(*target, states, cpu);
      EXPECT_TRUE(states.states[0].performed);
      EXPECT_NE(states.states[0].acted_at, 0u);
      EXPECT_TRUE(action.done(w, pid, states.states[0]));

      // Held on for another 20 s: the action is not taken again.
      const std::uint64_t acted_at = states.states[0].acted_at;
      // The condition goes on holding; the state's performed flag keeps the action from being
      // repeated, so acted_at stays unchanged.
      w.machine.RunFor(20000);
      w.Evaluate(*target, states, cpu);
      EXPECT_EQ(states.states[0].acted_at, acted_at);
      EXPECT_TRUE(action.done(w, pid, states.states[0]));
    }
  }
}

// A time of 0 would act on the first look at a condition that holds, so any action here would show
// that a value that should not hold did hold. first_seen staying 0 shows the condition was never
// seen holding at all.
TEST(WatchdogActions, NotHoldingNeverActs) {
  const Condition conditions[] = {
      {"processor above", 0, 1, 55, 40, 0, 0},
      {"processor below", 0, 2, 25, 40, 0, 0},
      {"memory above", 1, 1, 0, 0, 41 * kMiB, 40 * kMiB},
      {"memory below", 1, 2, 0, 0, 39 * kMiB, 40 * kMiB},
  };
  for (const Condition& condition : conditions) {
    SCOPED_TRACE(condition.what);
    World w;
    w.Rules(Rule(L"victim.exe", 0, condition.metric, 40, 0, 0, 3, condition.comparison));
    const Pid pid = w.App();
    auto target = w.Target(pid);
    // Memory is set in every case; for the processor cases memory_not is 0, which leaves the
    // memory counters at 0.
    w.machine.SetMemoryOf(pid, condition.memory_not, condition.memory_not);
    WatchdogStates states;
    for (int i = 0; i < 3; ++i) {
      // The processor reading counts only for metric 0; memory cases pass 0.
      w.Evaluate(*target, states, condition.metric == 0 ? condition.cpu_not : 0);
      w.machine.RunFor(10000);
    }
    EXPECT_TRUE(w.machine.IsRunning(pid));
    EXPECT_EQ(states.states.at(0).first_seen, 0u);
  }
}

// Above 90 % for 10 s ends the process; a dip starts the time again.
TEST(WatchdogTiming, ADipRestartsTheTime) {
  World w;
  // Action 0 ends the process, on metric 0 (processor), threshold 90, time 10000 ms, comparison 1
  // (above).
  w.Rules(Rule(L"victim.exe", 0, 0, 90, 10000, 0, 0, 1));
  const Pid pid = w.App();
  auto target = w.Target(pid);
  WatchdogStates states;
  // Held from 0 to 6000 ms, then the dip at 7000 ms resets the start. Held again from 8000 ms, the
  // condition has lasted 9000 ms at 17000 and 9900 ms at 17900, and reaches 10000 ms at 18000,
  // when the process ends.
  const struct {
    std::uint64_t at_ms;
    std::uint32_t cpu;
    bool running_after;
  } timeline[] = {
      {0, 95, true},    {6000, 95, true},  {7000, 50, true},  // the dip
      {8000, 95, true}, {17000, 95, true}, {17900, 95, true}, {18000, 95, false},
  };
  std::uint64_t now = 0;
  for (const auto& step : timeline) {
    // Advances the virtual clock by the gap from the previous step.
    w.machine.RunFor(step.at_ms - now);
    now = step.at_ms;
    w.Evaluate(*target, states, step.cpu);
    EXPECT_EQ(w.machine.IsRunning(pid), step.running_after) << "at " << step.at_ms << " ms";
  }
}

// With division on, the threshold of 40 % is divided by the processor count: 4 processors give 10,
// so 15 holds and 10 (not above) does not; 8 give 5, so 6 holds and 5 does not. A count of 0
// leaves 40 as it is: 39 does not hold, 41 does. With division off, 15 stays below 40.
TEST(WatchdogThresholds, ProcessorThresholdDividedByTheProcessorCount) {
  const struct {
    bool divide;
    std::uint32_t processors;
    std::uint32_t cpu;
    bool holds;
  } cases[] = {
      {false, 4, 15, false}, {true, 4, 15, true},  {true, 4, 10, false}, {true, 8, 6, true},
      {true, 8, 5, false},   {true, 0, 39, false}, {true, 0, 41, true},  {false, 0, 41, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "divide " << c.divide << ", " << c.processors
                                    << " processors, " << c.cpu << " %");
    World w;
    // A watchdog of its own, built with the case's processor count, sharing the World's settings
    // and ender; the World's own watchdog keeps its count of 4.
    Watchdog watchdog(w.platform, w.settings, w.ender, c.processors);
    w.settings.DivideCPUPercentThresholdsBySystemCPUCount = c.divide;
    // Notify with time 0 acts on the first look whenever the condition holds, so performed shows
    // whether it held.
    w.Rules(Rule(L"victim.exe", 7, 0, 40, 0, 0, 0, 1));
    auto target = w.Target(w.App());
    WatchdogStates states;
    watchdog.Evaluate(target->view(), states, c.cpu, w.generation);
    EXPECT_EQ(states.states.at(0).performed, c.holds);
  }
}

// Counters: 0 private bytes, 1 working set, 3 either of them, 2 none. Comparisons: 1 above, 2
// below, 3 none. A reading of 0 counts as not measured, so a counter that reads 0 never holds;
// with counter 3, the other counter can still hold on its own. Unreadable counters, an unknown
// counter or an unknown comparison never hold. A threshold of 5000 MiB is more bytes than 32 bits
// can hold, yet 6000 MiB still compares above it and 4000 MiB does not.
TEST(WatchdogThresholds, MemoryCountersAndComparisons) {
  const struct {
    const char* what;
    int counter;
    int comparison;
    int threshold_mib;
    std::uint64_t working_set, private_bytes;
    std::uint32_t denied;
    bool holds;
  } cases[] = {
      {"private bytes above", 0, 1, 200, 100 * kMiB, 300 * kMiB, 0, true},
      {"working set is not private bytes", 1, 1, 200, 100 * kMiB, 300 * kMiB, 0, false},
      {"either of both", 3, 1, 200, 100 * kMiB, 300 * kMiB, 0, true},
      {"working set below", 1, 2, 200, 100 * kMiB, 300 * kMiB, 0, true},
      {"private bytes read 0: not measured", 0, 2, 200, 100 * kMiB, 0, 0, false},
      {"private bytes 0, working set below", 3, 2, 200, 100 * kMiB, 0, 0, true},
      {"both 0", 3, 2, 200, 0, 0, 0, false},
      {"counters cannot be read", 3, 2, 200, 100 * kMiB, 100 * kMiB, platform::kProcessVmRead,
       false},
      {"at the threshold is not above", 0, 1, 200, 0, 200 * kMiB, 0, false},
      {"no such counter", 2, 1, 200, 300 * kMiB, 300 * kMiB, 0, false},
      {"no such comparison", 3, 3, 200, 300 * kMiB, 300 * kMiB, 0, false},
      {"threshold past 4 GiB, above", 0, 1, 5000, 0, 6000 * kMiB, 0, true},
      {"threshold past 4 GiB, below it", 0, 1, 5000, 0, 4000 * kMiB, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    w.Rules(Rule(L"victim.exe", 7, 1, c.threshold_mib, 0, 0, c.counter, c.comparison));
    const Pid pid = w.App(L"victim.exe", c.denied);
    w.machine.SetMemoryOf(pid, c.working_set, c.private_bytes);
    auto target = w.Target(pid);
    WatchdogStates states;
    w.Evaluate(*target, states, 0);
    EXPECT_EQ(states.states.at(0).performed, c.holds);
  }
}

TEST(WatchdogStates, BuiltOncePerRuleGeneration) {
  World w;
  // Two rules equal in their numbers make one state; a rule for another
  // owner, or another process, none.
  w.Rules(Rule(L"victim.exe", 7, 0, 40, 0, 0, 0, 1, L"a.exe") + L"," +
          Rule(L"victim.exe", 7, 0, 40, 0, 0, 0, 1, L"b.exe") + L"," +
          Rule(L"victim.exe:bob", 4, 0, 40, 0, 64, 0, 1) + L"," +
          Rule(L"other.exe", 3, 0, 40, 0, 0, 0, 1) + L"," +
          Rule(L"victim.exe:ALICE", 3, 0, 40, 0, 0, 0, 1));
  const Pid pid = w.App();
  auto target = w.Target(pid);
  WatchdogStates states;
  w.Evaluate(*target, states, 0);
  // The state list records the generation it was built for, which is how a later Evaluate tells
  // whether it has to be built again.
  EXPECT_TRUE(states.loaded);
  EXPECT_EQ(states.generation, w.generation);
  ASSERT_EQ(states.states.size(), 2u);
  EXPECT_EQ(states.states[0].rule.text1, L"a.exe");
  // number1 holds the rule's action, here 3 from the ":ALICE" rule.
  EXPECT_EQ(states.states[1].rule.number1, 3);

  // Same generation: the states stay, whatever the list holds now.
  w.settings.WatchdogRules2.Load(Rule(L"victim.exe", 5, 0, 40, 0, 0, 0, 1));
  w.Evaluate(*target, states, 0);
  EXPECT_EQ(states.states.size(), 2u);
  // A new generation builds them again.
  ++w.generation;
  w.Evaluate(*target, states, 0);
  ASSERT_EQ(states.states.size(), 1u);
  EXPECT_EQ(states.states[0].rule.number1, 5);

  // No rule for the process: loaded, and empty from then on.
  auto other = w.Target(w.App(L"quiet.exe"), L"quiet.exe");
  WatchdogStates none;
  // Even at 99 %, a process with no matching rule is marked loaded with no states, so it is not
  // looked up again until the generation changes.
  w.Evaluate(*other, none, 99);
  EXPECT_TRUE(none.loaded);
  EXPECT_TRUE(none.states.empty());
}

TEST(WatchdogStates, StopHereEndsTheWalk) {
  World w;
  // Action 6 stops the walk through the rules: the notify rule before it acts at 90 %, and the
  // priority rule after it is never evaluated, although it also gets a state.
  w.Rules(Rule(L"victim.exe", 7, 0, 40, 0, 0, 0, 1) + L"," +
          Rule(L"victim.exe", 6, 0, 0, 0, 0, 0, 0) + L"," +
          Rule(L"victim.exe", 4, 0, 40, 0, platform::kIdlePriorityClass, 0, 1));
  const Pid pid = w.App();
  auto target = w.Target(pid);
  WatchdogStates states;
  w.Evaluate(*target, states, 90);
  ASSERT_EQ(states.states.size(), 3u);
  EXPECT_TRUE(states.states[0].performed);
  EXPECT_FALSE(states.states[2].performed);
  EXPECT_EQ(w.machine.PriorityClassOf(pid), platform::kNormalPriorityClass);
}

// A hand-built state: a mask of -2 cannot be written in the list, and a
// state's rule is taken as it is while its generation is current.
WatchdogStates AffinityState(std::int64_t mask, std::uint64_t generation) {
  WatchdogStates states;
  states.loaded = true;
  states.generation = generation;
  config::WatchdogRule rule;
  rule.number1 = kWatchdogAffinity;
  rule.number3 = 40;
  rule.number6 = 1;
  rule.large = mask;
  states.states.push_back({.rule = rule});
  return states;
}

TEST(WatchdogAffinity, RandomHalfAndNoneSkipped) {
  World w(8);
  const Pid pid = w.App();
  auto target = w.Target(pid);
  ASSERT_EQ(w.machine.AffinityOf(pid), 0xFFu);

  // A mask of 0 counts as performed, but nothing is applied: acted_at stays 0 and the mask stays
  // 0xFF.
  WatchdogStates none = AffinityState(0, w.generation);
  w.Evaluate(*target, none, 90);
  EXPECT_TRUE(none.states[0].performed);
  EXPECT_EQ(none.states[0].acted_at, 0u);
  EXPECT_EQ(w.machine.AffinityOf(pid), 0xFFu);

  // kWatchdogRandomHalf picks 4 of the 8 processors, never a bit above 0xFF, and the state
  // remembers the full earlier mask.
  WatchdogStates half = AffinityState(kWatchdogRandomHalf, w.generation);
  w.Evaluate(*target, half, 90);
  const std::uint64_t mask = w.machine.AffinityOf(pid);
  EXPECT_EQ(std::popcount(mask), 4);
  EXPECT_EQ(mask & ~std::uint64_t{0xFF}, 0u);
  EXPECT_EQ(half.states[0].prior_mask, 0xFFu);
  EXPECT_NE(half.states[0].acted_at, 0u);
}

// count / 2 bits, all within the lowest count bits: 7 gives 3 bits inside 0x7F, and 0 or 1 gives
// an empty mask. Counts of 64 and more give 32 bits across all 64, so 100 is treated like 64. The
// seeds include 0 and the largest 32-bit value.
TEST(WatchdogAffinity, RandomHalfOfProcessors) {
  const struct {
    std::uint32_t count;
    int bits;
    std::uint64_t within;
  } cases[] = {
      {0, 0, 0},    {1, 0, 0},       {2, 1, 0x3},      {7, 3, 0x7F},
      {8, 4, 0xFF}, {64, 32, ~0ull}, {100, 32, ~0ull},
  };
  for (const auto& c : cases) {
    for (std::uint32_t seed : {0u, 1u, 12345u, 0xFFFFFFFFu}) {
      const std::uint64_t mask = RandomHalfOfProcessors(c.count, seed);
      EXPECT_EQ(std::popcount(mask), c.bits) << c.count << " seed " << seed;
      EXPECT_EQ(mask & ~c.within, 0u) << c.count << " seed " << seed;
    }
  }
}

// Whatever the process's name holds, each value reaches the program as one
// argument, and a placeholder inside a name is not filled in again.
TEST(WatchdogRunProgram, HostileNamesStayOneArgumentEach) {
  const std::wstring names[] = {
      L"plain.exe", L"my app.exe", L"quote\".exe", L"x%2y.exe",     L"%1",
      L"ends\\",    L"a\\\"b c",   L"\" \"",       L"to %3 and %4",
  };
  for (const std::wstring& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    World w;
    // Pattern "*" matches the target of any name. Placeholders: %1 is the process id, %2 the name,
    // %3 the path and %4 the user, here in an order other than their numbers.
    w.Rules(Rule(L"*", 8, 0, 40, 0, 0, 0, 1, L"c:\\tools\\report tool.exe", L"/n %2 /p %1 %3 %4"));
    const Pid pid = w.App();
    auto target = w.Target(pid, name);
    WatchdogStates states;
    w.Evaluate(*target, states, 90);
    const auto launches = w.machine.Launches();
    ASSERT_EQ(launches.size(), 1u);
    // The name in the names table has to come back as one argument, unchanged, even when it holds
    // spaces, quotes, trailing backslashes or placeholders such as "%1" or "%3".
    const std::vector<std::wstring> expected = {
        L"c:\\tools\\report tool.exe", L"/n",   name, L"/p", std::to_wstring(pid),
        L"C:\\apps\\victim.exe",       L"alice"};
    EXPECT_EQ(test::ArgvOf(launches[0].command_line), expected)
        << testing::PrintToString(launches[0].command_line);
    // The started program runs at the normal priority class.
    EXPECT_EQ(w.machine.PriorityClassOf(launches[0].started), platform::kNormalPriorityClass);
  }
}

// The program and its arguments are started as the rule writes them, and a
// placeholder the rule quotes itself still gives one argument.
TEST(WatchdogRunProgram, KeepsTheCaseOfTheRuleAndAQuotedPlaceholderWhole) {
  World w;
  // The rule quotes %3 itself, and the path it stands for holds spaces; the expected argv shows
  // that this still gives one argument with no extra quotes.
  w.Rules(Rule(L"My App.exe", 8, 0, 40, 0, 0, 0, 1, L"C:\\Tools\\Report Tool.exe",
               L"/Path \"%3\" /Name %2 /Mode Fast"));
  const std::wstring path = L"C:\\Program Files\\My App\\My App.exe";
  test::ProcessTarget target(w.platform, w.App(L"My App.exe"), L"My App.exe", path, L"alice");
  WatchdogStates states;
  w.watchdog.Evaluate(target.view(), states, 90, w.generation);
  const auto launches = w.machine.Launches();
  ASSERT_EQ(launches.size(), 1u);
  // The program path keeps the rule's upper case letters rather than being folded.
  EXPECT_EQ(launches[0].application, L"C:\\Tools\\Report Tool.exe");
  const std::vector<std::wstring> expected = {
      L"C:\\Tools\\Report Tool.exe", L"/Path", path, L"/Name", L"My App.exe", L"/Mode", L"Fast"};
  EXPECT_EQ(test::ArgvOf(launches[0].command_line), expected)
      << testing::PrintToString(launches[0].command_line);
}

TEST(WatchdogRunProgram, AnElevatedEngineRunsItAsTheDesktopUserOrNotAtAll) {
  for (const bool shell : {true, false}) {
    SCOPED_TRACE(shell ? "with a desktop shell" : "without one");
    // An elevated engine starts the program through the "desktop-user" launch verb, which starts a
    // process only when the machine has a desktop shell.
    World w(4, /*elevated=*/true);
    if (shell) w.machine.SetDesktopShell(w.machine.Spawn({.image = L"explorer.exe"}));
    w.Rules(Rule(L"victim.exe", 8, 0, 40, 0, 0, 0, 1, L"c:\\tools\\note.exe", L"%1"));
    auto target = w.Target(w.App());
    WatchdogStates states;
    w.Evaluate(*target, states, 90);
    const auto launches = w.machine.Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].verb, L"desktop-user");
    // Without a shell the launch is tried but nothing starts, and acted_at stays 0; performed is
    // still set, so the launch is not tried again.
    EXPECT_EQ(launches[0].started != 0, shell);
    EXPECT_EQ(states.states[0].acted_at != 0, shell);
    EXPECT_TRUE(states.states[0].performed);
  }
}

}  // namespace
}  // namespace zp::restraint
