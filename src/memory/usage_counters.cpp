/*
 * Keeps the usage totals as little-endian values under HKCU\Software\Corvanta in the 64-bit
 * registry view, opening the key anew for every read or write. Add is the read-modify-write path:
 * Lock, Read, Write, release, then Signal. The named events and mutex are made once in the
 * constructor and may stay null, which skips signalling or locking. DailyReset runs before today's
 * total is added, so a new date clears it first.
 */
#include "memory/usage_counters.h"

#include <vector>

#include "log/debug_trace.h"

namespace zp::memory {

namespace {

// Little-endian: 0x01020304 gives the bytes 04 03 02 01, the layout a REG_DWORD holds.
std::vector<std::byte> DwordBytes(std::uint32_t value) {
  std::vector<std::byte> bytes(4);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
  return bytes;
}

constexpr std::uint32_t kReadAccess = platform::kKeyQueryValue | platform::kKeyWow64_64Key;
constexpr std::uint32_t kWriteAccess = platform::kKeySetValue | platform::kKeyWow64_64Key;

std::vector<std::byte> Qword(std::uint64_t value) {
  std::vector<std::byte> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
  return out;
}

// Calls `make` once more when the first result is null, and returns the second result whatever it
// is.
template <typename Make>
auto CreateTwice(Make make) {
  auto object = make();
  if (!object) object = make();
  return object;
}

}  // namespace

UsageCounters::UsageCounters(platform::Platform& platform) : platform_(platform) {
  changed_ = CreateTwice([&] { return platform.sync.CreateEvent(kCountersChanged, false, false); });
  changed2_ =
      CreateTwice([&] { return platform.sync.CreateEvent(kCountersChanged2, false, false); });
  mutex_ = CreateTwice([&] { return platform.sync.CreateMutex(kCountersMutex, false); });
}

UsageCounters::~UsageCounters() = default;

void UsageCounters::Signal() {
  if (changed_) changed_->Set();
  if (changed2_) changed2_->Set();
}

std::uint64_t UsageCounters::Read(std::wstring_view name) {
  std::uint32_t error = 0;
  auto key = platform_.registry.OpenKey(platform::RegistryRoot::kCurrentUser, kCountersKey,
                                        kReadAccess, &error);
  // A missing key or value reads as 0, so the first Add of a counter starts from zero.
  if (!key) return 0;
  std::uint32_t type = 0;
  std::vector<std::byte> data;
  if (key->QueryValue(name, &type, &data) != platform::kErrorSuccess) return 0;
  std::uint64_t value = 0;
  // Little-endian assembly: the bytes 2C 01 give 300; bytes after the eighth are ignored, and no
  // bytes give 0.
  for (std::size_t i = 0; i < data.size() && i < 8; ++i) {
    value |= static_cast<std::uint64_t>(data[i]) << (8 * i);
  }
  return value;
}

bool UsageCounters::Write(std::wstring_view name, std::uint64_t value) {
  std::uint32_t error = 0;
  auto key = platform_.registry.CreateKey(platform::RegistryRoot::kCurrentUser, kCountersKey,
                                          kWriteAccess, &error);
  return key && key->SetValue(name, platform::kRegQword, Qword(value)) == platform::kErrorSuccess;
}

bool UsageCounters::Lock(std::wstring_view name) {
  if (!mutex_) return false;
  const std::uint32_t result =
      platform_.sync.Wait(*mutex_, mutex_stuck_ ? 0 : kCountersMutexWaitMs);
  // Another thread or process holding the mutex when it ended leaves it
  // abandoned; the values are still whole, so that counts as acquired.
  if (result == platform::kWaitObject0 || result == platform::kWaitAbandoned0) {
    mutex_stuck_ = false;
    return true;
  }
  // The warning is traced once per stuck spell; a wait that fails other than by timeout returns
  // false without tracing or changing the flag.
  if (result == platform::kWaitTimeout && !mutex_stuck_) {
    mutex_stuck_ = true;
    log::Trace(platform_.debug,
               L"WARNING: Usage counters mutex held elsewhere for %u ms, updating %s without it",
               kCountersMutexWaitMs, std::wstring(name));
  }
  return false;
}

bool UsageCounters::Add(std::wstring_view name, std::uint64_t amount) {
  const bool locked = Lock(name);
  const bool written = Write(name, Read(name) + amount);
  // The mutex is released only when Lock took it; readers are signalled even when the write
  // failed.
  if (locked) mutex_->Release();
  Signal();
  return written;
}

bool UsageCounters::SetTime(std::wstring_view name, platform::FileTime time) {
  const bool written = Write(name, time);
  Signal();
  return written;
}

bool UsageCounters::DailyReset() {
  // The day of the month alone would take the same day a month later for
  // today; the whole date is kept beside it.
  const platform::CivilDate date = platform_.clock.LocalDate();
  // Packs the date as yyyymmdd: the year times 10000, plus the month times 100, plus the day.
  const std::uint32_t today = date.year * 10'000 + date.month * 100 + date.day;
  log::Trace(platform_.debug, L"Loading %s %s", std::wstring(L"HKCU\\") + kCountersKey,
             L"TrimvaneLastDateDay");
  const std::optional<std::uint32_t> stored_day = ReadDword(kLastDayValue);
  const std::optional<std::uint32_t> stored_date = ReadDword(kLastDateValue);
  if (!stored_day)
    log::Trace(platform_.debug, L"Trimvane 'today' not initialized, initializing ...");
  // An empty optional never equals a number, so a missing or non-DWORD stored value forces the
  // reset.
  if (stored_day == date.day && stored_date == today) return false;
  // Also the first time: no day stored is a day changed.
  log::Trace(platform_.debug, L"Trimvane 'today' changed, resetting today counters to zero");
  std::uint32_t error = 0;
  auto key = platform_.registry.CreateKey(platform::RegistryRoot::kCurrentUser, kCountersKey,
                                          kWriteAccess, &error);
  if (!key) return false;
  key->SetValue(kLastDayValue, platform::kRegDword, DwordBytes(date.day));
  key->SetValue(kLastDateValue, platform::kRegDword, DwordBytes(today));
  // Only today's total is removed; the overall TrimvaneMegabytes stays.
  key->DeleteValue(L"TrimvaneMegabytesToday");
  return true;
}

std::optional<std::uint32_t> UsageCounters::ReadDword(std::wstring_view name) {
  std::uint32_t error = 0;
  auto key = platform_.registry.OpenKey(platform::RegistryRoot::kCurrentUser, kCountersKey,
                                        kReadAccess, &error);
  if (!key) return std::nullopt;
  std::uint32_t type = 0;
  std::vector<std::byte> data;
  // A value of any size but four bytes, such as a QWORD, counts as unset.
  if (key->QueryValue(name, &type, &data) != platform::kErrorSuccess || data.size() != 4) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::to_integer<std::uint32_t>(data[i]) << (8 * i);
  return value;
}

// The result reflects only the overall total's write; today's Add result is dropped.
bool UsageCounters::AddTrimmedMegabytes(std::uint64_t megabytes) {
  DailyReset();
  Add(L"TrimvaneMegabytesToday", megabytes);
  return Add(L"TrimvaneMegabytes", megabytes);
}

void UsageCounters::RecordRestraints(std::uint32_t count, std::uint64_t duration_ms,
                                     std::uint32_t threads) {
  // Zero restraints touch nothing, not even the last restraint time.
  if (count == 0) return;
  AddRestraints(count);
  AddDuration(duration_ms);
  // One thread count per restraint: three restraints of an eight-thread process add 24.
  AddThreads(threads * count);
  SetLastRestraintTime(platform_.clock.SystemTimeAsFileTime());
}

}  // namespace zp::memory
