// Ending and restarting processes on the simulated machine: the processes
// that are never ended, service hosts whose services are stopped instead,
// restarts with the original arguments, and starts as the desktop user.
#include "restraint/process_ender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/sim_machine.h"
#include "process_target.h"
#include "services/service_manager.h"
#include "sim_engine.h"

namespace zp::restraint {
namespace {

using platform::Pid;
using sim::ServiceStopping;

// Fixture on top of SimEngine: it uses the inherited machine, platform and engine, and adds a
// service manager and the ProcessEnder under test. `elevated` is passed straight to the ender; the
// tests that pass true expect every start to go out with the "desktop-user" verb.
struct World : test::SimEngine {
  explicit World(bool elevated = false)
      : services(platform), ender(platform, services, engine, elevated) {}

  // Spawns an ordinary program at C:\apps\<image>. `denied` is a mask of access rights the
  // simulated process refuses; the restart tests pass kProcessVmRead so that its command line
  // cannot be read.
  Pid App(const std::wstring& image, const std::wstring& command_line = L"",
          std::uint32_t denied = 0) {
    return machine.Spawn({.image = image,
                          .path = L"C:\\apps\\" + image,
                          .command_line = command_line,
                          .denied_access = denied});
  }
  // The name and path given here are what the ender sees, and they need not match the spawned
  // process. That is how a test hands it a display name such as "svchost.exe (LocalService)", or
  // an empty path meaning no path is known. The owning user is always "alice".
  test::ProcessTarget Target(Pid pid, std::wstring name = L"", std::wstring path = L"") {
    return test::ProcessTarget(platform, pid, std::move(name), std::move(path), L"alice");
  }
  // True when any line the machine traced for the engine contains `fragment` anywhere. Tests that
  // must prove a line appears exactly once count whole lines themselves instead.
  bool Traced(const std::wstring& fragment) const {
    const auto lines = machine.DebugLines(engine);
    return std::any_of(lines.begin(), lines.end(), [&](const std::wstring& line) {
      return line.find(fragment) != std::wstring::npos;
    });
  }
  // Each record is one start the ender asked of the machine, with its verb, command line, folder,
  // flags and the pid that came up. That pid is 0 when no process was started.
  std::vector<sim::SimMachine::LaunchRecord> Launches() const { return machine.Launches(); }
  // A host of one running service per entry of `stopping` ("Svc0", "Svc1"...),
  // each taking `stop_ms` to stop; the names in *names.
  Pid Host(const std::vector<sim::ServiceStopping>& stopping, std::uint32_t stop_ms,
           std::vector<std::wstring>* names, const std::wstring& command_line = L"") {
    // The host is spawned before its services are added, so that each service's `.host` can name
    // its pid. The image is always hoster.exe.
    const Pid host = machine.Spawn(
        {.image = L"hoster.exe", .path = L"C:\\apps\\hoster.exe", .command_line = command_line});
    // Names are appended to *names, so callers pass an empty vector. Two entries produce Svc0 and
    // Svc1, in the order of `stopping`.
    for (std::size_t i = 0; i < stopping.size(); ++i) {
      names->push_back(L"Svc" + std::to_wstring(i));
      // Each service shares the host's process, and `stopping[i]` decides whether it stops,
      // refuses the stop or hangs in stop-pending.
      machine.AddService({.name = names->back(),
                          .type = platform::kServiceWin32ShareProcess,
                          .running = true,
                          .host = host,
                          .stop_ms = stop_ms,
                          .stopping = stopping[i]});
    }
    return host;
  }

  // Declared before `ender` because members are initialised in declaration order, and the ender's
  // constructor is handed this service manager.
  services::CMyServiceManager services;
  ProcessEnder ender;
};

// The rows show what MayEnd spares: the engine's own pid, and pids 4 and 8 whatever their image.
// It also spares the listed system and session images, matched without regard to case, and an
// empty image. Product programs are spared by name, by lying directly in the engine's folder
// (C:\zp, any case), or by a file version naming the product.
TEST(ProcessEnder, MayEndNeverTheEngineTheFirstProcessesOrWhatTheSessionNeeds) {
  World w;
  // renamed.exe is spared only through this product name, since neither its name nor its folder
  // matches. other.exe gets a different product name and stays endable.
  w.machine.SetFileVersion(L"C:\\elsewhere\\renamed.exe", {.product_name = L"ZPGovernor"});
  w.machine.SetFileVersion(L"C:\\apps\\other.exe", {.product_name = L"Other"});
  // Each `may` is the expected answer. csrss.exe.bak shows the names are matched whole, not by
  // prefix. notepad.exe under C:\Windows shows that folder is not spared. C:\zp\sub\helper.exe
  // shows only the engine's folder itself counts, not its subfolders.
  struct Case {
    Pid pid;
    const wchar_t* image;
    const wchar_t* path;
    bool may;
  } cases[] = {
      {w.engine, L"ZPgovernor.exe", L"", false},
      {4, L"System", L"", false},
      {8, L"anything.exe", L"", false},
      {2000, L"csrss.exe", L"", false},
      {2000, L"WINLOGON.EXE", L"", false},
      {2000, L"Svchost.exe", L"", false},
      {2000, L"lsass.exe", L"", false},
      {2000, L"dwm.exe", L"", false},
      {2000, L"LogonUI.exe", L"", false},
      {2000, L"", L"", false},
      {2000, L"csrss.exe.bak", L"", true},
      {2000, L"notepad.exe", L"C:\\Windows\\notepad.exe", true},
      // The shell and the session's hosts.
      {12, L"explorer.exe", L"C:\\Windows\\explorer.exe", false},
      {2000, L"sihost.exe", L"", false},
      {2000, L"fontdrvhost.exe", L"", false},
      {2000, L"WUDFHost.exe", L"", false},
      {2000, L"ctfmon.exe", L"", false},
      {2000, L"taskhostw.exe", L"", false},
      // This product's programs: a second engine, the command line, anything
      // in the engine's folder, and a copy with the product's version.
      {2000, L"ZPgovernor.exe", L"C:\\zp\\ZPgovernor.exe", false},
      {2000, L"zpgovernor.EXE", L"D:\\copy\\zpgovernor.EXE", false},
      {2000, L"ZPctl.exe", L"", false},
      {2000, L"helper.exe", L"C:\\ZP\\helper.exe", false},
      {2000, L"renamed.exe", L"C:\\elsewhere\\renamed.exe", false},
      {2000, L"other.exe", L"C:\\apps\\other.exe", true},
      {2000, L"helper.exe", L"C:\\zp\\sub\\helper.exe", true},
  };
  // The failure message prints pid, image and path so the failing row can be found.
  for (const Case& c : cases)
    EXPECT_EQ(w.ender.MayEnd(c.pid, c.image, c.path), c.may)
        << c.pid << " " << testing::PrintToString(std::wstring(c.image)) << " "
        << testing::PrintToString(std::wstring(c.path));
}

// The engine's folder is the product's only when the engine is the
// product's program: an engine built into another program (a test host)
// leaves the programs beside it to the rules.
TEST(ProcessEnder, AnEngineInsideAnotherProgramSparesNotItsNeighbours) {
  // A bare machine without World, so the engine is host.exe in C:\bin instead of the product's
  // program.
  sim::SimMachine machine;
  const Pid host = machine.Spawn({.image = L"host.exe", .path = L"C:\\bin\\host.exe"});
  platform::Platform& platform = machine.PlatformFor(host);
  services::CMyServiceManager services(platform);
  // The engine's pid is the host itself, and the ender is not elevated.
  ProcessEnder ender(platform, services, host, false);
  // A neighbour in C:\bin can be ended, because the engine's folder is not spared here.
  EXPECT_TRUE(ender.MayEnd(2000, L"child.exe", L"C:\\bin\\child.exe"));
  // ZPctl.exe is still spared by its name, whatever its folder.
  EXPECT_FALSE(ender.MayEnd(2000, L"ZPctl.exe", L"C:\\bin\\ZPctl.exe"));
  EXPECT_FALSE(ender.MayEnd(host, L"host.exe", L"C:\\bin\\host.exe"));
}

// A second engine (the one "/exit" starts) and the command line are spared
// by every way a rule ends a process, and each says so once.
TEST(ProcessEnder, OwnProgramsAreNeverEndedAndTheRefusalIsTracedOnce) {
  // Run once per program of the product. SCOPED_TRACE names the image in any failure.
  for (const wchar_t* image : {L"ZPgovernor.exe", L"ZPctl.exe"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(image)));
    World w;
    const Pid own = w.machine.Spawn({.image = image,
                                     .path = std::wstring(L"C:\\zp\\") + image,
                                     .command_line = std::wstring(image) + L" /exit"});
    auto target = w.Target(own, image, std::wstring(L"C:\\zp\\") + image);
    for (int round = 0; round < 3; ++round) {
      EXPECT_FALSE(w.ender.Terminate(target.view(), 1));
      EXPECT_FALSE(w.ender.End(target.view()));
      EXPECT_FALSE(w.ender.Restart(target.view()));
    }
    EXPECT_TRUE(w.machine.IsRunning(own));
    // No launch at all, so Restart refuses before starting anything.
    EXPECT_TRUE(w.Launches().empty());
    const std::wstring line = L"ProcessEnder: not ending " + std::wstring(image) + L" (" +
                              std::to_wstring(own) + L"): one of ZPGovernor's own programs";
    const auto lines = w.machine.DebugLines(w.engine);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
  }
}

// A host of a service the session needs is left whole: none of its
// services is stopped and it is not ended, by an end, a restart or a
// termination.
TEST(ProcessEnder, AHostOfASessionServiceIsLeftAlone) {
  // Each action is wrapped in one signature so that a single body checks all three. Terminate is
  // given exit code 1.
  struct Case {
    const char* what;
    std::function<bool(ProcessEnder&, const process::ProcessView&)> act;
  } cases[] = {
      {"end", [](ProcessEnder& e, const process::ProcessView& v) { return e.End(v); }},
      {"restart", [](ProcessEnder& e, const process::ProcessView& v) { return e.Restart(v); }},
      {"terminate",
       [](ProcessEnder& e, const process::ProcessView& v) { return e.Terminate(v, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w(/*elevated=*/true);
    // A shared host running as SYSTEM, as the session's service hosts do.
    const Pid host = w.machine.Spawn({.image = L"svchost.exe",
                                      .path = L"C:\\Windows\\System32\\svchost.exe",
                                      .command_line = L"svchost.exe -k LocalService",
                                      .user = L"SYSTEM"});
    // Spooler comes before Dhcp, yet it is still running afterwards and no control request reaches
    // any service. So the host is judged before any of its services is touched.
    for (const wchar_t* name : {L"Spooler", L"Dhcp", L"Themes"}) {
      w.machine.AddService({.name = name,
                            .type = platform::kServiceWin32ShareProcess,
                            .running = true,
                            .host = host});
    }
    auto target =
        w.Target(host, L"svchost.exe (LocalService)", L"C:\\Windows\\System32\\svchost.exe");
    EXPECT_FALSE(c.act(w.ender, target.view()));
    EXPECT_FALSE(c.act(w.ender, target.view()));
    EXPECT_TRUE(w.machine.IsRunning(host));
    for (const wchar_t* name : {L"Spooler", L"Dhcp", L"Themes"})
      EXPECT_EQ(w.machine.ServiceState(name), platform::kServiceRunning) << name;
    // No control request was sent to any service, so none was asked to stop.
    for (const auto& call : w.machine.ServiceCalls())
      EXPECT_NE(call.call, sim::ServiceCall::kControl) << call.service;
    const std::wstring line = L"ProcessEnder: not ending svchost.exe (LocalService) (" +
                              std::to_wstring(host) +
                              L"): it hosts Dhcp, a service the session needs";
    const auto lines = w.machine.DebugLines(w.engine);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
  }
}

TEST(ProcessEnder, TerminateAndEndRefuseTheEngineAndCriticalProcesses) {
  World w;
  // Spawned as SYSTEM with no path.
  const Pid critical = w.machine.Spawn({.image = L"winlogon.exe", .user = L"SYSTEM"});
  const Pid app = w.App(L"app.exe");
  auto self = w.Target(w.engine, L"ZPgovernor.exe");
  auto logon = w.Target(critical, L"winlogon.exe");
  auto victim = w.Target(app, L"app.exe");

  EXPECT_FALSE(w.ender.Terminate(self.view(), 1));
  EXPECT_FALSE(w.ender.End(self.view()));
  EXPECT_FALSE(w.ender.Restart(self.view()));
  EXPECT_FALSE(w.ender.Terminate(logon.view(), 1));
  EXPECT_FALSE(w.ender.End(logon.view()));
  // A path is given before Restart so that its refusal rests on winlogon itself, not on a missing
  // path (restart without a path does nothing, as a later test shows).
  logon.path = L"C:\\Windows\\system32\\winlogon.exe";
  EXPECT_FALSE(w.ender.Restart(logon.view()));
  EXPECT_TRUE(w.Launches().empty());
  EXPECT_TRUE(w.machine.IsRunning(w.engine));
  EXPECT_TRUE(w.machine.IsRunning(critical));
  // Matched as a fragment because the full line goes on with a reason.
  EXPECT_TRUE(w.Traced(L"not ending winlogon.exe (" + std::to_wstring(critical) + L")"));

  EXPECT_TRUE(w.ender.End(victim.view()));
  EXPECT_FALSE(w.machine.IsRunning(app));
  EXPECT_EQ(w.machine.ExitCodeOf(app), 1u);
  EXPECT_TRUE(w.Traced(L"terminated app.exe (" + std::to_wstring(app) + L")"));
}

// A host's services are stopped (and waited for); the host is terminated
// only when one of them will not stop.
TEST(ProcessEnder, EndStopsTheServicesOfAHost) {
  // `host_terminated` is true where a refusing or hanging service forces the host down.
  struct Case {
    const char* what;
    std::vector<ServiceStopping> stopping;
    bool host_terminated;
  } cases[] = {
      {"one service that stops", {ServiceStopping::kStops}, false},
      {"several services in one host", {ServiceStopping::kStops, ServiceStopping::kStops}, false},
      {"a service refuses the stop", {ServiceStopping::kStops, ServiceStopping::kRefuses}, true},
      {"a service hangs stopping", {ServiceStopping::kHangs, ServiceStopping::kStops}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    std::vector<std::wstring> names;
    // Each service takes 1500 ms to stop.
    const Pid host = w.Host(c.stopping, 1500, &names);
    auto target = w.Target(host, L"hoster.exe");
    // End reports success in every case, whether the services stopped or the host had to be
    // terminated.
    EXPECT_TRUE(w.ender.End(target.view()));
    EXPECT_EQ(!w.machine.IsRunning(host), c.host_terminated);
    // Every service reads stopped afterwards, including the ones that refused or hung, once their
    // host is gone.
    for (const auto& name : names)
      EXPECT_EQ(w.machine.ServiceState(name), platform::kServiceStopped) << name;
  }
}

// A critical host whose only service refuses the stop is not terminated as a fallback. End returns
// false and the service stays running.
TEST(ProcessEnder, ACriticalHostKeepsRunningWhenItsServiceWillNotStop) {
  World w;
  const Pid host = w.machine.Spawn({.image = L"svchost.exe", .user = L"SYSTEM"});
  w.machine.AddService(
      {.name = L"Stubborn", .running = true, .host = host, .stopping = ServiceStopping::kRefuses});
  auto target = w.Target(host, L"svchost.exe (netsvcs)");
  EXPECT_FALSE(w.ender.End(target.view()));
  EXPECT_TRUE(w.machine.IsRunning(host));
  EXPECT_EQ(w.machine.ServiceState(L"Stubborn"), platform::kServiceRunning);
}

// Restart drops the first token of the old command line, quoted or not, and puts the target's path
// in quotes in its place. The remaining arguments are kept verbatim. For example, tool.exe /q
// becomes "C:\apps\tool.exe" /q, and a lone quoted path stays as it is.
TEST(ProcessEnder, RestartStartsThePathAgainWithItsArguments) {
  struct Case {
    const wchar_t* command_line;
    const wchar_t* started;
  } cases[] = {
      {L"\"C:\\old place\\tool.exe\" --mode fast \"a b\"",
       L"\"C:\\apps\\tool.exe\" --mode fast \"a b\""},
      {L"tool.exe /q", L"\"C:\\apps\\tool.exe\" /q"},
      {L"\"C:\\apps\\tool.exe\"", L"\"C:\\apps\\tool.exe\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.command_line)));
    World w;
    const Pid pid = w.App(L"tool.exe", c.command_line);
    auto target = w.Target(pid, L"tool.exe", L"C:\\apps\\tool.exe");
    EXPECT_TRUE(w.ender.Restart(target.view()));
    // The old process is ended as part of the restart.
    EXPECT_FALSE(w.machine.IsRunning(pid));
    const auto launches = w.Launches();
    ASSERT_EQ(launches.size(), 1u);
    // An empty verb is a plain start, not one as the desktop user.
    EXPECT_EQ(launches[0].verb, L"");
    EXPECT_EQ(launches[0].command_line, c.started);
    // The folder is the directory of the target's path.
    EXPECT_EQ(launches[0].folder, L"C:\\apps");
    // The new process starts detached and in its own process group.
    EXPECT_EQ(launches[0].creation_flags,
              platform::kDetachedProcess | platform::kCreateNewProcessGroup);
    EXPECT_NE(launches[0].started, 0u);
    EXPECT_TRUE(w.machine.IsRunning(launches[0].started));
  }
}

TEST(ProcessEnder, RestartDoesNothingWithoutPathOrCommandLine) {
  World w;
  const Pid unreadable = w.App(L"locked.exe", L"locked.exe -x", platform::kProcessVmRead);
  const Pid pathless = w.App(L"anon.exe", L"anon.exe -x");
  auto locked = w.Target(unreadable, L"locked.exe", L"C:\\apps\\locked.exe");
  auto anon = w.Target(pathless, L"anon.exe", L"");
  EXPECT_FALSE(w.ender.Restart(locked.view()));
  EXPECT_FALSE(w.ender.Restart(anon.view()));
  EXPECT_TRUE(w.machine.IsRunning(unreadable));
  EXPECT_TRUE(w.machine.IsRunning(pathless));
  EXPECT_TRUE(w.Launches().empty());
  // Only the unreadable case's reason is checked for in the trace.
  EXPECT_TRUE(w.Traced(L"not restarting locked.exe (" + std::to_wstring(unreadable) +
                       L"), its command line cannot be read"));
}

// Each service is stopped, and started again only once it reads stopped;
// one that will not stop takes its host down, and comes back all the same,
// once the service manager has noticed the host's end.
TEST(ProcessEnder, RestartOfAHostStartsItsServicesAgain) {
  // Here Restart stops and starts each service, and the host program is not launched again.
  struct Case {
    const char* what;
    std::vector<ServiceStopping> stopping;
    bool host_terminated;
  } cases[] = {
      {"services that stop", {ServiceStopping::kStops, ServiceStopping::kStops}, false},
      {"one refuses", {ServiceStopping::kRefuses, ServiceStopping::kStops}, true},
      {"one hangs in stop-pending", {ServiceStopping::kStops, ServiceStopping::kHangs}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    // The service manager notices a host's end 700 ms after it happens, while each service takes
    // 800 ms to stop.
    w.machine.SetHostEndNotice(700);
    std::vector<std::wstring> names;
    const Pid host = w.Host(c.stopping, 800, &names, L"C:\\apps\\hoster.exe -k group");
    auto target = w.Target(host, L"hoster.exe", L"C:\\apps\\hoster.exe");
    // Restart succeeds in every case, including the cases where the host had to be terminated.
    EXPECT_TRUE(w.ender.Restart(target.view()));
    EXPECT_EQ(!w.machine.IsRunning(host), c.host_terminated);
    // Advance simulated time so that services started after the host-end notice have come up.
    w.machine.RunFor(1000);
    for (const auto& name : names) {
      EXPECT_EQ(w.machine.ServiceState(name), platform::kServiceRunning) << name;
    }
    // No start was asked of a service that was still stopping.
    int starts = 0;
    // Exactly one start per service: none was asked twice, and none while still stopping.
    for (const auto& call : w.machine.ServiceCalls())
      if (call.call == sim::ServiceCall::kStart) ++starts;
    EXPECT_EQ(starts, static_cast<int>(names.size()));
    // No failed StartService was traced.
    EXPECT_FALSE(w.Traced(L"Error StartService"));
    // The host's program itself is not started again: the services are.
    EXPECT_TRUE(w.Launches().empty());
  }
}

TEST(ProcessEnder, AnElevatedEngineStartsAsTheDesktopUserOrNotAtAll) {
  // One pass with a desktop shell and one without.
  for (const bool shell : {true, false}) {
    SCOPED_TRACE(shell ? "with a desktop shell" : "without one");
    World w(/*elevated=*/true);
    if (shell) {
      // The shell's user, bob, is the desktop user the elevated engine starts programs as.
      w.machine.SetDesktopShell(w.machine.Spawn(
          {.image = L"explorer.exe", .path = L"C:\\Windows\\explorer.exe", .user = L"bob"}));
    }
    // StartProgram succeeds only when there is a desktop shell to start as.
    EXPECT_EQ(w.ender.StartProgram(L"C:\\tools\\report.exe", L"\"C:\\tools\\report.exe\" 7"),
              shell);
    const Pid app = w.App(L"tool.exe", L"tool.exe -x");
    auto target = w.Target(app, L"tool.exe", L"C:\\apps\\tool.exe");
    EXPECT_EQ(w.ender.Restart(target.view()), shell);
    // Without the desktop user the restart ends nothing and starts nothing.
    EXPECT_EQ(w.machine.IsRunning(app), !shell);

    // Without a shell, the one record is StartProgram's failed attempt; the restart asked for no
    // launch. With a shell, the second record is the restart.
    const auto launches = w.Launches();
    ASSERT_EQ(launches.size(), shell ? 2u : 1u);
    for (const auto& launch : launches) {
      // Every start from an elevated engine uses the "desktop-user" verb, and `started` is nonzero
      // only when it worked.
      EXPECT_EQ(launch.verb, L"desktop-user");
      EXPECT_EQ(launch.started != 0, shell);
    }
    if (shell) {
      EXPECT_TRUE(w.machine.IsRunning(launches[0].started));
      // The restart's launch is the path in quotes followed by the kept argument.
      EXPECT_EQ(launches[1].command_line, L"\"C:\\apps\\tool.exe\" -x");
    } else {
      EXPECT_TRUE(w.Traced(L"could not start \"C:\\tools\\report.exe\" 7 as the desktop user"));
    }
  }
}

// An elevated engine that cannot start the program again as the desktop
// user does not end it: it says why and leaves it running.
TEST(ProcessEnder, AnElevatedRestartWithoutTheDesktopUserEndsNothing) {
  // No desktop shell has been set yet.
  World w(/*elevated=*/true);
  const Pid app = w.App(L"tool.exe", L"tool.exe -x");
  auto target = w.Target(app, L"tool.exe", L"C:\\apps\\tool.exe");
  // Restart checks for the desktop user before ending anything, so the program keeps running.
  EXPECT_FALSE(w.ender.Restart(target.view()));
  EXPECT_TRUE(w.machine.IsRunning(app));
  EXPECT_TRUE(w.Launches().empty());
  EXPECT_TRUE(w.Traced(L"not restarting tool.exe (" + std::to_wstring(app) +
                       L"): it cannot be started again as the desktop user"));
  // With the shell back it is restarted.
  w.machine.SetDesktopShell(w.machine.Spawn(
      {.image = L"explorer.exe", .path = L"C:\\Windows\\explorer.exe", .user = L"alice"}));
  // With a shell present, the same target now restarts. The single launch confirms the earlier
  // refusal recorded none.
  EXPECT_TRUE(w.ender.Restart(target.view()));
  EXPECT_FALSE(w.machine.IsRunning(app));
  ASSERT_EQ(w.Launches().size(), 1u);
  EXPECT_TRUE(w.machine.IsRunning(w.Launches()[0].started));
}

// A non-elevated StartProgram makes a plain start with the application path given. Its only
// creation flag is normal priority, unlike Restart's detached flags, and the started process runs
// at that priority.
TEST(ProcessEnder, StartProgramRunsAtNormalPriority) {
  World w;
  EXPECT_TRUE(w.ender.StartProgram(L"C:\\tools\\report.exe", L"\"C:\\tools\\report.exe\" 7"));
  const auto launches = w.Launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].verb, L"");
  EXPECT_EQ(launches[0].application, L"C:\\tools\\report.exe");
  EXPECT_EQ(launches[0].creation_flags, platform::kNormalPriorityClass);
  EXPECT_EQ(w.machine.PriorityClassOf(launches[0].started), platform::kNormalPriorityClass);
}

}  // namespace
}  // namespace zp::restraint
