/*
 * Decides whether a process belongs to the applications the engine leaves alone, and remembers the
 * answer per image name. LoadLists fills three digest sets from the executable's own resources and
 * keeps a result code for each. IsRecognised hashes the image name and asks the not-recognised
 * cache, then the recognised cache; only on a miss does it judge the name against the image list
 * and the publisher names, then add the digest to the matching cache. The const lookups read only
 * the loaded sets, so LoadLists must run before any question is asked.
 */
#include "cache/recognition.h"

#include <vector>

#include "cache/digest.h"
#include "config/registry_values.h"
#include "log/debug_trace.h"

namespace zp::cache {

Recognition::Recognition(platform::Platform& platform, HashCache& recognised,
                         HashCache& not_recognised)
    : platform_(platform), recognised_(recognised), not_recognised_(not_recognised) {}

void Recognition::LoadLists() {
  for (List list : {List::kCompany, List::kApplication, List::kImage}) {
    // A failed list is traced and left empty, so its names never match; loading goes on with the
    // next list.
    results_[Index(list)] = LoadList(list);
    if (results_[Index(list)] != kLoaded) {
      log::Trace(platform_.debug, L"ERROR: recognition list %s not loaded (%d)",
                 kResources[Index(list)], results_[Index(list)]);
    }
  }
}

int Recognition::LoadList(List list) {
  std::set<std::string, std::less<>>& digests = lists_[Index(list)];
  // Cleared first so that a failed reload leaves the list empty rather than holding what an
  // earlier load put there.
  digests.clear();
  std::vector<std::byte> bytes;
  std::uint32_t error = 0;
  switch (platform_.system.ReadOwnResource(kResources[Index(list)], &bytes, &error)) {
    case platform::ResourceResult::kLoaded:
      break;
    case platform::ResourceResult::kNotFound:
      return kMissing;
    case platform::ResourceResult::kEmpty:
      return kEmpty;
    case platform::ResourceResult::kLoadFailed:
      return kLoadFailed;
    case platform::ResourceResult::kLockFailed:
      return kLockFailed;
  }
  // UTF-16LE text up to its first NUL, one digest a line; CR and LF each end
  // a line.
  std::string line;
  const auto finish_line = [&] {
    // Only non-empty lines are kept, so CR LF pairs, blank lines and a trailing break add no empty
    // digest.
    if (!line.empty()) digests.insert(std::move(line));
    line.clear();
  };
  for (const wchar_t unit : config::FromUtf16Bytes(bytes)) {
    if (unit == L'\r' || unit == L'\n') {
      finish_line();
    } else {
      // A digest is ASCII: anything else cannot match one.
      line.push_back(static_cast<unsigned>(unit) < 0x80 ? static_cast<char>(unit) : '?');
    }
  }
  // Keeps the last line even when the text ends without a line break.
  finish_line();
  return kLoaded;
}

bool Recognition::IsRecognised(process::ProcessRecord& record, std::wstring_view lower_image,
                               std::wstring_view full_path) {
  const std::string digest = ImageNameDigest(platform_.system, lower_image);
  // Without a digest nothing can be looked up or remembered.
  if (digest.empty()) return false;
  bool recognised = false;
  // Not-recognised is asked first, so a digest found in both caches counts as not recognised.
  if (not_recognised_.Contains(digest)) {
    recognised = false;
  } else if (recognised_.Contains(digest)) {
    recognised = true;
  } else {
    // Only an image name not found in either cache reaches the lists; its outcome goes into one
    // cache, which is written at its next save.
    recognised = Judge(digest, full_path);
    (recognised ? recognised_ : not_recognised_).Add(digest);
  }
  if (recognised) record.MarkSkipped();
  return recognised;
}

bool Recognition::Judge(const std::string& image_digest, std::wstring_view full_path) {
  // The image list is checked first; only a miss pays for the registry and version-resource reads
  // of PublisherListed.
  return lists_[Index(List::kImage)].contains(image_digest) || PublisherListed(full_path);
}

bool Recognition::ImageListed(std::wstring_view lower_image) const {
  if (lower_image.empty()) return false;
  const std::string digest = ImageNameDigest(platform_.system, lower_image);
  return !digest.empty() && lists_[Index(List::kImage)].contains(digest);
}

bool Recognition::PublisherListed(std::wstring_view full_path) const {
  // The shell's application cache first; the version resource only for
  // what it lacks.
  std::wstring company = MuiCacheName(full_path, L"ApplicationCompany");
  std::wstring friendly = MuiCacheName(full_path, L"FriendlyAppName");
  if (company.empty() || friendly.empty()) {
    platform::VersionStrings version;
    if (platform_.system.FileVersion(full_path, &version)) {
      // Each name falls back on its own: an application-cache entry with a company but no friendly
      // name takes only the product name from the version resource.
      if (company.empty()) company = version.company_name;
      if (friendly.empty()) friendly = version.product_name;
    }
  }
  return Listed(List::kCompany, company) || Listed(List::kApplication, friendly);
}

bool Recognition::Listed(List list, std::wstring_view name) const {
  // An unknown name is no name: the digest of nothing is on no list.
  if (name.empty()) return false;
  const std::string digest = NameDigest(platform_.system, name);
  return !digest.empty() && lists_[Index(list)].contains(digest);
}

std::wstring Recognition::MuiCacheName(std::wstring_view full_path, std::wstring_view field) const {
  // For "C:\a.exe" and "ApplicationCompany" the value read is "C:\a.exe.ApplicationCompany", at
  // most 2048 × 2 = 4096 bytes.
  std::wstring value_name(full_path);
  value_name += L'.';
  value_name += field;
  // A value stored without its terminator reads as the text it holds.
  const std::optional<std::wstring> text =
      config::ReadString(platform_.registry, platform::RegistryRoot::kClassesRoot, kMuiCacheKey,
                         value_name, kMaxMuiCacheChars * sizeof(char16_t));
  // No text becomes the empty name, which Listed never matches.
  return text.value_or(std::wstring());
}

}  // namespace zp::cache
