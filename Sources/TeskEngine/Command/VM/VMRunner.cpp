#include "TeskEngine/Command/VM/VMRunner.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <exception>

#include "Platform/Bundle/MainBundle.hpp"
#include "Platform/Virtualization/VZSettings.hpp"
#include "Platform/Virtualization/VZSimulatedNetwork.hpp"
#include "TeskEngine/TeskEngineLogger.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Helper/RunVZHelper.hpp"
#include "TeskEngineCore/Helper/RunnerArguments.hpp"

namespace tesk::cli {

std::vector<std::string> VMRunner::getArgs(const std::string& executablePath, const std::string& name,
                                           const VMRuntimeConfiguration& config) {
    RunnerArguments record(name, VMStartOptions::of(config));
    // Always one of the two: without a graphical console no window either.
    record.enableFullUI = !record.disableGraphicalConsole;
    std::vector<std::string> args{executablePath};
    auto written = record.write(RunnerArguments::Launcher::commandLine);
    args.insert(args.end(), written.begin(), written.end());
    return args;
}

namespace {

// As root, the runner that turns into the machine user keeps its leases where
// that user's group may write, as the server's runners do; when that cannot
// be, the machine's log says so.
void shareNetworkState(const std::string& user) {
    if (::geteuid() != 0) return;
    struct passwd* pw = ::getpwnam(user.c_str());
    if (!pw) return;
    try {
        platform::VZSimulatedNetwork::prepareForGroup(platform::VZSettings::current(), pw->pw_gid);
    } catch (const std::exception& e) {
        // The machine still runs; it shows no address.
        TeskEngineLogger::shared()->error("cannot share the simulated network's state with the machine user: " +
                                          std::string(e.what()));
    }
}

}  // namespace

void VMRunner::becomeMachineUser(const std::optional<std::string>& machineUser) {
    const auto& user = machineUser;
    if (!user) return;
    // Root's own work, outside the command's machine-user identity; the
    // switch of the process's users then replaces that identity for good.
    ActingAsProcess own;
    shareNetworkState(*user);
    if (const auto note = RunVZHelper::setProcessOwner(*user)) TeskEngineLogger::shared()->warning(*note);
}

void VMRunner::start(const std::string& name, const VMRuntimeConfiguration& runtimeConfiguration,
                     const std::optional<std::string>& machineUser) {
    becomeMachineUser(machineUser);
    const std::string executable = (platform::MainBundle::bundleURL() / RunVZHelper::relativePath).string();
    auto args = getArgs(executable, name, runtimeConfiguration);
    // The runner gets the signals as a fresh program would, so Ctrl-C in the
    // terminal reaches it and a write to a closed pipe fails as it expects.
    // The exec keeps the mask of the thread that calls it: this one's.
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    RunVZHelper::exec(executable, args);
}

}  // namespace tesk::cli
