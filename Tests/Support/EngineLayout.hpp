#pragma once

// The engine layout of the test binary's own data and state homes (those the
// fresh homes point at when it starts), built with its directories on first
// use and kept for the process, as a program's entry keeps its own.

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"

namespace tesk::test {

const GlobalConfig& engineLayout();

}  // namespace tesk::test
