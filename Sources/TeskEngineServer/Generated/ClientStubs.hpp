#pragma once

// The clients of the two APIs are gRPC's generated stubs, under the names the
// engine's programs use for them.

#include "api.grpc.pb.h"
#include "runvz.grpc.pb.h"

namespace tesk {

using SystemServiceAsyncClient = ::SystemService::Stub;
using ImageServiceAsyncClient = ::ImageService::Stub;
using VirtualMachineServiceAsyncClient = ::VirtualMachineService::Stub;
using VirtualMachineRegistrationServiceAsyncClient = ::VirtualMachineRegistrationService::Stub;
using RunVZServiceAsyncClient = ::RunVZService::Stub;

}  // namespace tesk
