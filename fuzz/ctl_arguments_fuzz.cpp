// ZPctl's arguments: whoever runs it chooses them. Any arguments are parsed
// without a crash; what parses is written out again as plain options and
// parses to the same; and ZPctl run with them ends with one of its three
// exit codes, printing UTF-8, with a word on the error stream whenever the
// command line was wrong.
//
// Input: the arguments, separated by zero units (see WideFromBytes).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ctl/arguments.h"
#include "ctl/ctl.h"
#include "ctl/output.h"
#include "fuzz_input.h"
#include "platform/platform.h"
#include "platform/sim/sim_machine.h"
#include "text_checks.h"

namespace {

using zp::fuzz::Fail;

// ZPctl as a process of the simulated machine; it outlives every input.
struct Fixture {
  Fixture()
      : ctl(machine.Spawn({.image = L"ZPctl.exe", .path = L"C:\\zp\\ZPctl.exe"})),
        platform(machine.PlatformFor(ctl)) {}
  zp::sim::SimMachine machine;
  zp::platform::Pid ctl;
  zp::platform::Platform& platform;
};

bool Same(const zp::ctl::ParsedArguments& a, const zp::ctl::ParsedArguments& b) {
  return a.positional == b.positional && a.switches == b.switches && a.values == b.values &&
         a.help == b.help;
}

// The parsed arguments as a command line of plain options.
std::vector<std::wstring> Written(const zp::ctl::ParsedArguments& parsed) {
  std::vector<std::wstring> args;
  if (parsed.help) args.push_back(L"--help");
  for (const std::wstring& name : parsed.switches) args.push_back(L"--" + name);
  for (const auto& [name, value] : parsed.values) args.push_back(L"--" + name + L"=" + value);
  args.push_back(L"--");
  for (const std::wstring& word : parsed.positional) args.push_back(word);
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  std::vector<std::wstring> args(1);
  for (wchar_t c : zp::fuzz::WideFromBytes(data, size)) {
    if (c == L'\0') {
      args.emplace_back();
    } else {
      args.back().push_back(c);
    }
  }
  if (args.size() == 1 && args[0].empty()) args.clear();

  // The options of every command at once.
  const zp::ctl::AcceptedOptions accepted{{L"json", L"force", L"csv", L"follow"}, {L"since"}};
  std::wstring error;
  const auto parsed = zp::ctl::ParseArguments(args, accepted, &error);
  if (parsed) {
    for (const std::wstring& name : parsed->switches) {
      if (!accepted.switches.contains(name)) Fail("a switch no command names");
    }
    for (const auto& [name, value] : parsed->values) {
      if (!accepted.valued.contains(name)) Fail("an option no command names");
    }
    std::wstring again_error;
    const auto again = zp::ctl::ParseArguments(Written(*parsed), accepted, &again_error);
    if (!again || !Same(*parsed, *again)) Fail("parsed arguments written out parse otherwise");
  } else if (error.empty()) {
    Fail("refused arguments without a word why");
  }

  // --follow waits for new records until ZPctl is interrupted.
  for (const std::wstring& arg : args) {
    if (arg.starts_with(L"--follow")) return 0;
  }
  zp::ctl::BufferOutput output;
  zp::ctl::Context context{fixture.platform, output, L"C:\\zp\\ZPgovernor.exe"};
  const int code = zp::ctl::Run(context, args);
  if (code != zp::ctl::kExitOk && code != zp::ctl::kExitFailed && code != zp::ctl::kExitUsage) {
    Fail("an exit code of no meaning");
  }
  if (!zp::fuzz::IsUtf8(output.out) || !zp::fuzz::IsUtf8(output.err))
    Fail("ZPctl printed no UTF-8");
  // Without any argument the word is the overview of the commands.
  if (code == zp::ctl::kExitUsage && output.err.empty() && output.out.empty()) {
    Fail("a usage error without a word");
  }
  return 0;
}
