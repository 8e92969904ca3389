#pragma once

// The request messages built from the program's machine records. Every
// numeric field of these messages is a signed 32-bit integer: a value that
// does not fit is refused (CLIValidationError naming the value) before any
// request is sent.

#include <string>

#include "api.pb.h"

#include "TeskEngineCore/VM/UserVMProperties.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

namespace tesk::cli {

VirtualMachineStartRequest makeVirtualMachineStartRequest(const std::string& name, const VMRuntimeConfiguration& config);
VirtualMachineOptions makeVirtualMachineOptions(const VMRuntimeConfiguration& config);
VirtualMachineInstallRequest makeVirtualMachineInstallRequest(const std::string& name, const std::string& ipsw,
                                                              const VMRuntimeConfiguration& config);
VirtualMachineCreateRequest makeVirtualMachineCreateRequest(const std::string& name, const std::string& image,
                                                            bool cleanCache, const VMRuntimeConfiguration& config,
                                                            bool reuseMachineID);
VirtualMachineEditRequest makeVirtualMachineEditRequest(const std::string& name, const UserVMProperties& properties);

// The value as a 32-bit field; what names it in the error.
int32_t requestField(int64_t value, const std::string& what);
int32_t requestField(uint64_t value, const std::string& what);

}  // namespace tesk::cli
