#pragma once

#include "TeskEngineAPI/SystemServiceProvider.hpp"

namespace tesk::server {

// The liveness check: Ping answers at once, reads and logs nothing.
class SystemProvider final : public SystemServiceProvider {};

}  // namespace tesk::server
