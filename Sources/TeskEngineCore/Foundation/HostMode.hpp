#pragma once

// How the program was started, from environment variables its host sets:
// as the host application's helper (TESK_ENGINE_HELPER) or inside its
// embedded terminal (TESK_ENGINE_TERMINAL). A variable counts when it is
// present, whatever its value, even empty.

namespace tesk::HostMode {

bool isHelperMode();
bool isEmbeddedTerminalMode();

}  // namespace tesk::HostMode
