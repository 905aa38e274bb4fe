// The hash cache files: any program that can write the common application
// data folder can put any bytes there, and the engine reads them at every
// start. Any bytes load without a crash, to digests only, each one a line of
// the file; and what a save writes loads back to the very same set.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cache/digest.h"
#include "cache/hash_cache.h"
#include "fuzz_input.h"
#include "platform/platform.h"
#include "platform/sim/sim_machine.h"

namespace {

using zp::cache::HashCache;

using zp::fuzz::Fail;

// The machine outlives every input: making one is far slower than a run.
struct Fixture {
  Fixture()
      : engine(machine.Spawn({.image = L"ZPgovernor.exe", .path = L"C:\\zp\\ZPgovernor.exe"})),
        platform(machine.PlatformFor(engine)) {}
  zp::sim::SimMachine machine;
  zp::platform::Pid engine;
  zp::platform::Platform& platform;
};

// The file's lines as UTF-16LE text, CR and LF each ending one.
std::string AsciiOfUnits(const std::string& bytes, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i + 1 < to; i += 2) {
    if (bytes[i + 1] != 0) return {};  // not ASCII: no digest
    text.push_back(bytes[i]);
  }
  return text;
}

bool IsLineOf(const std::string& bytes, const std::string& digest) {
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < bytes.size() + 2; i += 2) {
    const bool end =
        i + 1 >= bytes.size() || (bytes[i + 1] == 0 && (bytes[i] == '\r' || bytes[i] == '\n'));
    if (!end) continue;
    if (AsciiOfUnits(bytes, start, i) == digest) return true;
    start = i + 2;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  HashCache cache(fixture.platform, true);
  fixture.machine.WriteFile(cache.path(), bytes);

  const bool loaded = cache.Load();
  if (loaded != !bytes.empty()) Fail("a cache file with bytes was not read, or an empty one was");
  for (const std::string& entry : cache.entries()) {
    if (!zp::cache::IsDigest(entry)) Fail("a cache entry is no digest");
    if (!IsLineOf(bytes, entry)) Fail("a cache entry is no line of the file");
  }
  if (cache.dirty()) Fail("a load left the cache to be written");

  // Saved and read again: the same set, written in one canonical form.
  const auto before = cache.entries();
  const std::string added(zp::cache::kDigestLength, 'a');
  cache.Add(added);
  if (!cache.Save()) Fail("the cache could not be saved");
  HashCache again(fixture.platform, true);
  if (!again.Load()) Fail("a saved cache does not load");
  auto expected = before;
  expected.insert(added);
  if (again.entries() != expected) Fail("a saved cache loads back to another set");
  std::string canonical;
  for (const std::string& entry : expected) {
    for (char c : entry + "\r\n") {
      canonical.push_back(c);
      canonical.push_back('\0');
    }
  }
  if (fixture.machine.ReadFileBytes(cache.path()) != canonical)
    Fail("a saved cache is not canonical");
  return 0;
}
