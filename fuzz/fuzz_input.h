// Turning fuzzer bytes into wide text, shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zp::fuzz {

// A property did not hold: say which, and end the run so libFuzzer keeps
// the input.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Odd first byte: the rest as UTF-16 code units (little-endian pairs), so
// every 16-bit value, surrogates included, reaches the parsers as it would
// from a Unicode INI file. Even first byte: each byte widened on its own,
// which keeps ASCII seeds readable and mutations cheap.
inline std::wstring WideFromBytes(const std::uint8_t* data, std::size_t size) {
  std::wstring text;
  if (size == 0) return text;
  const bool utf16 = (data[0] & 1) != 0;
  ++data;
  --size;
  if (utf16) {
    for (std::size_t i = 0; i + 1 < size; i += 2) {
      text.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
    }
  } else {
    for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<wchar_t>(data[i]));
  }
  return text;
}

}  // namespace zp::fuzz

namespace zp::fuzz {

// Takes the fuzzer's bytes from the front, piece by piece; what runs out
// reads as zeros and empty.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t Byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  std::uint32_t U32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(Byte()) << (8 * i);
    return value;
  }
  std::uint64_t U64() {
    const std::uint64_t low = U32();
    return low | (static_cast<std::uint64_t>(U32()) << 32);
  }
  // The next `count` bytes, or as many as are left.
  std::string Take(std::size_t count) {
    if (count > size_) count = size_;
    std::string bytes(reinterpret_cast<const char*>(data_), count);
    data_ += count;
    size_ -= count;
    return bytes;
  }
  // A piece whose length the next byte gives.
  std::string Piece() { return Take(Byte()); }
  std::string Rest() { return Take(size_); }
  std::size_t left() const { return size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace zp::fuzz
