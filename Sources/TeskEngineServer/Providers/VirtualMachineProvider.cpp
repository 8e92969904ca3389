#include "TeskEngineServer/Providers/VirtualMachineProvider.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Helper/RunVZHelper.hpp"
#include "TeskEngineCore/Image/BoundedTaskGroup.hpp"
#include "TeskEngineCore/Image/DurableFiles.hpp"
#include "TeskEngineCore/Image/EnsureSpaceStrategy.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageCacheManager.hpp"
#include "TeskEngineCore/Image/ImageStore.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"
#include "TeskEngineCore/Image/StoreContent.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Sentry/SentryBreadcrumb.hpp"
#include "TeskEngineCore/VM/VMBundle.hpp"
#include "TeskEngineCore/VM/VMPropertiesHandler.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/MachineStoreError.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"
#include "TeskEngineServer/Core/TeskEngineServer.hpp"
#include "TeskEngineServer/Core/VirtualMachineRegistrationManager.hpp"
#include "TeskEngineAPI/GRPCStatus.hpp"
#include "TeskEngineServer/Core/RunnerSettings.hpp"
#include "TeskEngineServer/Interceptors/VirtualMachineProviderInterceptorFactory.hpp"
#include "TeskEngineServer/Models/CallCancellation.hpp"

namespace tesk::server {

namespace fs = std::filesystem;
using grpc::StatusCode;
using Empty = google::protobuf::Empty;

namespace {

bool isAddress(const std::string& text) {
    unsigned char address[sizeof(struct in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// The machine user a root server hands new bundles and images to.
std::optional<std::string> handOverUser(const ServerSettings& settings) {
    if (::getuid() != 0) return std::nullopt;
    return settings.machineUser;
}

int32_t clampedInt32(int64_t value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

VirtualMachineListItem listItem(const VMDetails& details) {
    VirtualMachineListItem item;
    item.set_name(details.name);
    if (details.metadata) item.set_metadata(*details.metadata);
    item.set_cpu(clampedInt32(details.cpu));
    item.set_memory(clampedInt32(static_cast<int64_t>(std::min<uint64_t>(details.memoryMB, INT32_MAX))));
    item.set_mac_address(details.macAddress.string());
    item.set_display_width(clampedInt32(details.displayWidth));
    item.set_display_height(clampedInt32(details.displayHeight));
    item.set_display_d_p_i(clampedInt32(details.displayDPI));
    item.set_ip(details.ip.value_or(""));
    item.set_state(details.state);
    return item;
}

// The settings an Edit or a Create's options give, each only when present:
// both messages name them alike.
template <class Message>
UserVMProperties overrides(const Message& m) {
    UserVMProperties props;
    if (m.has_cpu()) props.cpu = m.cpu();
    if (m.has_memory()) props.memory = static_cast<uint64_t>(m.memory());
    if (m.has_display_width()) props.displayWidth = m.display_width();
    if (m.has_display_height()) props.displayHeight = m.display_height();
    if (m.has_display_d_p_i()) props.displayDPI = m.display_d_p_i();
    if (m.has_mac_address()) props.macAddress = m.mac_address();
    if (m.has_metadata()) props.metadata = m.metadata();
    return props;
}

// A failed step of Save or Create: INTERNAL, the text naming machine and
// image around the error's description. A full disk says so (a copy's error
// names the file it read), a record past its bound says which, and a call
// given up (while it waited for the image cache) is cancelled.
ErrorStatusMap failedStepErrors(std::string action, std::string vmName, std::string preposition,
                                std::string imageName) {
    auto text = [=](const std::string& cause) {
        return "Failed to " + action + " VM " + vmName + " " + preposition + " image " + imageName +
               " with error: '" + cause + "'";
    };
    ErrorStatusMap map;
    map.on<BundleFileTooLargeError>(StatusCode::INVALID_ARGUMENT,
                                    [text](const BundleFileTooLargeError& e) { return text(e.cause()); })
        .on<std::system_error>(
            StatusCode::INTERNAL, [text](const std::system_error&) { return text(diskFullText); }, isDiskFull)
        .on<CancellationError>(StatusCode::CANCELLED, text("the call was cancelled"))
        .otherwise(StatusCode::INTERNAL, text);
    return map;
}

ErrorStatusMap saveErrors(const std::string& vmName, const std::string& imageName) {
    return failedStepErrors("save", vmName, "to", imageName);
}

ErrorStatusMap createErrors(const std::string& vmName, const std::string& imageName) {
    return failedStepErrors("create", vmName, "from", imageName);
}

// The image of a Create that cannot be used: the cause stays in the server.
ErrorStatusMap createImageErrors(const std::string& imageName) {
    const std::string text = "A valid image with name " + imageName + " could not be found in image cache";
    ErrorStatusMap map;
    map.otherwise(StatusCode::NOT_FOUND, [text](const std::string&) { return text; });
    return map;
}

// A forced Delete whose bundle stays behind says why.
ErrorStatusMap forcedDeleteErrors(const std::string& vmName) {
    ErrorStatusMap map;
    map.otherwise(StatusCode::INTERNAL, "Failed to delete VM " + vmName + ": ");
    return map;
}

// A record the disk had no room for says so in the status, with the file
// it was writing; a record that cannot be read says which and why. Any
// other failure stays the framework's unknown error.
ErrorStatusMap editErrors(const std::string& vmName) {
    const std::string failed = "VM '" + vmName + "' could not be edited: ";
    ErrorStatusMap map;
    map.on<BundleFileTooLargeError>(StatusCode::INVALID_ARGUMENT,
                                    [failed](const BundleFileTooLargeError& e) { return failed + e.cause(); })
        .on<BundleFileRefusedError>(StatusCode::INVALID_ARGUMENT,
                                    [failed](const BundleFileRefusedError& e) { return failed + e.cause(); })
        .on<std::system_error>(StatusCode::INTERNAL, isDiskFull);
    return map;
}

void logFailure(const grpc::Status& status, const std::exception_ptr&) {
    TeskEngineServer::logger()->error(status.error_message());
}

// The image store of the engine's configuration.
ImageStore imageStore(const GlobalConfig& config, const ServerSettings& settings) {
    return ImageStore(StoreDirectories::of(config), settings.machineUser);
}

}  // namespace

VirtualMachineProvider::VirtualMachineProvider(const GlobalConfig& layout, std::string socketPath,
                                               ServerSettings settings)
    : interceptors_(std::make_shared<VirtualMachineProviderInterceptorFactory>()),
      layout_(layout),
      machines_(layout),
      socketPath_(std::move(socketPath)),
      settings_(std::move(settings)) {}

std::shared_ptr<VirtualMachineProvider::Makers::Maker> VirtualMachineProvider::Makers::enter(
    const std::string& vmName, std::function<void()> stop) {
    auto maker = std::make_shared<Maker>();
    maker->stop = std::move(stop);
    std::lock_guard lock(mutex_);
    makers_[vmName] = maker;
    return maker;
}

void VirtualMachineProvider::Makers::leave(const std::string& vmName, const std::shared_ptr<Maker>& maker) {
    {
        std::lock_guard lock(mutex_);
        auto it = makers_.find(vmName);
        if (it != makers_.end() && it->second == maker) makers_.erase(it);
    }
    changed_.notify_all();
}

bool VirtualMachineProvider::Makers::withdrawn(const std::shared_ptr<Maker>& maker) const {
    std::lock_guard lock(mutex_);
    return maker->withdrawn;
}

bool VirtualMachineProvider::Makers::commitUnlessWithdrawn(const std::shared_ptr<Maker>& maker,
                                                           const std::function<void()>& commit) {
    // Under the lock: a Delete either withdraws the maker before its move or
    // finds the machine in place after it.
    std::lock_guard lock(mutex_);
    if (maker->withdrawn) return false;
    commit();
    return true;
}

bool VirtualMachineProvider::Makers::withdraw(const std::string& vmName, const std::function<bool()>& cancelled) {
    std::shared_ptr<Maker> maker;
    {
        std::lock_guard lock(mutex_);
        auto it = makers_.find(vmName);
        if (it == makers_.end()) return false;
        maker = it->second;
        maker->withdrawn = true;
    }
    if (maker->stop) maker->stop();
    std::unique_lock lock(mutex_);
    while (true) {
        auto it = makers_.find(vmName);
        if (it == makers_.end() || it->second != maker) return true;
        if (cancelled && cancelled()) throw TaskCancellationError();
        changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
}

VirtualMachineProvider::NewBundleDirectory::NewBundleDirectory(const GlobalConfig& layout,
                                                               const FileSystemIdentity& maker, Makers& makers,
                                                               const std::string& vmName,
                                                               const std::string& existsText, ErrorStatusMap errors,
                                                               ErrorStatusMap::FailureObserver observe,
                                                               std::function<void()> stop, StatusCode existsCode)
    : makers_(makers),
      dataDirURL_(layout.dataDirURL),
      vmName_(vmName),
      existsText_(existsText),
      existsCode_(existsCode),
      errors_(std::move(errors)),
      observe_(std::move(observe)) {
    try {
        staged_ = std::make_unique<StagedBundle>(layout, vmName, maker);
    } catch (const StagedBundle::NameTaken&) {
        throw GRPCStatus(existsCode_, existsText_);
    } catch (...) {
        errors_.raise(std::current_exception(), observe_);
    }
    maker_ = makers_.enter(vmName, std::move(stop));
}

VirtualMachineProvider::NewBundleDirectory::~NewBundleDirectory() {
    // What it made is gone before a Delete that waits for it answers.
    staged_.reset();
    if (maker_) makers_.leave(vmName_, maker_);
}

const fs::path& VirtualMachineProvider::NewBundleDirectory::path() const { return staged_->path(); }

const CheckedDirectory& VirtualMachineProvider::NewBundleDirectory::directory() const { return staged_->directory(); }

bool VirtualMachineProvider::NewBundleDirectory::withdrawn() const { return makers_.withdrawn(maker_); }

namespace {

// The failure as its observer logs it, with the bundle's descriptor path
// replaced by its real one.
std::exception_ptr namingRealPath(const std::exception_ptr& error, const std::string& shown, const std::string& real) {
    std::string text = errorDescription(error);
    if (shown.empty() || text.find(shown) == std::string::npos) return error;
    for (size_t at = text.find(shown); at != std::string::npos; at = text.find(shown, at + real.size())) {
        text.replace(at, shown.size(), real);
    }
    return std::make_exception_ptr(std::runtime_error(text));
}

}  // namespace

void VirtualMachineProvider::NewBundleDirectory::run(const std::function<void()>& steps) {
    const std::string shown = staged_->path().string(), real = staged_->realPath().string();
    bool taken = false;
    auto deleted = [this] { return MachineStoreError::deletedWhileMade(vmName_); };
    errors_.run(
        [&] {
            try {
                steps();
                // A machine is listed only once all it holds is on the
                // device: its files and directory before the move, the data
                // directory's entry after it.
                DurableFiles::syncTree(staged_->directory());
            } catch (...) {
                // Whatever a stopped step failed with, the Delete is the cause.
                if (withdrawn()) throw deleted();
                throw;
            }
            const bool moved = makers_.commitUnlessWithdrawn(maker_, [&] {
                try {
                    staged_->commit();
                } catch (const StagedBundle::NameTaken&) {
                    taken = true;
                }
            });
            if (!moved) throw deleted();
            if (!taken) DurableFiles::syncDirectory(CheckedDirectory::openTop(dataDirURL_));
        },
        [this, &shown, &real](const grpc::Status& status, const std::exception_ptr& error) {
            staged_.reset();
            if (observe_) observe_(status, namingRealPath(error, shown, real));
        });
    staged_.reset();
    if (taken) throw GRPCStatus(existsCode_, existsText_);
}

std::optional<std::string> VirtualMachineProvider::runnerSocket(const std::string& vmName) const {
    return RunVZClient::existingSocketPath(machines_, vmName);
}

std::unique_ptr<RunVZClient> VirtualMachineProvider::runnerClient(const std::string& vmName,
                                                                  ServerCallContext& context) const {
    auto client =
        RunVZClient::forVM(machines_, vmName, RunVZClient::Timeouts::of(settings_), RunVZClient::runnerUser(settings_));
    client->cancelWith(context.grpcContext());
    return client;
}

FileSystemIdentity VirtualMachineProvider::maker() const {
    return FileSystemIdentity::servedUser(settings_.machineUser).value_or(FileSystemIdentity::process());
}

bool VirtualMachineProvider::ownRunnerAlive(const std::string& vmName) const {
    std::lock_guard lock(launchedMutex_);
    auto it = launched_.find(vmName);
    if (it == launched_.end()) return false;
    auto process = it->second.lock();
    return process && !process->outcome();
}

VirtualMachineListResponse VirtualMachineProvider::list(const VirtualMachineListRequest&,
                                                        ServerCallContext& context) {
    auto logger = TeskEngineServer::logger();
    std::vector<VirtualMachineListItem> items;
    for (const auto& details : machines_.list(logger)) items.push_back(listItem(details));

    // The running machines' runners are asked side by side, each within its
    // own deadline, so that one that does not answer delays the List by one
    // deadline however many there are.
    constexpr int kConcurrentAsks = 16;
    std::vector<std::optional<std::string>> ips(items.size());
    {
        BoundedTaskGroup asks(kConcurrentAsks, nullptr);
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].state() != "running") continue;
            asks.start([&, i] {
                try {
                    std::string ip = runnerClient(items[i].name(), context)->info().ip();
                    // The runner is the machine user's program: only an
                    // address reaches a listing, never other text.
                    if (!ip.empty() && !isAddress(ip)) {
                        logger->warning("ignoring an answer of runvz for VM " + items[i].name() +
                                        " that is not an IP address");
                        ip.clear();
                    }
                    ips[i] = std::move(ip);
                } catch (...) {
                    // A runner that does not answer in time shows no address.
                }
            });
        }
        asks.waitAll();
    }

    VirtualMachineListResponse response;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].state() == "running") {
            if (ips[i]) {
                items[i].set_ip(*ips[i]);
            } else {
                logger->info("Failed to request from runvz for VM: " + items[i].name());
            }
        }
        *response.add_list() = std::move(items[i]);
    }
    return response;
}

Empty VirtualMachineProvider::edit(const VirtualMachineEditRequest& request, ServerCallContext&) {
    validateEdit(request);
    editErrors(request.vm_name()).run([&] { machines_.edit(request.vm_name(), overrides(request)); }, logFailure);
    return Empty();
}

Empty VirtualMachineProvider::save(const VirtualMachineSaveRequest& request, ServerCallContext&) {
    const std::string& vmName = request.vm_name();
    const std::string& imageName = request.image_name();
    const fs::path imageURL = layout_.imageDirURL / imageName;
    validateSave(vmName, imageName, imageURL);
    // Made under a hidden name and moved to its own once whole, so that a
    // Save cut short never holds the name.
    std::optional<StagedImage> staged;
    bool taken = false;
    saveErrors(vmName, imageName).run(
        [&] {
            staged.emplace(layout_, imageName, maker());
            ImageBundle bundle = imageStore(layout_, settings_).bundle(staged->path());
            bundle.saveFromMachine(machines_.vmDataDirURL(vmName));
            if (auto user = handOverUser(settings_)) bundle.setOwner(*user);
            try {
                staged->commit();
            } catch (const fs::filesystem_error& e) {
                if (e.code().value() != EEXIST && e.code().value() != ENOTEMPTY) throw;
                taken = true;
                return;
            }
            DurableFiles::syncDirectory(CheckedDirectory::openTop(layout_.imageDirURL));
        },
        logFailure);
    staged.reset();
    // Another Save of the name finished first.
    if (taken) throw GRPCStatus(StatusCode::ALREADY_EXISTS, "Image " + imageName + " already exists ");
    TeskEngineServer::logger()->info("Saved VM " + vmName + " to image " + imageName);
    return Empty();
}

Empty VirtualMachineProvider::delete_(const VirtualMachineDeleteRequest& request, ServerCallContext& context) {
    validateDelete(request);
    const std::string& name = request.name();
    auto logger = TeskEngineServer::logger();
    auto cancelled = [&context] { return context.isCancelled(); };
    // A Start of this name that is still waiting for its runner finishes
    // first, and no Start launches a runner while the bundle goes.
    auto guard = VirtualMachineRegistrationManager::shared().beginDelete(name, cancelled);
    // A machine still being made is stopped, and what it made removed,
    // before the answer: a machine deleted never appears afterwards.
    const bool withdrew = makers_.withdraw(name, cancelled);

    if (!(request.has_force() && request.force())) {
        if (!machines_.exists(name)) {
            if (withdrew) return Empty();
            throw GRPCStatus(StatusCode::NOT_FOUND, "VM " + name + " does not exist");
        }
        if (machines_.isRunning(name, logger)) {
            throw GRPCStatus(StatusCode::INVALID_ARGUMENT, "VM " + name + " is currently running");
        }
        machines_.deleteVM(name);
    } else {
        if (!machines_.exists(name)) return Empty();
        if (machines_.isRunning(name, logger)) {
            std::unique_ptr<RunVZClient> client;
            try {
                client = runnerClient(name, context);
            } catch (...) {
                // No runner to ask: the wait below decides whether it stopped.
            }
            if (client) {
                crumble(BreadcrumbCategory::vmLifecycle, "Stopping VM", SentryLevel::info);
                try {
                    client->stop();
                } catch (...) {
                    // Whether the machine stops is what counts.
                }
                client.reset();
            }
            // A runner of ours that is still starting its machine holds
            // config.json but not yet disk-aux.img: it has stopped only once
            // it has let go of both.
            const auto deadline = std::chrono::steady_clock::now() + settings_.stopTimeout;
            bool stopped = machines_.waitForStop(name, settings_.stopTimeout, cancelled);
            while (stopped && ownRunnerAlive(name) && machines_.isRunning(name, nullptr)) {
                if (cancelled() || std::chrono::steady_clock::now() >= deadline) {
                    stopped = false;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!stopped) {
                if (cancelled()) throw TaskCancellationError();
                throw GRPCStatus(StatusCode::FAILED_PRECONDITION, "VM " + name + " did not stop");
            }
        }
        try {
            machines_.deleteVM(name);
        } catch (...) {
            // A failure that still removed the bundle is no failure here.
            auto data = CheckedDirectory::openTopIfPresent(layout_.dataDirURL);
            if (!data || data->status(name)) forcedDeleteErrors(name).raise(std::current_exception());
        }
    }
    ::unlink(machines_.getSocketPath(name).c_str());
    {
        // The machine's log is the machine user's (its runner made it or took
        // it over); its name in logs/vm/, a directory of root's, is removed
        // as the process.
        ActingAsProcess own;
        ::unlink(machines_.getLogFilePath(name).c_str());
    }
    logger->info("VM " + name + " deleted");
    return Empty();
}

Empty VirtualMachineProvider::create(const VirtualMachineCreateRequest& request, ServerCallContext& context) {
    const std::string& name = request.name();
    const std::string& image = request.image();
    validateVMName(name);
    const std::string exists = "VM already exists with name " + name;
    // Anything at the name, not only a machine, and a machine being made.
    if (StagedBundle::isNameTaken(layout_, name)) throw GRPCStatus(StatusCode::INVALID_ARGUMENT, exists);
    std::optional<ImageBundle> bundle;
    createImageErrors(image).run([&] {
        bundle.emplace(imageStore(layout_, settings_).findBundle(image));
        // A root server copies only what its image store holds.
        if (::getuid() == 0 && !ImageUtil::isInside(bundle->baseURL, layout_.imageDirURL)) {
            throw ImageBundleError::doesNotExist(bundle->baseURL.string());
        }
    });
    const VirtualMachineOptions& options = request.options();
    validateCreateVMOptions(options);

    NewBundleDirectory vmDir(layout_, maker(), makers_, name, exists, createErrors(name, image), logFailure);
    // A client that gives up ends the wait for the cache lock too.
    CallCancellation cancellation(context);
    vmDir.run([&] {
        // In use while room is made and the copy runs: the eviction leaves
        // the image this machine is made from.
        const imagestore::ContentInUse source(CheckedDirectory::openTop(bundle->baseURL));
        bundle->imageCacheManager()
            .cancelledBy(cancellation.token())
            .ensureAvailableSpaceFor(VirtualMachineRunStrategy(bundle->baseURL),
                                     request.has_clean_cache() && request.clean_cache());
        ImageUtil::copyImage(bundle->baseURL, vmDir.path());
        UserVMProperties props = overrides(options);
        auto configuration = VMPropertiesHandler::createVMConfiguration(layout_, name, bundle->baseURL, props).first;
        configuration.vmDataDirURL = vmDir.path();
        configuration.save();
        if (!(request.has_reuse_machine_id() && request.reuse_machine_id())) VMUtil::updateVMMachineIdentifier(vmDir.path());
        if (auto user = handOverUser(settings_)) RunVZHelper::setBundleOwnerAt(*user, vmDir.directory());
    });
    return Empty();
}

Empty VirtualMachineProvider::stop(const VirtualMachineStopRequest& request, ServerCallContext& context) {
    validateRunningDetached(request.name());
    auto client = runnerClient(request.name(), context);
    crumble(BreadcrumbCategory::vmLifecycle, "Stopping VM", SentryLevel::info);
    client->stop();
    TeskEngineServer::logger()->info("VM " + request.name() + " stopped");
    return Empty();
}

Empty VirtualMachineProvider::console(const VirtualMachineConsoleRequest& request, ServerCallContext& context) {
    validateRunningDetached(request.name());
    runnerClient(request.name(), context)->console();
    TeskEngineServer::logger()->info("VM " + request.name() + " graphical console window toggled");
    return Empty();
}

Empty VirtualMachineProvider::restart(const VirtualMachineRestartRequest& request, ServerCallContext& context) {
    validateRunningDetached(request.name());
    runnerClient(request.name(), context)->restart();
    TeskEngineServer::logger()->info("VM " + request.name() + " restarted");
    return Empty();
}

Empty VirtualMachineProvider::repartition(const VirtualMachineRepartitionRequest& request, ServerCallContext& context) {
    validateRunningDetached(request.name());
    RunVZRepartitionRequest forwarded;
    forwarded.set_disk_size_gb(request.disk_size_gb());
    runnerClient(request.name(), context)->repartition(forwarded);
    TeskEngineServer::logger()->info("VM " + request.name() + " disk repartitioned");
    return Empty();
}

}  // namespace tesk::server
