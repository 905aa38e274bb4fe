#include "test_support.h"

#include <thread>

#include "platform/nt_layout.h"
#include "platform/win32/backend.h"
#include "platform/win32/win.h"
#include "platform/win32/win32_platform.h"

namespace zp::test {

using namespace zp::platform;

Platform& Machine() {
  static win32::Win32Platform machine;
  return machine.Get();
}

bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::wstring UniqueName(const std::wstring& stem) {
  static unsigned counter = 0;
  return stem + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
}

std::wstring ChildPath() {
  std::wstring own = Machine().processes.OwnExecutablePath();
  own.erase(own.find_last_of(L'\\') + 1);
  return own + L"zp_test_child.exe";
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Child::Child(const std::wstring& arguments) {
  LaunchRequest request;
  request.application = ChildPath();
  request.command_line = L"\"" + request.application + L"\" " + arguments;
  process_ = Machine().processes.Start(request);
}

std::unique_ptr<Child> Child::Lingering(const std::wstring& command) {
  const std::wstring quit_name = UniqueName(L"zp-child-quit");
  auto quit = Machine().sync.CreateEvent(quit_name, true, false);
  if (!quit) return nullptr;
  const std::wstring arguments = command == L"wait-event" ? L"wait-event " + quit_name + L" 60000"
                                                          : command + L" " + quit_name;
  auto child = std::make_unique<Child>(arguments);
  child->quit_ = std::move(quit);
  return child;
}

Child::~Child() {
  if (!process_) return;
  if (quit_) quit_->Set();
  if (Machine().sync.Wait(*process_, 10000) != kWaitObject0) {
    ::TerminateProcess(win32::HandleOf(*process_), 99);
    Machine().sync.Wait(*process_, 10000);
  }
}

bool Child::WaitForExit(std::uint32_t timeout_ms) {
  return process_ && Machine().sync.Wait(*process_, timeout_ms) == kWaitObject0;
}

std::uint32_t Child::ExitCode() {
  std::uint32_t code = 0xFFFFFFFFu;
  if (process_) Machine().processes.ExitCode(*process_, &code);
  return code;
}

std::vector<SnapshotEntry> TakeSnapshot() {
  std::vector<unsigned char> buffer(256 * 1024);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint32_t returned = 0;
    const NtStatus status = Machine().native.QuerySystemInformation(
        kSystemProcessInformation, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
        &returned);
    if (status == kStatusInfoLengthMismatch) {
      buffer.resize(std::max<std::size_t>(buffer.size() * 2, returned + 64 * 1024));
      continue;
    }
    if (!NtSuccess(status)) return {};
    std::vector<SnapshotEntry> entries;
    std::size_t offset = 0;
    for (;;) {
      const unsigned char* entry = buffer.data() + offset;
      namespace pe = nt::process_entry;
      SnapshotEntry parsed;
      parsed.pid = static_cast<Pid>(nt::Load<std::uint64_t>(entry, pe::kUniqueProcessId));
      parsed.parent =
          static_cast<Pid>(nt::Load<std::uint64_t>(entry, pe::kInheritedFromUniqueProcessId));
      parsed.threads = nt::Load<std::uint32_t>(entry, pe::kNumberOfThreads);
      for (std::uint32_t t = 0; t < parsed.threads; ++t) {
        parsed.thread_ids.push_back(static_cast<Tid>(
            nt::Load<std::uint64_t>(entry + pe::kThreads + t * nt::thread_entry::kSize,
                                    nt::thread_entry::kClientIdThread)));
      }
      parsed.user_time = nt::Load<std::uint64_t>(entry, pe::kUserTime);
      parsed.kernel_time = nt::Load<std::uint64_t>(entry, pe::kKernelTime);
      const auto name_bytes = nt::Load<std::uint16_t>(entry, pe::kImageNameLength);
      const auto name_address = nt::Load<std::uint64_t>(entry, pe::kImageNameBuffer);
      if (name_address != 0 && name_bytes != 0) {
        const auto* name =
            reinterpret_cast<const wchar_t*>(static_cast<std::uintptr_t>(name_address));
        parsed.image_name.assign(name, name_bytes / sizeof(wchar_t));
      }
      entries.push_back(std::move(parsed));
      const auto next = nt::Load<std::uint32_t>(entry, pe::kNextEntryOffset);
      if (next == 0) break;
      offset += next;
      if (offset >= returned) break;
    }
    return entries;
  }
  return {};
}

const SnapshotEntry* FindInSnapshot(const std::vector<SnapshotEntry>& snapshot, Pid pid) {
  for (const SnapshotEntry& entry : snapshot) {
    if (entry.pid == pid) return &entry;
  }
  return nullptr;
}

bool SameTextIgnoringCase(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace zp::test
