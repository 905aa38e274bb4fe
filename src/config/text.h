#pragma once

#include <string>
#include <string_view>

namespace zp::platform {
class System;
}

namespace zp::config {

// Process names, paths and account names are compared without regard to
// case throughout the engine, as Windows compares file names: each UTF-16
// unit is folded through the system's ordinal case mapping ("Ä" and "ä",
// "Ж" and "ж" are one name; no locale's rules come into it).
//
// The fold is a table of every unit, built once per process from the
// system by UseCaseMapping (the settings call it when they are made); until
// then only ASCII letters fold. A unit folds to the lower case of its upper case when
// that leads back to the same upper case, else to its upper case: so the
// folded form is lower case wherever the system has one, and two names fold
// alike exactly when the ordinal comparison calls them equal.
void UseCaseMapping(platform::System& system);

// The folded form of a text: what the rule lists hold and write, and what
// names are turned into once where they meet the lists.
std::wstring ToLower(std::wstring_view text);
bool EqualsIgnoreCase(std::wstring_view a, std::wstring_view b);

}  // namespace zp::config
