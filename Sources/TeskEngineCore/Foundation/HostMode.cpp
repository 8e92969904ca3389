/*
 * Tests the environment afresh at each call with getenv against null, so a change made meanwhile
 * shows.
 */
#include "TeskEngineCore/Foundation/HostMode.hpp"

#include <cstdlib>

namespace tesk::HostMode {

namespace {

bool envPresent(const char* key) { return std::getenv(key) != nullptr; }

}  // namespace

bool isHelperMode() { return envPresent("TESK_ENGINE_HELPER"); }
bool isEmbeddedTerminalMode() { return envPresent("TESK_ENGINE_TERMINAL"); }

}  // namespace tesk::HostMode
