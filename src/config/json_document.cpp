/*
 * Converts text between UTF-8 and UTF-16 by hand, turning whatever cannot be decoded into U+FFFD,
 * and brings JSON documents in from a resource or a file. Both sources pass their bytes to
 * DocumentText, so each yields the same wide text. ParseJsonTree takes UTF-8 again, as WideToUtf8
 * makes it, runs the nesting count before yajl sees the text and owns the tree through JsonTree,
 * from which FindMemberIgnoreCase reads members.
 */
#include "config/json_document.h"

#include <vector>

#include "log/debug_trace.h"
#include "platform/platform.h"

namespace zp::config {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects a scalar value (at most 0x10FFFF, no surrogate), as Utf8ToWide ensures. Example: U+1F600
// less 0x10000 is 0xF600; its top ten bits 0x3D give 0xD83D and its low ten bits 0x200 give
// 0xDE00.
void AppendUtf16(char32_t code, std::wstring* out) {
  if (code < 0x10000) {
    out->push_back(static_cast<wchar_t>(code));
    return;
  }
  code -= 0x10000;
  out->push_back(static_cast<wchar_t>(0xD800 + (code >> 10)));
  out->push_back(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
}

// Example: U+20AC takes the three-byte branch and gives 0xE2, 0x82, 0xAC.
void AppendUtf8(char32_t code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Only A to Z are folded; every other byte, UTF-8 bytes included, must match exactly.
bool AsciiEqualIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

// Lead bytes C0, C1 and F5 to FF, and stray continuation bytes, leave length at 0 and are replaced
// one byte at a time. `minimum` rejects overlong forms such as E0 80 80; the range tests reject F4
// 90 80 80 (above U+10FFFF) and ED A0 80 (a surrogate). Example: E2 41 stops at 0x41, so one
// U+FFFD is written, i advances by one and the A is read normally.
std::wstring Utf8ToWide(std::string_view utf8, bool* valid) {
  if (valid != nullptr) *valid = true;
  std::wstring out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<wchar_t>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code = lead & 0x07, minimum = 0x10000;
    }
    // Continuation bytes as far as they go: a broken sequence is replaced
    // once and reading resumes at the first byte that does not belong to it.
    std::size_t taken = 1;
    while (length != 0 && taken < length && i + taken < utf8.size()) {
      const auto next = static_cast<unsigned char>(utf8[i + taken]);
      if ((next & 0xC0) != 0x80) break;
      code = (code << 6) | (next & 0x3F);
      ++taken;
    }
    const bool whole = length != 0 && taken == length && code >= minimum && code <= 0x10FFFF &&
                       !(code >= 0xD800 && code <= 0xDFFF);
    if (!whole && valid != nullptr) *valid = false;
    AppendUtf16(whole ? code : kReplacement, &out);
    i += taken;
  }
  return out;
}

// Masking keeps 16 bits of each unit. Example: 0xD83D then 0xDE00 give 0x10000 + (0x3D << 10) +
// 0x200 = U+1F600, both units consumed; a high surrogate without a low one after it, or a lone low
// one, becomes the replacement.
std::string WideToUtf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const auto unit = static_cast<char32_t>(wide[i]) & 0xFFFF;
    char32_t code = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size()) {
      const auto low = static_cast<char32_t>(wide[i + 1]) & 0xFFFF;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (code >= 0xD800 && code <= 0xDFFF) code = kReplacement;
    AppendUtf8(code, &out);
  }
  return out;
}

std::wstring DocumentText(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return Utf8ToWide(bytes);
}

// A lexical count, not a validator: brackets inside strings are skipped, a backslash skips the
// character after it so an escaped quote does not end the string, and closers at depth 0 are
// ignored. Example: {"a":[1,{"b":"]"}]} reaches 3. Returning once the limit is passed stops the
// scan of a deeply nested input early.
std::size_t JsonNestingDepth(std::string_view utf8, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return limit + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// The guard runs first because yajl recurses through the whole nesting; a refused document gives a
// null tree and the guard's message. yajl writes its own message into the 1024-byte buffer; an
// empty buffer after a failure becomes "unknown error".
JsonTree ParseJsonTree(const std::string& utf8, std::string* error) {
  error->clear();
  if (JsonNestingDepth(utf8) > kJsonMaxDepth) {
    *error = "document nested deeper than " + std::to_string(kJsonMaxDepth) + " levels";
    return nullptr;
  }
  char buffer[1024] = {};
  JsonTree tree(yajl_tree_parse(utf8.c_str(), buffer, sizeof buffer));
  if (!tree) *error = buffer[0] != '\0' ? buffer : "unknown error";
  return tree;
}

yajl_val FindMemberIgnoreCase(yajl_val object, std::string_view key) {
  if (object == nullptr || !YAJL_IS_OBJECT(object)) return nullptr;
  for (std::size_t i = 0; i < object->u.object.len; ++i) {
    if (AsciiEqualIgnoreCase(object->u.object.keys[i], key)) return object->u.object.values[i];
  }
  return nullptr;
}

// *text is cleared first, so every failure leaves it empty. Each ResourceResult failure has its
// own code, -1 to -4. The success count is of the resource's bytes, not of decoded characters: a
// 100-byte resource gives 102, even when a byte-order mark was dropped.
int LoadResourceText(platform::Platform& platform, std::wstring_view name, std::wstring* text) {
  text->clear();
  const std::wstring name_text(name);
  std::vector<std::byte> bytes;
  std::uint32_t error = 0;
  switch (platform.system.ReadOwnResource(name, &bytes, &error)) {
    case platform::ResourceResult::kNotFound:
      log::Trace(platform.debug, L"ERROR: Could not find resource %s", name_text);
      return -1;
    case platform::ResourceResult::kEmpty:
      log::Trace(platform.debug, L"ERROR: Zero size resource %s", name_text);
      return -2;
    case platform::ResourceResult::kLoadFailed:
      log::Trace(platform.debug, L"ERROR: Error 0x%x Could not load resource %s", error, name_text);
      return -3;
    case platform::ResourceResult::kLockFailed:
      log::Trace(platform.debug, L"ERROR: Could not lock resource %s", name_text);
      return -4;
    case platform::ResourceResult::kLoaded:
      break;
  }
  log::Trace(platform.debug, L"Loaded resource %s of size %u", name_text, bytes.size());
  *text = DocumentText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return static_cast<int>(bytes.size() + 2);
}

// A path under five characters is refused before the file system is touched. The size is checked
// before the buffer is allocated, so an oversized file is not read. An empty file skips the read
// and gives empty text with true; otherwise one Read must deliver every byte, a short count
// failing like an error.
bool ReadJsonFile(platform::Platform& platform, std::wstring_view path, std::wstring* text,
                  std::uint64_t max_bytes) {
  text->clear();
  if (path.size() < 5) return false;
  const std::wstring path_text(path);
  std::unique_ptr<platform::File> file =
      platform.files.Open(path, platform::kGenericRead, platform::kFileShareRead,
                          platform::kOpenAlways, platform::kFileAttributeNormal);
  if (!file) {
    log::Trace(platform.debug, L"ERROR: Could not open %s", path_text);
    return false;
  }
  std::uint64_t size = 0;
  if (!file->Size(&size)) {
    log::Trace(platform.debug, L"ERROR: Read error on %s", path_text);
    return false;
  }
  if (size > max_bytes) {
    log::Trace(platform.debug, L"ERROR: %s is larger than %u bytes", path_text, max_bytes);
    return false;
  }
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::uint32_t done = 0;
  if (size != 0 &&
      (!file->Read(bytes.data(), static_cast<std::uint32_t>(size), &done) || done != size)) {
    log::Trace(platform.debug, L"ERROR: Read error on %s", path_text);
    return false;
  }
  *text = DocumentText(bytes);
  return true;
}

}  // namespace zp::config
