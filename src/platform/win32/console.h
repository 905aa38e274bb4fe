// The standard output and error streams of a console program.
#pragma once

#include <string_view>

namespace zp::platform::win32 {

// Writes UTF-8 text to standard output, or standard error: as wide text to
// a console (which then shows every character whatever its code page), as
// the UTF-8 bytes to a file or pipe. Nothing when the stream is closed.
void WriteStandardStream(bool error_stream, std::string_view utf8);

}  // namespace zp::platform::win32
