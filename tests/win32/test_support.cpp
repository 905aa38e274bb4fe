/*
 * Shared helpers for the win32 tests: one process-wide platform backend, unique object names,
 * paths of the helper programs, scratch folders, polling, child processes, processor-share
 * measuring and reading the ledger journal from the registry. Child starts a helper program
 * through the backend; a lingering child is tied to a quit event that its destructor sets before
 * waiting, and it terminates the child only as a last resort. Every ledger helper goes through
 * LedgerNotes, which decodes and merges two registry values.
 */
#include "test_support.h"

#include <thread>
#include <utility>

#include "config/registry_values.h"
#include "ledger/target.h"
#include "platform/win32/backend.h"
#include "platform/win32/win.h"
#include "platform/win32/win32_platform.h"

namespace zp::test {

using namespace zp::platform;

// The function-local static is built on first use and then shared by every test in the process.
Platform& Machine() {
  static win32::Win32Platform machine;
  return machine.Get();
}

// Wine's ntdll exports wine_get_version and Windows' does not, so finding that export tells the
// two apart.
bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The process id plus a per-process counter keeps names apart both between test processes and
// within one, e.g. "zp-files-4242-3".
std::wstring UniqueName(const std::wstring& stem) {
  static unsigned counter = 0;
  return stem + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
}

// Keeps the own path up to and including its last backslash; with no backslash, npos + 1 wraps to
// 0 and the whole path is erased, leaving the bare file name.
std::wstring ChildPath() {
  std::wstring own = Machine().processes.OwnExecutablePath();
  own.erase(own.find_last_of(L'\\') + 1);
  return own + L"zp_test_child.exe";
}

// Inserting at size() - 4 relies on the path ending in ".exe", which ChildPath guarantees.
std::wstring CompanionPath() {
  std::wstring path = ChildPath();
  path.insert(path.size() - 4, L"_corvanta");  // before ".exe"
  return path;
}

// CreateDirectoryW fails when the folder already exists, so created_ is true only when this object
// made it.
ScratchFolder::ScratchFolder(const std::wstring& stem)
    : path_(Machine().system.TempFolder() + L"\\" + UniqueName(stem)) {
  created_ = ::CreateDirectoryW(path_.c_str(), nullptr) != FALSE;
}

// Deletes only the plain files directly inside the folder; if a subfolder is left,
// RemoveDirectoryW fails on the non-empty folder and the failure is ignored.
ScratchFolder::~ScratchFolder() {
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW((path_ + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        ::DeleteFileW(File(found.cFileName).c_str());
      }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  }
  ::RemoveDirectoryW(path_.c_str());
}

// With fail-if-exists set, an existing copy of that name yields an empty string instead of being
// overwritten.
std::wstring ScratchFolder::CopyOfChild(const std::wstring& name) const {
  const std::wstring copy = File(name);
  return ::CopyFileW(ChildPath().c_str(), copy.c_str(), TRUE) ? copy : L"";
}

// done is checked before the deadline, so an already true condition succeeds even with a zero
// deadline; after that it is polled every 20 ms.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The program path is quoted as the first token so that a path with spaces stays one argument;
// process_ stays empty when the start fails, which every other method checks.
Child::Child(const std::wstring& arguments, const std::wstring& program) {
  LaunchRequest request;
  request.application = program;
  request.command_line = L"\"" + request.application + L"\" " + arguments;
  process_ = Machine().processes.Start(request);
}

// The quit event's name becomes the child's last argument; wait-event also needs a time limit
// after the name, so 60000 ms is appended to match its NAME MS form.
std::unique_ptr<Child> Child::Lingering(const std::wstring& command, const std::wstring& program) {
  const std::wstring quit_name = UniqueName(L"zp-child-quit");
  auto quit = Machine().sync.CreateEvent(quit_name, true, false);
  if (!quit) return nullptr;
  const std::wstring arguments = command == L"wait-event" ? L"wait-event " + quit_name + L" 60000"
                                                          : command + L" " + quit_name;
  auto child = std::make_unique<Child>(arguments, program);
  child->quit_ = std::move(quit);
  return child;
}

// Sets the quit event, waits up to 10 s, then terminates with code 99 and waits again, so that no
// child outlives its test.
Child::~Child() {
  if (!process_) return;
  if (quit_) quit_->Set();
  if (Machine().sync.Wait(*process_, 10000) != kWaitObject0) {
    ::TerminateProcess(win32::HandleOf(*process_), 99);
    Machine().sync.Wait(*process_, 10000);
  }
}

// Returns false both when nothing was started and on a time-out.
bool Child::WaitForExit(std::uint32_t timeout_ms) {
  return process_ && Machine().sync.Wait(*process_, timeout_ms) == kWaitObject0;
}

// 0xFFFFFFFF stands for "no process" when nothing was started.
std::uint32_t Child::ExitCode() {
  std::uint32_t code = 0xFFFFFFFFu;
  if (process_) Machine().processes.ExitCode(*process_, &code);
  return code;
}

// An ordinal comparison ignoring case, so no locale rules apply.
bool SameTextIgnoringCase(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Returns 0 for a process that is not in the snapshot.
std::uint64_t ProcessorTimeOf(Pid pid) {
  const auto snapshot = TakeSnapshot();
  const SnapshotEntry* entry = FindInSnapshot(snapshot, pid);
  return entry ? entry->user_time + entry->kernel_time : 0;
}

ShareMeter::ShareMeter(Pid pid)
    : pid_(pid), start_(std::chrono::steady_clock::now()), used_(ProcessorTimeOf(pid)) {}

// Used() is divided by 10 to turn 100 ns units into µs. Example: 2,000,000 units is 200,000 µs
// busy over 1,000,000 µs of wall time on 4 processors, giving 100 * 200000 / 1000000 / 4 = 5%.
// Zero elapsed time gives 0.
double ShareMeter::Percent() const {
  const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start_);
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  const double busy_us = static_cast<double>(Used()) / 10.0;
  return wall.count() == 0 ? 0.0
                           : 100.0 * busy_us / static_cast<double>(wall.count()) /
                                 static_cast<double>(info.dwNumberOfProcessors);
}

// Reads the event's state through NtQueryEvent's basic information (class 0), where a nonzero
// state means set; the function is looked up once, and nullopt is returned when it is missing or
// returns a negative status.
std::optional<bool> IsSet(platform::Event& event) {
  struct EventBasicInformation {
    ULONG type;
    LONG state;
  };
  using QueryEvent = LONG(NTAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<QueryEvent>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryEvent")));
  EventBasicInformation information{};
  if (query == nullptr || query(zp::platform::win32::HandleOf(event), 0, &information,
                                sizeof information, nullptr) < 0) {
    return std::nullopt;
  }
  return information.state != 0;
}

// Creating a 1x1 STATIC window succeeds only where windows can be made at all; it is destroyed at
// once.
bool DisplayAvailable() {
  const HWND probe =
      ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (probe == nullptr) return false;
  ::DestroyWindow(probe);
  return true;
}

// Reads the current-user ledger value and the local-machine services value under the companion
// key; a missing value is skipped, but one that cannot be decoded makes the whole result nullopt.
std::optional<std::vector<ledger::Note>> LedgerNotes() {
  std::vector<ledger::Note> notes;
  for (const auto& [root, name] :
       {std::pair{RegistryRoot::kCurrentUser, ledger::kLedgerValue},
        std::pair{RegistryRoot::kLocalMachine, ledger::kLedgerServicesValue}}) {
    const std::optional<std::vector<std::byte>> bytes =
        config::ReadBinary(Machine().registry, root, config::kCompanionKey, name);
    if (!bytes) continue;
    std::optional<std::vector<ledger::Note>> decoded = ledger::DecodeNotes(*bytes);
    if (!decoded) return std::nullopt;
    notes.insert(notes.end(), decoded->begin(), decoded->end());
  }
  return notes;
}

// Returns the first active-plan note; nullopt means either an undecodable journal or no such note.
std::optional<ledger::Note> ActivePlanNote() {
  const auto notes = LedgerNotes();
  if (!notes) return std::nullopt;
  for (const ledger::Note& note : *notes) {
    if (note.target.kind == ledger::Kind::kActivePlan) return note;
  }
  return std::nullopt;
}

// An undecodable journal yields an empty list, the same as no match.
std::vector<ledger::Note> ProcessNotes(Pid pid) {
  std::vector<ledger::Note> found;
  if (const auto notes = LedgerNotes()) {
    for (const ledger::Note& note : *notes) {
      if (note.target.kind == ledger::Kind::kProcess && note.target.pid == pid) {
        found.push_back(note);
      }
    }
  }
  return found;
}

// Service names match without regard to case.
std::vector<ledger::Note> ServiceNotes(const std::wstring& name) {
  std::vector<ledger::Note> found;
  if (const auto notes = LedgerNotes()) {
    for (const ledger::Note& note : *notes) {
      if (note.target.kind == ledger::Kind::kService &&
          SameTextIgnoringCase(note.target.service, name)) {
        found.push_back(note);
      }
    }
  }
  return found;
}

// An undecodable journal counts as not empty; only a decoded journal with no notes is empty.
bool LedgerJournalEmpty() {
  const auto notes = LedgerNotes();
  return notes && notes->empty();
}

// Builds readable text for test failure messages, one line per note with the user's and the
// engine's values.
std::string DescribeLedger() {
  const auto notes = LedgerNotes();
  if (!notes) return "the ledger's journal cannot be decoded";
  if (notes->empty()) return "no ledger note";
  std::string text = "ledger notes:";
  for (const ledger::Note& note : *notes) {
    text += "\n  " + contract::Narrow(ledger::Describe(note.target)) + ": the user's " +
            contract::Narrow(ledger::Describe(note.target, note.user)) + ", the engine's " +
            contract::Narrow(ledger::Describe(note.target, note.applied));
  }
  return text;
}

// Deletes both values; whether each deletion succeeds is not checked.
void DeleteLedgerJournal() {
  config::DeleteValue(Machine().registry, RegistryRoot::kCurrentUser, config::kCompanionKey,
                      ledger::kLedgerValue);
  config::DeleteValue(Machine().registry, RegistryRoot::kLocalMachine, config::kCompanionKey,
                      ledger::kLedgerServicesValue);
}

}  // namespace zp::test
