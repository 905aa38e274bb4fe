// The change ledger's journal: a registry value any program of the user's
// can write, read at every start. Any bytes either decode to notes that
// encode back to the very same bytes, or are refused whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ledger/ledger_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(data),
                                     reinterpret_cast<const std::byte*>(data) + size);
  const auto notes = zp::ledger::DecodeNotes(bytes);
  if (notes && zp::ledger::EncodeNotes(*notes) != bytes) std::abort();
  return 0;
}
