#include "TeskEngine/Command/VM/VMRunner.hpp"

#include <signal.h>

#include "Platform/Bundle/MainBundle.hpp"
#include "TeskEngineCore/GlobalConfig.hpp"
#include "TeskEngineCore/Helper/RunVZHelper.hpp"

namespace tesk {

std::vector<std::string> VMRunner::getArgs(const std::string& executablePath, const std::string& name,
                                           const VMRuntimeConfiguration& config) {
    using Options = RunVZHelper::Options;
    std::vector<std::string> args{executablePath, name};
    if (config.vncPort) {
        args.push_back(Options::vncPort);
        args.push_back(std::to_string(*config.vncPort));
    }
    if (config.netInterface) {
        args.push_back(Options::netInterface);
        args.push_back(*config.netInterface);
    }
    for (const auto& mount : config.mounts) {
        args.push_back(Options::mount);
        args.push_back(mount.src + ":" + mount.dest);
    }
    if (config.recovery) args.push_back(Options::recovery);
    if (config.dynamicResolution) args.push_back(Options::enableDynamicResolution);
    args.push_back(config.disableGraphicalConsole ? Options::disableGraphicalConsole : Options::enableFullUI);
    return args;
}

void VMRunner::start(const std::string& name, const VMRuntimeConfiguration& runtimeConfiguration) {
    if (auto user = GlobalConfig::Environment::vmUser()) RunVZHelper::setProcessOwner(*user);
    const std::string executable = (platform::MainBundle::bundleURL() / RunVZHelper::relativePath).string();
    auto args = getArgs(executable, name, runtimeConfiguration);
    // The runner gets the signals as a fresh program would, so Ctrl-C in the
    // terminal reaches it and a write to a closed pipe fails as it expects.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    RunVZHelper::exec(executable, args);
}

}  // namespace tesk
