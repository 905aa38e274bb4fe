// Who a process is: display names, service hosts and accounts, versions.
#include "process/identity.h"

#include <gtest/gtest.h>

namespace zp::process {
namespace {

// Each row gives the image name, the full command line and the expected display name. For
// svchost.exe the text after the -k switch is added in brackets; the image name and the switch may
// be in any case. For rundll32.exe the first argument up to the comma is added, with a leading
// quote kept as it stands. Any other image, even with -k, shows its plain name.
TEST(Identity, DisplayNames) {
  struct Case {
    const wchar_t* image;
    const wchar_t* command_line;
    const wchar_t* display;
  } cases[] = {
      {L"svchost.exe", L"C:\\Windows\\system32\\svchost.exe -k netsvcs -p",
       L"svchost.exe (netsvcs -p)"},
      {L"SVCHOST.EXE", L"svchost.exe -K LocalService", L"svchost.exe (LocalService)"},
      {L"svchost.exe", L"svchost.exe -k", L"svchost.exe"},  // nothing after the switch
      {L"svchost.exe", L"svchost.exe", L"svchost.exe"},
      {L"svchost.exe", L"", L"svchost.exe"},
      {L"rundll32.exe", L"rundll32.exe shell32.dll,Control_RunDLL", L"rundll32.exe (shell32.dll)"},
      {L"rundll32.exe", L"\"C:\\Windows\\System32\\rundll32.exe\" \"C:\\x y\\a.dll\",Go",
       L"rundll32.exe (\"C:\\x y\\a.dll)"},
      {L"rundll32.exe", L"C:\\Windows\\system32\\rundll32", L"rundll32.exe"},
      {L"notepad.exe", L"notepad.exe -k x", L"notepad.exe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DisplayName(c.image, c.command_line), c.display)
        << testing::PrintToString(std::wstring(c.command_line));
  }
}

// Every name in the first list counts as a service host, including one with a character after
// svchost.exe and an empty name. A shortened or near name does not.
TEST(Identity, ServiceHostsAndAccounts) {
  for (const wchar_t* host : {L"services.exe", L"SVCHOST.EXE", L"svchost.exe2", L""}) {
    EXPECT_TRUE(IsServiceHost(host)) << testing::PrintToString(std::wstring(host));
  }
  for (const wchar_t* other : {L"svchost.ex", L"service.exe", L"explorer.exe"}) {
    EXPECT_FALSE(IsServiceHost(other)) << testing::PrintToString(std::wstring(other));
  }
  // The account names are matched in any case: "network service" passes as well as "Local
  // Service".
  EXPECT_TRUE(IsServiceAccount(L"SYSTEM"));
  EXPECT_TRUE(IsServiceAccount(L"Local Service"));
  EXPECT_TRUE(IsServiceAccount(L"network service"));
  EXPECT_FALSE(IsServiceAccount(L"alice"));
}

// Each version is given as four numbers, and the name follows the first two.
TEST(Identity, VersionNames) {
  EXPECT_EQ(VersionName({5, 1, 2600, 2}), L"xp");
  EXPECT_EQ(VersionName({6, 0, 6000, 2}), L"vista");
  EXPECT_EQ(VersionName({6, 1, 7601, 2}), L"7");
  EXPECT_EQ(VersionName({6, 2, 9200, 2}), L"8");
  EXPECT_EQ(VersionName({6, 3, 9600, 2}), L"8_1");
  EXPECT_EQ(VersionName({10, 0, 19045, 2}), L"vista");
}

}  // namespace
}  // namespace zp::process
