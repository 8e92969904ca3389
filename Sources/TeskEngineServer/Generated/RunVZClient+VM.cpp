/*
 * Builds a runner client from a machine name, looking its socket path up first.
 */
#include "TeskEngineServer/Generated/RunVZClient.hpp"

#include "TeskEngineCore/VM/VMUtil.hpp"

namespace tesk {

std::unique_ptr<RunVZClient> RunVZClient::forVM(const std::string& vmName) {
    return std::make_unique<RunVZClient>(VMUtil::getExistingSocketPath(vmName));
}

}  // namespace tesk
