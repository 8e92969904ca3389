#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Helper/RunVZHelper.hpp"
#include "TeskEngineCore/Foundation/CancellationToken.hpp"
#include "TeskEngineCore/Foundation/PathChecks.hpp"
#include "TeskEngineCore/VM/MachineLimits.hpp"
#include "TeskEngineCore/VM/VMInstaller.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineServer/Core/TeskEngineServer.hpp"
#include "TeskEngineAPI/GRPCStatus.hpp"
#include "TeskEngineServer/Core/RunnerSettings.hpp"
#include "TeskEngineServer/Providers/VirtualMachineProvider.hpp"

namespace tesk::server {

namespace fs = std::filesystem;
using grpc::StatusCode;

namespace {

// Installer progress as the client sees it: never decreasing, at most four
// values a second, the last value always sent. Sends failing (the client
// gone) are dropped; the cancellation ends the installation instead.
class InstallProgress {
public:
    explicit InstallProgress(ResponseStreamWriter<VirtualMachineInstallResponse>& writer) : writer_(writer) {}

    void report(double fraction) {
        std::lock_guard lock(mutex_);
        if (sent_ && fraction <= *sent_) return;
        auto now = std::chrono::steady_clock::now();
        if (fraction >= 1.0 || !lastSent_ || now - *lastSent_ >= interval) {
            sendLocked(fraction, now);
        } else {
            pending_ = fraction;
        }
    }
    void finish() {
        std::lock_guard lock(mutex_);
        if (pending_) sendLocked(*pending_, std::chrono::steady_clock::now());
    }

private:
    static constexpr std::chrono::milliseconds interval{250};

    void sendLocked(double fraction, std::chrono::steady_clock::time_point now) {
        pending_.reset();
        sent_ = fraction;
        lastSent_ = now;
        VirtualMachineInstallResponse response;
        response.set_fractioncompleted(fraction);
        try {
            writer_.send(response);
        } catch (...) {
            // A client that went away misses progress; the call's cancellation ends the install.
        }
    }

    ResponseStreamWriter<VirtualMachineInstallResponse>& writer_;
    std::mutex mutex_;
    std::optional<double> sent_, pending_;
    std::optional<std::chrono::steady_clock::time_point> lastSent_;
};

// Cancels the token once the call is cancelled (the client's cancel, or the
// server's shutdown after its grace period).
class CallWatcher {
public:
    CallWatcher(ServerCallContext& context, std::shared_ptr<CancellationToken> token)
        : thread_([this, &context, token] {
              std::unique_lock lock(mutex_);
              while (!done_) {
                  if (context.isCancelled()) {
                      token->cancel();
                      return;
                  }
                  changed_.wait_for(lock, std::chrono::milliseconds(50));
              }
          }) {}
    ~CallWatcher() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

VMRuntimeConfiguration installConfiguration(const MachineStore& machines, const VirtualMachineInstallRequest& request) {
    const bool hasOptions = request.has_options();
    const VirtualMachineOptions& o = request.options();
    auto option = [&](bool has, int32_t value, int64_t fallback) -> int64_t {
        return hasOptions && has ? value : fallback;
    };
    return VMRuntimeConfiguration(
        request.name(), request.has_disk_size() ? uint64_t(request.disk_size()) : 40,
        option(o.has_cpu(), o.cpu(), 2), uint64_t(option(o.has_memory(), o.memory(), 4096)), "default", std::nullopt,
        hasOptions && o.has_metadata() ? std::optional<std::string>(o.metadata()) : std::nullopt, false,
        option(o.has_display_width(), o.display_width(), 1920), option(o.has_display_height(), o.display_height(), 1080),
        option(o.has_display_d_p_i(), o.display_d_p_i(), 96), false, false, {},
        hasOptions && o.has_mac_address() ? std::optional<std::string>(o.mac_address()) : std::nullopt, std::nullopt,
        std::nullopt, machines.vmDataDirURL(request.name()));
}

// A failed installation: cancelled when the call was, else INTERNAL with a
// text that keeps the cause in the server's log.
ErrorStatusMap installErrors(std::function<bool()> cancelled) {
    ErrorStatusMap map;
    map.when(std::move(cancelled), StatusCode::CANCELLED, "Installation cancelled")
        .otherwise(StatusCode::INTERNAL, [](const std::string&) { return "Encountered a problem trying to install VM"; });
    return map;
}

}  // namespace

void VirtualMachineProvider::install(const VirtualMachineInstallRequest& request,
                                     ResponseStreamWriter<VirtualMachineInstallResponse>& responseStream,
                                     ServerCallContext& context) {
    const std::string& name = request.name();
    // Opened once, here, as the call's identity: a link to nothing is no
    // restore image, and another user's link on the way leads nowhere.
    FileDescriptor image =
        VMInstaller::openRestoreImage(request.ipsw().empty() ? fs::path() : fs::absolute(request.ipsw()));
    if (!image) {
        throw GRPCStatus(StatusCode::INVALID_ARGUMENT,
                         "Recovery image " + request.ipsw() + " " + VMInstaller::whyNotOpened(errno));
    }
    validateInstall(request);
    // Neither fits the configuration's unsigned sizes: refused before any work.
    if (request.has_disk_size() && request.disk_size() < 0) {
        throw GRPCStatus(StatusCode::INVALID_ARGUMENT, "Invalid disk size: " + std::to_string(request.disk_size()));
    }
    if (request.has_options() && request.options().has_memory() && request.options().memory() < 0) {
        throw GRPCStatus(StatusCode::INVALID_ARGUMENT, "Memory size must be between " +
                                                           std::to_string(MachineLimits::minMemory()) + " and " +
                                                           std::to_string(MachineLimits::maxMemory()));
    }
    if (request.has_options() && request.options().has_metadata()) validateMetadataSize(request.options().metadata());
    const std::string exists = "VM already exists with name " + name;
    // Anything at the name, not only a machine, and a machine being made.
    if (StagedBundle::isNameTaken(layout_, name)) throw GRPCStatus(StatusCode::INVALID_ARGUMENT, exists);

    auto logger = TeskEngineServer::logger();
    auto token = std::make_shared<CancellationToken>();
    auto logFailure = [&](const grpc::Status& status, const std::exception_ptr& error) {
        if (status.error_code() == StatusCode::CANCELLED) {
            logger->info("Installation cancelled");
        } else {
            logger->error("Installation of VM " + name + " had an error: " + errorDescription(error));
        }
    };
    // A Delete that withdraws the machine stops the installer through the
    // token too; that is no cancellation by the caller.
    std::optional<NewBundleDirectory> made;
    auto cancelled = [&] {
        return context.isCancelled() || (token->isCancelled() && !(made && made->withdrawn()));
    };
    made.emplace(layout_, maker(), makers_, name, exists, installErrors(cancelled), logFailure,
                 [token] { token->cancel(); });
    NewBundleDirectory& bundle = *made;
    bundle.run([&] {
        VMRuntimeConfiguration configuration = installConfiguration(machines_, request);
        configuration.vmDataDirURL = bundle.path();
        VMInstaller installer(fs::absolute(request.ipsw()), std::move(image), std::move(configuration));
        auto vm = installer.createVMForInstallation(nullptr);
        InstallProgress progress(responseStream);
        {
            CallWatcher watcher(context, token);
            installer.runInstallWithProgress(vm, [&progress](double fraction) { progress.report(fraction); }, token);
        }
        progress.finish();
        try {
            vm->stop();
        } catch (...) {
            // A machine that has stopped already is what this step wants.
        }
        if (!MachineStore::waitForStop(bundle.path(), settings_.stopTimeout,
                                       [&context] { return context.isCancelled(); })) {
            if (context.isCancelled()) throw TaskCancellationError();
            throw std::runtime_error("VM " + name + " did not stop");
        }
        if (::getuid() == 0) {
            if (auto user = settings_.machineUser) RunVZHelper::setBundleOwnerAt(*user, bundle.directory());
        }
    });
    logger->info("Installation of VM " + name + " completed successfully.");
}

}  // namespace tesk::server
