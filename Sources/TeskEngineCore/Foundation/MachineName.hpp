#pragma once

// The machine-name rule: a whole match of machineNamePattern, so at least two
// characters, a letter or digit at both ends, letters, digits, '-' and '_'
// between. A name becomes a directory and a socket name, so every program
// checks it before a path is built from it.

#include <string>
#include <string_view>

namespace tesk {

inline constexpr const char* machineNamePattern = "[A-Za-z0-9][-_A-Za-z0-9]*[A-Za-z0-9]";

bool isValidMachineName(std::string_view name);

// The refusal of a name that breaks the rule, the same in every program.
std::string invalidMachineNameMessage(const std::string& name);

}  // namespace tesk
