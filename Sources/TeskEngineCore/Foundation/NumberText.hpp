#pragma once

// Numbers as the engine's messages print them.

#include <string>

namespace tesk {

// The shortest text that reads back as the same double, with ".0" after a
// whole number ("5.0", "2.5", "1e+16"; "nan", "inf", "-inf").
std::string shortestDecimal(double value);

}  // namespace tesk
