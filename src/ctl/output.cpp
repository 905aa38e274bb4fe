/*
 * The wide-text overloads convert to UTF-8 and forward to the derived class's byte writers.
 */
#include "ctl/output.h"

#include "log/log_record.h"

namespace zp::ctl {

void Output::Out(std::wstring_view text) {
  Out(std::string_view(log::ToUtf8(text)));
}

void Output::Err(std::wstring_view text) {
  Err(std::string_view(log::ToUtf8(text)));
}

}  // namespace zp::ctl
