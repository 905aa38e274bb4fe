// One process of the simulated machine as a subsystem sees it: its record
// from a snapshot and the view the rule code is handed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process/process_enumerator.h"
#include "process/process_view.h"
#include "process/tpa_list.h"

namespace zp::test {

struct ProcessTarget {
  ProcessTarget(platform::Platform& platform, platform::Pid pid, std::wstring display_name,
                std::wstring full_path, std::wstring owner_name)
      : name(std::move(display_name)), path(std::move(full_path)), owner(std::move(owner_name)) {
    process::ProcessEnumerator enumerator(platform, tpa);
    for (auto r = enumerator.First(); r; r = enumerator.Advance(std::move(r))) {
      if (r->pid() == pid) {
        record = std::move(r);
        break;
      }
    }
    EXPECT_NE(record, nullptr) << "process " << pid << " is not in the snapshot";
  }

  process::ProcessView view() {
    return {.pid = record->pid(), .name = name, .path = path, .owner = owner, .record = *record};
  }

  process::TpaList tpa;
  std::wstring name;
  std::wstring path;
  std::wstring owner;
  std::unique_ptr<process::ProcessRecord> record;
};

// Reads a command line back into its arguments by the rules of
// CommandLineToArgvW: the program ends at its closing quote or the first
// blank; then 2n backslashes before a quote give n and the quote opens or
// closes, 2n + 1 give n and a literal quote, and backslashes before any
// other character stay as they are.
inline std::vector<std::wstring> ArgvOf(std::wstring_view line) {
  std::vector<std::wstring> argv;
  std::size_t i = 0;
  std::wstring program;
  if (i < line.size() && line[i] == L'"') {
    for (++i; i < line.size() && line[i] != L'"'; ++i) program += line[i];
    if (i < line.size()) ++i;
  } else {
    for (; i < line.size() && line[i] != L' ' && line[i] != L'\t'; ++i) program += line[i];
  }
  argv.push_back(program);
  while (true) {
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i >= line.size()) break;
    std::wstring arg;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      const wchar_t c = line[i];
      if (!quoted && (c == L' ' || c == L'\t')) break;
      if (c == L'\\') {
        std::size_t n = 0;
        for (; i < line.size() && line[i] == L'\\'; ++i) ++n;
        if (i < line.size() && line[i] == L'"') {
          arg.append(n / 2, L'\\');
          if (n % 2 == 1) {
            arg += L'"';
            continue;
          }
          --i;  // the quote is read by the next round
          continue;
        }
        arg.append(n, L'\\');
        --i;
        continue;
      }
      if (c == L'"') {
        quoted = !quoted;
        continue;
      }
      arg += c;
    }
    argv.push_back(arg);
  }
  return argv;
}

}  // namespace zp::test
