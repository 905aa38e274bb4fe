// Shared helpers of the Windows conformance tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contract.h"
#include "ledger/ledger_journal.h"
#include "platform/platform.h"

namespace zp::test {

// The backend under test, one per test process.
platform::Platform& Machine();

// True when the program runs under Wine, asked of ntdll directly.
bool UnderWine();

// Whether this process can make a window: under Wine only with a display.
bool DisplayAvailable();

// A name no other test run uses: "<stem>-<our pid>-<counter>".
std::wstring UniqueName(const std::wstring& stem);

// zp_test_child.exe, beside the test executable.
std::wstring ChildPath();
// zp_test_child_corvanta.exe: the same program with a version resource that
// names the company Corvanta, as the product's companion programs carry.
std::wstring CompanionPath();

// A folder of the test's own below the temporary folder ("<stem>-<pid>-<n>"),
// removed with what is in it (one level) when the object goes. The
// processes started from it must have ended by then: declare it before them.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::wstring& stem);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  bool created() const { return created_; }
  std::wstring File(const std::wstring& name) const { return path_ + L"\\" + name; }
  // zp_test_child.exe copied in here as `name`: the same program under
  // another image name. Empty when the copy failed.
  std::wstring CopyOfChild(const std::wstring& name) const;

 private:
  std::wstring path_;
  bool created_ = false;
};

// Polls `done` until it holds or the deadline passes (generous, since a
// loaded build machine under Wine can be slow); returns its last answer.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds deadline = std::chrono::seconds(30));

// A started zp_test_child.exe that is asked to end (through its quit event)
// and waited for when the object goes; ended by force if it does not.
class Child {
 public:
  // Runs "zp_test_child <arguments>", or a copy of it at `program`. No
  // process when the start failed.
  explicit Child(const std::wstring& arguments, const std::wstring& program = ChildPath());
  // Runs "zp_test_child wait-event <quit> 60000" (or `command` with the quit
  // event's name appended), so that the child lives until the test is done.
  static std::unique_ptr<Child> Lingering(const std::wstring& command = L"wait-event",
                                          const std::wstring& program = ChildPath());
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  platform::ProcessHandle* Process() const { return process_.get(); }
  platform::Pid Id() const { return process_ ? process_->Id() : 0; }
  // Waits for the child to end by itself; false on time-out.
  bool WaitForExit(std::uint32_t timeout_ms = 30000);
  std::uint32_t ExitCode();

 private:
  Child() = default;
  std::unique_ptr<platform::Event> quit_;
  std::unique_ptr<platform::ProcessHandle> process_;
};

// One native process snapshot (class 5), parsed as the platform contract
// parses it. Empty when the query fails.
using contract::FindInSnapshot;
using contract::SnapshotEntry;
inline std::vector<SnapshotEntry> TakeSnapshot() {
  return contract::TakeSnapshot(Machine());
}

bool SameTextIgnoringCase(const std::wstring& a, const std::wstring& b);

// Processor time the snapshot gives a process, in 100 ns units (0 when it is
// not listed).
std::uint64_t ProcessorTimeOf(platform::Pid pid);

// Share of the whole machine, in percent, that a process got since the
// meter was made, measured as the engine measures it (snapshot times over
// wall time and all processors).
class ShareMeter {
 public:
  explicit ShareMeter(platform::Pid pid);
  // Processor time used since, in 100 ns units.
  std::uint64_t Used() const { return ProcessorTimeOf(pid_) - used_; }
  double Percent() const;

 private:
  platform::Pid pid_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t used_;
};

// Whether an event is set, asked without taking it (a wait would reset an
// auto-reset event); nullopt when the query fails. The handle needs query
// access (EVENT_QUERY_STATE, 0x0001).
std::optional<bool> IsSet(platform::Event& event);

// The change ledger's crash journal as an engine last wrote it, read without
// touching it: "ChangeLedger" under HKCU\Software\ProcessQuarl, and the
// notes of services an elevated engine (every engine under Wine is one)
// keeps under HKLM. No notes when neither value is there, nullopt when one
// is there but is not a whole run of records.
std::optional<std::vector<ledger::Note>> LedgerNotes();
// The note on the active plan; none when there is none or the journal cannot
// be read.
std::optional<ledger::Note> ActivePlanNote();
// The notes on the attributes of process `pid`.
std::vector<ledger::Note> ProcessNotes(platform::Pid pid);
// The notes on service `name` (its key name, compared without regard to
// case).
std::vector<ledger::Note> ServiceNotes(const std::wstring& name);
// No note at all, and a journal that can be read.
bool LedgerJournalEmpty();
// Every note, one a line, for failure messages.
std::string DescribeLedger();
// A test that stopped half-way may leave a journal that the next test's
// engine would act on.
void DeleteLedgerJournal();

}  // namespace zp::test
