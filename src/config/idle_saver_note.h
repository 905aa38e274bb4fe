// The note the idle power saver leaves while it has the machine on its
// target plan: which plan to go back to. A start after a crash finds it and
// puts the plan back. The plan's name is kept in a hidden file under the
// common application-data folder, where companion programs look for it; its
// GUID is kept beside it in the registry, because plan names need not be
// unique.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/guid.h"
#include "platform/platform.h"

namespace zp::config {

inline constexpr const wchar_t* kIdleSaverNoteFolder = L"\\Corvanta";
inline constexpr const wchar_t* kIdleSaverNoteFile = L"\\pq-es-recovery-safety";
inline constexpr std::uint32_t kIdleSaverNoteAttributes =
    platform::kFileAttributeHidden | platform::kFileAttributeNormal;
// REG_BINARY, 16 bytes, under HKEY_CURRENT_USER\Software\ProcessQuarl.
inline constexpr const wchar_t* kIdleSaverPlanValue = L"PQESPWRGUID";

class IdleSaverNote {
 public:
  explicit IdleSaverNote(platform::Platform& platform);

  // "<common application data>\Corvanta\pq-es-recovery-safety"; the folder
  // is created with every missing parent. Empty when the system cannot tell
  // the common folder.
  std::wstring Path();

  // The file is there.
  bool Exists();
  // The plan's name as UTF-16 text, without byte-order mark or terminator,
  // replacing what was there.
  bool Write(std::wstring_view plan_name);
  // The name, white space trimmed at both ends; nullopt when the file
  // cannot be read.
  std::optional<std::wstring> Read();
  // True when the file is gone afterwards (also when there was none).
  bool Delete();

  // The plan's GUID beside the file.
  bool WritePlan(const Guid& plan);
  // nullopt when missing or not 16 bytes.
  std::optional<Guid> ReadPlan();
  bool DeletePlan();

 private:
  platform::Platform& platform_;
};

}  // namespace zp::config
