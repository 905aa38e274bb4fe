// The watcher of the user's profile document on the simulated machine's
// disk and clock.
#include "profiles/profile_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "sim_engine.h"

namespace zp::profiles {
namespace {

constexpr const wchar_t* kFolder = L"C:\\Users\\alice\\AppData\\Roaming\\Corvanta";
constexpr const wchar_t* kDocument =
    L"C:\\Users\\alice\\AppData\\Roaming\\Corvanta\\user-ktprofiles.json";

class Watcher : public test::SimEngineTest {
 protected:
  Watcher() {
    machine_.WriteFile(kDocument, "{}");
    exit_ = platform_.sync.CreateEvent(L"", true, false);
  }
  ~Watcher() override {
    exit_->Set();
    machine_.RunFor(kPauses);
  }
  void Start(std::wstring document = kDocument) {
    watcher_ =
        std::make_unique<ProfileFileWatcher>(platform_, exit_.get(), std::move(document), [this] {
          ++reloads_;
          return reload_works_;
        });
    thread_ = platform_.threads.Create([this] { return watcher_->Run(); });
    ASSERT_NE(thread_, nullptr);
    machine_.RunFor(0);
  }
  bool Ended(std::uint32_t* code) { return thread_->ExitCode(code); }
  bool Traced(std::wstring_view line) const { return test::Traced(machine_, engine_, line); }
  // Long enough for any pause of the watcher to be over.
  static constexpr std::uint64_t kPauses = 10'000;

  std::unique_ptr<platform::Event> exit_;
  std::unique_ptr<ProfileFileWatcher> watcher_;
  std::unique_ptr<platform::Thread> thread_;
  int reloads_ = 0;
  bool reload_works_ = true;
};

// A save reloads once the writer has had a second to finish; changes within
// the next five seconds are taken together.
TEST_F(Watcher, ASaveReloadsASecondLaterAndCloseChangesCountOnce) {
  Start();
  machine_.WriteFile(kDocument, "{ \"Profiles\": {} }");
  machine_.RunFor(500);
  EXPECT_EQ(reloads_, 0);
  machine_.RunFor(600);
  EXPECT_EQ(reloads_, 1);
  machine_.RunFor(1000);
  machine_.WriteFile(kDocument, "{ \"Profiles\": { } }");
  machine_.RunFor(1000);
  EXPECT_EQ(reloads_, 1);
  machine_.RunFor(kPauses);
  EXPECT_EQ(reloads_, 2);
}

// Editors often save a change of the same size, or write a new file and
// rename it over the old one: both reload.
TEST_F(Watcher, SameSizeSavesAndReplaceByRenameReload) {
  Start();
  machine_.WriteFile(kDocument, "{\"a\":1}");
  machine_.RunFor(kPauses);
  ASSERT_EQ(reloads_, 1);
  machine_.WriteFile(kDocument, "{\"a\":2}");
  machine_.RunFor(kPauses);
  EXPECT_EQ(reloads_, 2);

  machine_.WriteFile(std::wstring(kFolder) + L"\\new.tmp", "{\"a\":3}");
  ASSERT_TRUE(platform_.files.DeleteFile(kDocument));
  ASSERT_TRUE(platform_.files.Rename(std::wstring(kFolder) + L"\\new.tmp", kDocument));
  machine_.RunFor(kPauses);
  EXPECT_EQ(reloads_, 3);
  // Another file of the folder changing leaves the document as it was.
  machine_.WriteFile(std::wstring(kFolder) + L"\\other.txt", "x");
  machine_.RunFor(kPauses);
  EXPECT_EQ(reloads_, 3);
}

TEST_F(Watcher, AFailedReloadIsTracedAndTheNextChangeTriesAgain) {
  reload_works_ = false;
  Start();
  machine_.WriteFile(kDocument, "{ broken");
  machine_.RunFor(kPauses);
  EXPECT_EQ(reloads_, 1);
  EXPECT_TRUE(Traced(L"ERROR reloading JSON!"));
  reload_works_ = true;
  machine_.WriteFile(kDocument, "{}");
  machine_.RunFor(kPauses);
  EXPECT_EQ(reloads_, 2);
}

// Shutdown is never held by a pause: the exit event ends the watcher at
// once, even in the middle of one.
TEST_F(Watcher, TheExitEventEndsItAtOnceEvenDuringAPause) {
  Start();
  machine_.WriteFile(kDocument, "{ }");
  machine_.RunFor(1500);  // reloaded, now in the five-second pause
  ASSERT_EQ(reloads_, 1);
  exit_->Set();
  machine_.RunFor(0);
  std::uint32_t code = 1;
  ASSERT_TRUE(Ended(&code));
  EXPECT_EQ(code, 0u);
}

TEST_F(Watcher, AFolderThatCannotBeWatchedEndsTheThread) {
  struct Case {
    std::wstring document;
    const wchar_t* trace;
  } cases[] = {
      {L"C:\\Users\\alice\\Missing\\user-ktprofiles.json",
       L"ERROR: Could not monitor C:\\Users\\alice\\Missing"},
      {L"", L"Could not get default JSON file path"},
  };
  for (const Case& c : cases) {
    Start(c.document);
    std::uint32_t code = 0;
    ASSERT_TRUE(Ended(&code));
    EXPECT_EQ(code, ProfileFileWatcher::kStartFailed);
    EXPECT_TRUE(Traced(c.trace));
  }
}

}  // namespace
}  // namespace zp::profiles
