// Recognition of programs left alone, on the real system: version resources
// read through the version library, digests from CNG, the lists compiled into
// this executable as into ZPgovernor.exe, and the shell's application cache
// in HKEY_CLASSES_ROOT.
#include "cache/recognition.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "cache/digest.h"
#include "cache/hash_cache.h"
#include "config/registry_values.h"
#include "config/text.h"
#include "platform/win32/backend.h"
#include "process/process_enumerator.h"
#include "process/process_record.h"
#include "test_support.h"

namespace {

using namespace zp;
using namespace zp::platform;
using test::Machine;

std::wstring CompanionPath() {
  std::wstring path = test::ChildPath();
  path.insert(path.size() - 4, L"_corvanta");  // before ".exe"
  return path;
}

// A started copy of a test child that waits until the object goes.
class Waiting {
 public:
  explicit Waiting(const std::wstring& program) {
    quit_name_ = test::UniqueName(L"zp-recognition-quit");
    quit_ = Machine().sync.CreateEvent(quit_name_, true, false);
    LaunchRequest request;
    request.application = program;
    request.command_line = L"\"" + program + L"\" wait-event " + quit_name_ + L" 60000";
    process_ = Machine().processes.Start(request);
  }
  ~Waiting() {
    if (!process_) return;
    if (quit_) quit_->Set();
    if (Machine().sync.Wait(*process_, 10000) != kWaitObject0) {
      ::TerminateProcess(win32::HandleOf(*process_), 99);
    }
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  Pid Id() const { return process_ ? process_->Id() : 0; }

 private:
  std::wstring quit_name_;
  std::unique_ptr<Event> quit_;
  std::unique_ptr<ProcessHandle> process_;
};

// Whether the process is recognised, judged as admission judges it: its
// record from a snapshot, its lower-cased image name and its full path.
// Nullopt when the process or its path cannot be found.
std::optional<bool> RecognisedNow(cache::Recognition& recognition, Pid pid) {
  process::TpaList tpa;
  process::ProcessEnumerator enumerator(Machine(), tpa);
  std::optional<bool> result;
  enumerator.WalkSnapshot([&](const process::SnapshotEntry& entry) {
    if (entry.pid() != pid) return;
    process::ProcessRecord record(Machine(), tpa);
    record.Refresh(entry);
    const std::wstring* path = record.FullPath();
    if (path == nullptr) return;
    result =
        recognition.IsRecognised(record, config::ToLower(record.image_name()), std::wstring(*path));
  });
  return result;
}

// The same, asked until the process shows in a snapshot with its path: a
// child that has just been started may not yet, on a busy machine.
std::optional<bool> Recognised(cache::Recognition& recognition, Pid pid) {
  std::optional<bool> result;
  test::WaitUntil([&] {
    result = RecognisedNow(recognition, pid);
    return result.has_value();
  });
  return result;
}

TEST(VersionResource, StringsOfTheFirstTranslationEndWithoutTerminator) {
  VersionStrings strings;
  ASSERT_TRUE(Machine().system.FileVersion(CompanionPath(), &strings));
  // Wine counts the terminator in the length it returns; it is not part of
  // the text.
  EXPECT_EQ(strings.company_name, L"Corvanta");
  EXPECT_EQ(strings.product_name, L"Corvanta Test Companion");
  EXPECT_EQ(strings.file_description, L"Stands for a companion program in tests");
  EXPECT_FALSE(Machine().system.FileVersion(test::ChildPath(), &strings))
      << "the plain test child has no version resource";
}

TEST(RecognitionUnderWine, ACompanionIsRecognisedAndAPlainChildIsNot) {
  cache::HashCache recognised(Machine(), true);
  cache::HashCache not_recognised(Machine(), false);
  cache::Recognition recognition(Machine(), recognised, not_recognised);
  recognition.LoadLists();
  for (auto list : {cache::Recognition::List::kCompany, cache::Recognition::List::kApplication,
                    cache::Recognition::List::kImage}) {
    EXPECT_EQ(recognition.load_result(list), cache::Recognition::kLoaded);
  }

  Waiting companion(CompanionPath());
  Waiting plain(test::ChildPath());
  ASSERT_NE(companion.Id(), 0u);
  ASSERT_NE(plain.Id(), 0u);
  EXPECT_EQ(Recognised(recognition, companion.Id()), std::optional<bool>(true));
  EXPECT_EQ(Recognised(recognition, plain.Id()), std::optional<bool>(false));
  EXPECT_TRUE(
      recognised.Contains(cache::NameDigest(Machine().system, L"zp_test_child_corvanta.exe")));
  EXPECT_TRUE(not_recognised.Contains(cache::NameDigest(Machine().system, L"zp_test_child.exe")));
}

// The shell's application cache names the company of a program that has no
// version resource.
TEST(RecognitionUnderWine, TheApplicationCacheCanNameTheCompany) {
  const std::wstring key = cache::Recognition::kMuiCacheKey;
  const std::wstring value = test::ChildPath() + L".ApplicationCompany";
  ASSERT_TRUE(
      config::WriteString(Machine().registry, RegistryRoot::kClassesRoot, key, value, L"Corvanta"));
  cache::HashCache recognised(Machine(), true);
  cache::HashCache not_recognised(Machine(), false);
  cache::Recognition recognition(Machine(), recognised, not_recognised);
  recognition.LoadLists();
  {
    Waiting plain(test::ChildPath());
    ASSERT_NE(plain.Id(), 0u);
    EXPECT_EQ(Recognised(recognition, plain.Id()), std::optional<bool>(true));
  }
  EXPECT_TRUE(config::DeleteValue(Machine().registry, RegistryRoot::kClassesRoot, key, value));
}

}  // namespace
