#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace zp::cache {

// A persistent set of digests, one file per set: the outcome of recognising
// an image name, remembered between runs. The file lives in the common
// application-data folder under "Corvanta"; it is UTF-16LE text without a
// byte-order mark, one digest per line, each line ended by CR LF, in
// ascending order. Only the governor thread uses a cache: it takes no lock.
class HashCache {
 public:
  static constexpr wchar_t kRecognisedFile[] = L"gvrcachep.dat";
  static constexpr wchar_t kNotRecognisedFile[] = L"gvrcachen.dat";
  static constexpr wchar_t kFolder[] = L"Corvanta";
  // Larger files are not the engine's: some 80,000 digests fit.
  static constexpr std::uint64_t kMaxFileBytes = 4 * 1024 * 1024;

  // The path of the recognised or the not-recognised cache. Without a
  // common application-data folder the path stays empty and the cache
  // lives in memory only.
  HashCache(platform::Platform& platform, bool recognised);

  // Replaces the set with the file's digests; lines that are not exactly
  // one digest are passed over. False when there is no path, or the file is
  // missing, empty, oversized or unreadable: the set is then empty.
  bool Load();
  // Writes the set when it changed since the last load or save: into a
  // temporary file beside the cache, then renamed over it, so a failed save
  // leaves the previous file whole. False when there is no path or the
  // file could not be written.
  bool Save();
  bool Contains(std::string_view digest) const;
  // Inserts the digest; the cache is written at the next save even when it
  // was already there.
  void Add(std::string digest);

  const std::wstring& path() const { return path_; }
  const std::set<std::string, std::less<>>& entries() const { return entries_; }
  bool dirty() const { return dirty_; }

 private:
  bool WriteFile(const std::wstring& file) const;

  platform::Platform& platform_;
  std::wstring path_;
  std::set<std::string, std::less<>> entries_;
  bool dirty_ = false;
};

}  // namespace zp::cache
