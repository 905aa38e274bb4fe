// How the ledger reads and writes the machine. The engine's is the
// platform's (PlatformMachineState); the ledger's own tests give it a model.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "ledger/target.h"
#include "platform/platform.h"
#include "services/service_manager.h"

namespace zp::ledger {

class MachineState {
 public:
  virtual ~MachineState() = default;

  enum class Read { kOk, kGone, kUnknown };
  // The target's current value. kGone: the target is no more (its process
  // has ended, its plan was deleted); kUnknown: it cannot be read now (no
  // power interface, no access) and may be later.
  virtual Read Get(const Target& target, Value* value) = 0;
  // kGone: the value cannot be set because what it names is no more (a
  // plan that was deleted).
  enum class Write { kOk, kFailed, kGone };
  virtual Write Set(const Target& target, const Value& value) = 0;
  // Whether the process with this id and creation time still runs, for a
  // target noted by an engine that was killed: the running engine knows its
  // own processes. nullopt when that cannot be told now (no snapshot).
  virtual std::optional<bool> ProcessRuns(platform::Pid pid, platform::FileTime created) = 0;
  // A pass over notes of a killed engine begins: a fresh look at the
  // processes is taken at most once in a pass.
  virtual void BeginRecoveryPass() {}
  // The end of one ledger operation: writes that take effect together (the
  // settings of the active plan) take effect now.
  virtual void Flush() {}
};

// The real machine, through the platform. The active plan and power settings
// through the power interface (a setting written to the active plan is
// applied again with powercfg), process attributes through a handle opened
// per operation with the rights it needs, services through the service
// manager (a service that is starting counts as running; a disabled one is
// never started).
class PlatformMachineState : public MachineState {
 public:
  explicit PlatformMachineState(platform::Platform& platform);
  ~PlatformMachineState() override;

  Read Get(const Target& target, Value* value) override;
  Write Set(const Target& target, const Value& value) override;
  std::optional<bool> ProcessRuns(platform::Pid pid, platform::FileTime created) override;
  void BeginRecoveryPass() override { snapshot_.reset(); }
  // Applies the active plan again once its settings were written.
  void Flush() override;

 private:
  Read GetProcess(const Target& target, Value* value);
  Read GetService(const Target& target, Value* value);
  Write SetService(const Target& target, const Value& value);
  Write SetProcess(const Target& target, const Value& value);
  bool PowerAvailable();

  platform::Platform& platform_;
  bool vista_;
  bool reapply_ = false;  // a setting of the active plan was written
  services::CMyServiceManager services_;
  // The processes of the snapshot taken in the current recovery pass.
  std::optional<std::set<std::pair<platform::Pid, platform::FileTime>>> snapshot_;
};

}  // namespace zp::ledger
