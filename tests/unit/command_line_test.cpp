/*
 * Checks the engine's command-line parsing. SwitchValue cuts the value that follows a switch's
 * equals sign, and ParseCommandLine maps a whole launch line plus a working folder to flags and
 * optional values. Both tests run a table of cases and trace each input, so one failing row does
 * not hide the others. The expected paths show that given paths are lower-cased, relative folders
 * resolve against the working folder, and a folder switch gets proquarl.ini appended.
 */
#include "engine/command_line.h"

#include <gtest/gtest.h>

namespace zp::engine {
namespace {

// The working folder passed to ParseCommandLine. It contains a blank and keeps its capitals in the
// expected results, so folders resolved from "." or "./" are not lower-cased the way typed paths
// are.
constexpr const wchar_t* kCwd = L"C:\\Work Dir";

// A value stops at the first blank unless the rest ends in a closing quote; in that case blanks
// are kept and the quote is dropped. Surrounding blanks are trimmed, the value stops before a
// following switch, and an empty rest gives an empty value.
TEST(CommandLine, SwitchValueRules) {
  struct Case {
    const wchar_t* rest;
    const wchar_t* value;
  } cases[] = {
      {L"c:\\a.ini", L"c:\\a.ini"},
      {L"  c:\\a.ini  ", L"c:\\a.ini"},
      {L"c:\\my dir\\a.ini", L"c:\\my"},               // cut at the blank
      {L"c:\\my dir\\a.ini\"", L"c:\\my dir\\a.ini"},  // quoted switch keeps blanks
      {L"a.ini /logfolder=x", L"a.ini"},
      {L"", L""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SwitchValue(c.rest), c.value)
        << "rest: " << testing::PrintToString(std::wstring(c.rest));
}

TEST(CommandLine, Switches) {
  struct Case {
    const wchar_t* line;
    // /EXIT and /TrimNow match in the case shown, but the rows expect /nocompat to be recognised
    // only in lower case.
    bool exit, trim_now, no_compat;
    // Empty when the switch is absent. A non-numeric value gives 0. A value past 32 bits also
    // gives 0: 4294968530 is 2^32 + 1234, and it must not wrap to 1234.
    std::optional<std::uint32_t> restart;
    // /configfolder appends proquarl.ini with or without a trailing backslash, and it wins over
    // /configfile in either order unless the folder is empty.
    std::optional<std::wstring> config;
    // "./" resolves to the working folder with no trailing separator.
    std::optional<std::wstring> log;
  } cases[] = {
      {L"ZPgovernor.exe", false, false, false, {}, {}, {}},
      {L"\"C:\\zp\\ZPgovernor.exe\" /EXIT", true, false, false, {}, {}, {}},
      {L"ZPgovernor.exe /TrimNow", false, true, false, {}, {}, {}},
      {L"ZPgovernor.exe /nocompat", false, false, true, {}, {}, {}},
      {L"ZPgovernor.exe /NOCOMPAT", false, false, false, {}, {}, {}},
      {L"ZPgovernor.exe /restart=1234", false, false, false, 1234u, {}, {}},
      {L"ZPgovernor.exe /restart=abc", false, false, false, 0u, {}, {}},
      {L"ZPgovernor.exe /restart=4294967295", false, false, false, 4294967295u, {}, {}},
      // Beyond any process id: not wrapped round to another process's.
      {L"ZPgovernor.exe /restart=4294968530", false, false, false, 0u, {}, {}},
      {L"ZPgovernor.exe /restart=99999999999999999999999", false, false, false, 0u, {}, {}},
      {L"ZPgovernor.exe /configfile=C:\\Cfg\\A.INI",
       false,
       false,
       false,
       {},
       L"c:\\cfg\\a.ini",
       {}},
      {L"ZPgovernor.exe /configfile=C:\\My Cfg\\a.ini", false, false, false, {}, L"c:\\my", {}},
      {L"ZPgovernor.exe \"/configfile=C:\\My Cfg\\a.ini\"",
       false,
       false,
       false,
       {},
       L"c:\\my cfg\\a.ini",
       {}},
      {L"ZPgovernor.exe /configfolder=D:\\Conf\\",
       false,
       false,
       false,
       {},
       L"d:\\conf\\proquarl.ini",
       {}},
      {L"ZPgovernor.exe /configfolder=D:\\Conf",
       false,
       false,
       false,
       {},
       L"d:\\conf\\proquarl.ini",
       {}},
      {L"ZPgovernor.exe /configfolder=.",
       false,
       false,
       false,
       {},
       L"C:\\Work Dir\\proquarl.ini",
       {}},
      {L"ZPgovernor.exe /configfolder=.\\",
       false,
       false,
       false,
       {},
       L"C:\\Work Dir\\proquarl.ini",
       {}},
      // The folder switch is applied later and wins.
      {L"ZPgovernor.exe /configfolder=d:\\f /configfile=c:\\x.ini",
       false,
       false,
       false,
       {},
       L"d:\\f\\proquarl.ini",
       {}},
      // An empty folder is ignored rather than pointing at the drive root.
      {L"ZPgovernor.exe /configfile=c:\\x.ini /configfolder=",
       false,
       false,
       false,
       {},
       L"c:\\x.ini",
       {}},
      {L"ZPgovernor.exe /logfolder=./", false, false, false, {}, {}, L"C:\\Work Dir"},
      {L"ZPgovernor.exe /logfolder=E:\\Logs", false, false, false, {}, {}, L"e:\\logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.line)));
    // Every switch is parsed against the same working folder kCwd.
    const CommandLineOptions o = ParseCommandLine(c.line, kCwd);
    EXPECT_EQ(o.exit, c.exit);
    EXPECT_EQ(o.trim_now, c.trim_now);
    EXPECT_EQ(o.no_compat, c.no_compat);
    EXPECT_EQ(o.restart_pid, c.restart);
    EXPECT_EQ(o.config_file, c.config);
    EXPECT_EQ(o.log_folder, c.log);
  }
}

}  // namespace
}  // namespace zp::engine
