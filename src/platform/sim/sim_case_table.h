// The simulated machine's ordinal case mapping: the same table as the real
// system's, so names fold on the simulated machine exactly as on Windows.
// Pure data and plain C++, so the Windows tests can compare it with the real
// call unit by unit.
#pragma once

#include <span>

namespace zp::sim {

void OrdinalUpperCase(std::span<wchar_t> text);
void OrdinalLowerCase(std::span<wchar_t> text);

}  // namespace zp::sim
