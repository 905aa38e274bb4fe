#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/sync.h"
#include "platform/types.h"

namespace zp::platform {

// CreateFileW parameters.
inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;
inline constexpr std::uint32_t kFileShareRead = 0x1;
inline constexpr std::uint32_t kFileShareWrite = 0x2;
inline constexpr std::uint32_t kFileShareDelete = 0x4;
inline constexpr std::uint32_t kCreateNew = 1;
inline constexpr std::uint32_t kCreateAlways = 2;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kOpenAlways = 4;
inline constexpr std::uint32_t kFileAttributeHidden = 0x2;
inline constexpr std::uint32_t kFileAttributeSystem = 0x4;
inline constexpr std::uint32_t kFileAttributeNormal = 0x80;
inline constexpr std::uint32_t kFileAttributeTemporary = 0x100;

inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorDiskFull = 112;

// FindFirstChangeNotificationW filters.
inline constexpr std::uint32_t kNotifyFileName = 0x1;
inline constexpr std::uint32_t kNotifySize = 0x8;
inline constexpr std::uint32_t kNotifyLastWrite = 0x10;

// A folder watched for changes of the kinds its filter names (files directly
// in it, not in subfolders). Signalled once a change has happened; Rearm
// waits for the next one, and a change made in between signals it at once.
class FolderWatch : public Waitable {
 public:
  virtual bool Rearm() = 0;
};

// An open file; destroying it closes it.
class File {
 public:
  virtual ~File() = default;
  // ReadFile/WriteFile at the file pointer; *done receives the bytes moved.
  virtual bool Read(void* buffer, std::uint32_t size, std::uint32_t* done) = 0;
  virtual bool Write(const void* data, std::uint32_t size, std::uint32_t* done) = 0;
  virtual bool Flush() = 0;
  virtual bool Size(std::uint64_t* size) = 0;
  virtual bool SeekToEnd() = 0;
  // SetFilePointerEx from the start: the next read or write begins there.
  virtual bool Seek(std::uint64_t offset) = 0;
  // SetEndOfFile: the file ends at the file pointer (cut or grown with
  // zeros), so a torn write can be taken back.
  virtual bool SetEnd() = 0;
  virtual bool LastWriteTime(FileTime* time) = 0;
};

// Files and folders. Paths are Windows paths ("C:\\x\\y"). Failures leave the
// Win32 error readable through LastError().
class Files {
 public:
  virtual ~Files() = default;
  virtual std::uint32_t LastError() = 0;

  // CreateFileW; null on failure.
  virtual std::unique_ptr<File> Open(std::wstring_view path, std::uint32_t access,
                                     std::uint32_t share, std::uint32_t disposition,
                                     std::uint32_t attributes) = 0;
  // A file or a folder exists at the path.
  virtual bool Exists(std::wstring_view path) = 0;
  virtual bool IsFolder(std::wstring_view path) = 0;
  // Creates one folder; true when it was created or already exists.
  virtual bool CreateFolder(std::wstring_view path) = 0;
  // Removes an empty folder.
  virtual bool RemoveFolder(std::wstring_view path) = 0;
  virtual bool DeleteFile(std::wstring_view path) = 0;
  // MoveFileW: fails when the target exists.
  virtual bool Rename(std::wstring_view from, std::wstring_view to) = 0;
  // MoveFileExW with MOVEFILE_REPLACE_EXISTING: a file `to` already there
  // is replaced in one step, so a reader sees the old file or the new one,
  // never a mix. Files only.
  virtual bool Replace(std::wstring_view from, std::wstring_view to) = 0;
  // CopyFileW.
  virtual bool Copy(std::wstring_view from, std::wstring_view to, bool fail_if_exists) = 0;
  // Low 32 bits of the size, 0xFFFFFFFF when the file cannot be opened.
  virtual std::uint32_t FileSize(std::wstring_view path) = 0;
  // GetTempFileNameW(folder, prefix, 0): creates an empty file with a unique
  // name in the folder and returns its path.
  virtual bool TempFileName(std::wstring_view folder, std::wstring_view prefix,
                            std::wstring* path) = 0;
  // True when "X:\" is the mount point of a local volume (not a network
  // drive).
  virtual bool IsLocalVolume(std::wstring_view root) = 0;
  // FindFirstChangeNotificationW without subfolders; null when the folder
  // cannot be watched (a missing folder: error 2).
  virtual std::unique_ptr<FolderWatch> WatchFolder(std::wstring_view folder,
                                                   std::uint32_t filter) = 0;
};

}  // namespace zp::platform
