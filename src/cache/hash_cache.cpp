#include "cache/hash_cache.h"

#include <vector>

#include "cache/digest.h"
#include "config/registry_values.h"
#include "log/debug_trace.h"

namespace zp::cache {

namespace {

// The new contents go beside the cache first, and replace it only once
// they are written whole.
constexpr wchar_t kTemporarySuffix[] = L".new";

}  // namespace

HashCache::HashCache(platform::Platform& platform, bool recognised) : platform_(platform) {
  const std::wstring common = platform_.system.CommonAppDataFolder();
  if (common.empty()) {
    // Never a file at the root of the current drive: the outcomes are then
    // remembered only while the engine runs.
    log::Trace(platform_.debug,
               L"WARNING: no common application data folder, hash cache kept in memory only");
    return;
  }
  const std::wstring folder = common + L"\\" + kFolder;
  platform_.files.CreateFolder(folder);
  path_ = folder + L"\\" + (recognised ? kRecognisedFile : kNotRecognisedFile);
  log::Trace(platform_.debug, L"Cache filename is %s", path_);
}

bool HashCache::Load() {
  entries_.clear();
  if (path_.empty()) return false;
  auto file = platform_.files.Open(path_, platform::kGenericRead, platform::kFileShareRead,
                                   platform::kOpenExisting, platform::kFileAttributeNormal);
  if (!file) return false;
  std::uint64_t size = 0;
  if (!file->Size(&size) || size == 0) return false;
  if (size > kMaxFileBytes) {
    log::Trace(platform_.debug, L"WARNING: hash cache %s is too large, not read", path_);
    return false;
  }
  std::vector<std::byte> bytes(static_cast<std::size_t>(size));
  std::uint32_t done = 0;
  if (!file->Read(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done) ||
      done != bytes.size()) {
    return false;
  }
  // UTF-16LE text; CR and LF each end a line, and empty lines are none. A
  // digest is plain ASCII, so its narrow form is its low bytes.
  std::wstring line;
  const auto finish_line = [&] {
    if (line.empty()) return;
    log::Trace(platform_.debug, L"read cache line %s", line);
    std::string narrow;
    bool ascii = true;
    for (wchar_t c : line) {
      if (c > 0x7F) ascii = false;
      narrow.push_back(static_cast<char>(c));
    }
    if (ascii && IsDigest(narrow)) {
      entries_.insert(std::move(narrow));
    } else {
      log::Trace(platform_.debug, L"WARNING: hash cache line is no digest, ignored");
    }
    line.clear();
  };
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<wchar_t>(std::to_integer<unsigned>(bytes[i]) |
                                           (std::to_integer<unsigned>(bytes[i + 1]) << 8));
    if (unit == L'\r' || unit == L'\n') {
      finish_line();
    } else if (line.size() <= kDigestLength) {
      // A line already longer than a digest is no digest; it is not kept
      // growing.
      line.push_back(unit);
    }
  }
  finish_line();
  return true;
}

bool HashCache::Save() {
  if (path_.empty()) return false;
  if (!dirty_) {
    log::Trace(platform_.debug, L"No changes to hash cache, not writing");
    return true;
  }
  const std::wstring temporary = path_ + kTemporarySuffix;
  if (!WriteFile(temporary)) {
    platform_.files.DeleteFile(temporary);
    return false;
  }
  if (!platform_.files.Replace(temporary, path_)) {
    log::Trace(platform_.debug, L"ERROR: hash cache %s not replaced (%u)", path_,
               platform_.files.LastError());
    platform_.files.DeleteFile(temporary);
    return false;
  }
  dirty_ = false;
  return true;
}

bool HashCache::WriteFile(const std::wstring& file_path) const {
  auto file = platform_.files.Open(file_path, platform::kGenericWrite, 0, platform::kCreateAlways,
                                   platform::kFileAttributeNormal);
  if (!file) return false;
  std::wstring text;
  for (const std::string& entry : entries_) {
    const std::wstring line = std::wstring(entry.begin(), entry.end()) + L"\r\n";
    log::Trace(platform_.debug, L"writing cache entry %s", line);
    text += line;
  }
  // The whole file in one write: it goes to a temporary file, and only a
  // complete one replaces the cache.
  const std::vector<std::byte> bytes = config::Utf16Bytes(text, false);
  std::uint32_t done = 0;
  if (!bytes.empty() &&
      (!file->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done) ||
       done != bytes.size())) {
    return false;
  }
  return file->Flush();
}

bool HashCache::Contains(std::string_view digest) const {
  if (!entries_.contains(digest)) return false;
  const std::string text(digest);
  log::Trace(platform_.debug, L"Found %S in cache", text.c_str());
  return true;
}

void HashCache::Add(std::string digest) {
  entries_.insert(std::move(digest));
  dirty_ = true;
}

}  // namespace zp::cache
