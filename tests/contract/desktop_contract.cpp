// The desktop's windows: a window of the process's own on a thread of its
// own, its messages (sent from another thread, posted, timer, quit) and its
// end.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "contract.h"

namespace zp::contract {
namespace {

using platform::kWaitObject0;

constexpr std::uint32_t kMultiply = platform::kWmUser + 7;
constexpr std::uint32_t kNote = platform::kWmUser + 8;
constexpr std::uint32_t kQuit = platform::kWmUser + 9;
constexpr std::uint32_t kBusy = platform::kWmUser + 10;  // the owner sleeps 2 s
constexpr std::uint64_t kTimer = 77;
constexpr wchar_t kClass[] = L"zpContractWindowClass";

// What the window's procedure saw, on its own thread.
struct Seen {
  std::mutex lock;
  std::vector<std::uint32_t> messages;  // create, destroy and kNote, in order
  std::vector<std::uint64_t> notes;
  int ticks = 0;
  std::atomic<std::uint64_t> window{0};
  std::atomic<bool> busy{false};

  int Count(std::uint32_t message) {
    std::lock_guard hold(lock);
    int n = 0;
    for (std::uint32_t m : messages) n += m == message;
    return n;
  }
};

class DesktopContract : public Contract {
 protected:
  // Starts a thread that makes a window and runs its message loop; the
  // thread ends with the loop's exit code.
  std::unique_ptr<platform::Thread> StartWindowThread(const std::shared_ptr<Seen>& seen) {
    platform::Platform& p = self();
    return p.threads.Create([&p, seen]() -> std::uint32_t {
      const std::uint64_t window = p.desktop.CreateMessageWindow(
          {.name = kClass, .style = 3, .background = 6}, L"zp contract window", 0x00CF0000,
          [&p, seen](std::uint64_t w, std::uint32_t message, std::uint64_t wparam,
                     std::int64_t lparam) -> std::optional<std::int64_t> {
            if (message == kBusy) {
              seen->busy = true;
              p.clock.Sleep(2000);
              seen->busy = false;
              return 0;
            }
            std::lock_guard hold(seen->lock);
            switch (message) {
              case platform::kWmCreate:
              case platform::kWmDestroy:
                seen->messages.push_back(message);
                return 0;
              case platform::kWmTimer:
                if (wparam == kTimer) ++seen->ticks;
                return 0;
              case kMultiply:
                return static_cast<std::int64_t>(wparam) * lparam;
              case kNote:
                seen->messages.push_back(message);
                seen->notes.push_back(wparam);
                return 0;
              case kQuit:
                p.desktop.PostQuit(static_cast<int>(wparam));
                return 0;
              default:
                static_cast<void>(w);
                return std::nullopt;
            }
          });
      if (window == 0) return 1000;
      seen->window = window;
      if (!p.desktop.StartTimer(window, kTimer, 50)) return 1001;
      const int code = p.desktop.RunMessageLoop();
      p.desktop.DestroyMessageWindow(window);
      return static_cast<std::uint32_t>(code);
    });
  }

  // Starts the window's thread and waits for its window; 0 when none came.
  std::uint64_t OpenWindow() {
    thread_ = StartWindowThread(seen_);
    if (!thread_ || !backend().WaitUntil([&] { return seen_->window != 0; })) return 0;
    return seen_->window;
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::unique_ptr<platform::Thread> thread_;
};

TEST_F(DesktopContract, AWindowAnswersSentPostedTimerAndQuitMessagesOnItsThread) {
  ZP_CONTRACT_NEEDS(Capability::kWindows);
  platform::Desktop& desktop = self().desktop;
  const std::uint64_t window = OpenWindow();
  ASSERT_NE(window, 0u) << "no window";
  const std::shared_ptr<Seen>& seen = seen_;
  platform::Thread& thread = *thread_;
  EXPECT_EQ(seen->Count(platform::kWmCreate), 1) << "the creation message came first";
  EXPECT_EQ(desktop.FindTopWindow(kClass, L""), window);
  EXPECT_EQ(desktop.FindTopWindow(L"ZPCONTRACTWINDOWCLASS", L"zp contract window"), window);
  EXPECT_EQ(desktop.FindTopWindow(kClass, L"another name"), 0u);

  // A sent message is answered by the owner's procedure, the whole 64 bits.
  EXPECT_EQ(desktop.SendWithTimeout(window, kMultiply, 3, -2, 5000), -6);
  EXPECT_EQ(desktop.SendWithTimeout(window, kMultiply, 1, 0x1'0000'0000LL, 5000), 0x1'0000'0000LL);
  // Posted messages arrive in order.
  ASSERT_TRUE(desktop.Post(window, kNote, 1, 0));
  ASSERT_TRUE(desktop.Post(window, kNote, 2, 0));
  ASSERT_TRUE(backend().WaitUntil([&] { return seen->Count(kNote) == 2; }));
  {
    std::lock_guard hold(seen->lock);
    EXPECT_EQ(seen->notes, (std::vector<std::uint64_t>{1, 2}));
  }
  ASSERT_TRUE(backend().WaitUntil([&] {
    std::lock_guard hold(seen->lock);
    return seen->ticks >= 3;
  })) << "the timer does not tick";

  // The quit message ends the loop with its code; the window goes.
  EXPECT_EQ(desktop.SendWithTimeout(window, kQuit, 42, 0, 5000), 0);
  ASSERT_EQ(self().sync.Wait(thread, 30'000), kWaitObject0);
  std::uint32_t code = 0;
  ASSERT_TRUE(thread.ExitCode(&code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(seen->Count(platform::kWmDestroy), 1);
  EXPECT_EQ(desktop.FindTopWindow(kClass, L""), 0u);
  EXPECT_FALSE(desktop.SendWithTimeout(window, kMultiply, 1, 1, 1000));
  EXPECT_FALSE(desktop.Post(window, kNote, 3, 0));
}

// A window can be destroyed only by its own thread, and a sent message waits
// for an owner that is busy only as long as the time-out says.
TEST_F(DesktopContract, SendingToABusyOwnerTimesOut) {
  ZP_CONTRACT_NEEDS(Capability::kWindows);
  platform::Desktop& desktop = self().desktop;
  const std::uint64_t window = OpenWindow();
  ASSERT_NE(window, 0u) << "no window";
  const std::shared_ptr<Seen>& seen = seen_;
  platform::Thread& thread = *thread_;
  EXPECT_FALSE(desktop.DestroyMessageWindow(window)) << "another thread's window";
  // The owner is busy in its procedure for a while.
  ASSERT_TRUE(desktop.Post(window, kBusy, 0, 0));
  ASSERT_TRUE(backend().WaitUntil([&] { return seen->busy.load(); }));
  EXPECT_FALSE(desktop.SendWithTimeout(window, kMultiply, 2, 2, 200));
  EXPECT_EQ(desktop.SendWithTimeout(window, kMultiply, 2, 2, 5000), 4);
  EXPECT_EQ(desktop.SendWithTimeout(window, kQuit, 0, 0, 5000), 0);
  ASSERT_EQ(self().sync.Wait(thread, 30'000), kWaitObject0);
}

}  // namespace
}  // namespace zp::contract
