// Every owner of one process's class together, through the whole engine on
// the simulated machine: the foreground boost raises a program while it is
// in front, a restraint lowers it once it is busy behind another window, and
// a rule may have set its class when it started. Each order of giving back,
// with and without the user setting a class meanwhile, and with the engine
// killed (and started again) at each step: every row ends on the user's
// class (the rule's, where a rule set one).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "config_document.h"
#include "engine_run.h"
#include "platform/sim/sim_machine.h"
#include "process/native_calls.h"

namespace zp::engine {
namespace {

using platform::kAboveNormalPriorityClass;
using platform::kBelowNormalPriorityClass;
using platform::kHighPriorityClass;
using platform::kNormalPriorityClass;
using platform::Pid;

struct World : test::EngineRun {
  explicit World(const std::wstring& rules) {
    test::StoreConfigDocument(machine,
                              L"BoostForegroundProcess=True\r\nTameOnlyNormal=False\r\n" + rules);
    Start();
    // Another account's program: a window in front that the engine does not
    // manage, so the boost is not given back when it comes to the front.
    other =
        machine.Spawn({.image = L"viewer.exe", .path = L"C:\\apps\\viewer.exe", .user = L"bob"});
    editor = machine.Spawn({.image = L"editor.exe", .path = L"C:\\apps\\editor.exe"});
    app = machine.Spawn({.image = L"app.exe", .path = L"C:\\apps\\app.exe", .threads = 4});
    Cycles(1);
  }
  void Cycles(int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(governor->RunCycle());
  }
  void Front(Pid pid) {
    machine.SetForeground(pid, machine.ThreadIdsOf(pid).front());
    Cycles(1);
  }
  bool Restrained() const {
    const auto* entry = governor->table().Find(app);
    return entry != nullptr && entry->restraint.restrained;
  }
  std::uint32_t Class() const { return machine.PriorityClassOf(app); }

  Pid other = 0;
  Pid editor = 0;
  Pid app = 0;
};

TEST(ProcessOwners, BoostAndRestraintInEveryOrderEndOnTheUsersClass) {
  struct Rule {
    const char* what;
    const wchar_t* document;
    std::uint32_t users;  // the class the program has once it runs
  } rules[] = {
      {"no rule", L"", kNormalPriorityClass},
      {"a rule's class", L"DefaultPriorities=app.exe,32768\r\n", kAboveNormalPriorityClass},
  };
  for (const Rule& rule : rules) {
    for (const bool boost_ends_first : {true, false}) {
      for (const bool user_sets : {false, true}) {
        for (int kill_after = -1; kill_after <= 4; ++kill_after) {
          SCOPED_TRACE(std::string(rule.what) +
                       (boost_ends_first ? ", boost ends first" : ", restraint ends first") +
                       (user_sets ? ", the user sets High" : "") + ", kill after step " +
                       std::to_string(kill_after));
          World w(rule.document);
          ASSERT_EQ(w.Class(), rule.users);
          const std::function<void()> end_boost = [&] { w.Front(w.editor); };
          const std::function<void()> end_restraint = [&] {
            w.machine.SetCpuLoad(w.app, 0.0);
            w.Cycles(8);
          };
          const std::function<void()> steps[] = {
              // 0: in front, and boosted when its class is normal.
              [&] { w.Front(w.app); },
              // 1: behind another account's window, and busy: restrained.
              [&] {
                w.Front(w.other);
                w.machine.SetCpuLoad(w.app, 1.0);
                for (int i = 0; i < 20 && !w.Restrained(); ++i) w.Cycles(1);
                ASSERT_TRUE(w.Restrained());
                ASSERT_EQ(w.Class(), kBelowNormalPriorityClass);
              },
              // 2: the user may set a class meanwhile.
              [&] {
                if (user_sets) w.machine.SetPriorityClassOf(w.app, kHighPriorityClass);
              },
              boost_ends_first ? end_boost : end_restraint,
              boost_ends_first ? end_restraint : end_boost,
          };
          for (int step = 0; step < 5; ++step) {
            steps[step]();
            if (step == kill_after) {
              w.Restart();
              w.Cycles(1);
            }
          }
          w.Cycles(2);
          // A new engine applies the rules again: after a restart that
          // follows the user's change, the rule's class is the user's.
          const bool rule_again = rule.document[0] != L'\0' && kill_after >= 2;
          const std::uint32_t expected = user_sets && !rule_again ? kHighPriorityClass : rule.users;
          EXPECT_EQ(w.Class(), expected);
          w.Stop();
          EXPECT_EQ(w.Class(), expected);
          EXPECT_TRUE(test::LedgerNotes(w.platform).empty());
        }
      }
    }
  }
}

// A kill while the program is boosted left it at above normal for good:
// the boost is noted now, and the next start gives it back.
TEST(ProcessOwners, AKillWhileBoostedGivesTheClassBackAtTheNextStart) {
  World w(L"");
  w.Front(w.app);
  ASSERT_EQ(w.Class(), kAboveNormalPriorityClass);
  w.Kill();
  w.machine.SetForeground(w.editor, w.machine.ThreadIdsOf(w.editor).front());
  w.Start();
  EXPECT_EQ(w.Class(), kNormalPriorityClass);
  EXPECT_TRUE(test::LedgerNotes(w.platform).empty());
  w.governor->Shutdown();
}

// An I/O priority somebody sets during a restraint stays when it ends.
TEST(ProcessOwners, AUsersIoPriorityDuringARestraintStays) {
  World w(L"LowerIOPriorityDuringRestraint=True\r\n");
  w.Front(w.other);
  w.machine.SetCpuLoad(w.app, 1.0);
  for (int i = 0; i < 20 && !w.Restrained(); ++i) w.Cycles(1);
  ASSERT_TRUE(w.Restrained());
  ASSERT_EQ(w.machine.IoPriorityOf(w.app), 0u);
  // Another tool sets it, as the user would with a task manager.
  auto handle = w.platform.processes.Open(w.app, platform::kProcessSetInformation);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(process::SetIoPriority(w.platform.native, *handle, 1));
  w.machine.SetCpuLoad(w.app, 0.0);
  w.Cycles(8);
  ASSERT_FALSE(w.Restrained());
  EXPECT_EQ(w.machine.IoPriorityOf(w.app), 1u);
  EXPECT_EQ(w.Class(), kNormalPriorityClass);
  w.governor->Shutdown();
}

}  // namespace
}  // namespace zp::engine
