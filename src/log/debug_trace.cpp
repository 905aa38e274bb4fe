#include "log/debug_trace.h"

#include <algorithm>
#include <cstddef>

namespace zp::log {
namespace {

// What one conversion prints, as the system function classifies it.
enum class ConversionType {
  kUnknown,  // printed as its own character, without an argument
  kNarrowChar,
  kWideChar,
  kNarrowString,
  kWideString,
  kSigned,
  kUnsigned,
  kHex,
};

struct Conversion {
  bool left = false;
  bool alternate = false;
  bool zero = false;
  std::size_t width = 0;
  std::size_t precision = 0;  // ".0" and no precision read the same
  bool all_64_bits = false;   // "I64", "I" and "p"; otherwise integers are 32 bits
  bool upper = false;
  ConversionType type = ConversionType::kUnknown;
};

bool IsDigit(wchar_t ch) {
  return ch >= L'0' && ch <= L'9';
}

// A width or precision; longer ones would be cut at the buffer anyway, and
// keeping them small keeps the padding from growing without bound.
std::size_t ReadNumber(std::wstring_view format, std::size_t* i) {
  std::size_t value = 0;
  while (*i < format.size() && IsDigit(format[*i])) {
    value = std::min(value * 10 + static_cast<std::size_t>(format[*i] - L'0'), kTraceCapacity);
    ++*i;
  }
  return value;
}

// Reads the conversion that starts at format[i], just after its "%". The
// system's grammar is strict: at most one of each flag and only in the order
// "-", "#", "0"; then width, precision and one size prefix. Returns where the
// text continues: after the type character, or at it when the type is
// unknown, so that it is printed as ordinary text.
std::size_t Parse(std::wstring_view format, std::size_t i, Conversion* c) {
  const auto at = [format](std::size_t k) { return k < format.size() ? format[k] : L'\0'; };
  if (at(i) == L'-') {
    c->left = true;
    ++i;
  }
  if (at(i) == L'#') {
    c->alternate = true;
    ++i;
  }
  if (at(i) == L'0') {
    c->zero = true;
    ++i;
  }
  c->width = ReadNumber(format, &i);
  if (at(i) == L'.') {
    ++i;
    c->precision = ReadNumber(format, &i);
  }
  wchar_t size = 0;
  if (at(i) == L'l' || at(i) == L'h' || at(i) == L'w') {
    size = at(i++);
  } else if (at(i) == L'I') {
    if (at(i + 1) == L'6' && at(i + 2) == L'4') {
      c->all_64_bits = true;
      i += 3;
    } else if (at(i + 1) == L'3' && at(i + 2) == L'2') {
      i += 3;
    } else {
      c->all_64_bits = true;  // pointer-sized
      ++i;
    }
  }
  switch (at(i)) {
    case L'c':  // wide in the wide function unless "h" asks for narrow
      c->type = size == L'h' ? ConversionType::kNarrowChar : ConversionType::kWideChar;
      break;
    case L'C':  // the other width: narrow unless "l"
      c->type = size == L'l' ? ConversionType::kWideChar : ConversionType::kNarrowChar;
      break;
    case L's':
      c->type = size == L'h' ? ConversionType::kNarrowString : ConversionType::kWideString;
      break;
    case L'S':
      c->type = size == L'l' || size == L'w' ? ConversionType::kWideString
                                             : ConversionType::kNarrowString;
      break;
    case L'd':
    case L'i':
      c->type = ConversionType::kSigned;
      break;
    case L'u':
      c->type = ConversionType::kUnsigned;
      break;
    case L'p':  // a pointer: all 16 digits, upper case, whatever width was asked
      c->width = 16;
      c->zero = true;
      c->all_64_bits = true;
      c->upper = true;
      c->type = ConversionType::kHex;
      break;
    case L'X':
      c->upper = true;
      c->type = ConversionType::kHex;
      break;
    case L'x':
      c->type = ConversionType::kHex;
      break;
    default:
      c->type = ConversionType::kUnknown;
      return i;
  }
  return i + 1;
}

std::wstring Digits(std::uint64_t value, unsigned base, bool upper) {
  const wchar_t* digits = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
  std::wstring out;
  do {
    out.insert(out.begin(), digits[value % base]);
    value /= base;
  } while (value != 0);
  return out;
}

bool IsInteger(const TraceArg& arg) {
  return arg.kind() == TraceArg::Kind::kSigned || arg.kind() == TraceArg::Kind::kUnsigned;
}

// Text padded with blanks to the conversion's width.
void AppendPadded(const Conversion& c, std::wstring_view text, std::wstring* out) {
  const std::size_t pad = c.width > text.size() ? c.width - text.size() : 0;
  if (!c.left) out->append(pad, L' ');
  out->append(text);
  if (c.left) out->append(pad, L' ');
}

void AppendInteger(const Conversion& c, std::uint64_t raw, std::wstring* out) {
  bool negative = false;
  std::uint64_t magnitude = c.all_64_bits ? raw : raw & 0xFFFFFFFFu;
  if (c.type == ConversionType::kSigned) {
    const std::int64_t v =
        c.all_64_bits ? static_cast<std::int64_t>(raw) : static_cast<std::int32_t>(raw);
    negative = v < 0;
    magnitude = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  }
  const bool hex = c.type == ConversionType::kHex;
  const std::wstring digits = Digits(magnitude, hex ? 16 : 10, c.upper);
  // The precision counts the sign; zero padding fills the whole width; the
  // "0x" of "#" (printed for zero too) comes on top of both. "#" does
  // nothing to decimal conversions.
  const std::size_t length = digits.size() + (negative ? 1 : 0);
  std::size_t precision = std::max(c.precision, length);
  if (c.zero && !c.left) precision = std::max(precision, c.width);
  const std::size_t pad = c.width > precision ? c.width - precision : 0;
  if (!c.left) out->append(pad, L' ');
  if (hex && c.alternate) out->append(c.upper ? L"0X" : L"0x");
  if (negative) out->push_back(L'-');
  out->append(precision - length, L'0');
  out->append(digits);
  if (c.left) out->append(pad, L' ');
}

// Appends one conversion with its argument (null when none is left). False
// when it printed a NUL character: the line ends there, as the system
// function writes the character into the buffer like any other.
bool Append(const Conversion& c, const TraceArg* arg, std::wstring* out) {
  switch (c.type) {
    case ConversionType::kNarrowChar:
    case ConversionType::kWideChar: {
      if (arg == nullptr || !IsInteger(*arg)) break;
      const std::uint64_t mask = c.type == ConversionType::kNarrowChar ? 0xFFu : 0xFFFFu;
      const auto ch = static_cast<wchar_t>(arg->integer() & mask);
      const std::size_t pad = c.width > 1 ? c.width - 1 : 0;
      if (!c.left) out->append(pad, L' ');
      if (ch == L'\0') return false;
      out->push_back(ch);
      if (c.left) out->append(pad, L' ');
      return true;
    }
    case ConversionType::kNarrowString:
    case ConversionType::kWideString: {
      if (arg == nullptr) break;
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
        break;
      }
      // A precision of 0 is no limit.
      if (c.precision != 0 && text.size() > c.precision) text.resize(c.precision);
      AppendPadded(c, text, out);
      return true;
    }
    case ConversionType::kSigned:
    case ConversionType::kUnsigned:
    case ConversionType::kHex:
      if (arg == nullptr || !IsInteger(*arg)) break;
      AppendInteger(c, arg->integer(), out);
      return true;
    case ConversionType::kUnknown:
      break;
  }
  AppendPadded(c, {}, out);  // no argument of the kind asked for
  return true;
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
    if (i < format.size() && format[i] == L'%') {
      out.push_back(L'%');
      ++i;
      continue;
    }
    Conversion conversion;
    i = Parse(format, i, &conversion);
    if (conversion.type == ConversionType::kUnknown) {
      // Padded to its width less its precision; its character follows as
      // plain text (a "%" there starts the next conversion).
      if (!conversion.left && conversion.width > conversion.precision) {
        out.append(conversion.width - conversion.precision, L' ');
      }
      continue;
    }
    const TraceArg* arg = next != end ? next++ : nullptr;
    if (!Append(conversion, arg, &out)) break;
  }
  if (out.size() > kTraceCapacity - 1) out.resize(kTraceCapacity - 1);
  return out;
}

}  // namespace zp::log
