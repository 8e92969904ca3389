#pragma once

// The clients of the two APIs are gRPC's generated stubs, under the names the
// engine's programs use for them.

#include "api.grpc.pb.h"
#include "runvz.grpc.pb.h"

namespace tesk {

using SystemServiceStub = ::SystemService::Stub;
using ImageServiceStub = ::ImageService::Stub;
using VirtualMachineServiceStub = ::VirtualMachineService::Stub;
using VirtualMachineRegistrationServiceStub = ::VirtualMachineRegistrationService::Stub;
using RunVZServiceStub = ::RunVZService::Stub;

}  // namespace tesk
