// The simulated registry: HKEY_LOCAL_MACHINE shared by every process,
// HKEY_CURRENT_USER per account, keys and value names case-insensitive,
// values kept as typed bytes. There is one view, so the 64-bit-view flag is
// accepted and ignored.
#include <stdexcept>

#include "platform/sim/sim_views.h"

namespace zp::sim {

using namespace platform;

namespace {

using Lock = std::lock_guard<std::mutex>;

// Returned by OpenKey and CreateKey when RegistryKeyPath rejects the path, which happens only when
// the path begins with a backslash.
constexpr std::uint32_t kErrorBadPathname = 161;

// A handle to one key by its full path string, not a pointer to its node: every call looks the key
// up again in m_.registry under the machine lock and reports kErrorFileNotFound if the node is
// gone. The access mask given at open time is tested on each call.
class SimRegistryKey final : public RegistryKey {
 public:
  // key is the normalised path RegistryKeyPath built; access is kept as the caller asked for it
  // and tested per call.
  SimRegistryKey(Machine& m, std::wstring key, std::uint32_t access)
      : m_(m), key_(std::move(key)), access_(access) {}

  std::uint32_t QueryValue(std::wstring_view name, std::uint32_t* type,
                           std::vector<std::byte>* data) override {
    Lock lk(m_.mu);
    // data is emptied before any check, so every failing return leaves it empty; *type is written
    // only on success.
    data->clear();
    // Reading needs kKeyQueryValue in the open mask, and this is checked before the key's
    // existence.
    if ((access_ & kKeyQueryValue) == 0) return kErrorAccessDenied;
    const RegistryKeyNode* node = Node();
    if (!node) return kErrorFileNotFound;
    // Values are stored under the Lower form of their name, so the lookup passes the name through
    // Lower too.
    auto it = node->values.find(Lower(name));
    if (it == node->values.end()) return kErrorFileNotFound;
    *type = it->second.type;
    *data = it->second.bytes;
    return kErrorSuccess;
  }

  std::uint32_t SetValue(std::wstring_view name, std::uint32_t type,
                         std::span<const std::byte> data) override {
    Lock lk(m_.mu);
    if ((access_ & kKeySetValue) == 0) return kErrorAccessDenied;
    // The scripted write failure is checked after access but before the key lookup, so it fires,
    // and spends one of its count, even when the key no longer exists.
    if (const auto error = ScriptedFailure(m_.registry_value_write_failures, name)) return *error;
    RegistryKeyNode* node = Node();
    if (!node) return kErrorFileNotFound;
    // operator[] creates the value entry on first write; the spelling of that first write is kept
    // as its name, and later writes with other casing keep it while type and bytes are always
    // replaced.
    RegistryValueData& value = node->values[Lower(name)];
    if (value.name.empty()) value.name = std::wstring(name);
    value.type = type;
    value.bytes.assign(data.begin(), data.end());
    return kErrorSuccess;
  }

  std::uint32_t DeleteValue(std::wstring_view name) override {
    Lock lk(m_.mu);
    if ((access_ & kKeySetValue) == 0) return kErrorAccessDenied;
    // Same order as SetValue: access, then a scripted delete failure, then existence of the key.
    if (const auto error = ScriptedFailure(m_.registry_value_delete_failures, name)) return *error;
    RegistryKeyNode* node = Node();
    if (!node) return kErrorFileNotFound;
    // erase returns how many entries it removed, so an absent value reports kErrorFileNotFound
    // rather than success.
    return node->values.erase(Lower(name)) ? kErrorSuccess : kErrorFileNotFound;
  }

 private:
  // The error of a failure scripted for the value, used up by one call.
  std::optional<std::uint32_t> ScriptedFailure(
      std::map<std::wstring, std::pair<std::uint32_t, int>>& failures,
      std::wstring_view name) const {
    // Failures are keyed by the full key path, a backslash and the Lower name, the same form
    // FailRegistryValueWrites and FailRegistryValueDeletes build: key hklm\software\x with value
    // foo gives hklm\software\x\foo.
    auto failure = failures.find(key_ + L"\\" + Lower(name));
    if (failure == failures.end()) return std::nullopt;
    const std::uint32_t error = failure->second.first;
    // The pair's second is the remaining count: each hit decrements it and the entry goes once it
    // reaches zero or below. A count of 2 fails two calls and lets the third through; a count of 0
    // or less still fails once.
    if (--failure->second.second <= 0) failures.erase(failure);
    return error;
  }

  // Looked up fresh each time; the returned pointer is used only inside the locked call that got
  // it.
  RegistryKeyNode* Node() const {
    auto it = m_.registry.find(key_);
    return it == m_.registry.end() ? nullptr : &it->second;
  }

  Machine& m_;
  std::wstring key_;
  std::uint32_t access_;
};

// Whether `key` is `rule` or lies below it.
bool AtOrBelow(const std::wstring& key, const std::wstring& rule) {
  // The separator is appended before the prefix test, so rule hklm\soft matches hklm\soft and
  // hklm\soft\x but not hklm\software.
  return key == rule || key.starts_with(rule + L"\\");
}

// An unknown pid gives an empty user instead of failing, and that empty user still goes into the
// HKEY_CURRENT_USER prefix.
std::wstring UserOf(const Machine& m, Pid pid) {
  const SimProcess* p = m.Find(pid);
  return p ? p->user : std::wstring();
}

// The key path, or the parents of it that do not exist yet, created.
void CreateChain(Machine& m, const std::wstring& key) {
  // Each path ParentFolder yields, up to the first empty one, is touched with operator[]: nodes
  // that exist keep their values, missing ones are created empty.
  for (std::wstring k = key; !k.empty(); k = ParentFolder(k)) m.registry[k];
}

// Test-side setup: resolves the path, throws std::invalid_argument for a leading backslash, and
// creates the key with its parents so a value can be set without a CreateKey first.
RegistryKeyNode& KeyForHelper(Machine& m, RegistryRoot root, std::wstring_view user,
                              std::wstring_view path) {
  const auto key = RegistryKeyPath(root, user, path);
  if (!key) throw std::invalid_argument("a registry path starts with a backslash");
  CreateChain(m, *key);
  return m.registry[*key];
}

// Read-only lookup for the test accessors: a bad path, a missing key or a missing value all give
// nullptr, and nothing is created.
const RegistryValueData* FindValue(const Machine& m, RegistryRoot root, std::wstring_view user,
                                   std::wstring_view path, std::wstring_view name) {
  const auto key = RegistryKeyPath(root, user, path);
  if (!key) return nullptr;
  auto it = m.registry.find(*key);
  if (it == m.registry.end()) return nullptr;
  auto value = it->second.values.find(Lower(name));
  return value == it->second.values.end() ? nullptr : &value->second;
}

}  // namespace

std::optional<std::wstring> RegistryKeyPath(RegistryRoot root, std::wstring_view user,
                                            std::wstring_view path) {
  if (!path.empty() && path.front() == L'\\') return std::nullopt;
  std::wstring key;
  switch (root) {
    case RegistryRoot::kLocalMachine:
      key = L"hklm";
      break;
    case RegistryRoot::kClassesRoot:
      key = L"hkcr";
      break;
    case RegistryRoot::kCurrentUser:
      key = L"hkcu\\" + Lower(user);
      break;
  }
  std::wstring rest = Lower(path);
  while (!rest.empty() && rest.back() == L'\\') rest.pop_back();
  if (!rest.empty()) key += L"\\" + rest;
  return key;
}

// Encodes little-endian UTF-16, two bytes per unit, with an optional zero unit at the end; code
// points above 0xFFFF become surrogate pairs. For U+1F600, 0x1F600 - 0x10000 = 0xF600, the high
// unit is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
std::vector<std::byte> Utf16Bytes(std::wstring_view text, bool terminator) {
  std::vector<std::byte> bytes;
  auto unit = [&](std::uint32_t u) {
    bytes.push_back(static_cast<std::byte>(u & 0xFF));
    bytes.push_back(static_cast<std::byte>((u >> 8) & 0xFF));
  };
  for (wchar_t w : text) {
    const auto c = static_cast<std::uint32_t>(w);
    if (c > 0xFFFF) {  // wchar_t is UTF-32 off Windows
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  if (terminator) unit(0);
  return bytes;
}

// Decodes little-endian UTF-16 up to the first zero unit or the end of the bytes, ignoring a
// trailing odd byte; an unpaired surrogate passes through as one character.
std::wstring FromUtf16Bytes(const std::vector<std::byte>& bytes) {
  std::wstring text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::uint32_t u = std::to_integer<std::uint32_t>(bytes[i]) |
                      (std::to_integer<std::uint32_t>(bytes[i + 1]) << 8);
    if (u == 0) break;
    if constexpr (sizeof(wchar_t) == 4) {
      // A pair is joined only when four bytes remain and the second unit is a low surrogate; the
      // extra i += 2 then skips the low unit.
      if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
        const std::uint32_t low = std::to_integer<std::uint32_t>(bytes[i + 2]) |
                                  (std::to_integer<std::uint32_t>(bytes[i + 3]) << 8);
        if (low >= 0xDC00 && low < 0xE000) {
          // The inverse of Utf16Bytes: 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
          i += 2;
        }
      }
    }
    text += static_cast<wchar_t>(u);
  }
  return text;
}

// --- Registry view -------------------------------------------------------------

std::unique_ptr<RegistryKey> SimRegistry::OpenKey(RegistryRoot root, std::wstring_view path,
                                                  std::uint32_t access, std::uint32_t* error) {
  // UserOf resolves the view's pid to its account so HKEY_CURRENT_USER paths land under that
  // account.
  Lock lk(m.mu);
  const auto key = RegistryKeyPath(root, UserOf(m, pid), path);
  if (!key) {
    *error = kErrorBadPathname;
    return nullptr;
  }
  // The root keys always exist.
  if (*key == *RegistryKeyPath(root, UserOf(m, pid), L"")) CreateChain(m, *key);
  // Unlike CreateKey, a missing key is an error here and nothing is created.
  if (!m.registry.count(*key)) {
    *error = kErrorFileNotFound;
    return nullptr;
  }
  // Denial applies to this exact key, not its subkeys, and any bit shared between the denied mask
  // and the requested access fails the open. A denied kKeySetValue blocks a request for
  // kKeyQueryValue | kKeySetValue but not one for kKeyQueryValue alone.
  if (auto denied = m.registry_denied.find(*key);
      denied != m.registry_denied.end() && (denied->second & access) != 0) {
    *error = kErrorAccessDenied;
    return nullptr;
  }
  *error = kErrorSuccess;
  return std::make_unique<SimRegistryKey>(m, *key, access);
}

std::unique_ptr<RegistryKey> SimRegistry::CreateKey(RegistryRoot root, std::wstring_view path,
                                                    std::uint32_t access, std::uint32_t* error) {
  Lock lk(m.mu);
  const auto key = RegistryKeyPath(root, UserOf(m, pid), path);
  if (!key) {
    *error = kErrorBadPathname;
    return nullptr;
  }
  // Create failures cover the rule key and everything under it, unlike denials; the first matching
  // rule in map order decides the error, and they are checked before access denial.
  for (const auto& [rule, rule_error] : m.registry_create_failures) {
    if (AtOrBelow(*key, rule)) {
      *error = rule_error;
      return nullptr;
    }
  }
  if (auto denied = m.registry_denied.find(*key);
      denied != m.registry_denied.end() && (denied->second & access) != 0) {
    *error = kErrorAccessDenied;
    return nullptr;
  }
  // Creating a key that exists is not an error: CreateChain leaves existing nodes and their values
  // intact.
  CreateChain(m, *key);
  *error = kErrorSuccess;
  return std::make_unique<SimRegistryKey>(m, *key, access);
}

// --- SimMachine ----------------------------------------------------------------

void SimMachine::SetRegistryValue(RegistryRoot root, std::wstring_view user, std::wstring_view path,
                                  std::wstring_view name, std::uint32_t type,
                                  std::vector<std::byte> bytes) {
  Lock lk(impl_->mu);
  // KeyForHelper creates the key and its parents if needed, and operator[] creates the value; the
  // first spelling of the name is kept, as in SimRegistryKey::SetValue.
  RegistryValueData& value = KeyForHelper(*impl_, root, user, path).values[Lower(name)];
  if (value.name.empty()) value.name = std::wstring(name);
  value.type = type;
  value.bytes = std::move(bytes);
}

std::optional<SimMachine::RegistryData> SimMachine::RegistryValue(RegistryRoot root,
                                                                  std::wstring_view user,
                                                                  std::wstring_view path,
                                                                  std::wstring_view name) const {
  Lock lk(impl_->mu);
  const RegistryValueData* value = FindValue(*impl_, root, user, path, name);
  if (!value) return std::nullopt;
  // Type and bytes are returned by value, so the caller holds nothing pointing into the locked
  // map.
  return RegistryData{value->type, value->bytes};
}

void SimMachine::SetRegistryString(RegistryRoot root, std::wstring_view user,
                                   std::wstring_view path, std::wstring_view name,
                                   std::wstring_view text) {
  // Stored with a zero terminator unit; for text ab that is six bytes: a's unit, b's unit, then 0,
  // 0. SetRegistryValue takes the lock itself, so none is taken here.
  SetRegistryValue(root, user, path, name, kRegSz, Utf16Bytes(text, true));
}

std::optional<std::wstring> SimMachine::RegistryString(RegistryRoot root, std::wstring_view user,
                                                       std::wstring_view path,
                                                       std::wstring_view name) const {
  Lock lk(impl_->mu);
  const RegistryValueData* value = FindValue(*impl_, root, user, path, name);
  // Only kRegSz values are read back; text stored under any other type gives nullopt.
  if (!value || value->type != kRegSz) return std::nullopt;
  return FromUtf16Bytes(value->bytes);
}

void SimMachine::SetRegistryDword(RegistryRoot root, std::wstring_view user, std::wstring_view path,
                                  std::wstring_view name, std::uint32_t value) {
  std::vector<std::byte> bytes(4);
  // Little-endian: 0x11223344 becomes the bytes 44 33 22 11.
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
  SetRegistryValue(root, user, path, name, kRegDword, std::move(bytes));
}

std::optional<std::uint32_t> SimMachine::RegistryDword(RegistryRoot root, std::wstring_view user,
                                                       std::wstring_view path,
                                                       std::wstring_view name) const {
  Lock lk(impl_->mu);
  const RegistryValueData* value = FindValue(*impl_, root, user, path, name);
  // A kRegDword value of any size other than four bytes gives nullopt rather than a partial
  // number.
  if (!value || value->type != kRegDword || value->bytes.size() != 4) return std::nullopt;
  std::uint32_t out = 0;
  for (std::size_t i = 0; i < 4; ++i)
    out |= std::to_integer<std::uint32_t>(value->bytes[i]) << (8 * i);
  return out;
}

bool SimMachine::RegistryKeyExists(RegistryRoot root, std::wstring_view user,
                                   std::wstring_view path) const {
  Lock lk(impl_->mu);
  const auto key = RegistryKeyPath(root, user, path);
  // A bad path just reports false; unlike the setters this never throws.
  return key && impl_->registry.count(*key) > 0;
}

void SimMachine::FailRegistryCreates(RegistryRoot root, std::wstring_view user,
                                     std::wstring_view path, std::uint32_t error) {
  Lock lk(impl_->mu);
  const auto key = RegistryKeyPath(root, user, path);
  if (!key) throw std::invalid_argument("a registry path starts with a backslash");
  // An error of 0 clears the rule for this exact key; any other value replaces it. CreateKey
  // applies the rule to subkeys through AtOrBelow.
  if (error == 0)
    impl_->registry_create_failures.erase(*key);
  else
    impl_->registry_create_failures[*key] = error;
}

void SimMachine::FailRegistryValueWrites(RegistryRoot root, std::wstring_view user,
                                         std::wstring_view path, std::wstring_view name,
                                         std::uint32_t error, int count) {
  Lock lk(impl_->mu);
  const auto key = RegistryKeyPath(root, user, path);
  if (!key) throw std::invalid_argument("a registry path starts with a backslash");
  // Keyed as ScriptedFailure looks it up; setting it again replaces both the error and the
  // remaining count rather than adding to them.
  impl_->registry_value_write_failures[*key + L"\\" + Lower(name)] = {error, count};
}

void SimMachine::FailRegistryValueDeletes(RegistryRoot root, std::wstring_view user,
                                          std::wstring_view path, std::wstring_view name,
                                          std::uint32_t error, int count) {
  Lock lk(impl_->mu);
  const auto key = RegistryKeyPath(root, user, path);
  if (!key) throw std::invalid_argument("a registry path starts with a backslash");
  // Same key form and replacement as FailRegistryValueWrites, but read by DeleteValue.
  impl_->registry_value_delete_failures[*key + L"\\" + Lower(name)] = {error, count};
}

void SimMachine::DenyRegistryAccess(RegistryRoot root, std::wstring_view user,
                                    std::wstring_view path, std::uint32_t access) {
  Lock lk(impl_->mu);
  const auto key = RegistryKeyPath(root, user, path);
  if (!key) throw std::invalid_argument("a registry path starts with a backslash");
  // Access 0 lifts the denial; any other mask replaces the earlier one for this exact key, so
  // masks do not accumulate.
  if (access == 0)
    impl_->registry_denied.erase(*key);
  else
    impl_->registry_denied[*key] = access;
}

}  // namespace zp::sim
