// The companion command line on the simulated machine: argument parsing,
// the document checks and every command against the registry, files and
// events the engine uses.
#include "ctl/ctl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/location.h"
#include "config/registry_values.h"
#include "config/settings.h"
#include "config_document.h"
#include "ctl/arguments.h"
#include "ctl/commands.h"
#include "ctl/document.h"
#include "ctl/json_writer.h"
#include "engine/engine_process.h"
#include "engine/hidden_window.h"
#include "log/log_record.h"
#include "log/log_writer.h"
#include "memory/usage_counters.h"
#include "power/vista_power.h"
#include "profiles/kinetra.h"
#include "profiles/profile_registry.h"
#include "sim_engine.h"

namespace zp::ctl {
namespace {

using platform::RegistryRoot;

// The per-user Run key that autostart writes its value under; the tests read that value back
// through the machine to see exactly what ZPctl stored.
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Narrows wide text to UTF-8 so gtest failure messages can print keys, values and problem texts
// readably.
std::string Utf8(std::wstring_view text) {
  return log::ToUtf8(text);
}

// ZPctl as its own process beside the engine's.
class Ctl : public test::SimEngineTest {
 protected:
  // Spawns a separate ZPctl process on the simulated machine and uses that process's platform, so
  // every command runs with its own pid beside the engine's platform_ and engine_. ctl_ is built
  // from ctl_pid_, which only works because ctl_pid_ is declared before ctl_. Members are
  // initialised in declaration order, not in the order of this list. The options go to the base,
  // which lets a derived fixture ask for a desktop.
  explicit Ctl(sim::MachineOptions options = {})
      : SimEngineTest(std::move(options)),
        ctl_pid_(machine_.Spawn({.image = L"ZPctl.exe", .path = L"C:\\zp\\ZPctl.exe"})),
        ctl_(machine_.PlatformFor(ctl_pid_)) {}

  // Clears both streams before each command, so every check after a call sees only that command's
  // stdout and stderr. The context binds ZPctl's platform, the buffer and the engine executable
  // path that autostart quotes and checks for.
  int Run(std::vector<std::wstring> args) {
    output_ = {};
    // The engine path is only a path here. No file exists there until a test writes one, which is
    // how the autostart test makes "autostart on" fail first.
    Context context{ctl_, output_, L"C:\\Program Files\\ZP Governor\\ZPgovernor.exe"};
    return ctl::Run(context, args);
  }

  // The engine's single-instance mutex and exit event, as a running engine
  // holds them.
  void StartEngineObjects() {
    // These are made with the engine's platform_, so ZPctl, in its own process, can find them only
    // by their names. The signal commands succeed only while both exist, and the mutex is created
    // already owned.
    mutex_ = platform_.sync.CreateMutex(engine::kInstanceMutexLocal, true);
    exit_ = platform_.sync.CreateEvent(engine::kExitEventLocal, true, false);
    ASSERT_TRUE(mutex_ && exit_);
  }

  // Returns the raw bytes of a value under the configuration key of the simulated current user, or
  // nullopt when the value is absent. EXPECT_FALSE(Value(...)) therefore checks that nothing was
  // stored, and EXPECT_EQ against an earlier result checks that nothing changed.
  std::optional<std::vector<std::byte>> Value(const wchar_t* name) {
    const auto value =
        machine_.RegistryValue(RegistryRoot::kCurrentUser, L"alice", config::kDedodezoKey, name);
    if (!value) return std::nullopt;
    return value->bytes;
  }

  // Builds a UTF-16 little-endian document: the 0xFF 0xFE byte-order mark first, then the code
  // units from Utf16Bytes.
  static std::vector<std::byte> Utf16Document(std::wstring_view text) {
    std::vector<std::byte> bytes = {std::byte{0xFF}, std::byte{0xFE}};
    const auto units = config::Utf16Bytes(text, false);
    bytes.insert(bytes.end(), units.begin(), units.end());
    return bytes;
  }

  // Reinterprets stored registry bytes as a std::string, so they compare directly with file
  // contents from ReadFileBytes or with string literals.
  static std::string Bytes(const std::vector<std::byte>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }

  // The engine's log file as ZPctl sees it, under ZPctl's own roaming application data folder. The
  // log tests write records there and run "log" against it.
  std::wstring LogFile() {
    return ctl_.system.RoamingAppDataFolder() + L"\\Corvanta\\logs\\" + log::kLogFileName;
  }

  // Must stay declared before ctl_, which the constructor initialises from it.
  platform::Pid ctl_pid_;
  platform::Platform& ctl_;
  // Collects what a command writes to out and err; Run resets it before every call.
  BufferOutput output_;
  // Held while the test plays a running engine; resetting them drops the objects, so the names can
  // be taken by another process.
  std::unique_ptr<platform::Mutex> mutex_;
  std::unique_ptr<platform::Event> exit_;
};

// --- arguments --------------------------------------------------------------

TEST(CtlArguments, GoodCommandLines) {
  // The first list holds switches that take no value and the second holds options that need one.
  // Here json and force are switches and since takes a value.
  const AcceptedOptions accepted{{L"json", L"force"}, {L"since"}};
  struct Case {
    std::vector<std::wstring> args;
    std::vector<std::wstring> positional;
    std::vector<std::wstring> switches;
    std::optional<std::wstring> since;
    bool help;
  };
  // Each case gives the input and what must come back. "--since=x=y" splits only at the first '=',
  // so the value is "x=y". "--since=" yields an empty string, not nullopt, so an explicit empty
  // value stays distinct from an absent option.
  const Case cases[] = {
      {{}, {}, {}, std::nullopt, false},
      {{L"a", L"b"}, {L"a", L"b"}, {}, std::nullopt, false},
      {{L"--json", L"a"}, {L"a"}, {L"json"}, std::nullopt, false},
      {{L"a", L"--force", L"--json"}, {L"a"}, {L"force", L"json"}, std::nullopt, false},
      {{L"--since", L"2026-01-02 10:00"}, {}, {}, L"2026-01-02 10:00", false},
      {{L"--since=x=y"}, {}, {}, L"x=y", false},
      {{L"--since="}, {}, {}, L"", false},
      // After "--" everything is a value, options too; so is a lone "-".
      {{L"--", L"--json", L"-x"}, {L"--json", L"-x"}, {}, std::nullopt, false},
      {{L"-"}, {L"-"}, {}, std::nullopt, false},
      {{L"--help"}, {}, {}, std::nullopt, true},
      {{L"x", L"-h"}, {L"x"}, {}, std::nullopt, true},
      // Values pass as given: blanks, quotes and semicolons are data.
      {{L"C:\\a b\\\"c\";del"}, {L"C:\\a b\\\"c\";del"}, {}, std::nullopt, false},
  };
  // Every command line here must parse; if one fails, the error text is printed before the test
  // stops.
  for (const Case& c : cases) {
    std::wstring error;
    const auto parsed = ParseArguments(c.args, accepted, &error);
    ASSERT_TRUE(parsed) << Utf8(error);
    EXPECT_EQ(parsed->positional, c.positional);
    // The parsed switches come back in sorted order, so the expected list is sorted before
    // comparing. For "a --force --json" that is force, then json, whatever order they were typed
    // in.
    EXPECT_EQ(std::vector<std::wstring>(parsed->switches.begin(), parsed->switches.end()), [&] {
      auto sorted = c.switches;
      std::sort(sorted.begin(), sorted.end());
      return sorted;
    }());
    EXPECT_EQ(parsed->Value(L"since"), c.since);
    // --help or -h sets help even beside positional values, as in "x -h", and the positional value
    // is still kept.
    EXPECT_EQ(parsed->help, c.help);
  }
}

TEST(CtlArguments, BadCommandLines) {
  // force is left out here on purpose, so "--force" must come back as an unknown option.
  const AcceptedOptions accepted{{L"json"}, {L"since"}};
  struct Case {
    std::vector<std::wstring> args;
    std::wstring error;
  };
  // There is no short form: "-j" is unknown, not an abbreviation. A switch given a value with '='
  // is an error, and a value option as the last word is reported as needing a value.
  const Case cases[] = {
      {{L"--jsn"}, L"unknown option --jsn"},
      {{L"-j"}, L"unknown option -j"},
      {{L"--json=1"}, L"the option --json takes no value"},
      {{L"--since"}, L"the option --since needs a value"},
      {{L"a", L"--force"}, L"unknown option --force"},
  };
  for (const Case& c : cases) {
    std::wstring error;
    EXPECT_FALSE(ParseArguments(c.args, accepted, &error));
    EXPECT_EQ(error, c.error);
  }
}

// Every usage error must exit with kExitUsage, write exactly one line to stderr that starts with
// the given text, and write nothing to stdout. A script can then tell a usage mistake from a
// failed command.
TEST_F(Ctl, UsageErrorsEndWithOneLineAndCode2) {
  struct Case {
    std::vector<std::wstring> args;
    std::string error_start;
  };
  const Case cases[] = {
      {{L"frobnicate"}, "ZPctl: unknown command \"frobnicate\""},
      {{L"config"}, "ZPctl: \"config\" needs a subcommand"},
      {{L"config", L"fetch"}, "ZPctl: unknown command \"config fetch\""},
      {{L"config", L"get"}, "ZPctl: missing argument"},
      {{L"config", L"set", L"UpdateSpeedCore"}, "ZPctl: missing argument"},
      {{L"config", L"show", L"extra"}, "ZPctl: unexpected argument \"extra\""},
      {{L"status", L"--csv"}, "ZPctl: unknown option --csv"},
      {{L"log", L"--since"}, "ZPctl: the option --since needs a value"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), kExitUsage) << c.error_start;
    // rfind with position 0 can only match at the start, so this is a starts-with check on stderr.
    EXPECT_EQ(output_.err.rfind(c.error_start, 0), 0u) << output_.err;
    // Counting newlines makes sure the error is one line and not followed by the usage text.
    EXPECT_EQ(std::count(output_.err.begin(), output_.err.end(), '\n'), 1) << output_.err;
    EXPECT_EQ(output_.out, "");
  }
}

TEST_F(Ctl, HelpForEveryCommand) {
  // The top-level help must mention the usage line of every command family listed below.
  EXPECT_EQ(Run({L"--help"}), kExitOk);
  const std::string overview = output_.out;
  for (const char* usage :
       {"ZPctl status [--json]", "ZPctl config import FILE [--force]", "ZPctl config set KEY VALUE",
        "ZPctl autostart on|off|status", "ZPctl log [--csv] [--since TIME] [--follow]",
        "ZPctl profile engage NAME", "ZPctl reload", "ZPctl exit", "ZPctl trim"}) {
    EXPECT_NE(overview.find(usage), std::string::npos) << usage;
  }
  // Each command, or command with subcommand, given --help must exit with kExitOk and print usage
  // starting "Usage: ZPctl" followed by its first word. Nothing may go to stderr.
  const std::vector<std::vector<std::wstring>> commands = {{L"status"},
                                                           {L"config", L"show"},
                                                           {L"config", L"export"},
                                                           {L"config", L"import"},
                                                           {L"config", L"get"},
                                                           {L"config", L"set"},
                                                           {L"config", L"reset"},
                                                           {L"reload"},
                                                           {L"exit"},
                                                           {L"trim"},
                                                           {L"autostart"},
                                                           {L"log"},
                                                           {L"profile", L"list"},
                                                           {L"profile", L"engage"},
                                                           {L"profile", L"release"}};
  // args is taken by value, so appending --help does not change the table.
  for (auto args : commands) {
    args.push_back(L"--help");
    EXPECT_EQ(Run(args), kExitOk);
    EXPECT_EQ(output_.out.rfind("Usage: ZPctl " + Utf8(args[0]), 0), 0u) << output_.out;
    EXPECT_EQ(output_.err, "");
  }
  // Help does nothing else: no document was stored on the way.
  EXPECT_FALSE(Value(L"Config"));
  // Help for the config family lists its subcommands (reset among them) and no command of another
  // family such as status.
  EXPECT_EQ(Run({L"config", L"--help"}), kExitOk);
  EXPECT_NE(output_.out.find("ZPctl config reset"), std::string::npos);
  EXPECT_EQ(output_.out.find("ZPctl status"), std::string::npos);
}

// --- the catalogue and the document checks -------------------------------

TEST(CtlCatalogue, KeysAreFoundIgnoringCaseWithTheirKinds) {
  // Lookup ignores case, yet it matches only a whole name. The found key reports the catalogue's
  // own spelling, its section and the kind of value it holds.
  struct Case {
    const wchar_t* asked;
    const wchar_t* name;
    const wchar_t* section;
    config::SettingKind kind;
  };
  const Case cases[] = {
      {L"updatespeedcore", L"UpdateSpeedCore", L"Performance", config::SettingKind::kInteger},
      {L"OocOn", L"OocOn", L"OutOfControlProcessRestraint", config::SettingKind::kBoolean},
      {L"MinimumTimeOfRestraint", L"MinimumTimeOfRestraint", L"OutOfControlProcessRestraint",
       config::SettingKind::kUnsigned},
      {L"PlayOnRestore", L"PlayOnRestore", L"OutOfControlProcessRestraint",
       config::SettingKind::kText},
      {L"DefaultAffinities", L"DefaultAffinities", L"ProcessDefaults", config::SettingKind::kList},
      {L"Version", L"Version", L"Administration", config::SettingKind::kWrittenOnly},
      {L"DefaultPowerSchemesEx", L"DefaultPowerSchemesEx", L"ProcessDefaults",
       config::SettingKind::kList},
  };
  for (const Case& c : cases) {
    const auto key = config::FindSettingKey(c.asked);
    ASSERT_TRUE(key) << Utf8(c.asked);
    EXPECT_EQ(key->name, c.name);
    EXPECT_EQ(key->section, c.section);
    EXPECT_EQ(key->kind, c.kind);
  }
  // read_with names the key this one is read together with: DefaultPowerSchemesEx is read only
  // with DefaultPowerSchemes. The catalogue test and "config set" both rely on this field.
  EXPECT_EQ(config::FindSettingKey(L"DefaultPowerSchemesEx")->read_with, L"DefaultPowerSchemes");
  // A prefix of a real key, a trailing blank and an empty name all find nothing; the catalogue
  // does not trim or complete names.
  EXPECT_FALSE(config::FindSettingKey(L"UpdateSpeed"));
  EXPECT_FALSE(config::FindSettingKey(L"UpdateSpeedCore "));
  EXPECT_FALSE(config::FindSettingKey(L""));
}

TEST(CtlCatalogue, EveryWrittenKeyIsInTheCatalogueOnce) {
  // What the engine writes is exactly what the catalogue lists (bar the
  // keys read only with a list).
  test::SimEngine on;
  // A settings object at its defaults; ToEntries gives the keys and values in the order the engine
  // writes them.
  config::CSettings settings(on.platform, 4);
  const config::IniEntries written = settings.ToEntries();
  std::vector<std::wstring> catalogue;
  // Keys with a non-empty read_with are left out of the comparison, because the engine does not
  // write them on their own.
  for (const config::SettingKey& key : config::SettingKeys()) {
    if (key.read_with.empty()) catalogue.emplace_back(key.name);
  }
  // Comparing whole vectors checks the same keys, the same order and no duplicates at once.
  EXPECT_EQ(written.keys, catalogue);
  // Every default the engine writes must pass the same check that "config set" and "config import"
  // apply, so a round trip never reports a problem.
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_TRUE(
        config::CheckSettingValue(*config::FindSettingKey(written.keys[i]), written.values[i])
            .empty())
        << Utf8(written.keys[i]) << "=" << Utf8(written.values[i]);
  }
}

TEST(CtlCatalogue, ValuesTheEngineReadsAsWritten) {
  // Booleans are trimmed and read in any case. Integers may carry a '+', and 2147483647 and
  // 4294967295 are the signed and unsigned 32-bit maxima. Empty list elements such as the trailing
  // ",," are skipped without a problem. 64 and 32768 are among the priority classes that the bad
  // cases list by name.
  const std::pair<const wchar_t*, const wchar_t*> good[] = {
      {L"OocOn", L"True"},
      {L"OocOn", L" false "},
      {L"OocOn", L"TRUE"},
      {L"UpdateSpeedCore", L"500"},
      {L"UpdateSpeedCore", L"10"},
      {L"UpdateSpeedCore", L"+2147483647"},
      {L"TotalProcessorUsageBeforeRestraint", L"-5"},
      {L"MinimumTimeOfRestraint", L"4294967295"},
      {L"UpdateSpeedGUI", L"250"},
      {L"PowerSaver_IdleTime", L"0"},
      {L"PlayOnRestraint", L"C:\\Media\\a b.wav"},
      {L"ConfigPasswordMD5", L""},
      {L"InstanceLimitedProcesses", L"a.exe;2, b.exe;-1,,"},
      {L"OneTimeProcessThrottles", L"a.exe;1;2"},
      {L"KeepRunningProcesses", L"a.exe;C:\\a.exe;3,b.exe"},
      {L"DefaultPriorities", L"a.exe,64,b*.exe,32768"},
      {L"DefaultAffinities", L"a.exe,0-3;5,b.exe,all"},
      {L"DefaultPowerSchemes", L"game.exe;High performance"},
      {L"WatchdogRules2", L"a.exe;1;2;3;4;5;6;7;x;y;-;-"},
      {L"OocExclusions", L"anything:at all,c:\\x\\*.exe"},
      {L"DefaultPowerSchemesEx", L"b.exe;Balanced"},
  };
  // An empty problem list means the engine reads the value as written; on failure the first
  // problem is printed.
  for (const auto& [name, value] : good) {
    const auto problems = config::CheckSettingValue(*config::FindSettingKey(name), value);
    EXPECT_TRUE(problems.empty()) << Utf8(name) << "=" << Utf8(value) << ": "
                                  << (problems.empty() ? "" : Utf8(problems.front()));
  }
}

TEST(CtlCatalogue, ValuesTheEngineDoesNotReadAsWritten) {
  struct Case {
    const wchar_t* name;
    const wchar_t* value;
    const wchar_t* problem;
  };
  // Each value yields exactly one problem with this exact wording. "5" for UpdateSpeedCore lies
  // inside a 32-bit integer but below the accepted range, so the engine reads 100 instead, while
  // "2147483648" overflows and gets no read-as value. WatchdogRules2 needs 12 fields numbered from
  // 0 with the name as field 0, so in "a.exe;1;0;90;10s;..." the text "10s" is field 4.
  const Case bad[] = {
      {L"OocOn", L"1", L"\"1\" is not True or False and is read as False"},
      {L"OocOn", L"yes", L"\"yes\" is not True or False and is read as False"},
      {L"UpdateSpeedCore", L"fast", L"\"fast\" is not a number"},
      {L"UpdateSpeedCore", L"500ms", L"\"500ms\" is not a number"},
      {L"UpdateSpeedCore", L"", L"\"\" is not a number"},
      {L"UpdateSpeedCore", L"2147483648", L"\"2147483648\" is out of range"},
      {L"UpdateSpeedCore", L"5", L"\"5\" is out of range and is read as 100"},
      {L"UpdateSpeedGUI", L"300", L"\"300\" is out of range and is read as 1000"},
      {L"PowerSaver_IdleTime", L"-1", L"\"-1\" is out of range and is read as 1"},
      {L"MinimumTimeOfRestraint", L"-1", L"\"-1\" is negative"},
      {L"MinimumTimeOfRestraint", L"4294967296", L"\"4294967296\" is out of range"},
      {L"PlayOnRestraint", L"a\nb", L"the value holds a line break"},
      {L"InstanceLimitedProcesses", L"a.exe",
       L"element \"a.exe\" is not name;number and is ignored"},
      {L"InstanceLimitedProcesses", L";2", L"element \";2\" is not name;number and is ignored"},
      {L"ProcessThrottles", L"a.exe;x",
       L"element \"a.exe;x\": the number \"x\" is not a number; the element is ignored"},
      {L"OneTimeProcessThrottles", L"a.exe;1",
       L"element \"a.exe;1\" is not name;number;number and is ignored"},
      {L"KeepRunningProcesses", L";C:\\a.exe;1",
       L"element \";C:\\a.exe;1\" has no name and is ignored"},
      {L"DefaultPriorities", L"a.exe,64,b.exe",
       L"the last name \"b.exe\" has no value and is ignored"},
      {L"DefaultIOPriorities", L"a.exe,high",
       L"pair \"a.exe,high\": \"high\" is not a number; the pair is ignored"},
      {L"DefaultIOPriorities", L"a.exe,,b.exe,1",
       L"pair \"a.exe,\": \"\" is not a number; the pair is ignored"},
      {L"DefaultPriorities", L"a.exe,256",
       L"pair \"a.exe,256\": \"256\" is the realtime class, which a rule never sets; the pair "
       L"is ignored"},
      {L"DefaultPriorities", L"a.exe,7,b.exe,64",
       L"pair \"a.exe,7\": \"7\" is no priority class (64 idle, 16384 below normal, 32 normal, "
       L"32768 above normal, 128 high); the pair is ignored"},
      {L"DefaultAffinities", L"a.exe,0-64",
       L"pair \"a.exe,0-64\": \"0-64\" is no processor number (0 to 63) or range of them; the "
       L"pair is ignored"},
      {L"DefaultAffinities", L"game.exe,cpu2",
       L"pair \"game.exe,cpu2\": \"cpu2\" is no processor number (0 to 63) or range of them; "
       L"the pair is ignored"},
      {L"DefaultPowerSchemes", L"game.exe",
       L"element \"game.exe\" is not pattern;plan name and is ignored"},
      {L"WatchdogRules2", L"a.exe;1;2",
       L"rule \"a.exe;1;2\" has 3 fields of the 12 a rule needs and is ignored"},
      {L"WatchdogRules2", L"a.exe;1;0;90;10s;-;-;1;-;-;-;-",
       L"rule \"a.exe;1;0;90;10s;-;-;1;-;-;-;-\": field 4 \"10s\" is not a number; the rule is "
       L"ignored"},
  };
  // ASSERT stops at the first case whose problem count is off, so the text comparison below never
  // reads past the end of the list.
  for (const Case& c : bad) {
    const auto problems = config::CheckSettingValue(*config::FindSettingKey(c.name), c.value);
    ASSERT_EQ(problems.size(), 1u) << Utf8(c.name) << "=" << Utf8(c.value);
    EXPECT_EQ(problems.front(), c.problem);
  }
  // Every bad element of a list is its own problem.
  EXPECT_EQ(config::CheckSettingValue(*config::FindSettingKey(L"InstanceLimitedProcesses"),
                                      L"a.exe,b.exe;1,c.exe;x,d.exe")
                .size(),
            3u);
}

TEST(CtlDocument, ProblemsCarryTheLinesTheyAreOn) {
  test::SimEngine on;
  const std::wstring text =
      L"[Performance]\r\n"                                    // 1
      L"UpdateSpeedCore=500\r\n"                              // 2
      L"\r\n"                                                 // 3
      L"UpdateSpeedCor=500\n"                                 // 4: unknown key
      L"[OutOfControlProcessRestraint]\r"                     // 5 (CR alone)
      L"OocOn=maybe\r\n"                                      // 6
      L"just text\r\n"                                        // 7: no entry
      L"InstanceLimitedProcesses=a.exe,b.exe;2,c.exe;x\r\n";  // 8: two bad elements
  // The document is built inline as UTF-16 little-endian with its byte-order mark, the same bytes
  // that Utf16Document produces.
  const CheckedDocument checked = CheckDocument(on.platform.system, [&] {
    std::vector<std::byte> bytes = {std::byte{0xFF}, std::byte{0xFE}};
    const auto units = config::Utf16Bytes(text, false);
    bytes.insert(bytes.end(), units.begin(), units.end());
    return bytes;
  }());
  ASSERT_TRUE(checked.readable);
  std::vector<std::size_t> lines;
  for (const DocumentProblem& problem : checked.problems) lines.push_back(problem.line);
  EXPECT_EQ(lines, (std::vector<std::size_t>{4, 6, 7, 8, 8}));
  EXPECT_EQ(checked.problems[0].text, L"unknown key \"UpdateSpeedCor\"");
  EXPECT_EQ(checked.problems[1].text,
            L"OocOn: \"maybe\" is not True or False and is read as False");
  EXPECT_EQ(checked.problems[2].text, L"\"just text\" is no key=value entry and is ignored");
  EXPECT_EQ(checked.lines, (std::vector<std::size_t>{2, 4, 6, 7, 8}));
}

// Each document must be readable with no problem at this level. That includes the empty one, which
// only "config import" treats as a problem.
TEST(CtlDocument, GoodDocumentsHaveNoProblems) {
  test::SimEngine on;
  const char* documents[] = {
      "",
      "[Performance]\r\nUpdateSpeedCore=250\r\n",
      // 8-bit text without a byte-order mark, keys in any case, keys
      // without a section.
      "updatespeedcore=250\nOOCON=true\n",
      // UTF-8 with its byte-order mark.
      "\xEF\xBB\xBF[ProcessAllowances]\r\nDisallowedProcesses=caf\xC3\xA9.exe\r\n",
  };
  for (const char* document : documents) {
    std::vector<std::byte> bytes;
    // Copies bytes up to the terminating zero, so the empty document becomes zero bytes.
    for (const char* c = document; *c != '\0'; ++c) bytes.push_back(static_cast<std::byte>(*c));
    const CheckedDocument checked = CheckDocument(on.platform.system, bytes);
    EXPECT_TRUE(checked.readable);
    EXPECT_TRUE(checked.problems.empty()) << document;
  }
  // A big-endian mark is unreadable whatever follows.
  const CheckedDocument big_endian =
      CheckDocument(on.platform.system, {std::byte{0xFE}, std::byte{0xFF}, std::byte{0}});
  EXPECT_FALSE(big_endian.readable);
  ASSERT_EQ(big_endian.problems.size(), 1u);
  EXPECT_EQ(big_endian.problems[0].line, 0u);
}

TEST(CtlDocument, AKeyGivenAgainIsReportedWhereItIsGivenAgain) {
  test::SimEngine on;
  const CheckedDocument checked = CheckDocument(on.platform.system, [] {
    const std::string text =
        "[Performance]\r\nUpdateSpeedCore=250\r\n[Other]\r\nupdatespeedcore=500\r\n"
        "DefaultPowerSchemesEx=a.exe;Balanced\r\nDefaultPowerSchemes=b.exe;Balanced\r\n";
    std::vector<std::byte> bytes;
    for (char c : text) bytes.push_back(static_cast<std::byte>(c));
    return bytes;
  }());
  ASSERT_TRUE(checked.readable);
  ASSERT_EQ(checked.problems.size(), 1u);
  EXPECT_EQ(checked.problems[0].line, 4u);
  EXPECT_EQ(checked.problems[0].text,
            L"UpdateSpeedCore is given again (first on line 2); the first entry is used");
}

TEST(CtlDocument, WhatTheEngineRefusesWholeIsUnreadable) {
  test::SimEngine on;
  // Copies each char of the view into a byte, with no terminator and no mark.
  const auto ascii = [](std::string_view text) {
    std::vector<std::byte> bytes;
    for (char c : text) bytes.push_back(static_cast<std::byte>(c));
    return bytes;
  };
  // The loop runs while the size is at most the limit, so it ends with a document strictly larger
  // than kMaxDocumentBytes by less than one entry.
  std::string huge = "[Performance]\r\n";
  while (huge.size() <= config::kMaxDocumentBytes) huge += "OocExclusions=a.exe\r\n";
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    const wchar_t* problem;
  } cases[] = {
      {"keys of another program", ascii("Width=640\r\nHeight=480\r\n"),
       L"no section and no key of the configuration"},
      {"larger than the engine reads", ascii(huge),
       L"more than the 1048576 bytes the engine reads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckedDocument checked = CheckDocument(on.platform.system, c.bytes);
    EXPECT_FALSE(checked.readable);
    ASSERT_EQ(checked.problems.size(), 1u);
    EXPECT_EQ(checked.problems[0].line, 0u);
    EXPECT_NE(checked.problems[0].text.find(c.problem), std::wstring::npos)
        << Utf8(checked.problems[0].text);
  }
}

TEST(CtlDocument, SetEntryReplacesTheFirstOrAddsToItsSection) {
  // Three entries: the first and third are both Performance's update speed, in different case.
  config::IniEntries entries;
  entries.Add(L"Performance", L"updatespeedcore", L"1000");
  entries.Add(L"Logging", L"LogDisable", L"False");
  entries.Add(L"Performance", L"UpdateSpeedCore", L"2000");
  // Only the first match, found ignoring case, changes and keeps its spelling "updatespeedcore".
  // The later "2000" entry stays as it was.
  SetEntry(entries, L"Performance", L"UpdateSpeedCore", L"500");
  EXPECT_EQ(entries.values, (std::vector<std::wstring>{L"500", L"False", L"2000"}));
  // A new key in an existing section goes in after that section's last entry, here after
  // LogDisable at index 2 and before the Performance entry.
  SetEntry(entries, L"Logging", L"LogPruning", L"False");
  EXPECT_EQ(entries.keys, (std::vector<std::wstring>{L"updatespeedcore", L"LogDisable",
                                                     L"LogPruning", L"UpdateSpeedCore"}));
  // A section not yet present is added at the end, bringing the count from four to five.
  SetEntry(entries, L"Kinetra", L"Kinetra", L"False");
  EXPECT_EQ(entries.sections.back(), L"Kinetra");
  EXPECT_EQ(entries.size(), 5u);
}

// --- config commands ---------------------------------------------------------

TEST_F(Ctl, ShowAndExportGiveTheStoredDocument) {
  // Without a stored document, show still succeeds: stdout stays empty and a note goes to stderr.
  // Export fails because there is nothing to write.
  EXPECT_EQ(Run({L"config", L"show"}), kExitOk);
  EXPECT_EQ(output_.out, "");
  EXPECT_NE(output_.err.find("no configuration document is stored"), std::string::npos);
  EXPECT_EQ(Run({L"config", L"export", L"C:\\out\\config.ini"}), kExitFailed);

  // The stored text has CRLF endings and a non-ASCII letter.
  test::StoreConfigDocument(machine_,
                            L"[Performance]\r\nUpdateSpeedCore=250\r\nname=caf\u00e9\r\n");
  EXPECT_EQ(Run({L"config", L"show"}), kExitOk);
  // Show converts line endings to LF and the text to UTF-8, so é comes out as the two bytes C3 A9.
  EXPECT_EQ(output_.out, "[Performance]\nUpdateSpeedCore=250\nname=caf\xc3\xa9\n");
  // Export does not create missing folders; the error names the target path.
  EXPECT_EQ(Run({L"config", L"export", L"C:\\out\\config.ini"}), kExitFailed);
  EXPECT_NE(output_.err.find("C:\\out\\config.ini cannot be created"), std::string::npos);
  ASSERT_TRUE(ctl_.files.CreateFolder(L"C:\\out"));
  EXPECT_EQ(Run({L"config", L"export", L"C:\\out\\config.ini"}), kExitOk) << output_.err;
  const auto exported = machine_.ReadFileBytes(L"C:\\out\\config.ini");
  ASSERT_TRUE(exported);
  // The exported file holds the stored bytes exactly, without the line ending or encoding changes
  // that show makes.
  EXPECT_EQ(*exported, Bytes(*Value(L"Config")));
}

TEST_F(Ctl, ImportRefusesABadDocumentWithItsLinesAndChangesNothing) {
  test::StoreConfigDocument(machine_, L"[Performance]\r\nUpdateSpeedCore=250\r\n");
  const auto before = Value(L"Config");
  // Created with the engine's platform, as the engine listens; a zero-time wait later tells
  // whether ZPctl signalled it.
  auto changed = platform_.sync.CreateEvent(config::kConfigChangeEvent, false, false);
  machine_.WriteFile(
      L"C:\\in\\bad.ini",
      std::string("\xFF\xFE") + test::AsciiUtf16("[Performance]\r\nUpdateSpeedCore=fast\r\n"
                                                 "Nonsense=1\r\nUpdateSpeedGUI=500\r\n"));
  EXPECT_EQ(Run({L"config", L"import", L"C:\\in\\bad.ini"}), kExitFailed);
  EXPECT_NE(output_.err.find("C:\\in\\bad.ini:2: UpdateSpeedCore: \"fast\" is not a number\n"),
            std::string::npos)
      << output_.err;
  EXPECT_NE(output_.err.find("C:\\in\\bad.ini:3: unknown key \"Nonsense\"\n"), std::string::npos);
  EXPECT_NE(output_.err.find("2 problem(s); nothing imported"), std::string::npos);
  EXPECT_EQ(Value(L"Config"), before);
  // A refused import writes no backup either, so the previous document is not overwritten.
  EXPECT_FALSE(Value(config::kConfigBackupValue));
  EXPECT_NE(platform_.sync.Wait(*changed, 0), platform::kWaitObject0);

  // --force stores it as it is, keeping the previous one.
  EXPECT_EQ(Run({L"config", L"import", L"C:\\in\\bad.ini", L"--force"}), kExitOk);
  EXPECT_EQ(Bytes(*Value(L"Config")), *machine_.ReadFileBytes(L"C:\\in\\bad.ini"));
  EXPECT_EQ(Value(config::kConfigBackupValue), before);
  EXPECT_EQ(platform_.sync.Wait(*changed, 0), platform::kWaitObject0);
}

TEST_F(Ctl, ImportStoresAGoodDocumentKeepsTheOldOneAndTellsTheEngine) {
  test::StoreConfigDocument(machine_, L"[Performance]\r\nUpdateSpeedCore=250\r\n");
  const auto before = Value(L"Config");
  auto changed = platform_.sync.CreateEvent(config::kConfigChangeEvent, false, false);
  auto saved = platform_.sync.CreateEvent(config::kConfigSavedEvent, false, false);
  // An ASCII file without a byte-order mark stays exactly these bytes when stored.
  machine_.WriteFile(L"C:\\in\\good.ini", "[Performance]\r\nUpdateSpeedCore=500\r\n");
  EXPECT_EQ(Run({L"config", L"import", L"C:\\in\\good.ini"}), kExitOk) << output_.err;
  EXPECT_EQ(output_.err, "");
  EXPECT_EQ(Bytes(*Value(L"Config")), "[Performance]\r\nUpdateSpeedCore=500\r\n");
  EXPECT_EQ(Value(config::kConfigBackupValue), before);
  // A good import signals both the change event and the saved event.
  EXPECT_EQ(platform_.sync.Wait(*changed, 0), platform::kWaitObject0);
  EXPECT_EQ(platform_.sync.Wait(*saved, 0), platform::kWaitObject0);

  // The engine reads what was imported.
  config::CSettings settings(platform_, 4);
  ASSERT_TRUE(settings.Load());
  EXPECT_EQ(settings.UpdateSpeedCore, 500);
}

TEST_F(Ctl, ImportOfAnUnreadableFileStoresNothingEvenWithForce) {
  // --force never overrides an unreadable file: a missing file and a big-endian document both fail
  // and store nothing.
  EXPECT_EQ(Run({L"config", L"import", L"C:\\in\\missing.ini", L"--force"}), kExitFailed);
  EXPECT_NE(output_.err.find("C:\\in\\missing.ini cannot be opened"), std::string::npos);
  // The length is given because the literal holds zero bytes that would otherwise end the string
  // early.
  machine_.WriteFile(L"C:\\in\\be.ini", std::string("\xFE\xFF\0[\0a", 6));
  EXPECT_EQ(Run({L"config", L"import", L"C:\\in\\be.ini", L"--force"}), kExitFailed);
  EXPECT_NE(output_.err.find("big-endian"), std::string::npos);
  EXPECT_FALSE(Value(L"Config"));
}

// Bytes without a mark that form valid UTF-8 are read as UTF-8. They are stored with the UTF-8
// mark in front, and a note on stderr says so. The import still succeeds.
TEST_F(Ctl, ImportReadsUtf8WithoutAMarkAsUtf8AndSaysSo) {
  const std::string utf8 = "[ProcessAllowances]\r\nDisallowedProcesses=caf\xC3\xA9.exe\r\n";
  machine_.WriteFile(L"C:\\in\\utf8.ini", utf8);
  EXPECT_EQ(Run({L"config", L"import", L"C:\\in\\utf8.ini"}), kExitOk) << output_.err;
  EXPECT_EQ(output_.err,
            "C:\\in\\utf8.ini: no byte-order mark, and the text is UTF-8: it is read as UTF-8 and "
            "stored with a UTF-8 byte-order mark\n");
  EXPECT_EQ(Bytes(*Value(L"Config")), "\xEF\xBB\xBF" + utf8);
  config::CSettings settings(platform_, 4);
  ASSERT_TRUE(settings.Load());
  // The engine then reads é correctly from the stored document.
  EXPECT_EQ(settings.DisallowedProcesses.Entries(), std::vector<std::wstring>{L"caf\u00e9.exe"});

  // With its mark it is read as UTF-8 and stored as it is, without a word.
  machine_.WriteFile(L"C:\\in\\marked.ini", "\xEF\xBB\xBF" + utf8);
  EXPECT_EQ(Run({L"config", L"import", L"C:\\in\\marked.ini"}), kExitOk) << output_.err;
  EXPECT_EQ(output_.err, "");
  EXPECT_EQ(Bytes(*Value(L"Config")), "\xEF\xBB\xBF" + utf8);

  // 8-bit text that is no UTF-8 stays 8-bit text in the ANSI code page.
  const std::string ansi = "[ProcessAllowances]\r\nDisallowedProcesses=caf\xE9.exe\r\n";
  machine_.WriteFile(L"C:\\in\\ansi.ini", ansi);
  EXPECT_EQ(Run({L"config", L"import", L"C:\\in\\ansi.ini"}), kExitOk) << output_.err;
  EXPECT_EQ(output_.err, "");
  EXPECT_EQ(Bytes(*Value(L"Config")), ansi);
}

TEST_F(Ctl, ImportRefusesAnEmptyDocumentAndAKeyGivenTwiceWithoutForce) {
  test::StoreConfigDocument(machine_, L"[Performance]\r\nUpdateSpeedCore=250\r\n");
  const auto before = Value(L"Config");
  struct Case {
    const char* name;
    std::string bytes;
    std::string report;
  };
  const Case cases[] = {
      {"an empty file", "",
       "C:\\in\\doc.ini: the document has no entry: it sets every setting to its default\n"},
      {"blank lines", "\r\n  \r\n",
       "C:\\in\\doc.ini: the document has no entry: it sets every setting to its default\n"},
      {"a key given twice", "[Performance]\r\nUpdateSpeedCore=500\r\nUpdateSpeedCore=750\r\n",
       "C:\\in\\doc.ini:3: UpdateSpeedCore is given again (first on line 2); the first entry is "
       "used\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.WriteFile(L"C:\\in\\doc.ini", c.bytes);
    EXPECT_EQ(Run({L"config", L"import", L"C:\\in\\doc.ini"}), kExitFailed);
    EXPECT_NE(output_.err.find(c.report), std::string::npos) << output_.err;
    EXPECT_NE(output_.err.find("1 problem(s); nothing imported (--force imports it anyway)"),
              std::string::npos)
        << output_.err;
    // Without --force, the previous document is still stored.
    EXPECT_EQ(Value(L"Config"), before);
    EXPECT_EQ(Run({L"config", L"import", L"C:\\in\\doc.ini", L"--force"}), kExitOk) << output_.err;
    EXPECT_EQ(Bytes(*Value(L"Config")), c.bytes);
    // Putting the original document back keeps before valid for the next case's check.
    test::StoreConfigDocument(machine_, L"[Performance]\r\nUpdateSpeedCore=250\r\n");
  }
}

// A document with no section and no key of the configuration is refused even with --force. The
// final line on stderr says the file is not imported, and the stored document is untouched.
TEST_F(Ctl, ImportNeverStoresWhatTheEngineRefusesWhole) {
  test::StoreConfigDocument(machine_, L"[Performance]\r\nUpdateSpeedCore=250\r\n");
  const auto before = Value(L"Config");
  machine_.WriteFile(L"C:\\in\\other.ini", "Width=640\r\nHeight=480\r\n");
  EXPECT_EQ(Run({L"config", L"import", L"C:\\in\\other.ini", L"--force"}), kExitFailed);
  EXPECT_NE(output_.err.find("no section and no key of the configuration"), std::string::npos)
      << output_.err;
  EXPECT_NE(output_.err.find("ZPctl: C:\\in\\other.ini is not imported\n"), std::string::npos);
  EXPECT_EQ(Value(L"Config"), before);
}

// Set matches the key ignoring case, rewrites only that entry and keeps unknown entries such as
// UnknownKept. It stores the previous document as the backup and signals the change event.
TEST_F(Ctl, SetChecksTheValueKeepsABackupAndTellsTheEngine) {
  test::StoreConfigDocument(machine_, L"[Performance]\r\nUpdateSpeedCore=250\r\nUnknownKept=1\r\n");
  const auto before = Value(L"Config");
  auto changed = platform_.sync.CreateEvent(config::kConfigChangeEvent, false, false);
  EXPECT_EQ(Run({L"config", L"set", L"updatespeedcore", L"500"}), kExitOk) << output_.err;
  EXPECT_EQ(test::StoredConfigDocument(machine_),
            L"[Performance]\r\nUpdateSpeedCore=500\r\nUnknownKept=1\r\n");
  EXPECT_EQ(Value(config::kConfigBackupValue), before);
  EXPECT_EQ(platform_.sync.Wait(*changed, 0), platform::kWaitObject0);

  // LogDisable belongs to [Logging], which the document lacks, so the section and the entry are
  // added at the end.
  EXPECT_EQ(Run({L"config", L"set", L"LogDisable", L"True"}), kExitOk);
  EXPECT_EQ(test::StoredConfigDocument(machine_),
            L"[Performance]\r\nUpdateSpeedCore=500\r\nUnknownKept=1\r\n[Logging]\r\n"
            L"LogDisable=True\r\n");
  // A path with blanks and quotes is stored as given.
  EXPECT_EQ(Run({L"config", L"set", L"PlayOnRestore", L"C:\\My Sounds\\\"a\" & b.wav"}), kExitOk);
  config::CSettings settings(platform_, 4);
  ASSERT_TRUE(settings.Load());
  EXPECT_EQ(settings.UpdateSpeedCore, 500);
  EXPECT_TRUE(settings.LogDisable);
  EXPECT_EQ(settings.PlayOnRestore, L"C:\\My Sounds\\\"a\" & b.wav");
}

TEST_F(Ctl, SetRefusesWhatTheEngineWouldNotReadAndChangesNothing) {
  test::StoreConfigDocument(machine_, L"[Performance]\r\nUpdateSpeedCore=250\r\n");
  const auto before = Value(L"Config");
  struct Case {
    std::vector<std::wstring> args;
    std::string error;
  };
  // Every refusal ends with "; nothing changed" when the value fails its check. Unknown keys, keys
  // the engine only writes, and keys read only with another key each have their own message. A
  // value with CR LF would otherwise become a line of its own, here an OocOn entry.
  const Case cases[] = {
      {{L"config", L"set", L"UpdateSpeedCore", L"5"},
       "ZPctl: UpdateSpeedCore: \"5\" is out of range and is read as 100; nothing changed\n"},
      {{L"config", L"set", L"UpdateSpeedCore", L"fast"},
       "ZPctl: UpdateSpeedCore: \"fast\" is not a number; nothing changed\n"},
      {{L"config", L"set", L"OocOn", L"1"},
       "ZPctl: OocOn: \"1\" is not True or False and is read as False; nothing changed\n"},
      {{L"config", L"set", L"DefaultPriorities", L"game.exe,256"},
       "ZPctl: DefaultPriorities: pair \"game.exe,256\": \"256\" is the realtime class, which a "
       "rule never sets; the pair is ignored; nothing changed\n"},
      {{L"config", L"set", L"NoSuchKey", L"1"}, "ZPctl: unknown key \"NoSuchKey\"\n"},
      {{L"config", L"set", L"Version", L"1"},
       "ZPctl: Version is written by the engine and never read\n"},
      {{L"config", L"set", L"DefaultPowerSchemesEx", L"a.exe;b"},
       "ZPctl: DefaultPowerSchemesEx is read only with DefaultPowerSchemes; set "
       "DefaultPowerSchemes instead\n"},
      {{L"config", L"set", L"PlayOnRestore", L"a\r\nOocOn=False"},
       "ZPctl: PlayOnRestore: the value holds a line break; nothing changed\n"},
  };
  // Each refusal exits with kExitFailed, and stderr holds exactly this one message.
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), kExitFailed);
    EXPECT_EQ(output_.err, c.error);
  }
  EXPECT_EQ(Value(L"Config"), before);
  // After all the refusals the document is as before, and no backup was ever written.
  EXPECT_FALSE(Value(config::kConfigBackupValue));
}

TEST_F(Ctl, GetGivesTheStoredValueOrTheEnginesDefault) {
  // The stored value has a blank on each side.
  test::StoreConfigDocument(machine_, L"[Performance]\r\nUpdateSpeedCore= 250 \r\n");
  struct Case {
    const wchar_t* key;
    const char* value;
  };
  // get prints the value trimmed, as the engine reads it, and finds the key ignoring case. A key
  // missing from the document prints the engine's default. DefaultPowerSchemesEx, never written,
  // prints an empty line.
  const Case cases[] = {
      {L"UpdateSpeedCore", "250\n"},
      {L"updatespeedcore", "250\n"},
      {L"OocOn", "True\n"},  // missing: the default
      {L"MaximumTimeOfRestraint", "0\n"},
      {L"DefaultPowerSchemesEx", "\n"},  // never written
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run({L"config", L"get", c.key}), kExitOk) << output_.err;
    EXPECT_EQ(output_.out, c.value) << Utf8(c.key);
  }
  // An unknown key fails with a single line naming it.
  EXPECT_EQ(Run({L"config", L"get", L"Bogus"}), kExitFailed);
  EXPECT_EQ(output_.err, "ZPctl: unknown key \"Bogus\"\n");
}

// Reset stores the engine's defaults (an update speed of 1000) and the reset defaults level. The
// old document goes into the backup and the change event is signalled. The password digest is
// carried over into the new document.
TEST_F(Ctl, ResetStoresTheDefaultsAndKeepsTheOldDocument) {
  test::StoreConfigDocument(
      machine_,
      L"[Performance]\r\nUpdateSpeedCore=250\r\n[Administration]\r\nConfigPasswordMD5=abc\r\n");
  const auto before = Value(L"Config");
  auto changed = platform_.sync.CreateEvent(config::kConfigChangeEvent, false, false);
  EXPECT_EQ(Run({L"config", L"reset"}), kExitOk) << output_.err;
  EXPECT_EQ(Value(config::kConfigBackupValue), before);
  EXPECT_EQ(platform_.sync.Wait(*changed, 0), platform::kWaitObject0);
  config::CSettings settings(platform_, 4);
  ASSERT_TRUE(settings.Load());
  EXPECT_EQ(settings.UpdateSpeedCore, 1000);
  EXPECT_EQ(settings.DefaultsLevel, config::kResetDefaultsLevel);
  // The password digest survives a reset, as it does the engine's own.
  EXPECT_EQ(settings.ConfigPasswordMD5, L"abc");
}

// --- the engine's events -----------------------------------------------------

TEST_F(Ctl, SignalsNeedARunningEngine) {
  // Without the engine's mutex and exit event, each signal command fails, and stderr starts with
  // the no-engine message. profile engage fails the same way.
  for (const wchar_t* command : {L"reload", L"exit", L"trim"}) {
    EXPECT_EQ(Run({command}), kExitFailed);
    EXPECT_EQ(output_.err.rfind("ZPctl: no engine is running", 0), 0u) << output_.err;
  }
  EXPECT_EQ(Run({L"profile", L"engage", L"Gaming"}), kExitFailed);
}

// Each command signals only its own event. Reload sets the configuration change event and leaves
// the trim event alone, and trim does the reverse.
TEST_F(Ctl, ReloadAndTrimSignalTheEnginesEvents) {
  StartEngineObjects();
  auto changed = platform_.sync.CreateEvent(config::kConfigChangeEvent, false, false);
  auto trim = platform_.sync.CreateEvent(engine::kTrimNowEvent, false, false);
  EXPECT_EQ(Run({L"reload"}), kExitOk) << output_.err;
  EXPECT_EQ(platform_.sync.Wait(*changed, 0), platform::kWaitObject0);
  EXPECT_NE(platform_.sync.Wait(*trim, 0), platform::kWaitObject0);
  EXPECT_EQ(Run({L"trim"}), kExitOk);
  EXPECT_EQ(platform_.sync.Wait(*trim, 0), platform::kWaitObject0);
  EXPECT_NE(platform_.sync.Wait(*changed, 0), platform::kWaitObject0);
}

// The launched process takes the global-named mutex and exit event, blocks on the exit event and
// returns once it is set. Returning ends the process and releases its mutex.
TEST_F(Ctl, ExitSignalsTheExitEventAndWaitsForTheEngineToGo) {
  StartEngineObjects();
  // The engine stands in: it ends (drops its mutex) once told to.
  const platform::Pid engine =
      machine_.Launch({.image = L"stand-in.exe"}, [](platform::Platform& p) {
        auto mutex = p.sync.CreateMutex(engine::kInstanceMutexGlobal, true);
        auto exit = p.sync.CreateEvent(engine::kExitEventGlobal, true, false);
        p.sync.Wait(*exit, platform::kInfinite);
        return 0u;
      });
  // Running the machine for zero time lets the launched process reach its wait, so its objects
  // exist before ZPctl looks.
  machine_.RunFor(0);
  // Dropping the local objects leaves only the global names, so "exit" has to find the engine
  // through those.
  mutex_.reset();
  exit_.reset();
  // Exit succeeds only after the engine has gone: the process has ended and EngineRunning no
  // longer sees it.
  EXPECT_EQ(Run({L"exit"}), kExitOk) << output_.err;
  EXPECT_FALSE(machine_.IsRunning(engine));
  EXPECT_FALSE(EngineRunning(ctl_));
}

// The objects stay held and nothing ends. Exit therefore waits at least 15000 ticks of the
// simulated clock, 15 seconds, and then fails with this message. The exit event stays signalled
// afterwards.
TEST_F(Ctl, ExitFailsWhenTheEngineStays) {
  StartEngineObjects();
  const std::uint64_t start = ctl_.clock.TickCount();
  EXPECT_EQ(Run({L"exit"}), kExitFailed);
  EXPECT_EQ(output_.err, "ZPctl: the engine was asked to end but still runs after 15 seconds\n");
  EXPECT_GE(ctl_.clock.TickCount() - start, 15000u);
  EXPECT_EQ(platform_.sync.Wait(*exit_, 0), platform::kWaitObject0);
}

TEST_F(Ctl, ProfileEngageAndReleaseGoThroughTheManualTrigger) {
  StartEngineObjects();
  // The manual trigger event, created by the engine's side so that a zero-time wait can see ZPctl
  // set it.
  auto trigger = platform_.sync.CreateEvent(profiles::kManualTriggerEventName, false, false);
  profiles::ProfileRegistry registry(platform_);
  // Engage writes the profile name, blank included, where the engine reads a manual engagement,
  // then sets the trigger.
  EXPECT_EQ(Run({L"profile", L"engage", L"Gaming Mode"}), kExitOk) << output_.err;
  EXPECT_EQ(registry.ReadManualEngageProfile(), L"Gaming Mode");
  EXPECT_EQ(platform_.sync.Wait(*trigger, 0), platform::kWaitObject0);
  EXPECT_EQ(Run({L"profile", L"release"}), kExitOk);
  // Release leaves no name, absent or empty, and sets the trigger again so the engine notices.
  EXPECT_EQ(registry.ReadManualEngageProfile().value_or(L""), L"");
  EXPECT_EQ(platform_.sync.Wait(*trigger, 0), platform::kWaitObject0);
  // A name of 256 characters is refused.
  EXPECT_EQ(Run({L"profile", L"engage", std::wstring(256, L'x')}), kExitFailed);
}

TEST_F(Ctl, ProfileListShowsStockAndUserProfilesAndMarksTheActiveOne) {
  // Builds a profiles JSON with one profile of the given name and display name.
  const auto document = [](const std::string& name, const std::string& display) {
    return R"({"Profiles": {"ProfileInfo": [{"Name": ")" + name + R"(", "DisplayName": ")" +
           display + R"(", "Priority": 1, "TriggerProcesses": []}]}})";
  };
  // The stock profiles come from the program's resource and the user's from the JSON file at the
  // path CKinetra gives. Publishing "Mine" makes it the active one.
  machine_.SetOwnResource(profiles::kStockProfilesResource, document("Gaming", "Games"));
  std::wstring user_file;
  ASSERT_TRUE(profiles::CKinetra(platform_).GetProfilesJsonPath(false, &user_file));
  machine_.WriteFile(user_file, document("Mine", "My own"));
  profiles::ProfileRegistry(platform_).PublishProfile(L"Mine", L"My own");
  EXPECT_EQ(Run({L"profile", L"list"}), kExitOk) << output_.err;
  // Each line is the name, a tab and the display name. The active profile is marked with "* " and
  // the others are indented by two blanks, so the names line up.
  EXPECT_EQ(output_.out, "  Gaming\tGames\n* Mine\tMy own\n");
  // Listing changes nothing the engine published.
  EXPECT_EQ(profiles::ProfileRegistry(platform_).ReadProfile()->profile, L"Mine");
}

// --- autostart --------------------------------------------------------------

TEST_F(Ctl, AutostartWritesAQuotedRunValueAndRemovesIt) {
  // "on" fails while no file exists at the engine path, and no Run value is written.
  EXPECT_EQ(Run({L"autostart", L"on"}), kExitFailed);  // no engine there yet
  EXPECT_FALSE(
      machine_.RegistryString(RegistryRoot::kCurrentUser, L"alice", kRunKey, L"ZPGovernor"));
  machine_.WriteFile(L"C:\\Program Files\\ZP Governor\\ZPgovernor.exe", "MZ");
  EXPECT_EQ(Run({L"autostart", L"status"}), kExitOk);
  EXPECT_EQ(output_.out, "off\n");
  EXPECT_EQ(Run({L"autostart", L"on"}), kExitOk) << output_.err;
  // The Run value holds the engine path in double quotes, so the blanks in it survive when the
  // path is run.
  EXPECT_EQ(machine_.RegistryString(RegistryRoot::kCurrentUser, L"alice", kRunKey, L"ZPGovernor"),
            L"\"C:\\Program Files\\ZP Governor\\ZPgovernor.exe\"");
  EXPECT_EQ(Run({L"autostart", L"status"}), kExitOk);
  EXPECT_EQ(output_.out, "on: \"C:\\Program Files\\ZP Governor\\ZPgovernor.exe\"\n");
  EXPECT_EQ(Run({L"autostart", L"off"}), kExitOk);
  EXPECT_FALSE(
      machine_.RegistryString(RegistryRoot::kCurrentUser, L"alice", kRunKey, L"ZPGovernor"));
  // Turning off what is already off still succeeds.
  EXPECT_EQ(Run({L"autostart", L"off"}), kExitOk);  // already off
  EXPECT_EQ(Run({L"autostart", L"maybe"}), kExitFailed);
}

// A path that itself contains a double quote cannot be wrapped in quotes, so "on" fails and writes
// nothing.
TEST_F(Ctl, AutostartRefusesAPathItCannotQuote) {
  BufferOutput output;
  Context context{ctl_, output, L"C:\\a\"b\\ZPgovernor.exe"};
  EXPECT_EQ(ctl::Run(context, {L"autostart", L"on"}), kExitFailed);
  EXPECT_FALSE(
      machine_.RegistryString(RegistryRoot::kCurrentUser, L"alice", kRunKey, L"ZPGovernor"));
}

// --- status -------------------------------------------------------------------

TEST_F(Ctl, StatusWithoutAnEngine) {
  // Without an engine, the text form starts with "engine: not running" and "profile: none", and
  // responsiveness is unknown. The JSON form gives null for pid, uptime and profile.
  EXPECT_EQ(Run({L"status"}), kExitOk);
  EXPECT_EQ(output_.out.rfind("engine: not running\nprofile: none\n", 0), 0u) << output_.out;
  EXPECT_NE(output_.out.find("responsiveness: unknown\n"), std::string::npos);
  EXPECT_EQ(Run({L"status", L"--json"}), kExitOk);
  EXPECT_EQ(output_.out.rfind("{\"running\":false,\"pid\":null,\"uptime_seconds\":null,"
                              "\"profile\":null,",
                              0),
            0u)
      << output_.out;
}

TEST_F(Ctl, StatusOfARunningEngine) {
  StartEngineObjects();
  // 3,725,000 ms is 3725 seconds: 3600 + 120 + 5, shown as 01:02:05 in the text form and as 3725
  // in the JSON form.
  machine_.RunFor(3'725'000);
  memory::UsageCounters counters(platform_);
  // Counters added through the engine's platform appear in the status, indented, as "Restraints:
  // 3".
  counters.AddRestraints(3);
  // The quotes in the display name print as they are in text and are escaped in JSON.
  profiles::ProfileRegistry(platform_).PublishProfile(L"Gaming", L"Gaming \"Max\"");
  EXPECT_EQ(Run({L"status"}), kExitOk) << output_.err;
  const std::string pid = std::to_string(engine_);
  EXPECT_EQ(output_.out.rfind("engine: running, process " + pid +
                                  ", up 01:02:05\n"
                                  "profile: Gaming (Gaming \"Max\")\n",
                              0),
            0u)
      << output_.out;
  EXPECT_NE(output_.out.find("  Restraints: 3\n"), std::string::npos);
  EXPECT_NE(
      output_.out.find("power plan: Balanced " + Utf8(platform::GuidText(platform::kBalancedPlan)) +
                       "\nengine plans: none\n"),
      std::string::npos)
      << output_.out;
  // The engine's own plan, once made, is listed by its name.
  const platform::Guid own = platform::MakeGuid(0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8});
  machine_.SetPowerPlanText(own, power::kCustomHighPerfName, L"");
  // Once the engine's plan is active, it appears both as the active power plan and under engine
  // plans, by its name and GUID.
  machine_.SetActivePowerPlan(own);
  EXPECT_EQ(Run({L"status"}), kExitOk);
  const std::string own_text =
      Utf8(power::kCustomHighPerfName) + " " + Utf8(platform::GuidText(own));
  EXPECT_NE(output_.out.find("power plan: " + own_text + "\nengine plans: " + own_text + "\n"),
            std::string::npos)
      << output_.out;
  EXPECT_EQ(Run({L"status", L"--json"}), kExitOk);
  EXPECT_EQ(output_.out.rfind("{\"running\":true,\"pid\":" + pid +
                                  ",\"uptime_seconds\":3725,\"profile\":{\"name\":\"Gaming\","
                                  "\"display_name\":\"Gaming \\\"Max\\\"\"},",
                              0),
            0u)
      << output_.out;
  // With no desktop, no window answers, so responsiveness is null.
  EXPECT_NE(output_.out.find("\"responsiveness\":null"), std::string::npos);
  EXPECT_NE(output_.out.find("\"Restraints\":3"), std::string::npos);
}

// On a desktop, the figure is the running engine's window's answer.
class CtlOnADesktop : public Ctl {
 protected:
  // Runs the same fixture on a machine that has a window station.
  CtlOnADesktop() : Ctl(sim::MachineOptions{.window_station = true}) {}
};

TEST_F(CtlOnADesktop, StatusAsksTheEnginesWindowForItsResponsiveness) {
  StartEngineObjects();
  engine::WindowSupervisor window(platform_);
  // The window must run for a while (2500 ms here) before status can get an answer. Once it is
  // stopped, responsiveness goes back to unknown.
  ASSERT_TRUE(window.Start());
  machine_.RunFor(2500);
  EXPECT_EQ(Run({L"status"}), kExitOk) << output_.err;
  EXPECT_NE(output_.out.find("responsiveness: 100%\n"), std::string::npos) << output_.out;
  EXPECT_EQ(Run({L"status", L"--json"}), kExitOk);
  EXPECT_NE(output_.out.find("\"responsiveness\":100,"), std::string::npos) << output_.out;
  window.Stop();
  EXPECT_EQ(Run({L"status"}), kExitOk);
  EXPECT_NE(output_.out.find("responsiveness: unknown\n"), std::string::npos);
}

// --- log ----------------------------------------------------------------------

TEST(CtlTime, UtcTimesAndWhatIsNoTime) {
  // 2024-02-29 12:34:56 UTC.
  constexpr platform::FileTime kLeapDay = 133'536'836'960'000'000;
  // The results are in 100-nanosecond units counted from 1601-01-01 UTC. A space or a 'T'
  // separates the date from the time.
  EXPECT_EQ(ParseUtcTime(L"2024-02-29 12:34:56"), kLeapDay);
  EXPECT_EQ(ParseUtcTime(L"2024-02-29T12:34:56"), kLeapDay);
  // Seconds may be left out. Dropping the 56 seconds takes away 56 × 10,000,000 units.
  EXPECT_EQ(ParseUtcTime(L"2024-02-29 12:34"), kLeapDay - 56 * 10'000'000ull);
  // A date alone means midnight. The first day of 1601 is 0, and 1970-01-01 is
  // 116,444,736,000,000,000 units later.
  EXPECT_EQ(ParseUtcTime(L"1601-01-01"), 0u);
  EXPECT_EQ(ParseUtcTime(L"1970-01-01"), 116'444'736'000'000'000ull);
  // All of these are refused: one-digit months, February 29 outside a leap year, month 13, April
  // 31, hour 24, an hour without minutes, second 60, trailing text, dates before 1601 and words.
  for (const wchar_t* bad :
       {L"", L"2024-2-29", L"2023-02-29", L"2024-13-01", L"2024-04-31", L"2024-01-01 24:00",
        L"2024-01-01 10", L"2024-01-01 10:00:60", L"2024-01-01x", L"1600-12-31", L"yesterday"}) {
    EXPECT_FALSE(ParseUtcTime(bad)) << Utf8(bad);
  }
}

TEST_F(Ctl, LogPrintsTheRecordsAsTextOrCsv) {
  // With no log file, "log" fails and says the file cannot be read.
  EXPECT_EQ(Run({L"log"}), kExitFailed);
  EXPECT_NE(output_.err.find("cannot be read"), std::string::npos);
  const platform::FileTime day1 = *ParseUtcTime(L"2026-03-01 08:00:00");
  const platform::FileTime day2 = *ParseUtcTime(L"2026-03-02 09:30:00");
  std::string file;
  for (const auto& [time, text] :
       {std::pair{day1, L"first, with a comma"}, std::pair{day2, L"second"}}) {
    log::LogEvent event{.code = 7, .image = L"game.exe", .pid = 1234, .text = text};
    const log::Record record = log::EncodeRecord(event, time, 42);
    file.append(reinterpret_cast<const char*>(record.data()), record.size());
  }
  machine_.WriteFile(LogFile(), file);

  EXPECT_EQ(Run({L"log"}), kExitOk) << output_.err;
  EXPECT_EQ(output_.err, "");
  // Each text line is the time as month-day-year with milliseconds, then the code, the pid in
  // brackets, the image and the text.
  EXPECT_EQ(output_.out,
            "03-01-2026 08:00:00.000  7  [1234] game.exe  first, with a comma\n"
            "03-02-2026 09:30:00.000  7  [1234] game.exe  second\n");
  // A date alone means midnight, so only the record from 2 March, at 09:30, is printed.
  EXPECT_EQ(Run({L"log", L"--since", L"2026-03-02"}), kExitOk);
  EXPECT_EQ(output_.out, "03-02-2026 09:30:00.000  7  [1234] game.exe  second\n");
  // The CSV form starts with the header and quotes a field that holds a comma.
  EXPECT_EQ(Run({L"log", L"--csv"}), kExitOk);
  EXPECT_EQ(output_.out.rfind(log::CsvHeader(), 0), 0u);
  EXPECT_NE(output_.out.find("\"first, with a comma\""), std::string::npos) << output_.out;
  // A --since value that is no time fails the command.
  EXPECT_EQ(Run({L"log", L"--since", L"March"}), kExitFailed);
}

// The writer holds the file without sharing while it appends, so a reader
// never sees a record in progress: bytes off the record grid are a torn
// file, and ZPctl says so rather than pass over them.
TEST_F(Ctl, LogReportsATornFileInsteadOfSkippingIt) {
  // Encodes one record with a fixed time and returns its bytes as a string, for building files
  // byte by byte.
  const auto record = [](const wchar_t* text) {
    const log::Record bytes =
        log::EncodeRecord({.code = 1, .text = text}, *ParseUtcTime(L"2026-03-01 08:00"), 42);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  const std::string path = log::ToUtf8(LogFile());
  struct Case {
    const char* name;
    std::string file;
    std::string err;  // after "ZPctl: the log file <path>"
  };
  // One record followed by 100 stray bytes is a torn end of 100 bytes. When two whole records
  // follow those bytes, they sit off the record grid too. Then 2 records cannot be read, counted
  // from record 2 since records are numbered from 1, and the file still ends torn.
  const Case cases[] = {
      {"torn end", record(L"one") + std::string(100, 'x'),
       " ends in a torn record of 100 bytes, which the engine cuts off before it writes "
       "again\n"},
      {"whole records after a short write",
       record(L"one") + std::string(100, 'x') + record(L"two") + record(L"three"),
       ": 2 of its records cannot be read (the first is record 2), and it ends in a torn record "
       "of 100 bytes, which the engine cuts off before it writes again\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.WriteFile(LogFile(), c.file);
    // The command fails but still prints the records it can read, here the first.
    EXPECT_EQ(Run({L"log"}), kExitFailed);
    EXPECT_NE(output_.out.find("one"), std::string::npos) << "the readable records are shown";
    EXPECT_EQ(output_.err, "ZPctl: the log file " + path + c.err);
  }
}

TEST_F(Ctl, LogFollowPrintsRecordsAsTheyArriveAndStartsOverAfterARotation) {
  // Encodes a record at the given time as a string, so appends and rewrites can be made byte by
  // byte.
  const auto record = [](const wchar_t* text, const wchar_t* time) {
    const log::Record bytes = log::EncodeRecord({.code = 1, .text = text}, *ParseUtcTime(time), 42);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  const std::string first = record(L"first", L"2026-03-01 08:00");
  const std::string second = record(L"second", L"2026-03-01 08:01");
  machine_.WriteFile(LogFile(), first);
  BufferOutput followed;
  // "log --follow" never returns on its own, so it runs in a launched process whose output the
  // test reads while the machine runs.
  const platform::Pid follower =
      machine_.Launch({.image = L"ZPctl.exe"}, [&followed](platform::Platform& platform) {
        Context context{platform, followed, L""};
        return static_cast<std::uint32_t>(ctl::Run(context, {L"log", L"--follow"}));
      });
  // Splits what has been printed at each newline; a trailing line without its newline is not
  // counted yet.
  const auto lines = [&] {
    std::vector<std::string> texts;
    std::size_t start = 0;
    for (std::size_t end; (end = followed.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
      texts.push_back(followed.out.substr(start, end - start));
    }
    return texts;
  };
  // Each second of simulated time gives the follower a chance to see the file change.
  machine_.RunFor(1000);
  ASSERT_EQ(lines().size(), 1u) << followed.out << followed.err;
  EXPECT_NE(lines()[0].find("first"), std::string::npos);
  // Rewriting the file with one more record is seen as an append: only the new record is printed.
  machine_.WriteFile(LogFile(), first + second);
  machine_.RunFor(1000);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_NE(lines()[1].find("second"), std::string::npos);
  // Rotated: a new file of as many records, each of them new.
  machine_.WriteFile(
      LogFile(), record(L"third", L"2026-03-01 08:02") + record(L"fourth", L"2026-03-01 08:03"));
  machine_.RunFor(1000);
  ASSERT_EQ(lines().size(), 4u);
  EXPECT_NE(lines()[3].find("fourth"), std::string::npos);
  EXPECT_TRUE(machine_.IsRunning(follower));
  // The follower has to be ended from outside.
  machine_.Exit(follower);
}

TEST(CtlJson, StringsAreEscapedAndNumbersKeepAllSixtyFourBits) {
  JsonWriter json;
  json.OpenObject();
  json.Key(L"s").String(L"a\"b\\c\nd\x01\u00e9");
  json.Key(L"n").Number(18446744073709551615ull);
  json.Key(L"b").Bool(false);
  json.Key(L"z").Null();
  json.Key(L"r").OpenArray().OpenObject().Key(L"k").Number(1).CloseObject().CloseArray();
  json.CloseObject();
  EXPECT_EQ(json.Text(),
            L"{\"s\":\"a\\\"b\\\\c\\nd\\u0001\u00e9\",\"n\":18446744073709551615,\"b\":false,"
            L"\"z\":null,\"r\":[{\"k\":1}]}");
}

}  // namespace
}  // namespace zp::ctl
