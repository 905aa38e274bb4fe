#pragma once

#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "cache/hash_cache.h"
#include "platform/platform.h"
#include "process/process_record.h"

namespace zp::cache {

// Applications the engine keeps its hands off altogether: programs that
// misbehave when another program changes their priority, affinity or
// working set, and the product's own companions. Three lists of digests
// compiled into the executable name them by company, by application
// (friendly) name and by lower-cased image name; the outcome per image name
// is remembered in the two hash caches, so an image name is examined once
// for as long as the caches last.
class Recognition {
 public:
  enum class List { kCompany, kApplication, kImage };
  // RT_RCDATA resources of the lists, in List order.
  static constexpr std::array<const wchar_t*, 3> kResources = {L"GVRMGR1", L"GVRMGR2", L"GVRMGR3"};
  // How loading a list went.
  static constexpr int kLoaded = 0;
  static constexpr int kMissing = -2;
  static constexpr int kEmpty = -3;
  static constexpr int kLoadFailed = -4;
  static constexpr int kLockFailed = -5;

  static constexpr wchar_t kMuiCacheKey[] =
      L"Local Settings\\Software\\Microsoft\\Windows\\Shell\\MuiCache";
  // Longest application-cache text read, in characters with the terminator.
  static constexpr std::size_t kMaxMuiCacheChars = 2048;

  Recognition(platform::Platform& platform, HashCache& recognised, HashCache& not_recognised);

  // Reads the three lists from the executable's resources; a list that
  // cannot be read stays empty.
  void LoadLists();
  int load_result(List list) const { return results_[Index(list)]; }
  const std::set<std::string, std::less<>>& list(List list) const { return lists_[Index(list)]; }

  // Whether the process is recognised, judged by its lower-cased image name
  // and full path; a recognised record is marked skipped, as a process on
  // the TpaList is. The outcome is remembered per image name.
  bool IsRecognised(process::ProcessRecord& record, std::wstring_view lower_image,
                    std::wstring_view full_path);

  // The trim pass's questions, which any thread may ask: the lists do not
  // change once loaded, and neither touches the caches. Whether a
  // lower-cased image name is on the image list; whether the program's
  // company or application name is on theirs.
  bool ImageListed(std::wstring_view lower_image) const;
  bool PublisherListed(std::wstring_view full_path) const;

 private:
  static std::size_t Index(List list) { return static_cast<std::size_t>(list); }
  int LoadList(List list);
  bool Judge(const std::string& image_digest, std::wstring_view full_path);
  // The application cache's text for "<path>.<field>", empty when missing.
  std::wstring MuiCacheName(std::wstring_view full_path, std::wstring_view field) const;
  bool Listed(List list, std::wstring_view name) const;

  platform::Platform& platform_;
  HashCache& recognised_;
  HashCache& not_recognised_;
  std::array<std::set<std::string, std::less<>>, 3> lists_;
  std::array<int, 3> results_ = {kMissing, kMissing, kMissing};
};

}  // namespace zp::cache
