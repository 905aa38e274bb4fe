#include "log/debug_trace.h"

#include <cstddef>

namespace zp::log {
namespace {

struct Conversion {
  bool left = false;
  bool alternate = false;
  bool zero = false;
  std::size_t width = 0;
  bool has_precision = false;
  std::size_t precision = 0;
  char size = 0;  // 'h', 'l' or 0
  wchar_t type = 0;
};

std::wstring Digits(std::uint64_t value, unsigned base, bool upper) {
  const wchar_t* digits = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
  std::wstring out;
  do {
    out.insert(out.begin(), digits[value % base]);
    value /= base;
  } while (value != 0);
  return out;
}

// Text of one conversion before padding; `numeric` tells whether zero
// padding applies.
std::wstring Convert(const Conversion& conversion, const TraceArg* arg, bool* numeric) {
  *numeric = false;
  if (arg == nullptr) return {};
  const bool is_int =
      arg->kind() == TraceArg::Kind::kSigned || arg->kind() == TraceArg::Kind::kUnsigned;
  switch (conversion.type) {
    case L'd':
    case L'i':
    case L'u':
    case L'x':
    case L'X': {
      if (!is_int) return {};
      *numeric = true;
      // Every integer conversion reads 32 bits; "h" and "l" change nothing
      // for them (the system function ignores "h" here too).
      const std::uint64_t raw = arg->integer() & 0xFFFFFFFFu;
      bool negative = false;
      std::uint64_t magnitude = 0;
      if (conversion.type == L'd' || conversion.type == L'i') {
        const std::int64_t v = static_cast<std::int32_t>(raw);
        negative = v < 0;
        magnitude = negative ? static_cast<std::uint64_t>(-v) : static_cast<std::uint64_t>(v);
      } else {
        magnitude = raw;
      }
      const bool hex = conversion.type == L'x' || conversion.type == L'X';
      std::wstring digits = Digits(magnitude, hex ? 16 : 10, conversion.type == L'X');
      if (conversion.has_precision && digits.size() < conversion.precision) {
        digits.insert(0, conversion.precision - digits.size(), L'0');
      }
      std::wstring prefix;
      if (negative) prefix = L"-";
      if (hex && conversion.alternate && magnitude != 0) prefix = conversion.type == L'X' ? L"0X" : L"0x";
      return prefix + digits;
    }
    case L'c':
    case L'C': {
      if (!is_int) return {};
      // %c is a wide character in the wide function, %C a narrow one; the
      // size prefixes pick explicitly.
      const bool narrow = conversion.size == 'h' || (conversion.type == L'C' && conversion.size != 'l');
      const std::uint64_t v = arg->integer() & (narrow ? 0xFFu : 0xFFFFu);
      if (v == 0) return {};
      return std::wstring(1, static_cast<wchar_t>(v));
    }
    case L's':
    case L'S': {
      std::wstring text;
      if (arg->kind() == TraceArg::Kind::kWide) {
        text = arg->wide() ? std::wstring(arg->wide()) : std::wstring(L"(null)");
      } else if (arg->kind() == TraceArg::Kind::kNarrow) {
        if (arg->narrow() == nullptr) {
          text = L"(null)";
        } else {
          for (const char* p = arg->narrow(); *p != '\0'; ++p) {
            text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
          }
        }
      } else {
        return {};
      }
      if (conversion.has_precision && text.size() > conversion.precision) text.resize(conversion.precision);
      return text;
    }
    default:
      return {};
  }
}

}  // namespace

std::wstring FormatTrace(std::wstring_view format, std::initializer_list<TraceArg> args) {
  std::wstring out;
  const TraceArg* next = args.begin();
  const TraceArg* const end = args.end();
  std::size_t i = 0;
  while (i < format.size() && out.size() < kTraceCapacity - 1) {
    const wchar_t ch = format[i++];
    if (ch != L'%') {
      out.push_back(ch);
      continue;
    }
    if (i >= format.size()) break;
    Conversion conversion;
    for (; i < format.size(); ++i) {
      if (format[i] == L'-') conversion.left = true;
      else if (format[i] == L'#') conversion.alternate = true;
      else if (format[i] == L'0') conversion.zero = true;
      else break;
    }
    while (i < format.size() && format[i] >= L'0' && format[i] <= L'9') {
      conversion.width = conversion.width * 10 + static_cast<std::size_t>(format[i++] - L'0');
    }
    if (i < format.size() && format[i] == L'.') {
      conversion.has_precision = true;
      ++i;
      while (i < format.size() && format[i] >= L'0' && format[i] <= L'9') {
        conversion.precision = conversion.precision * 10 + static_cast<std::size_t>(format[i++] - L'0');
      }
    }
    if (i < format.size() && (format[i] == L'h' || format[i] == L'l')) {
      conversion.size = static_cast<char>(format[i++]);
    }
    if (i >= format.size()) break;
    conversion.type = format[i++];
    if (conversion.type == L'%') {
      out.push_back(L'%');
      continue;
    }
    const TraceArg* arg = nullptr;
    if (next != end) arg = next++;
    bool numeric = false;
    std::wstring text = Convert(conversion, arg, &numeric);
    if (text.size() < conversion.width) {
      const std::size_t pad = conversion.width - text.size();
      if (conversion.left) {
        text.append(pad, L' ');
      } else if (conversion.zero && numeric) {
        // Zeros go between the sign or 0x prefix and the digits.
        std::size_t at = 0;
        if (!text.empty() && text[0] == L'-') at = 1;
        else if (text.size() > 1 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) at = 2;
        text.insert(at, pad, L'0');
      } else {
        text.insert(0, pad, L' ');
      }
    }
    out += text;
  }
  if (out.size() > kTraceCapacity - 1) out.resize(kTraceCapacity - 1);
  return out;
}

}  // namespace zp::log
