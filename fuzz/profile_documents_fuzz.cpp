// The profile document reader takes any bytes: no crash, no sanitizer
// report, however deep or broken the document, read plainly and through a
// translation table. What it builds hangs together: every trigger and
// display name points at a profile the tables hold, and a profile is filed
// under its own name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/json_document.h"
#include "fuzz_input.h"
#include "platform/debug_output.h"
#include "profiles/kinetra.h"

namespace {

struct NoTrace : zp::platform::DebugOutput {
  void Write(std::wstring_view) override {}
};

struct Translations : zp::profiles::ProfileLocalizer {
  std::wstring ProfileDisplayName(std::wstring_view name) const override {
    return name.empty() ? std::wstring() : L"T:" + std::wstring(name);
  }
  std::wstring PlanName(std::wstring_view id) const override {
    return id.size() % 2 == 0 ? std::wstring() : L"Plan " + std::wstring(id);
  }
};

using zp::fuzz::Fail;

void Check(const zp::profiles::ProfileTables& tables) {
  for (const auto& [name, profile] : tables.profiles) {
    if (profile.name != name) Fail("profile filed under another name");
    if (!tables.display_names.contains(name)) Fail("profile without a display name");
  }
  for (const auto* table : {&tables.triggers, &tables.parent_triggers}) {
    for (const auto& [process, profile] : *table) {
      if (!tables.profiles.contains(profile)) Fail("trigger of a profile that is not loaded");
    }
  }
  if (tables.display_names.size() != tables.profiles.size()) Fail("stray display name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::wstring text = zp::config::DocumentText(bytes);
  NoTrace trace;
  const Translations translations;
  for (const zp::profiles::ProfileLocalizer* localizer :
       {static_cast<const zp::profiles::ProfileLocalizer*>(nullptr),
        static_cast<const zp::profiles::ProfileLocalizer*>(&translations)}) {
    zp::profiles::ProfileTables tables;
    const bool parsed = zp::profiles::ParseProfileDocument(text, localizer, trace, &tables);
    if (!parsed && !tables.profiles.empty()) Fail("a refused document added profiles");
    Check(tables);
  }
  return 0;
}
