// A JSON document written value by value through yajl's generator, for the
// machine-readable output.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zp::ctl {

class JsonWriter {
 public:
  JsonWriter();
  ~JsonWriter();
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // A member's name, inside an object, before its value.
  JsonWriter& Key(std::wstring_view name);
  JsonWriter& String(std::wstring_view value);
  JsonWriter& Number(std::uint64_t value);
  // The number, or null while it is unknown.
  template <typename Unsigned>
  JsonWriter& NumberOrNull(const std::optional<Unsigned>& value) {
    return value ? Number(*value) : Null();
  }
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  JsonWriter& OpenObject();
  JsonWriter& CloseObject();
  JsonWriter& OpenArray();
  JsonWriter& CloseArray();
  // What has been written so far.
  std::wstring Text() const;

 private:
  struct Generator;
  std::unique_ptr<Generator> generator_;
};

}  // namespace zp::ctl
