// A process's view of the simulated machine whose debug output calls back on
// chosen lines: engine code traces as it goes, so a test can act in the
// middle of work that otherwise never blocks (let virtual time pass as a
// long parse would, or set an event as another program would meanwhile).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.h"

namespace zp::test {

class TraceHook : public platform::DebugOutput {
 public:
  // `on_line` runs after each line that begins with `prefix` is written.
  TraceHook(platform::Platform& platform, std::wstring prefix, std::function<void()> on_line)
      : view{platform.clock,   platform.sync,   platform.threads, platform.processes,
             platform.native,  platform.system, platform.files,   platform.registry,
             platform.desktop, *this,           platform.power,   platform.services},
        out_(platform.debug),
        prefix_(std::move(prefix)),
        on_line_(std::move(on_line)) {}

  void Write(std::wstring_view text) override {
    out_.Write(text);
    if (!text.starts_with(prefix_)) return;
    ++seen;
    on_line_();
  }

  // The same process, with this debug output.
  platform::Platform view;
  // Lines seen that begin with the prefix.
  int seen = 0;

 private:
  platform::DebugOutput& out_;
  std::wstring prefix_;
  std::function<void()> on_line_;
};

}  // namespace zp::test
