/*
 * Copies the parsed editable settings one to one into a set of overrides, without checking or
 * converting them; a setting not given is passed on as not given.
 */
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

}  // namespace tesk
