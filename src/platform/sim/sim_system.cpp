// Machine facts, the process's own settings, ANSI text and the process's
// end, as one simulated process sees them.
#include <nettle/sha1.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/nt_layout.h"
#include "platform/sim/sim_case_table.h"
#include "platform/sim/sim_views.h"

namespace zp::sim {

using namespace platform;  // the Windows constants read better unqualified here

namespace {

using Lock = std::unique_lock<std::mutex>;

}  // namespace

// --- System ------------------------------------------------------------------

std::uint32_t SimSystem::ProcessorCount() {
  return m.options.processors;
}

std::uint64_t SimSystem::ActiveProcessorMask() {
  const std::uint32_t n = m.options.processors;
  return n >= 64 ? ~0ull : (1ull << n) - 1;
}

OsVersion SimSystem::Version() {
  return m.options.version;
}

bool SimSystem::ComputerName(std::wstring* name) {
  *name = m.options.computer_name;
  return true;
}

bool SimSystem::UserName(std::wstring* name) {
  std::lock_guard<std::mutex> lk(m.mu);
  *name = m.Find(pid)->user;
  return !name->empty();
}

std::wstring SimSystem::CommandLine() {
  std::lock_guard<std::mutex> lk(m.mu);
  return m.Find(pid)->command_line;
}

std::wstring SimSystem::CurrentDirectory() {
  std::lock_guard<std::mutex> lk(m.mu);
  return m.Find(pid)->current_dir;
}

std::wstring SimSystem::CommonAppDataFolder() {
  return m.options.common_app_data;
}

std::wstring SimSystem::RoamingAppDataFolder() {
  std::lock_guard<std::mutex> lk(m.mu);
  const std::wstring& user = m.Find(pid)->user;
  if (!m.options.roaming_app_data_resolves || user.empty()) return {};
  return RoamingAppDataOf(user);
}

std::wstring SimSystem::TempFolder() {
  std::lock_guard<std::mutex> lk(m.mu);
  return TempFolderOf(m.Find(pid)->user);
}

std::wstring SimSystem::WindowsFolder() {
  return L"C:\\Windows";
}

std::wstring SimSystem::SystemFolder() {
  return L"C:\\Windows\\system32";
}

std::uint16_t SimSystem::UserUiLanguage() {
  return m.options.ui_language;
}

std::optional<std::uint32_t> SimSystem::MemoryLoad() {
  std::lock_guard<std::mutex> lk(m.mu);
  return m.memory_load;
}

// The ISO names of the languages a test is likely to pick; others have none,
// as a language the system does not know.
std::wstring SimSystem::LocaleInfo(std::uint16_t language, std::uint32_t type,
                                   std::size_t max_chars) {
  struct Names {
    std::uint16_t id;
    const wchar_t* language;
    const wchar_t* country;
  };
  static constexpr Names kLanguages[] = {
      {0x0404, L"zh", L"TW"}, {0x0407, L"de", L"DE"}, {0x0409, L"en", L"US"},
      {0x040C, L"fr", L"FR"}, {0x0410, L"it", L"IT"}, {0x0411, L"ja", L"JP"},
      {0x0412, L"ko", L"KR"}, {0x0413, L"nl", L"NL"}, {0x0416, L"pt", L"BR"},
      {0x0804, L"zh", L"CN"}, {0x0809, L"en", L"GB"}, {0x0816, L"pt", L"PT"},
      {0x0C0A, L"es", L"ES"},
  };
  for (const Names& names : kLanguages) {
    if (names.id != language) continue;
    std::wstring text;
    if (type == kLocaleIso639LanguageName) text = names.language;
    if (type == kLocaleIso3166CountryName) text = names.country;
    // GetLocaleInfoW fails when the text and its terminator do not fit.
    if (text.size() + 1 > max_chars) return {};
    return text;
  }
  return {};
}

ResourceResult SimSystem::ReadOwnResource(std::wstring_view name, std::vector<std::byte>* bytes,
                                          std::uint32_t* error) {
  std::lock_guard<std::mutex> lk(m.mu);
  bytes->clear();
  *error = kErrorSuccess;
  const auto found = m.resources.find(Lower(name));
  if (found != m.resources.end() && found->second.failure != ResourceResult::kLoaded) {
    *error = found->second.error;
    return found->second.failure;
  }
  if (found == m.resources.end() || !found->second.exists) {
    *error = kErrorResourceNameNotFound;
    return ResourceResult::kNotFound;
  }
  if (found->second.bytes.empty()) return ResourceResult::kEmpty;
  for (char c : found->second.bytes) bytes->push_back(static_cast<std::byte>(c));
  return ResourceResult::kLoaded;
}

bool SimSystem::Sha1(std::span<const std::byte> data, Sha1Digest* digest) {
  sha1_ctx context;
  sha1_init(&context);
  sha1_update(&context, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()));
  sha1_digest(&context, digest->size(), digest->data());
  return true;
}

bool SimSystem::FileVersion(std::wstring_view path, VersionStrings* strings) {
  std::lock_guard<std::mutex> lk(m.mu);
  const std::wstring key = NormalisePath(path);
  ++m.file_version_reads[key];
  const auto found = m.file_versions.find(key);
  if (found == m.file_versions.end()) return false;
  *strings = found->second;
  return true;
}

void SimMachine::SetFileVersion(std::wstring_view path, VersionStrings strings) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->file_versions[NormalisePath(path)] = std::move(strings);
}

int SimMachine::FileVersionReads(std::wstring_view path) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  const auto found = impl_->file_version_reads.find(NormalisePath(path));
  return found == impl_->file_version_reads.end() ? 0 : found->second;
}

// GetLogicalProcessorInformation: cores of two hyperthreads (a lone one
// when the count is odd), each with L1 and L2, then one L3, one package and
// one NUMA node spanning everything.
std::uint32_t SimSystem::LogicalProcessorInformation(void* buffer, std::uint32_t* length) {
  namespace lp = nt::logical_processor;
  if (!m.options.logical_processor_information_available) return kErrorCallNotImplemented;
  const std::uint32_t n = m.options.processors;
  const std::uint64_t all = n >= 64 ? ~0ull : (1ull << n) - 1;
  struct Record {
    std::uint64_t mask;
    std::uint32_t relationship;
    std::uint8_t byte0;  // core flags, cache level or node number's low byte
    std::uint32_t cache_size;
  };
  std::vector<Record> records;
  for (std::uint32_t first = 0; first < n; first += 2) {
    const std::uint32_t width = std::min<std::uint32_t>(2, n - first);
    const std::uint64_t mask = ((1ull << width) - 1) << first;
    records.push_back(
        {mask, lp::kRelationProcessorCore, width == 2 ? std::uint8_t{1} : std::uint8_t{0}, 0});
    records.push_back({mask, lp::kRelationCache, 1, 32u << 10});
    records.push_back({mask, lp::kRelationCache, 2, 512u << 10});
  }
  records.push_back({all, lp::kRelationCache, 3, 8u << 20});
  records.push_back({all, lp::kRelationProcessorPackage, 0, 0});
  records.push_back({all, lp::kRelationNumaNode, 0, 0});

  const auto needed = static_cast<std::uint32_t>(records.size() * lp::kSize);
  {
    std::lock_guard<std::mutex> lk(m.mu);
    ++m.logical_processor_queries;
  }
  if (!buffer || *length < needed || m.options.logical_processor_information_always_short) {
    *length = needed;
    return kErrorInsufficientBuffer;
  }
  auto* base = static_cast<unsigned char*>(buffer);
  std::memset(base, 0, needed);
  for (std::size_t i = 0; i < records.size(); ++i) {
    unsigned char* at = base + i * lp::kSize;
    const Record& r = records[i];
    nt::Store<std::uint64_t>(at, lp::kProcessorMask, r.mask);
    nt::Store<std::uint32_t>(at, lp::kRelationship, r.relationship);
    nt::Store<std::uint8_t>(at, lp::kCacheLevel, r.byte0);
    if (r.relationship == lp::kRelationCache) {
      // CACHE_DESCRIPTOR: associativity, line size, size, type (unified).
      nt::Store<std::uint8_t>(at, lp::kCacheLevel + 1, 8);
      nt::Store<std::uint16_t>(at, lp::kCacheLevel + 2, 64);
      nt::Store<std::uint32_t>(at, lp::kCacheLevel + 4, r.cache_size);
      nt::Store<std::uint32_t>(at, lp::kCacheLevel + 8, 0);
    }
  }
  *length = needed;
  return kErrorSuccess;
}

// --- ANSI code page ------------------------------------------------------------
// The machine's ANSI code page is 1252: Latin-1, except that 0x80-0x9F hold
// the typographic characters. The five bytes 1252 leaves undefined map to
// the C1 controls of the same value, as Windows maps them. Characters 1252
// lacks become '?', the code page's default character; the best-fit
// substitutions Windows also makes (an accented letter outside 1252 to its
// base letter) are not modelled.

namespace {

constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

std::wstring SimSystem::AnsiToWide(std::span<const std::byte> text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (std::byte b : text) {
    const auto c = std::to_integer<unsigned>(b);
    wide += static_cast<wchar_t>(c >= 0x80 && c < 0xA0 ? kCp1252High[c - 0x80] : c);
  }
  return wide;
}

std::vector<std::byte> SimSystem::WideToAnsi(std::wstring_view text) {
  std::vector<std::byte> bytes;
  bytes.reserve(text.size());
  for (wchar_t w : text) {
    const auto c = static_cast<std::uint32_t>(w);
    std::uint32_t out = '?';
    if (c < 0x80 || (c >= 0xA0 && c < 0x100)) {
      out = c;
    } else {
      for (std::size_t i = 0; i < kCp1252High.size(); ++i)
        if (kCp1252High[i] == c) out = static_cast<std::uint32_t>(0x80 + i);
    }
    bytes.push_back(static_cast<std::byte>(out));
  }
  return bytes;
}

void SimSystem::UpperCase(std::span<wchar_t> text) {
  OrdinalUpperCase(text);
}

void SimSystem::LowerCase(std::span<wchar_t> text) {
  OrdinalLowerCase(text);
}

bool SimSystem::EnablePrivilege(std::wstring_view name) {
  std::lock_guard<std::mutex> lk(m.mu);
  m.Find(pid)->privileges.emplace_back(name);
  return true;
}

bool SimSystem::SetShutdownParameters(std::uint32_t level, std::uint32_t flags) {
  std::lock_guard<std::mutex> lk(m.mu);
  m.Find(pid)->shutdown_parameters = std::make_pair(level, flags);
  return true;
}

std::uint32_t SimSystem::SetThreadExecutionState(std::uint32_t flags) {
  std::lock_guard<std::mutex> lk(m.mu);
  auto& calls = m.Find(pid)->execution_state_calls;
  // The state of a thread that never asked is ES_CONTINUOUS alone.
  const std::uint32_t previous = calls.empty() ? kEsContinuous : calls.back().flags;
  calls.push_back({flags, m.now_ms});
  return previous;
}

bool SimSystem::LoadSystemLibrary(std::wstring_view name) {
  static constexpr std::array<std::wstring_view, 4> kKnown = {L"psapi.dll", L"ntdll.dll",
                                                              L"kernel32.dll", L"powrprof.dll"};
  std::lock_guard<std::mutex> lk(m.mu);
  const std::wstring lower = Lower(name);
  if (std::find(kKnown.begin(), kKnown.end(), lower) == kKnown.end()) return false;
  m.Find(pid)->libraries.push_back(lower);
  return true;
}

void SimSystem::SetCrashHandler(std::function<bool()> handler) {
  {
    std::unique_lock<std::mutex> lk(m.mu);
    // As the real backend's lock does: a handler running on another thread
    // finishes (it normally ends the process) before it is replaced.
    // A process that has ended (the handler ended it) waits for nothing.
    // The caller is often a destructor: a kill meanwhile ends the wait
    // rather than throw out of it.
    SimThread* self = m.Current();
    const bool finishing = self->finishing;
    self->finishing = true;
    while (m.Find(pid)->running && m.Find(pid)->crash_handlers_running > 0) m.Sleep(lk, 1);
    self->finishing = finishing;
    std::swap(m.Find(pid)->crash_handler, handler);
  }
  // The handler replaced goes here, outside the lock: its captures may
  // hold handles, whose closing takes the lock.
}

void SimSystem::MessageBox(std::wstring_view text, std::wstring_view, std::uint32_t) {
  std::lock_guard<std::mutex> lk(m.mu);
  m.Find(pid)->message_boxes.emplace_back(text);
}

void SimSystem::ExitProcess(std::uint32_t code) {
  Lock lk(m.mu);
  m.EndProcess(*m.Find(pid), code);
  const bool driver = m.Current()->driver;
  lk.unlock();
  if (driver) throw ProcessExited{code};
  throw ThreadUnwind{};
}

}  // namespace zp::sim
