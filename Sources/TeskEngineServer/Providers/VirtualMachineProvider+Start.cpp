#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"

#include "Platform/Bundle/MainBundle.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/NumberText.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Helper/RunVZHelper.hpp"
#include "TeskEngineCore/Helper/RunnerArguments.hpp"
#include "TeskEngineCore/Sentry/SentryError.hpp"
#include "TeskEngineCore/Foundation/UTF8.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineServer/Core/AsyncProcess.hpp"
#include "TeskEngineServer/Core/TeskEngineServer.hpp"
#include "TeskEngineServer/Core/VirtualMachineRegistrationManager.hpp"
#include "TeskEngineAPI/GRPCStatus.hpp"
#include "TeskEngineServer/Core/RunnerSettings.hpp"
#include "TeskEngineServer/Providers/VirtualMachineProvider.hpp"

namespace tesk::server {

namespace fs = std::filesystem;

namespace {

void reportExit(const std::string& name, const std::string& logFilePath, int32_t status, const std::string& output) {
    auto logger = TeskEngineServer::logger();
    if (status != 0) {
        bool pipeEmpty = output.empty();
        std::string text = pipeEmpty ? VirtualMachineProvider::diagnoseEmptyPipeOutput(logFilePath) : output;
        logger->error("VM " + name + ": " + text);
        SentryError::capture("VM process exited with error", SentryLevel::error,
                             nlohmann::json{{"vmName", name}, {"exitCode", status}, {"output", text},
                                            {"pipeEmpty", pipeEmpty}});
    }
    logger->info("VM " + name + " exited with code " + std::to_string(status));
}

// A failed Start: the shared cases (the caller's cancel among them), a
// runner that exited with what it wrote or, having written nothing, what its
// log tells, else the error's description.
ErrorStatusMap startErrors(const std::string& logFilePath) {
    ErrorStatusMap map = ErrorStatusMap::dispatch();
    map.on<AsyncProcessError>(grpc::StatusCode::INTERNAL,
                              [logFilePath](const AsyncProcessError& e) {
                                  return "Process failed due to: " +
                                         (e.errorText().empty()
                                              ? VirtualMachineProvider::diagnoseEmptyPipeOutput(logFilePath)
                                              : statusTextTail(e.errorText()));
                              })
        .otherwise(grpc::StatusCode::INTERNAL);
    return map;
}

std::optional<std::string> nonEmpty(const std::optional<std::string>& value) {
    if (value && !value->empty()) return value;
    return std::nullopt;
}

}  // namespace

std::vector<std::string> VirtualMachineProvider::startArguments(const VirtualMachineStartRequest& request) {
    RunnerArguments record;
    record.name = request.name();
    // validateStart has refused ports outside 0...65535.
    if (request.has_vnc_port()) record.vncPort = uint16_t(request.vnc_port());
    record.recovery = request.has_recovery() && request.recovery();
    record.disableGraphicalConsole = request.has_graphical_console() && !request.graphical_console();
    record.enableDynamicResolution = request.has_dynamic_resolution() && request.dynamic_resolution();
    if (request.has_net_interface()) record.netInterface = request.net_interface();
    record.mounts.assign(request.mounts().begin(), request.mounts().end());
    record.attachedDisks.assign(request.attached_disks().begin(), request.attached_disks().end());
    return record.write(RunnerArguments::Launcher::server);
}

std::map<std::string, std::string> VirtualMachineProvider::buildEnvironment(const std::string& vmName) const {
    using Env = GlobalConfig::Environment;
    const auto& config = layout_;
    std::map<std::string, std::string> env{
        {"TESK_ENGINE_LOG_FILE", machines_.getLogFilePath(vmName)},
        {Env::Keys::socketPath, socketPath_},
        // The homes this server resolved, also when they came from its own
        // home directory: a runner that turns into the machine user would
        // otherwise look in that user's home.
        {Env::Keys::xdgDataHome, config.teskDirURL.parent_path().string()},
        {Env::Keys::xdgStateHome, config.logDirURL.parent_path().parent_path().string()},
    };
    for (const char* key : {Env::Keys::vmUser, Env::Keys::sentryDSN, Env::Keys::sentryDebug, Env::Keys::teskEnvironment,
                            Env::Keys::teskCluster, Env::Keys::teskCustomer}) {
        if (auto value = nonEmpty(Env::value(key))) env[key] = *value;
    }
    return env;
}

std::string VirtualMachineProvider::diagnoseEmptyPipeOutput(const std::string& logFilePath) {
    struct stat st {};
    if (::lstat(logFilePath.c_str(), &st) != 0 && errno == ENOENT) {
        return "VM log file does not exist at " + logFilePath +
               " \u2014 VM data directory was likely deleted before RunVZ could initialize its logger";
    }
    const std::string unreadable = "VM log file exists at " + logFilePath +
                                   " but could not be read \u2014 file may have been deleted between existence check "
                                   "and read";
    // Never blocks on a FIFO; as root never follows a link planted there.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (::geteuid() == 0 ? O_NOFOLLOW : 0);
    FileDescriptor fd(::open(logFilePath.c_str(), flags));
    if (!fd) return unreadable;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return unreadable;
    // The log is the machine user's and may be of any size: only its end is
    // read, from the first line that begins within it.
    const off_t size = st.st_size;
    const off_t from = size > off_t(logTailLimit) ? size - off_t(logTailLimit) : 0;
    std::string text(static_cast<size_t>(size - from), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = retryOnInterrupt(
            [&] { return ::pread(fd.get(), text.data() + got, text.size() - got, from + off_t(got)); });
        if (n < 0) return unreadable;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    if (from > 0) {
        const size_t lineStart = text.find_first_of("\r\n");
        text.erase(0, lineStart == std::string::npos ? text.size() : lineStart + 1);
    }
    if (!isValidUTF8(text)) return unreadable;
    std::optional<std::string> lastError;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find(" error ") != std::string::npos) lastError = line;
        start = end + 1;
    }
    if (lastError) {
        return "VM process stderr pipe was empty but log file contained error output (unexpected with multiplex "
               "logging \u2014 please report): " +
               *lastError;
    }
    return "VM log file exists but contains no error lines \u2014 RunVZ process was terminated before it could report "
           "an error (likely a concurrent delete during VM start)";
}

VirtualMachineStartResponse VirtualMachineProvider::start(const VirtualMachineStartRequest& request,
                                                          ServerCallContext& context) {
    validateStart(request);
    const std::string name = request.name();
    auto logger = TeskEngineServer::logger();
    const std::string logFilePath = machines_.getLogFilePath(name);
    auto& manager = VirtualMachineRegistrationManager::shared();

    auto logFailure = [&](const grpc::Status& status, const std::exception_ptr&) {
        if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
            logger->info("Start of VM " + name + " cancelled by client");
        } else {
            logger->error("Error waiting for VM " + name + ": " + status.error_message());
        }
    };
    return startErrors(logFilePath).run([&] {
        std::string token = VirtualMachineRegistrationManager::newToken();
        auto environment = buildEnvironment(name);
        environment[registrationTokenVariable] = token;
        // The runner starts as the process and turns into the machine user
        // itself: still root, it hands a log already at its name to that
        // user, which the machine user's file-system identity could not, and
        // it makes a new log only as that user.
        const FileSystemIdentity callIdentity = FileSystemIdentity::current();
        std::optional<ActingAsProcess> own;
        own.emplace();
        // The exit is reported on a thread of the launch, which has the
        // process's identity: it reads the machine's log, the machine
        // user's, as this call would, under the call's own identity.
        auto process = AsyncProcess::make(
            {platform::MainBundle::bundleURL() / RunVZHelper::relativePath, startArguments(request),
             std::move(environment)},
            [name, logFilePath, caller = callIdentity](int32_t status, const std::string& output) {
                ActingAs asCaller(caller);
                reportExit(name, logFilePath, status, output);
            });
        own.reset();
        // Only the Start that owns the registration records its runner: a
        // second Start refused here must not hide the first one's runner
        // from a forced Delete.
        manager.add(name, process, std::move(token));
        {
            std::lock_guard lock(launchedMutex_);
            launched_[name] = process;
        }
        const double timeout = settings_.startTimeout;
        logger->info("waiting for VM " + name + " with timeout " + shortestDecimal(timeout) + " seconds");
        int32_t pid = manager.wait(name, timeout, [&context] { return context.isCancelled(); });
        logger->info("VM " + name + " started with PID " + std::to_string(pid));
        VirtualMachineStartResponse response;
        response.set_pid(pid);
        return response;
    }, logFailure);
}

}  // namespace tesk::server
