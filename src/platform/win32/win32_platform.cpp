#include "platform/win32/win32_platform.h"

#include "platform/win32/backend.h"

namespace zp::platform::win32 {

struct Win32Platform::Impl {
  std::unique_ptr<Clock> clock = MakeClock();
  std::unique_ptr<Sync> sync = MakeSync();
  std::unique_ptr<Threads> threads = MakeThreads();
  std::unique_ptr<Processes> processes = MakeProcesses();
  std::unique_ptr<NativeSystem> native = MakeNativeSystem();
  std::unique_ptr<System> system = MakeSystem();
  std::unique_ptr<Files> files = MakeFiles();
  std::unique_ptr<Registry> registry = MakeRegistry();
  std::unique_ptr<Desktop> desktop = MakeDesktop();
  std::unique_ptr<DebugOutput> debug = MakeDebugOutput();
  std::unique_ptr<PowerPlans> power = MakePowerPlans();
  std::unique_ptr<Services> services = MakeServices();
  Platform platform{*clock, *sync,     *threads, *processes, *native, *system,
                    *files, *registry, *desktop, *debug,     *power,  *services};
};

Win32Platform::Win32Platform() : impl_(std::make_unique<Impl>()) {}
Win32Platform::~Win32Platform() = default;

Platform& Win32Platform::Get() {
  return impl_->platform;
}

}  // namespace zp::platform::win32
