/*
 * Wraps a yajl generator handle. Each method emits one JSON token and returns the writer so calls
 * can chain, and Text reads back the generator's buffer. Wide text is converted to UTF-8 on the
 * way in and back to wide text on the way out.
 */
#include "ctl/json_writer.h"

#include <yajl/yajl_gen.h>

#include "config/json_document.h"

namespace zp::ctl {

// Owns the handle: it is allocated with default settings and freed once on destruction. Copying is
// deleted so no second owner can free it.
struct JsonWriter::Generator {
  Generator() : handle(yajl_gen_alloc(nullptr)) {}
  ~Generator() { yajl_gen_free(handle); }
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;
  yajl_gen handle;
};

JsonWriter::JsonWriter() : generator_(std::make_unique<Generator>()) {}

JsonWriter::~JsonWriter() = default;

JsonWriter& JsonWriter::Key(std::wstring_view name) {
  // Inside an object yajl takes strings alternately as keys and values, so a key is written as a
  // plain string.
  return String(name);
}

JsonWriter& JsonWriter::String(std::wstring_view value) {
  const std::string utf8 = config::WideToUtf8(value);
  yajl_gen_string(generator_->handle, reinterpret_cast<const unsigned char*>(utf8.data()),
                  utf8.size());
  return *this;
}

JsonWriter& JsonWriter::Number(std::uint64_t value) {
  // As digits: the generator's integers are signed.
  const std::string digits = std::to_string(value);
  yajl_gen_number(generator_->handle, digits.data(), digits.size());
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  yajl_gen_bool(generator_->handle, value ? 1 : 0);
  return *this;
}

JsonWriter& JsonWriter::Null() {
  yajl_gen_null(generator_->handle);
  return *this;
}

JsonWriter& JsonWriter::OpenObject() {
  yajl_gen_map_open(generator_->handle);
  return *this;
}

JsonWriter& JsonWriter::CloseObject() {
  yajl_gen_map_close(generator_->handle);
  return *this;
}

JsonWriter& JsonWriter::OpenArray() {
  yajl_gen_array_open(generator_->handle);
  return *this;
}

JsonWriter& JsonWriter::CloseArray() {
  yajl_gen_array_close(generator_->handle);
  return *this;
}

std::wstring JsonWriter::Text() const {
  const unsigned char* buffer = nullptr;
  std::size_t length = 0;
  // The buffer is not cleared, so Text returns everything written so far; a failed read gives
  // empty text.
  if (yajl_gen_get_buf(generator_->handle, &buffer, &length) != yajl_gen_status_ok) return {};
  return config::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(buffer), length));
}

}  // namespace zp::ctl
