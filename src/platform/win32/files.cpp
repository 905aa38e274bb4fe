// Files and folders: thin pass-throughs to the file API. Every failure leaves
// the Win32 error where GetLastError finds it, which is what LastError
// reports; closing a handle on the way out keeps that error (UniqueHandle).
#include <string>

#include "platform/win32/backend.h"

namespace zp::platform::win32 {
namespace {

class Win32File final : public File {
 public:
  explicit Win32File(UniqueHandle handle) : handle_(std::move(handle)) {}

  bool Read(void* buffer, std::uint32_t size, std::uint32_t* done) override {
    DWORD moved = 0;
    const BOOL ok = ::ReadFile(handle_.Get(), buffer, size, &moved, nullptr);
    if (done != nullptr) *done = moved;
    return ok != FALSE;
  }

  bool Write(const void* data, std::uint32_t size, std::uint32_t* done) override {
    DWORD moved = 0;
    const BOOL ok = ::WriteFile(handle_.Get(), data, size, &moved, nullptr);
    if (done != nullptr) *done = moved;
    return ok != FALSE;
  }

  bool Flush() override { return ::FlushFileBuffers(handle_.Get()) != FALSE; }

  bool Size(std::uint64_t* size) override {
    LARGE_INTEGER value{};
    if (!::GetFileSizeEx(handle_.Get(), &value)) return false;
    *size = static_cast<std::uint64_t>(value.QuadPart);
    return true;
  }

  bool SeekToEnd() override {
    LARGE_INTEGER distance{};
    return ::SetFilePointerEx(handle_.Get(), distance, nullptr, FILE_END) != FALSE;
  }

  bool Seek(std::uint64_t offset) override {
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(offset);
    return ::SetFilePointerEx(handle_.Get(), distance, nullptr, FILE_BEGIN) != FALSE;
  }

  bool SetEnd() override { return ::SetEndOfFile(handle_.Get()) != FALSE; }

  bool LastWriteTime(FileTime* time) override {
    FILETIME written{};
    if (!::GetFileTime(handle_.Get(), nullptr, nullptr, &written)) return false;
    *time = FromFileTime(written);
    return true;
  }

 private:
  UniqueHandle handle_;
};

// A change notification handle, which FindCloseChangeNotification closes.
class Win32FolderWatch final : public FolderWatch, public HandleCarrier {
 public:
  explicit Win32FolderWatch(HANDLE handle) : handle_(handle) {}
  ~Win32FolderWatch() override { ::FindCloseChangeNotification(handle_); }
  Win32FolderWatch(const Win32FolderWatch&) = delete;
  Win32FolderWatch& operator=(const Win32FolderWatch&) = delete;
  HANDLE NativeHandle() const override { return handle_; }
  bool Rearm() override { return ::FindNextChangeNotification(handle_) != FALSE; }

 private:
  HANDLE handle_;
};

class Win32Files final : public Files {
 public:
  std::uint32_t LastError() override { return ::GetLastError(); }

  std::unique_ptr<File> Open(std::wstring_view path, std::uint32_t access, std::uint32_t share,
                             std::uint32_t disposition, std::uint32_t attributes) override {
    UniqueHandle handle(::CreateFileW(std::wstring(path).c_str(), access, share, nullptr,
                                      disposition, attributes, nullptr));
    if (!handle) return nullptr;
    return std::make_unique<Win32File>(std::move(handle));
  }

  bool Exists(std::wstring_view path) override {
    return ::GetFileAttributesW(std::wstring(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  bool IsFolder(std::wstring_view path) override {
    const DWORD attributes = ::GetFileAttributesW(std::wstring(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  bool CreateFolder(std::wstring_view path) override {
    const std::wstring name(path);
    if (::CreateDirectoryW(name.c_str(), nullptr)) return true;
    // A file of that name is not the folder asked for.
    return ::GetLastError() == ERROR_ALREADY_EXISTS && IsFolder(name);
  }

  bool RemoveFolder(std::wstring_view path) override {
    return ::RemoveDirectoryW(std::wstring(path).c_str()) != FALSE;
  }

  bool DeleteFile(std::wstring_view path) override {
    return ::DeleteFileW(std::wstring(path).c_str()) != FALSE;
  }

  bool Rename(std::wstring_view from, std::wstring_view to) override {
    return ::MoveFileW(std::wstring(from).c_str(), std::wstring(to).c_str()) != FALSE;
  }

  bool Replace(std::wstring_view from, std::wstring_view to) override {
    return ::MoveFileExW(std::wstring(from).c_str(), std::wstring(to).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
  }

  bool Copy(std::wstring_view from, std::wstring_view to, bool fail_if_exists) override {
    return ::CopyFileW(std::wstring(from).c_str(), std::wstring(to).c_str(),
                       fail_if_exists ? TRUE : FALSE) != FALSE;
  }

  std::uint32_t FileSize(std::wstring_view path) override {
    // No access rights asked and full sharing, so a file another process
    // holds open (a log being written) can still be measured.
    UniqueHandle file(::CreateFileW(std::wstring(path).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return 0xFFFFFFFFu;
    return ::GetFileSize(file.Get(), nullptr);
  }

  bool TempFileName(std::wstring_view folder, std::wstring_view prefix,
                    std::wstring* path) override {
    wchar_t buffer[MAX_PATH] = {};
    if (::GetTempFileNameW(std::wstring(folder).c_str(), std::wstring(prefix).c_str(), 0, buffer) ==
        0) {
      return false;
    }
    path->assign(buffer);
    return true;
  }

  std::unique_ptr<FolderWatch> WatchFolder(std::wstring_view folder,
                                           std::uint32_t filter) override {
    const HANDLE handle =
        ::FindFirstChangeNotificationW(std::wstring(folder).c_str(), FALSE, filter);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<Win32FolderWatch>(handle);
  }

  bool IsLocalVolume(std::wstring_view root) override {
    // A volume mount point rather than GetDriveTypeW: a mapped network drive
    // and a substituted folder are no mount points, so both are refused, as
    // is a letter that names nothing; GetDriveTypeW would call the
    // substituted folder a fixed disk.
    wchar_t volume[MAX_PATH] = {};
    return ::GetVolumeNameForVolumeMountPointW(std::wstring(root).c_str(), volume, MAX_PATH) !=
           FALSE;
  }
};

}  // namespace

std::unique_ptr<Files> MakeFiles() {
  return std::make_unique<Win32Files>();
}

}  // namespace zp::platform::win32
