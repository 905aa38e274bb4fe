/*
 * Keeps the idle power saver's recovery note: the plan name in a hidden file and the plan GUID in
 * a binary registry value, each written, read and deleted on its own. Every file operation
 * rebuilds the path through Path, which also creates the folder, so even Exists and Read can
 * create folders. When the common folder is unknown, each file operation fails or reports nothing.
 */
#include "config/idle_saver_note.h"

#include <cstddef>
#include <span>
#include <vector>

#include "config/location.h"
#include "config/pattern.h"
#include "config/registry_values.h"

namespace zp::config {

using platform::RegistryRoot;

namespace {
// A plan name is short; anything larger is not a note of the engine's.
constexpr std::uint64_t kMaxNoteBytes = 64 * 1024;
}  // namespace

IdleSaverNote::IdleSaverNote(platform::Platform& platform) : platform_(platform) {}

std::wstring IdleSaverNote::Path() {
  const std::wstring common = platform_.system.CommonAppDataFolder();
  if (common.empty()) return {};
  const std::wstring folder = common + kIdleSaverNoteFolder;
  // Run on every lookup, so Write needs no separate step to make the folder.
  CreateFolders(platform_.files, folder);
  return folder + kIdleSaverNoteFile;
}

bool IdleSaverNote::Exists() {
  const std::wstring path = Path();
  return !path.empty() && platform_.files.Exists(path);
}

bool IdleSaverNote::Write(std::wstring_view plan_name) {
  const std::wstring path = Path();
  if (path.empty()) return false;
  // Create-always truncates any earlier note, so a shorter name leaves no tail of a longer one.
  auto file = platform_.files.Open(path, platform::kGenericWrite, 0, platform::kCreateAlways,
                                   kIdleSaverNoteAttributes);
  if (!file) return false;
  const std::vector<std::byte> bytes = Utf16Bytes(plan_name, false);
  std::uint32_t done = 0;
  const auto size = static_cast<std::uint32_t>(bytes.size());
  // A short write counts as failure even when the call itself succeeds.
  return file->Write(bytes.data(), size, &done) && done == size;
}

std::optional<std::wstring> IdleSaverNote::Read() {
  const std::wstring path = Path();
  if (path.empty()) return std::nullopt;
  auto file = platform_.files.Open(path, platform::kGenericRead, 0, platform::kOpenExisting,
                                   kIdleSaverNoteAttributes);
  if (!file) return std::nullopt;
  std::uint64_t size = 0;
  // Above 64 KiB the file is taken for something other than a note.
  if (!file->Size(&size) || size > kMaxNoteBytes) return std::nullopt;
  std::vector<std::byte> bytes(static_cast<std::size_t>(size));
  std::uint32_t done = 0;
  // An empty file skips the read and yields the empty name, not nullopt.
  if (size != 0 && !file->Read(bytes.data(), static_cast<std::uint32_t>(size), &done)) {
    return std::nullopt;
  }
  // Only the bytes actually read are decoded.
  bytes.resize(done);
  return std::wstring(Trim(FromUtf16Bytes(bytes)));
}

bool IdleSaverNote::Delete() {
  const std::wstring path = Path();
  if (path.empty()) return false;
  // A failed delete still succeeds when the file is absent afterwards.
  return platform_.files.DeleteFile(path) || !platform_.files.Exists(path);
}

bool IdleSaverNote::WritePlan(const Guid& plan) {
  return WriteBinary(platform_.registry, RegistryRoot::kCurrentUser, kCompanionKey,
                     kIdleSaverPlanValue, GuidBytes(plan));
}

std::optional<Guid> IdleSaverNote::ReadPlan() {
  const auto bytes = ReadBinary(platform_.registry, RegistryRoot::kCurrentUser, kCompanionKey,
                                kIdleSaverPlanValue);
  if (!bytes) return std::nullopt;
  return GuidFromBytes(*bytes);
}

bool IdleSaverNote::DeletePlan() {
  return DeleteValue(platform_.registry, RegistryRoot::kCurrentUser, kCompanionKey,
                     kIdleSaverPlanValue);
}

}  // namespace zp::config
