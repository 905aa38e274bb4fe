// Log records as ZPctl reads them: the log file is shared by every process
// that appends to it, so any bytes may be in it. A record decodes, or is
// refused, without a crash; what decodes encodes and decodes again to the
// same fields; its CSV line is well-formed UTF-8 CSV of nine fields; and
// "ZPctl log" prints such a file as text and as CSV, one CSV row per record.
//
// Input: one byte (its low two bits plus one: the number of copies of the
// record in the file, each with its own event code; bit 2 stamps the
// record's version, so that mutations reach the fields), then the record,
// cut or padded with zeros to a record's size; what is left of the input
// after a record's size goes after the copies, a torn last record, and is
// also the time given to --since.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "config/location.h"
#include "ctl/commands.h"
#include "ctl/ctl.h"
#include "ctl/output.h"
#include "fuzz_input.h"
#include "log/log_record.h"
#include "log/log_writer.h"
#include "platform/platform.h"
#include "platform/sim/sim_machine.h"
#include "text_checks.h"

namespace {

using zp::log::kRecordSize;

using zp::fuzz::Fail;

// ZPctl as a process of the simulated machine; it outlives every input.
struct Fixture {
  Fixture()
      : ctl(machine.Spawn({.image = L"ZPctl.exe", .path = L"C:\\zp\\ZPctl.exe"})),
        platform(machine.PlatformFor(ctl)),
        log_path(zp::config::ConfigLocation(platform).ResolveLogFolder() + L"\\" +
                 zp::log::kLogFileName) {}
  zp::sim::SimMachine machine;
  zp::platform::Pid ctl;
  zp::platform::Platform& platform;
  std::wstring log_path;
};

bool SameFields(const zp::log::RecordFields& a, const zp::log::RecordFields& b) {
  return a.version == b.version && a.time == b.time && a.logger == b.logger &&
         a.event.code == b.event.code && a.event.pid == b.event.pid &&
         a.event.value == b.event.value && a.event.value2 == b.event.value2 &&
         a.event.user == b.event.user && a.event.image == b.event.image &&
         a.event.text == b.event.text;
}

void CheckCsvLine(const std::string& line) {
  if (!zp::fuzz::IsUtf8(line)) Fail("a CSV line is not UTF-8");
  const auto rows = zp::fuzz::CsvRows(line);
  if (!rows || rows->size() != 1 || (*rows)[0].size() != 9)
    Fail("a CSV line is not one row of nine");
}

int RunCtl(Fixture& fixture, const std::vector<std::wstring>& args, std::string* out) {
  zp::ctl::BufferOutput output;
  zp::ctl::Context context{fixture.platform, output, L"C:\\zp\\ZPgovernor.exe"};
  const int code = zp::ctl::Run(context, args);
  if (code != zp::ctl::kExitOk && code != zp::ctl::kExitFailed)
    Fail("log ended with a usage error");
  if (!zp::fuzz::IsUtf8(output.out) || !zp::fuzz::IsUtf8(output.err)) Fail("log printed no UTF-8");
  *out = output.out;
  return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  zp::fuzz::ByteReader input(data, size);
  const std::uint8_t shape = input.Byte();
  std::string record = input.Take(kRecordSize);
  record.resize(kRecordSize, '\0');
  if ((shape & 4) != 0) record.replace(0, 4, std::string("\x01\0\0\0", 4));
  const std::string tail = input.Rest();

  const auto bytes = std::as_bytes(std::span(record.data(), record.size()));
  const auto decoded = zp::log::DecodeRecord(bytes);
  if (decoded) {
    const zp::log::Record encoded =
        zp::log::EncodeRecord(decoded->event, decoded->time, decoded->logger);
    const auto again = zp::log::DecodeRecord(encoded);
    if (!again || !SameFields(*decoded, *again)) Fail("a record does not decode again as it was");
    for (std::uint32_t mode : {0u, 1u, 2u}) {
      CheckCsvLine(zp::log::CsvLine(*decoded, zp::log::DateTimeFormatFor(mode).pattern));
    }
  }

  // The file: the copies, each with its own code, then the torn rest.
  const int copies = (shape & 3) + 1;
  std::string file;
  for (int i = 0; i < copies; ++i) {
    std::string copy = record;
    copy[4] = static_cast<char>(static_cast<unsigned char>(copy[4]) + i);
    file += copy;
  }
  file += tail.substr(0, kRecordSize - 1);
  fixture.machine.WriteFile(fixture.log_path, file);

  std::string out;
  RunCtl(fixture, {L"log"}, &out);
  const int code = RunCtl(fixture, {L"log", L"--csv"}, &out);
  if (code == zp::ctl::kExitOk) {
    const auto rows = zp::fuzz::CsvRows(out);
    if (!rows || rows->empty()) Fail("log --csv printed no CSV");
    for (const auto& row : *rows) {
      if (row.size() != 9) Fail("a row of log --csv has not nine fields");
    }
    const std::size_t records = decoded ? static_cast<std::size_t>(copies) : 0;
    if (tail.empty() && rows->size() != records + 1) Fail("log --csv left out or added records");
  }
  // Any text as the time: refused, or read as a time that reads back the same.
  std::wstring since;
  for (char c : tail.substr(0, 64))
    since.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  RunCtl(fixture, {L"log", L"--since", since}, &out);
  if (const auto time = zp::ctl::ParseUtcTime(since)) {
    const std::wstring written = zp::log::FormatTimestamp(*time, L"yyyy-MM-dd hh:mm:ss");
    if (zp::ctl::ParseUtcTime(written) != time) Fail("a --since time does not read back the same");
  }
  return 0;
}
