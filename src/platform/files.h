#pragma once

#include <cstdint>
#include <string_view>

namespace zp::platform {

// Files and folders. Paths are Windows paths ("C:\\x\\y").
class Files {
 public:
  virtual ~Files() = default;
  virtual bool Exists(std::wstring_view path) = 0;
  // Creates one folder; true when it was created or already exists.
  virtual bool CreateFolder(std::wstring_view path) = 0;
  virtual bool DeleteFile(std::wstring_view path) = 0;
  // Low 32 bits of the size, 0xFFFFFFFF when the file cannot be opened.
  virtual std::uint32_t FileSize(std::wstring_view path) = 0;
};

}  // namespace zp::platform
