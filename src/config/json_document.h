// JSON documents the engine reads (the plan-name map here, the activity
// profiles above): text conversion at the UTF-8 boundary, the guard that
// keeps hostile nesting away from yajl, and the two places a document comes
// from, a resource of the executable and a file.
#pragma once

#include <yajl/yajl_tree.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace zp::platform {
struct Platform;
}

namespace zp::config {

// yajl builds its tree and frees it recursively: a document nested tens of
// thousands deep runs a thread off its stack. No document of the engine's
// needs more than a handful of levels, so anything deeper than this is
// refused before yajl sees it.
inline constexpr std::size_t kJsonMaxDepth = 32;

// A file fallback is a small document; anything beyond this is not one of
// ours and is not read into memory.
inline constexpr std::uint64_t kJsonFileMaxBytes = 1u << 20;

// UTF-8 to UTF-16 code units (one per wchar_t, surrogate pairs for what lies
// beyond the BMP), as MultiByteToWideChar does: a byte that does not start a
// valid sequence, an overlong form, an encoded surrogate or a truncated
// sequence becomes U+FFFD. With `valid`, whether no byte was replaced.
std::wstring Utf8ToWide(std::string_view utf8, bool* valid = nullptr);
// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string WideToUtf8(std::wstring_view wide);

// Document bytes to text: a UTF-8 byte-order mark is skipped.
std::wstring DocumentText(std::string_view bytes);

// The deepest nesting of arrays and objects in a JSON text, strings skipped;
// counting stops once it passes `limit` (and returns limit + 1).
std::size_t JsonNestingDepth(std::string_view utf8, std::size_t limit = kJsonMaxDepth);

struct JsonTreeFree {
  void operator()(yajl_val value) const { yajl_tree_free(value); }
};
using JsonTree = std::unique_ptr<std::remove_pointer_t<yajl_val>, JsonTreeFree>;

// yajl_tree_parse behind the nesting guard. Null on failure, with yajl's
// message (or the guard's) in *error.
JsonTree ParseJsonTree(const std::string& utf8, std::string* error);

// The member `key` of an object, compared without regard to ASCII case; the
// first in document order. Null when `object` is no object or lacks it.
yajl_val FindMemberIgnoreCase(yajl_val object, std::string_view key);

// The RT_RCDATA resource `name` of the executable as text. Positive (the
// resource's size + 2) on success, negative on failure; every failure is
// traced.
int LoadResourceText(platform::Platform& platform, std::wstring_view name, std::wstring* text);

// A document file as text: opened for reading with read sharing (a missing
// file in an existing folder is created empty), at most `max_bytes` long.
// False, traced, when the path is too short to be one, the file cannot be
// opened, is too large or cannot be read whole.
bool ReadJsonFile(platform::Platform& platform, std::wstring_view path, std::wstring* text,
                  std::uint64_t max_bytes = kJsonFileMaxBytes);

}  // namespace zp::config
