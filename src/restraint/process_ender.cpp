#include "restraint/process_ender.h"

namespace zp::restraint {

ProcessEnder::ProcessEnder(platform::Platform& platform, profiles::CMyServiceManager& services,
                           platform::Pid own_pid, bool elevated)
    : platform_(platform), services_(services), own_pid_(own_pid), elevated_(elevated) {}

bool ProcessEnder::MayEnd(platform::Pid pid, std::wstring_view) const {
  return pid >= 9 && pid != own_pid_;
}

bool ProcessEnder::Terminate(const process::ProcessView& process, std::uint32_t exit_code) {
  if (!MayEnd(process.pid, process.record.image_name())) return false;
  return process.record.Terminate(exit_code);
}

bool ProcessEnder::End(const process::ProcessView& process) {
  return Terminate(process, 1);
}

bool ProcessEnder::Restart(const process::ProcessView&) {
  return false;
}

bool ProcessEnder::StartProgram(std::wstring_view, std::wstring_view) {
  return false;
}

}  // namespace zp::restraint
