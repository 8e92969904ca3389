#include "TeskEngineCoreUI/CLI/VMCoreOptionsMapper.hpp"

namespace tesk {

UserVMProperties VMCoreOptionsMapper::mapEditableOptionsToUserVMProperties(const VMEditableCommonOptions& commonOptions) {
    UserVMProperties properties;
    properties.displayWidth = commonOptions.displayWidth;
    properties.displayHeight = commonOptions.displayHeight;
    properties.displayDPI = commonOptions.displayDPI;
    properties.macAddress = commonOptions.macAddress;
    properties.metadata = commonOptions.metadata;
    return properties;
}

UserVMProperties VMCoreOptionsMapper::mapVMStartOptionsToUserVMProperties(
    const VMCommonOptions& commonOptions, const std::vector<Mount>& mounts,
    const std::vector<std::filesystem::path>& attachedDisks) {
    UserVMProperties properties;
    properties.disableGraphicalConsole = commonOptions.disableGraphicalConsole;
    properties.dynamicResolution = commonOptions.enableDynamicResolution;
    properties.recovery = commonOptions.recovery;
    properties.vncPort = commonOptions.vncPort;
    properties.netInterface = commonOptions.netInterface;
    properties.mounts = mounts;
    properties.attachedDisks = attachedDisks;
    return properties;
}

}  // namespace tesk
