// Where the companion's text goes: the console on Windows, a buffer in
// tests. Text is UTF-8; lines end in "\n" (the console writer turns them
// into what the console wants).
#pragma once

#include <string>
#include <string_view>

namespace zp::ctl {

class Output {
 public:
  virtual ~Output() = default;
  virtual void Out(std::string_view utf8) = 0;
  virtual void Err(std::string_view utf8) = 0;
  void Out(std::wstring_view text);
  void Err(std::wstring_view text);
};

// Keeps what was written; for tests and for callers that post-process.
class BufferOutput : public Output {
 public:
  using Output::Err;
  using Output::Out;
  void Out(std::string_view utf8) override { out.append(utf8); }
  void Err(std::string_view utf8) override { err.append(utf8); }
  std::string out;
  std::string err;
};

}  // namespace zp::ctl
