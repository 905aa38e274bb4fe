#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace zp::process {

// Executables of anti-malware products and the audio device graph host:
// processes that are never opened to read their path or command line and,
// with IgnoreProtectedProcesses on, never managed. Built once at start-up and
// only read afterwards.
class TpaList {
 public:
  TpaList();
  // Case-insensitive test of an image name.
  bool Contains(std::wstring_view image_name) const;
  std::size_t size() const { return names_.size(); }

 private:
  std::unordered_set<std::wstring> names_;  // lower case
};

}  // namespace zp::process
