// The simulated disk: folders and files with contents, last-write times from
// the virtual clock, open handles that share a file as CreateFileW's sharing
// modes allow, and the error codes Windows gives (as measured under Wine for
// the cases it agrees with Windows on).
//
// Deleting or renaming a file that every open handle shares for deletion
// takes effect at once; the handles keep the old contents (Windows 10's
// POSIX-style delete, which DeleteFileW uses where it can).
#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <utility>

#include "platform/sim/sim_views.h"

namespace zp::sim {

using namespace platform;  // the Windows constants read better unqualified here

namespace {

using Lock = std::lock_guard<std::mutex>;

// Win32 error codes these calls leave for LastError.
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorFileExists = 80;
constexpr std::uint32_t kErrorInvalidName = 123;
constexpr std::uint32_t kErrorDirNotEmpty = 145;
constexpr std::uint32_t kErrorDirectory = 267;

// Highest disposition Open accepts; Open rejects anything outside kCreateNew through this value.
constexpr std::uint32_t kTruncateExisting = 5;

// Normal is kept only alone; 0 means normal.
std::uint32_t CreatedAttributes(std::uint32_t asked) {
  // Normal together with Hidden keeps only Hidden; 0 or Normal alone gives Normal.
  const std::uint32_t others = asked & ~kFileAttributeNormal;
  return others != 0 ? others : kFileAttributeNormal;
}
// Access rights ModeOf reads; GENERIC_ALL grants read, write and delete at once.
constexpr std::uint32_t kGenericAll = 0x10000000u;
constexpr std::uint32_t kDelete = 0x00010000u;
constexpr std::uint32_t kFileReadData = 0x1;
constexpr std::uint32_t kFileWriteData = 0x2;
constexpr std::uint32_t kFileAppendData = 0x4;

// A normalised drive root is the letter and colon alone, with no backslash; it can never be
// created, removed or used as a target.
bool IsDriveRoot(const std::wstring& normalised) {
  return normalised.size() == 2 && normalised[1] == L':';
}

// Reduces an access mask to three flags plus the share mask; the open's id is left for Open to
// set.
FileData::Open ModeOf(std::uint32_t access, std::uint32_t share) {
  FileData::Open mode;
  mode.read = (access & (kGenericRead | kGenericAll | kFileReadData)) != 0;
  mode.write = (access & (kGenericWrite | kGenericAll | kFileWriteData | kFileAppendData)) != 0;
  mode.remove = (access & (kDelete | kGenericAll)) != 0;
  mode.share = share;
  return mode;
}

// Whether two opens of one file exclude each other: either asks for an
// access the other does not share.
bool Conflict(const FileData::Open& a, const FileData::Open& b) {
  // The check runs both ways: a new open that only writes conflicts with a held handle sharing
  // only reading, and a new open sharing nothing conflicts with any held handle that reads.
  auto refuses = [](const FileData::Open& want, const FileData::Open& held) {
    return (want.read && (held.share & kFileShareRead) == 0) ||
           (want.write && (held.share & kFileShareWrite) == 0) ||
           (want.remove && (held.share & kFileShareDelete) == 0);
  };
  return refuses(a, b) || refuses(b, a);
}

bool ConflictsWithOpens(const FileData& data, const FileData::Open& wanted) {
  return std::any_of(data.opens.begin(), data.opens.end(),
                     [&](const FileData::Open& held) { return Conflict(wanted, held); });
}

// Takes one use of a scripted failure for the path, or for the nearest
// folder above it that has one; the error, or 0.
std::uint32_t TakeFailure(std::map<std::wstring, ScriptedFailure>& failures,
                          const std::wstring& key) {
  // The exact path is tried first, then each parent in turn until ParentFolder gives an empty
  // string.
  if (failures.empty()) return 0;
  auto it = failures.find(key);
  for (std::wstring folder = ParentFolder(key); it == failures.end() && !folder.empty();
       folder = ParentFolder(folder)) {
    it = failures.find(folder);
  }
  if (it == failures.end()) return 0;
  const std::uint32_t error = it->second.error;
  // A failure set for "c:\logs" with count 2 serves any path inside that folder and is removed on
  // its second use.
  if (--it->second.count <= 0) failures.erase(it);
  return error;
}

// An open handle over a FileData shared with the disk node: its mode is registered in opens so
// later sharing checks see it, and its position is its own.
class SimFile final : public File {
 public:
  SimFile(Machine& m, SimFiles& files, std::wstring key, std::shared_ptr<FileData> data,
          FileData::Open mode)
      : m_(m), files_(files), key_(std::move(key)), data_(std::move(data)), mode_(mode) {
    // Runs with the machine lock already held by Open.
    data_->opens.push_back(mode_);
  }
  ~SimFile() override {
    Lock lk(m_.mu);
    auto& opens = data_->opens;
    // Removes only this handle's entry, by the id Open gave it; the shared data outlives a deleted
    // file while handles hold it.
    opens.erase(std::remove_if(opens.begin(), opens.end(),
                               [&](const FileData::Open& o) { return o.id == mode_.id; }),
                opens.end());
  }
  SimFile(const SimFile&) = delete;
  SimFile& operator=(const SimFile&) = delete;

  bool Read(void* buffer, std::uint32_t size, std::uint32_t* done) override {
    Lock lk(m_.mu);
    if (done) *done = 0;
    if (!mode_.read) return files_.Fail(kErrorAccessDenied);
    const std::string& bytes = data_->bytes;
    // A position past the end reads nothing and still succeeds.
    const std::size_t start = std::min<std::size_t>(position_, bytes.size());
    // With 10 bytes, position 8 and 5 asked, 2 are read.
    const std::size_t n = std::min<std::size_t>(size, bytes.size() - start);
    std::copy_n(bytes.data() + start, n, static_cast<char*>(buffer));
    position_ += n;
    if (done) *done = static_cast<std::uint32_t>(n);
    files_.Succeed();
    return true;
  }

  bool Write(const void* data, std::uint32_t size, std::uint32_t* done) override {
    std::unique_lock<std::mutex> lk(m_.mu);
    if (done) *done = 0;
    if (!mode_.write) return files_.Fail(kErrorAccessDenied);
    // The order is fixed: access check, scripted slowness, scripted failure, then disk space.
    if (const std::uint32_t ms = TakeFailure(m_.slow_writes, key_)) {
      // The call does not return for a while, whatever the caller waits on.
      SimThread* self = m_.Current();
      // Blocks on no objects with only a deadline, so nothing but the clock ends the wait; a
      // thread already killed skips it.
      if (!m_.CheckKilled(self)) m_.Block(lk, self, {}, m_.now_ms + ms);
    }
    if (const std::uint32_t error = TakeFailure(m_.fail_writes, key_)) return files_.Fail(error);
    std::string& bytes = data_->bytes;
    bool short_count = false;
    // Space is checked only when the write grows the file and a free-space limit is set.
    if (position_ + size > bytes.size() && m_.free_space) {
      // A full disk takes what fits (Wine's short count), then nothing.
      const std::uint64_t growth = position_ + size - bytes.size();
      if (growth > *m_.free_space) {
        const std::uint64_t room = bytes.size() + *m_.free_space;
        if (room <= position_) return files_.Fail(kErrorDiskFull);
        // With 100 bytes, position 90, 20 to write and 5 free, growth is 10, room is 105 and 15
        // bytes are written.
        size = static_cast<std::uint32_t>(room - position_);
        short_count = true;
      }
    }
    const bool grows = bytes.size() < position_ + size;
    // Writing past the end fills the gap with zeros, as Windows does.
    if (grows) Resize(position_ + size);
    std::copy_n(static_cast<const char*>(data), size,
                bytes.begin() + static_cast<std::ptrdiff_t>(position_));
    position_ += size;
    data_->last_write = m_.FileTimeNow();
    // Watchers of the file's folder hear of the write, and of a size change only when the file
    // grew.
    m_.NotifyFolderChange(key_, kNotifyLastWrite | (grows ? kNotifySize : 0));
    if (done) *done = size;
    // A short count is a success that sets no error: the last error stays
    // whatever an earlier call left.
    if (!short_count) files_.Succeed();
    return true;
  }

  bool Seek(std::uint64_t offset) override {
    Lock lk(m_.mu);
    // Any offset is allowed; past the end, Read returns nothing and Write fills the gap with
    // zeros.
    position_ = static_cast<std::size_t>(offset);
    files_.Succeed();
    return true;
  }

  bool SetEnd() override {
    Lock lk(m_.mu);
    if (!mode_.write) return files_.Fail(kErrorAccessDenied);
    const std::size_t before = data_->bytes.size();
    // Ending the file where it already ends changes nothing and sends no notice.
    if (position_ == before) return files_.Succeed(), true;
    // Growing the file needs the free space; shrinking gives space back through Resize.
    if (position_ > before && m_.free_space && position_ - before > *m_.free_space) {
      return files_.Fail(kErrorDiskFull);
    }
    Resize(position_);
    data_->last_write = m_.FileTimeNow();
    m_.NotifyFolderChange(key_, kNotifyLastWrite | kNotifySize);
    files_.Succeed();
    return true;
  }

  bool Flush() override {
    Lock lk(m_.mu);
    // FlushFileBuffers wants a handle that may write.
    if (!mode_.write) return files_.Fail(kErrorAccessDenied);
    files_.Succeed();
    return true;
  }

  // Size, SeekToEnd and LastWriteTime work on any handle, whatever its access.
  bool Size(std::uint64_t* size) override {
    Lock lk(m_.mu);
    *size = data_->bytes.size();
    files_.Succeed();
    return true;
  }

  bool SeekToEnd() override {
    Lock lk(m_.mu);
    position_ = data_->bytes.size();
    files_.Succeed();
    return true;
  }

  bool LastWriteTime(FileTime* time) override {
    Lock lk(m_.mu);
    *time = data_->last_write;
    files_.Succeed();
    return true;
  }

 private:
  // Sets the length, keeping the disk's free space in step (lock held).
  void Resize(std::size_t length) {
    std::string& bytes = data_->bytes;
    // With 50 free, 100 bytes and a new length of 120, the free space becomes 30.
    if (m_.free_space) *m_.free_space = *m_.free_space + bytes.size() - length;
    bytes.resize(length, '\0');
  }

  // The machine and the SimFiles must outlive the handle; data_ is the same object the disk node
  // holds until the file is deleted or replaced.
  Machine& m_;
  SimFiles& files_;
  std::wstring key_;  // the path it was opened by, for scripted failures
  std::shared_ptr<FileData> data_;
  FileData::Open mode_;
  std::size_t position_ = 0;
};

}  // namespace

// --- Machine -------------------------------------------------------------------

void SimMachine::Impl::NotifyFolderChange(const std::wstring& key, std::uint32_t changes) {
  const std::wstring folder = ParentFolder(key);
  bool signalled = false;
  // Expired watches are pruned first, so each lock below yields a live watch.
  std::erase_if(folder_watches, [](const auto& watch) { return watch.expired(); });
  for (const auto& weak : folder_watches) {
    const auto watch = weak.lock();
    if (watch->folder != folder || (watch->filter & changes) == 0) continue;
    // A watch already set only records that another change came, so Rearm can set it again at
    // once.
    if (watch->set) {
      watch->pending = true;
    } else {
      watch->set = signalled = true;
    }
  }
  // Waiters are reevaluated only when some watch newly became set.
  if (signalled) Reevaluate();
}

void SimMachine::Impl::MakeFolders(std::wstring_view path) {
  std::wstring dir = NormalisePath(path);
  std::vector<std::wstring> chain;
  // "c:\a\b" yields "c:\a\b", "c:\a" and "c:"; each becomes a folder and loses any file contents
  // it had.
  for (; !dir.empty(); dir = ParentFolder(dir)) chain.push_back(dir);
  for (const auto& f : chain) {
    FileNode& node = files[f];
    node.folder = true;
    node.data.reset();
  }
}

FileNode* SimMachine::Impl::FindFile(std::wstring_view path) {
  auto it = files.find(NormalisePath(path));
  // Null for a missing path and for a folder; the pointer stays valid until the node is erased.
  if (it == files.end() || it->second.folder) return nullptr;
  return &it->second;
}

// --- Files ---------------------------------------------------------------------

bool SimFiles::Fail(std::uint32_t error) {
  // Does not lock, as every caller already holds the machine lock; returning false lets callers
  // return it directly.
  last_error_ = error;
  return false;
}

std::uint32_t SimFiles::LastError() {
  Lock lk(m.mu);
  // The last error belongs to this SimFiles, not to the calling thread.
  return last_error_;
}

std::unique_ptr<File> SimFiles::Open(std::wstring_view path, std::uint32_t access,
                                     std::uint32_t share, std::uint32_t disposition,
                                     std::uint32_t attributes) {
  Lock lk(m.mu);
  const std::wstring key = NormalisePath(path);
  // A scripted failure wins before the disposition or the path is looked at.
  if (const std::uint32_t error = TakeFailure(m.fail_opens, key)) {
    Fail(error);
    return nullptr;
  }
  if (disposition < kCreateNew || disposition > kTruncateExisting) {
    Fail(kErrorInvalidParameter);
    return nullptr;
  }
  FileData::Open mode = ModeOf(access, share);
  auto it = m.files.find(key);
  if (it != m.files.end() && it->second.folder) {
    Fail(kErrorAccessDenied);  // a folder is no file to open
    return nullptr;
  }
  std::shared_ptr<FileData> data;
  std::uint32_t result = kErrorSuccess;
  if (it == m.files.end()) {
    // A missing file can only be created, and only inside an existing folder.
    if (disposition == kOpenExisting || disposition == kTruncateExisting) {
      Fail(kErrorFileNotFound);
      return nullptr;
    }
    auto parent = m.files.find(ParentFolder(key));
    if (IsDriveRoot(key) || parent == m.files.end() || !parent->second.folder) {
      Fail(kErrorPathNotFound);
      return nullptr;
    }
    data = std::make_shared<FileData>();
    data->last_write = m.FileTimeNow();
    data->attributes = CreatedAttributes(attributes);
    // Indexing inserts the new node for the key.
    m.files[key].data = data;
    m.NotifyFolderChange(key, kNotifyFileName);
  } else {
    data = it->second.data;
    if (disposition == kCreateNew) {
      Fail(kErrorFileExists);
      return nullptr;
    }
    // Sharing is checked before any truncation, so a refused open leaves the contents alone.
    if (ConflictsWithOpens(*data, mode)) {
      Fail(kErrorSharingViolation);
      return nullptr;
    }
    if (disposition == kTruncateExisting && !mode.write) {
      Fail(kErrorInvalidParameter);
      return nullptr;
    }
    // CreateFileW refuses to replace a hidden or system file unless the
    // caller asks for the same attributes.
    const std::uint32_t kept = data->attributes & (kFileAttributeHidden | kFileAttributeSystem);
    // Replacing a Hidden file while asking only for Normal gives ACCESS_DENIED; asking for Hidden
    // too succeeds.
    if (disposition == kCreateAlways && (attributes & kept) != kept) {
      Fail(kErrorAccessDenied);
      return nullptr;
    }
    if (disposition == kCreateAlways) data->attributes = CreatedAttributes(attributes);
    if (disposition == kCreateAlways || disposition == kTruncateExisting) {
      const bool had_bytes = !data->bytes.empty();
      data->bytes.clear();
      data->last_write = m.FileTimeNow();
      m.NotifyFolderChange(key, kNotifyLastWrite | (had_bytes ? kNotifySize : 0));
    }
    // CreateFileW reports an existing file it opened or replaced this way.
    if (disposition == kCreateAlways || disposition == kOpenAlways) result = kErrorAlreadyExists;
  }
  // Ids are never reused, so a closing handle removes only its own entry from opens.
  mode.id = ++m.next_open_id;
  // Success can still leave ALREADY_EXISTS as the last error.
  Succeed(result);
  return std::make_unique<SimFile>(m, *this, key, std::move(data), mode);
}

bool SimFiles::Exists(std::wstring_view path) {
  Lock lk(m.mu);
  // True for folders as well as files.
  return m.files.count(NormalisePath(path)) > 0;
}

bool SimFiles::IsFolder(std::wstring_view path) {
  Lock lk(m.mu);
  auto it = m.files.find(NormalisePath(path));
  return it != m.files.end() && it->second.folder;
}

bool SimFiles::CreateFolder(std::wstring_view path) {
  Lock lk(m.mu);
  const std::wstring key = NormalisePath(path);
  if (auto it = m.files.find(key); it != m.files.end()) {
    // Creating a folder that exists succeeds; a file of that name fails with ALREADY_EXISTS.
    if (it->second.folder) return Succeed(), true;
    return Fail(kErrorAlreadyExists);
  }
  if (IsDriveRoot(key)) return Fail(kErrorPathNotFound);
  auto parent = m.files.find(ParentFolder(key));
  if (parent == m.files.end() || !parent->second.folder) return Fail(kErrorPathNotFound);
  m.files[key].folder = true;
  Succeed();
  return true;
}

bool SimFiles::RemoveFolder(std::wstring_view path) {
  Lock lk(m.mu);
  const std::wstring key = NormalisePath(path);
  auto it = m.files.find(key);
  if (it == m.files.end()) return Fail(kErrorFileNotFound);
  if (!it->second.folder) return Fail(kErrorDirectory);
  if (IsDriveRoot(key)) return Fail(kErrorAccessDenied);
  // Children sort right after "<key>\\", not necessarily right after the
  // folder itself ("<key>2" sorts before "<key>\\x").
  const std::wstring inside = key + L"\\";
  auto child = m.files.lower_bound(inside);
  if (child != m.files.end() && child->first.starts_with(inside)) return Fail(kErrorDirNotEmpty);
  m.files.erase(it);
  Succeed();
  return true;
}

bool SimFiles::DeleteFile(std::wstring_view path) {
  Lock lk(m.mu);
  const std::wstring key = NormalisePath(path);
  auto it = m.files.find(key);
  if (it == m.files.end()) {
    auto parent = m.files.find(ParentFolder(key));
    return Fail(parent == m.files.end() ? kErrorPathNotFound : kErrorFileNotFound);
  }
  if (it->second.folder) return Fail(kErrorAccessDenied);
  // Any handle that does not share deletion blocks it; handles that do keep the old contents
  // through their shared data.
  if (ConflictsWithOpens(*it->second.data,
                         ModeOf(kDelete, kFileShareRead | kFileShareWrite | kFileShareDelete)))
    return Fail(kErrorSharingViolation);
  m.files.erase(it);
  m.NotifyFolderChange(key, kNotifyFileName);
  Succeed();
  return true;
}

bool SimFiles::Replace(std::wstring_view from, std::wstring_view to) {
  Lock lk(m.mu);
  // Replace overwrites an existing file target but refuses to move a folder; Rename refuses any
  // existing target.
  return Move(NormalisePath(from), NormalisePath(to), true);
}

bool SimFiles::Rename(std::wstring_view from, std::wstring_view to) {
  Lock lk(m.mu);
  return Move(NormalisePath(from), NormalisePath(to), false);
}

// Callers hold the machine lock.
bool SimFiles::Move(const std::wstring& source, const std::wstring& target, bool replace) {
  auto it = m.files.find(source);
  if (it == m.files.end()) return Fail(kErrorFileNotFound);
  if (replace && it->second.folder) return Fail(kErrorAccessDenied);
  // Only the letters' case changes: the same entry, nothing to move.
  if (source == target) return Succeed(), true;
  if (!replace && m.files.count(target)) return Fail(kErrorAlreadyExists);
  auto parent = m.files.find(ParentFolder(target));
  if (IsDriveRoot(target) || parent == m.files.end() || !parent->second.folder)
    return Fail(kErrorPathNotFound);
  // A folder moves as a whole through MoveFolder, with no sharing check of its own.
  if (it->second.folder) return MoveFolder(source, target);
  const FileData::Open rename_mode =
      ModeOf(kDelete, kFileShareRead | kFileShareWrite | kFileShareDelete);
  if (ConflictsWithOpens(*it->second.data, rename_mode)) return Fail(kErrorSharingViolation);
  // The file replaced goes as a deleted one would: not while a handle holds
  // it without delete sharing.
  if (auto old = m.files.find(target); old != m.files.end()) {
    if (old->second.folder) return Fail(kErrorAccessDenied);
    if (ConflictsWithOpens(*old->second.data, rename_mode)) return Fail(kErrorSharingViolation);
    m.files.erase(old);
  }
  // The node is moved out before its key is erased, then stored under the new key.
  FileNode node = std::move(it->second);
  m.files.erase(source);
  m.files[target] = std::move(node);
  m.NotifyFolderChange(source, kNotifyFileName);
  m.NotifyFolderChange(target, kNotifyFileName);
  return Succeed(), true;
}

bool SimFiles::MoveFolder(const std::wstring& source, const std::wstring& target) {
  // A folder moves with everything in it, unless something in it is open or
  // it would move into itself.
  const std::wstring inside = source + L"\\";
  // A target inside the source is refused before anything moves.
  if (target.starts_with(inside)) return Fail(kErrorSharingViolation);
  std::vector<std::wstring> moving{source};
  for (auto below = m.files.lower_bound(inside);
       below != m.files.end() && below->first.starts_with(inside); ++below) {
    // Every entry is checked before any moves, so a refusal leaves the whole tree in place.
    if (below->second.data && !below->second.data->opens.empty()) return Fail(kErrorAccessDenied);
    moving.push_back(below->first);
  }
  for (const std::wstring& old_key : moving) {
    FileNode node = std::move(m.files[old_key]);
    m.files.erase(old_key);
    // With source "c:\a" and target "c:\b", "c:\a\x.txt" becomes "c:\b\x.txt".
    m.files[target + old_key.substr(source.size())] = std::move(node);
  }
  Succeed();
  return true;
}

bool SimFiles::Copy(std::wstring_view from, std::wstring_view to, bool fail_if_exists) {
  Lock lk(m.mu);
  const std::wstring source = NormalisePath(from);
  const std::wstring target = NormalisePath(to);
  auto it = m.files.find(source);
  if (it == m.files.end()) return Fail(kErrorFileNotFound);
  if (it->second.folder) return Fail(kErrorAccessDenied);
  // The source is read sharing reading and writing, so a log another
  // program is writing can be copied; the target is written exclusively.
  const FileData& from_data = *it->second.data;
  if (ConflictsWithOpens(from_data, ModeOf(kGenericRead, kFileShareRead | kFileShareWrite)))
    return Fail(kErrorSharingViolation);
  auto existing = m.files.find(target);
  if (existing != m.files.end()) {
    if (existing->second.folder) return Fail(kErrorAccessDenied);
    if (fail_if_exists) return Fail(kErrorFileExists);
    // Copying a file over itself fails once the target is known to exist.
    if (source == target) return Fail(kErrorSharingViolation);
    // Asking to write while sharing nothing conflicts with any open handle on the target, whatever
    // it does.
    if (ConflictsWithOpens(*existing->second.data, ModeOf(kGenericWrite, 0)))
      return Fail(kErrorSharingViolation);
    // Overwriting keeps the target's attributes and sends no change notice.
    existing->second.data->bytes = from_data.bytes;
    existing->second.data->last_write = from_data.last_write;
    return Succeed(), true;
  }
  auto parent = m.files.find(ParentFolder(target));
  if (IsDriveRoot(target) || parent == m.files.end() || !parent->second.folder)
    return Fail(kErrorPathNotFound);
  auto copy = std::make_shared<FileData>();
  copy->bytes = from_data.bytes;
  copy->last_write = from_data.last_write;  // CopyFileW keeps the time
  m.files[target].data = std::move(copy);
  Succeed();
  return true;
}

std::uint32_t SimFiles::FileSize(std::wstring_view path) {
  Lock lk(m.mu);
  const FileNode* node = m.FindFile(path);
  // A missing file or a folder gives the all-ones size without setting the last error; larger
  // sizes keep only their low 32 bits.
  if (!node) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(node->data->bytes.size() & 0xFFFFFFFFu);
}

bool SimFiles::TempFileName(std::wstring_view folder, std::wstring_view prefix,
                            std::wstring* path) {
  Lock lk(m.mu);
  const std::wstring folder_key = NormalisePath(folder);
  auto it = m.files.find(folder_key);
  if (it == m.files.end() || !it->second.folder) return Fail(kErrorDirectory);
  std::wstring base(folder);
  while (base.size() > 1 && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
  // Only the first three characters of the prefix are used.
  const std::wstring stem = std::wstring(prefix.substr(0, std::min<std::size_t>(prefix.size(), 3)));
  // As GetTempFileNameW: numbers from the tick count on, the first free one
  // wins; 0 is never used.
  if (m.next_temp_unique == 0) m.next_temp_unique = static_cast<std::uint32_t>(m.now_ms & 0xFFFF);
  for (int tries = 0; tries < 0x10000; ++tries) {
    const std::uint32_t unique = m.next_temp_unique;
    // The counter wraps within 16 bits, and the loop gives up after 65536 tries when every name is
    // taken.
    m.next_temp_unique = (m.next_temp_unique + 1) & 0xFFFF;
    if (unique == 0) continue;
    wchar_t digits[8] = {};
    // Four uppercase hex digits: prefix "abcd" and number 0x1A give "abc001A.tmp".
    std::swprintf(digits, 8, L"%04X", unique);
    const std::wstring candidate = base + L"\\" + stem + digits + L".tmp";
    const std::wstring key = NormalisePath(candidate);
    if (m.files.count(key)) continue;
    auto data = std::make_shared<FileData>();
    data->last_write = m.FileTimeNow();
    // The file is made empty at once so the name stays taken.
    m.files[key].data = std::move(data);
    *path = candidate;
    Succeed();
    return true;
  }
  return Fail(kErrorFileExists);
}

bool SimFiles::IsLocalVolume(std::wstring_view root) {
  Lock lk(m.mu);
  // Only the "X:\" form names a mount point.
  if (root.size() != 3 || root[1] != L':' || root[2] != L'\\' ||
      !std::iswalpha(static_cast<std::wint_t>(root[0])))
    return Fail(kErrorInvalidName);
  const wchar_t letter = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(root[0])));
  // The drive must exist as a root folder on the simulated disk.
  auto it = m.files.find(std::wstring{letter, L':'});
  if (it == m.files.end()) return Fail(kErrorFileNotFound);
  // A network drive is refused as a local volume.
  if (m.network_drives.find(letter) != std::wstring::npos) return Fail(kErrorInvalidParameter);
  Succeed();
  return true;
}

namespace {

class SimFolderWatch final : public FolderWatch, public Handle {
 public:
  using Handle::Handle;
  bool Rearm() override {
    Lock lk(m.mu);
    auto& watch = static_cast<FolderWatchObject&>(*object);
    // The watch becomes set again exactly when a change came while it was set, and the pending
    // mark is cleared.
    watch.set = std::exchange(watch.pending, false);
    if (watch.set) m.Reevaluate();
    return true;
  }
};

}  // namespace

std::unique_ptr<FolderWatch> SimFiles::WatchFolder(std::wstring_view folder, std::uint32_t filter) {
  Lock lk(m.mu);
  const std::wstring key = NormalisePath(folder);
  auto it = m.files.find(key);
  if (it == m.files.end() || !it->second.folder) {
    Fail(kErrorFileNotFound);
    return nullptr;
  }
  auto watch = std::make_shared<FolderWatchObject>();
  watch->folder = key;
  watch->filter = filter;
  // The machine keeps only a weak reference; dropping the returned handle lets NotifyFolderChange
  // prune the watch.
  m.folder_watches.push_back(watch);
  Succeed();
  return std::make_unique<SimFolderWatch>(m, std::move(watch));
}

// --- SimMachine ----------------------------------------------------------------

void SimMachine::WriteFile(std::wstring_view path, std::string bytes) {
  Lock lk(impl_->mu);
  const std::wstring key = NormalisePath(path);
  // Missing parent folders are made first, so a test can write anywhere.
  if (const std::wstring parent = ParentFolder(key); !parent.empty()) impl_->MakeFolders(parent);
  FileNode& node = impl_->files[key];
  node.folder = false;
  // A path that was a folder has no data, so it counts as newly created.
  const bool created = !node.data;
  if (created) node.data = std::make_shared<FileData>();
  const bool resized = node.data->bytes.size() != bytes.size();
  node.data->bytes = std::move(bytes);
  node.data->last_write = impl_->FileTimeNow();
  // The name notice goes out only for a new file and the size notice only when the length changed.
  impl_->NotifyFolderChange(
      key, kNotifyLastWrite | (created ? kNotifyFileName : 0) | (resized ? kNotifySize : 0));
}

bool SimMachine::FolderExists(std::wstring_view path) const {
  Lock lk(impl_->mu);
  auto it = impl_->files.find(NormalisePath(path));
  return it != impl_->files.end() && it->second.folder;
}

bool SimMachine::FileExists(std::wstring_view path) const {
  Lock lk(impl_->mu);
  return impl_->FindFile(path) != nullptr;
}

std::optional<std::string> SimMachine::ReadFileBytes(std::wstring_view path) const {
  Lock lk(impl_->mu);
  const FileNode* node = impl_->FindFile(path);
  if (!node) return std::nullopt;
  return node->data->bytes;
}

std::optional<FileTime> SimMachine::FileLastWriteTime(std::wstring_view path) const {
  Lock lk(impl_->mu);
  const FileNode* node = impl_->FindFile(path);
  if (!node) return std::nullopt;
  return node->data->last_write;
}

std::optional<std::uint32_t> SimMachine::FileAttributes(std::wstring_view path) const {
  Lock lk(impl_->mu);
  const FileNode* node = impl_->FindFile(path);
  if (!node) return std::nullopt;
  return node->data->attributes;
}

int SimMachine::OpenFileHandles(std::wstring_view path) const {
  Lock lk(impl_->mu);
  const FileNode* node = impl_->FindFile(path);
  return node ? static_cast<int>(node->data->opens.size()) : 0;
}

void SimMachine::FailOpens(std::wstring_view path, std::uint32_t error, int count) {
  Lock lk(impl_->mu);
  // A count of zero or less removes the scripted failure; a new one replaces any earlier one for
  // the path.
  if (count > 0)
    impl_->fail_opens[NormalisePath(path)] = {error, count};
  else
    impl_->fail_opens.erase(NormalisePath(path));
}

void SimMachine::FailWrites(std::wstring_view path, std::uint32_t error, int count) {
  Lock lk(impl_->mu);
  if (count > 0)
    impl_->fail_writes[NormalisePath(path)] = {error, count};
  else
    impl_->fail_writes.erase(NormalisePath(path));
}

void SimMachine::SlowWrites(std::wstring_view path, std::uint32_t ms, int count) {
  Lock lk(impl_->mu);
  // The delay in ms is kept where the other two lists keep an error, and each delayed write takes
  // one use.
  if (count > 0)
    impl_->slow_writes[NormalisePath(path)] = {ms, count};
  else
    impl_->slow_writes.erase(NormalisePath(path));
}

void SimMachine::SetDiskSpace(std::optional<std::uint64_t> free_bytes) {
  Lock lk(impl_->mu);
  // No value means unlimited space: Write and SetEnd then skip every space check.
  impl_->free_space = free_bytes;
}

std::optional<std::uint64_t> SimMachine::DiskSpace() const {
  Lock lk(impl_->mu);
  return impl_->free_space;
}

void SimMachine::AddNetworkDrive(wchar_t letter) {
  Lock lk(impl_->mu);
  const wchar_t lower = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(letter)));
  // Letters are kept lowercase and once each, and the drive's root folder is made.
  if (impl_->network_drives.find(lower) == std::wstring::npos) impl_->network_drives += lower;
  impl_->MakeFolders(std::wstring{lower, L':'});
}

}  // namespace zp::sim
