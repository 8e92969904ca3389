#pragma once

// Calls retried on EINTR, for the stand-ins and the core alike: the core
// takes this one into its own namespace (Foundation/PosixIO.hpp).

#include <cerrno>

namespace tesk::platform {

// Calls `call` again for as long as it fails with EINTR (returns -1 with
// errno EINTR); returns its last result, errno left as that call set it.
template <typename Call>
auto retryOnInterrupt(Call&& call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

}  // namespace tesk::platform
