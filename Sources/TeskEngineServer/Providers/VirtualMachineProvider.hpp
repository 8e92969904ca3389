#pragma once

// The engine server's machine service: validation, start through a launched
// runner, create, install, list, edit, save, clone, delete, and the calls
// forwarded to a machine's runner.
// Identity: stepping out (ActingAsProcess) for the runner's launch and the
// removal of a machine's log name; the launch's exit report takes the
// call's identity at its entry (ActingAs).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/StagedBundle.hpp"
#include "TeskEngineServer/Core/AsyncProcess.hpp"
#include "TeskEngineServer/Core/ServerSettings.hpp"
#include "TeskEngineAPI/GRPCStatus.hpp"
#include "TeskEngineServer/Client/RunVZClient.hpp"
#include "TeskEngineAPI/VirtualMachineServiceProvider.hpp"

namespace tesk::server {

class VirtualMachineProvider final : public VirtualMachineServiceProvider {
public:
    static constexpr const char* registrationTokenVariable = "TESK_ENGINE_REGISTRATION_TOKEN";

    // Machines live in the layout's directories; runners are told to
    // register at the socket path; the time limits and the machine user come
    // from the settings.
    VirtualMachineProvider(const GlobalConfig& layout, std::string socketPath,
                           ServerSettings settings);

    std::shared_ptr<VirtualMachineServiceServerInterceptorFactoryProtocol> interceptors() const override {
        return interceptors_;
    }
    const std::string& socketPath() const { return socketPath_; }

    VirtualMachineStartResponse start(const VirtualMachineStartRequest& request, ServerCallContext& context) override;
    Empty stop(const VirtualMachineStopRequest& request, ServerCallContext& context) override;
    VirtualMachineListResponse list(const VirtualMachineListRequest& request, ServerCallContext& context) override;
    Empty delete_(const VirtualMachineDeleteRequest& request, ServerCallContext& context) override;
    Empty save(const VirtualMachineSaveRequest& request, ServerCallContext& context) override;
    Empty edit(const VirtualMachineEditRequest& request, ServerCallContext& context) override;
    // Validates the request, then copies the source bundle to the destination.
    Empty clone(const VirtualMachineCloneRequest& request, ServerCallContext& context) override;
    void install(const VirtualMachineInstallRequest& request,
                 ResponseStreamWriter<VirtualMachineInstallResponse>& responseStream,
                 ServerCallContext& context) override;
    Empty create(const VirtualMachineCreateRequest& request, ServerCallContext& context) override;
    Empty console(const VirtualMachineConsoleRequest& request, ServerCallContext& context) override;
    Empty restart(const VirtualMachineRestartRequest& request, ServerCallContext& context) override;
    Empty repartition(const VirtualMachineRepartitionRequest& request, ServerCallContext& context) override;

    // Validators: each throws the GRPCStatus of its first failed check.
    static void validateVMName(const std::string& vmName);
    void validateStart(const VirtualMachineStartRequest& request) const;
    void validateRunningDetached(const std::string& vmName) const;
    void validateDelete(const VirtualMachineDeleteRequest& request) const;
    void validateInstall(const VirtualMachineInstallRequest& request) const;
    void validateEdit(const VirtualMachineEditRequest& request) const;
    void validateClone(const VirtualMachineCloneRequest& request) const;
    static void validateEditVMOptions(const VirtualMachineEditRequest& request);
    static void validateCreateVMOptions(const VirtualMachineOptions& options);
    // Metadata beyond VMBundle::maxMetadataSize: INVALID_ARGUMENT.
    static void validateMetadataSize(const std::optional<std::string>& metadata);
    void validateSave(const std::string& vmName, const std::string& imageName,
                      const std::filesystem::path& imageURL) const;

    // The runner's command line after its own name, and its whole environment.
    static std::vector<std::string> startArguments(const VirtualMachineStartRequest& request);
    std::map<std::string, std::string> buildEnvironment(const std::string& vmName) const;
    // Why a runner that wrote nothing failed, from its log file: from the
    // lines within its last logTailLimit bytes.
    static std::string diagnoseEmptyPipeOutput(const std::string& logFilePath);
    static constexpr size_t logTailLimit = size_t(1) << 20;
    // The runner's socket of a machine, or nullopt. As root only a socket
    // counts: anything else at the path is no runner.
    std::optional<std::string> runnerSocket(const std::string& vmName) const;
    // A client of the machine's runner whose calls end with the request.
    std::unique_ptr<RunVZClient> runnerClient(const std::string& vmName, ServerCallContext& context) const;

    // The makers of this server that are still at work, per machine name, so
    // that a Delete of the name can stop one: withdrawn, it fails its call
    // with its own failure text and removes what it made.
    class Makers {
    public:
        struct Maker {
            bool withdrawn = false;
            std::function<void()> stop;  // hastens the work's end; may be empty
        };
        std::shared_ptr<Maker> enter(const std::string& vmName, std::function<void()> stop);
        void leave(const std::string& vmName, const std::shared_ptr<Maker>& maker);
        bool withdrawn(const std::shared_ptr<Maker>& maker) const;
        // Runs `commit` unless the maker was withdrawn; false when it was.
        bool commitUnlessWithdrawn(const std::shared_ptr<Maker>& maker, const std::function<void()>& commit);
        // Withdraws the name's maker, if any, and waits until it has left
        // (or `cancelled` says so). Whether there was one.
        bool withdraw(const std::string& vmName, const std::function<bool()>& cancelled);

    private:
        mutable std::mutex mutex_;
        std::condition_variable changed_;
        std::map<std::string, std::shared_ptr<Maker>> makers_;
    };

    // The bundle that a Create, Install or Clone makes for itself, under a
    // hidden name until it is whole (StagedBundle): anything at the name, a
    // second call for it, or a machine of that name by the time this one is
    // done, is refused with `existsText` (`existsCode`). Any other failure to
    // begin it, and every failed step of run(), leave as `errors` maps them,
    // after `observe`, with nothing left behind. A Delete of the name
    // withdraws it: its steps are stopped through `stop`, and it fails as
    // `errors` map a failure.
    class NewBundleDirectory {
    public:
        NewBundleDirectory(const GlobalConfig& layout, const FileSystemIdentity& maker, Makers& makers,
                           const std::string& vmName,
                           const std::string& existsText, ErrorStatusMap errors,
                           ErrorStatusMap::FailureObserver observe, std::function<void()> stop = {},
                           grpc::StatusCode existsCode = grpc::StatusCode::INVALID_ARGUMENT);
        ~NewBundleDirectory();
        // Where the steps make the bundle (valid in this process only).
        const std::filesystem::path& path() const;
        const CheckedDirectory& directory() const;
        // Whether a Delete withdrew it.
        bool withdrawn() const;
        // Runs the steps, puts what they made on the device, then moves the
        // bundle to its machine name (durably too).
        void run(const std::function<void()>& steps);

    private:
        Makers& makers_;
        std::filesystem::path dataDirURL_;
        std::string vmName_;
        std::string existsText_;
        grpc::StatusCode existsCode_;
        ErrorStatusMap errors_;
        ErrorStatusMap::FailureObserver observe_;
        std::unique_ptr<StagedBundle> staged_;
        std::shared_ptr<Makers::Maker> maker_;
    };

private:
    // Whether a runner this server launched for the machine is still alive.
    bool ownRunnerAlive(const std::string& vmName) const;
    // Whom a machine or an image being made is for: the machine user a root
    // server serves, else the process.
    FileSystemIdentity maker() const;

    std::shared_ptr<VirtualMachineServiceServerInterceptorFactoryProtocol> interceptors_;
    const GlobalConfig& layout_;
    const MachineStore machines_;
    std::string socketPath_;
    const ServerSettings settings_;
    mutable std::mutex launchedMutex_;
    std::map<std::string, std::weak_ptr<AsyncProcessProtocol>> launched_;
    Makers makers_;
};

}  // namespace tesk::server
