#pragma once

// How the program was started, from environment variables its host sets:
// as the host application's helper (TESK_ENGINE_HELPER), inside its
// embedded terminal (TESK_ENGINE_TERMINAL), or by a toolkit that wants its
// output flushed (TESK_ENGINE_FLUSH). A variable counts when it is present,
// whatever its value, even empty.

namespace tesk::HostMode {

bool isHelperMode();
bool isEmbeddedTerminalMode();
bool isToolkitCLIMode();

}  // namespace tesk::HostMode
