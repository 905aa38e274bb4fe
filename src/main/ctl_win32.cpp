// ZPctl.exe: the companion command line on the real Windows API.
#include <string>
#include <vector>

#include "ctl/ctl.h"
#include "engine/engine_process.h"
#include "platform/win32/console.h"
#include "platform/win32/win32_platform.h"

namespace {

// The using lines keep the base class's other Out and Err overloads visible beside these
// overrides.
class ConsoleOutput final : public zp::ctl::Output {
 public:
  using Output::Err;
  using Output::Out;
  void Out(std::string_view utf8) override {
    zp::platform::win32::WriteStandardStream(false, utf8);
  }
  void Err(std::string_view utf8) override { zp::platform::win32::WriteStandardStream(true, utf8); }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  zp::platform::win32::Win32Platform machine;
  zp::platform::Platform& platform = machine.Get();
  // The engine is installed beside its companion.
  std::wstring engine = platform.processes.OwnExecutablePath();
  // Keeps the folder and its trailing backslash; with no backslash, npos + 1 wraps to 0 and the
  // whole path is erased, leaving the bare name.
  engine.erase(engine.find_last_of(L'\\') + 1);
  engine += zp::engine::EngineProcess::kExeName;
  ConsoleOutput output;
  zp::ctl::Context context{platform, output, engine};
  // The program's own name, argv[0], is left out.
  const std::vector<std::wstring> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return zp::ctl::Run(context, args);
}
