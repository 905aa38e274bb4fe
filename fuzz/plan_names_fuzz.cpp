// The plan-name document reader takes any bytes: no crash, no sanitizer
// report, however deep or broken the document. Every plan it keeps is filed
// under its own GUID text, and the UTF-8 conversion it reads through is
// stable: text once decoded encodes and decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/json_document.h"
#include "config/power_profile_map.h"
#include "fuzz_input.h"
#include "platform/debug_output.h"

namespace {

struct NoTrace : zp::platform::DebugOutput {
  void Write(std::wstring_view) override {}
};

using zp::fuzz::Fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::wstring text = zp::config::DocumentText(bytes);
  if (zp::config::Utf8ToWide(zp::config::WideToUtf8(text)) != text) {
    Fail("UTF-8 round trip changed decoded text");
  }

  NoTrace trace;
  // The languages and OS keys that take different paths through the reader:
  // a plain and a whole-string key, and each end of the fallback.
  for (const std::wstring_view language : {L"en", L"pt-BR"}) {
    for (const std::wstring_view os : {L"xp", L"vista", L"8_1"}) {
      zp::config::PowerProfileTables tables;
      zp::config::ParsePowerProfileDocument(text, language, os, trace, &tables);
      for (const auto& [guid, entry] : tables.plans) {
        if (entry.guid_text != guid) Fail("plan filed under another GUID");
      }
    }
  }
  return 0;
}
