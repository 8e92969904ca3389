#include <unistd.h>

#include <system_error>

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Helper/RunVZHelper.hpp"
#include "TeskEngineCore/Foundation/MachineName.hpp"
#include "TeskEngineCore/Foundation/PathChecks.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/VM/StagedBundle.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"
#include "TeskEngineAPI/GRPCStatus.hpp"
#include "TeskEngineServer/Core/TeskEngineServer.hpp"
#include "TeskEngineServer/Providers/VirtualMachineProvider.hpp"

namespace tesk::server {

namespace {

void requireValidName(const std::string& name) {
    if (!VMUtil::isValidVMName(name)) {
        throw GRPCStatus(grpc::StatusCode::INVALID_ARGUMENT, invalidMachineNameMessage(name));
    }
}

// A clone the disk had no room for says so; its other failures reach the
// client as the framework answers them, their text in the server's log.
ErrorStatusMap cloneErrors(const std::string& source, const std::string& destination) {
    const std::string failed = "VM '" + source + "' could not be cloned to '" + destination + "': ";
    ErrorStatusMap map;
    map.on<std::system_error>(
        grpc::StatusCode::INTERNAL, [failed](const std::system_error&) { return failed + diskFullText; },
        isDiskFull);
    map.on<BundleFileTooLargeError>(grpc::StatusCode::INVALID_ARGUMENT,
                                    [failed](const BundleFileTooLargeError& e) { return failed + e.cause(); });
    return map;
}

void logCloneFailure(const grpc::Status&, const std::exception_ptr& error) {
    TeskEngineServer::logger()->error("Clone failed: " + errorDescription(error));
}

}  // namespace

void VirtualMachineProvider::validateClone(const VirtualMachineCloneRequest& request) const {
    const std::string& source = request.source_name();
    const std::string& destination = request.destination_name();
    requireValidName(destination);
    requireValidName(source);

    // A link at the source's name is refused here, by the store.
    const auto sourceDir = machines_.vmDataDirURL(source);
    // A plain file there is not a machine; it is reported as such below.
    if (!pathExists(sourceDir.string())) {
        throw GRPCStatus(grpc::StatusCode::NOT_FOUND, "VM '" + source + "' does not exist.");
    }
    if (!VMUtil::isValidVMDataDir(sourceDir)) {
        throw GRPCStatus(grpc::StatusCode::INVALID_ARGUMENT, "VM '" + source + "' is not a valid VM name.");
    }
    // Anything at the destination name blocks the copy, not only a
    // directory, and so does a machine being made there.
    if (StagedBundle::isNameTaken(layout_, destination)) {
        throw GRPCStatus(grpc::StatusCode::ALREADY_EXISTS,
                         "VM '" + destination + "' is already an existing VM.");
    }
}

google::protobuf::Empty VirtualMachineProvider::clone(const VirtualMachineCloneRequest& request,
                                                                  ServerCallContext& /*context*/) {
    validateClone(request);
    const std::string& destination = request.destination_name();
    const std::string exists = "VM '" + destination + "' is already an existing VM.";
    // Made under a hidden name and moved into place only when whole: a
    // clone cut short leaves no machine and holds no space. Its other
    // failures reach the client as the framework answers them.
    NewBundleDirectory staged(layout_, maker(), makers_, destination, exists,
                              cloneErrors(request.source_name(), destination), logCloneFailure, {},
                              grpc::StatusCode::ALREADY_EXISTS);
    staged.run([&] {
        machines_.clone(request.source_name(), destination,
                      request.has_reuse_machine_id() && request.reuse_machine_id(), staged.path());
        // A root server hands the copy to the machine user, as it does for a
        // created machine: the unprivileged runner could not start a root-owned one.
        if (::geteuid() == 0) {
            const auto user = settings_.machineUser;
            if (user && !user->empty()) RunVZHelper::setBundleOwnerAt(*user, staged.directory());
        }
    });
    return google::protobuf::Empty();
}

}  // namespace tesk::server
