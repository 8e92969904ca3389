#include "Support/EngineLayout.hpp"

namespace tesk::test {

const GlobalConfig& engineLayout() {
    // Built on first use, once the fresh homes are set: a failure to make a
    // directory surfaces in the test that asked, and the next call tries again.
    static const GlobalConfig* layout = new GlobalConfig(GlobalConfig::environmentLayout());
    return *layout;
}

}  // namespace tesk::test
