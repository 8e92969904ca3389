#pragma once

#include "TeskEngineServer/Generated/SystemServiceProvider.hpp"

namespace tesk {

// The liveness check: Ping answers at once, reads and logs nothing.
class SystemProvider final : public SystemServiceAsyncProvider {};

}  // namespace tesk
