// The interactive desktop as one simulated process sees it: the window in
// front, the user's last input, and sounds.
#include "platform/sim/sim_views.h"

namespace zp::sim {

using namespace platform;

namespace {

constexpr std::uint32_t kSndFilename = 0x00020000;

}  // namespace

std::uint64_t SimDesktop::ForegroundWindow() {
  std::lock_guard<std::mutex> lk(m.mu);
  if (m.foreground == 0) return 0;
  auto it = m.windows.find(m.foreground);
  if (it == m.windows.end() || !m.FindRunning(it->second.first)) return 0;
  return m.foreground;
}

Tid SimDesktop::WindowThreadProcessId(std::uint64_t window, Pid* owner) {
  std::lock_guard<std::mutex> lk(m.mu);
  auto it = m.windows.find(window);
  if (it == m.windows.end() || !m.FindRunning(it->second.first)) {
    if (owner) *owner = 0;
    return 0;
  }
  if (owner) *owner = it->second.first;
  return it->second.second;
}

bool SimDesktop::LastInputTick(std::uint32_t* tick) {
  std::lock_guard<std::mutex> lk(m.mu);
  *tick = m.last_input;
  return true;
}

bool SimDesktop::LoadSound() {
  std::lock_guard<std::mutex> lk(m.mu);
  if (!m.options.winmm_available) return false;
  m.Find(pid)->sound_loaded = true;
  return true;
}

void SimDesktop::UnloadSound() {
  std::lock_guard<std::mutex> lk(m.mu);
  m.Find(pid)->sound_loaded = false;
}

bool SimDesktop::SoundLoaded() {
  std::lock_guard<std::mutex> lk(m.mu);
  return m.Find(pid)->sound_loaded;
}

// A file name that names no file fails; an empty one stops whatever plays
// (nothing is recorded for it).
bool SimDesktop::PlaySound(std::wstring_view file, std::uint32_t flags) {
  std::lock_guard<std::mutex> lk(m.mu);
  SimProcess& p = *m.Find(pid);
  if (!p.sound_loaded) return false;
  if (file.empty()) return true;
  if ((flags & kSndFilename) != 0 && m.FindFile(file) == nullptr) return false;
  p.sounds_played.emplace_back(file);
  return true;
}

}  // namespace zp::sim
