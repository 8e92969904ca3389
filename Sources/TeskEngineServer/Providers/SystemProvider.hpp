#pragma once

// The system service: the liveness probe that the CLI and the login item
// use to see that a server answers on the socket. It has no errors.

#include "TeskEngineAPI/SystemServiceProvider.hpp"

namespace tesk::server {

// The liveness check: Ping answers at once, reads and logs nothing.
class SystemProvider final : public SystemServiceProvider {};

}  // namespace tesk::server
