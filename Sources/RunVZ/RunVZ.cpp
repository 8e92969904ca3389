#include "RunVZ/RunVZ.hpp"

#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <algorithm>
#include <iostream>
#include <vector>

#include <CLI/CLI.hpp>

#include "Platform/Sentry/SentrySDK.hpp"
#include "Platform/Virtualization/VZSimulatedNetwork.hpp"
#include "RunVZ/RunVZExit.hpp"
#include "RunVZ/RunVZLogger.hpp"
#include "RunVZ/VM/VirtualMachine.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Helper/RunVZHelper.hpp"
#include "TeskEngineCore/Foundation/MachineName.hpp"
#include "TeskEngineCore/Sentry/SentryBreadcrumb.hpp"
#include "TeskEngineCore/Sentry/SentryConfig.hpp"
#include "TeskEngineCore/VM/MachineSettings.hpp"
#include "TeskEngineCore/VM/VMStartOptions.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"
#include "TeskEngineCoreUI/GUI/VMState.hpp"

namespace tesk::runvz {

void RunVZ::validate() const {
    if (parsed.enableFullUI && parsed.disableGraphicalConsole) {
        throw RunVZValidationError("The graphical console cannot be disabled when the UI is enabled.");
    }
    // The name becomes a directory and a socket name: check it before any
    // path is built from it.
    if (!VMUtil::isValidVMName(parsed.name)) {
        throw RunVZValidationError(invalidMachineNameMessage(parsed.name));
    }
}

void RunVZ::run(const GlobalConfig& layout, const RunnerArguments& arguments) {
    const std::string& name = arguments.name;
    crumble(BreadcrumbCategory::vmLifecycle, "Starting VM " + name + " with options: " + arguments.description(),
            SentryLevel::info);
    VMState::shared().fullUI.set(arguments.enableFullUI);
    const std::vector<std::filesystem::path> disks(arguments.attachedDisks.begin(), arguments.attachedDisks.end());
    auto [runtimeConfiguration, imageMetadata] = resolveStart(layout, name, arguments, disks);
    // A machine whose address the host cannot learn never shows one; the log
    // says why.
    platform::VZSimulatedNetwork::setFailureReporter([](const std::string& problem) {
        RunVZLogger::shared()->error("The host's network state cannot be written: " + problem);
    });
    auto vm = std::make_shared<VirtualMachine>(layout, runtimeConfiguration, imageMetadata);
    vm->run();
}

namespace {

class UsageFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App*, std::string) const override {
        return std::string("Usage: ") + RunVZ::usage + "\n";
    }
};

[[noreturn]] void usageFailure(const std::string& message) {
    std::cerr << "Error: " << message << "\n"
              << "Usage: " << RunVZ::usage << "\n"
              << "  See '" << RunVZ::commandName << " --help' for more information.\n"
              << std::flush;
    RunVZExit::exit(RunVZ::usageExitStatus);
}

// Started as root: switch to the machine user and start afresh as that user.
[[noreturn]] void dropRootAndReexecute(char** argv) {
    try {
        auto user = GlobalConfig::Environment::vmUser();
        if (!user) throw RunVZHelperError::runAsRoot();
        // A machine user that is root itself would exec us as root again,
        // endlessly.
        if (struct passwd* pw = ::getpwnam(user->c_str()); pw && pw->pw_uid == 0) {
            throw RunVZHelperError::runAsRoot();
        }
        const auto note = RunVZHelper::setProcessOwner(*user);
        if (::getuid() == 0 || ::geteuid() == 0) throw RunVZHelperError::runAsRoot();
        // Said as the machine user, through the log it will use.
        if (note) RunVZLogger::shared()->warning(*note);
        std::vector<std::string> args;
        for (char** arg = argv; *arg; ++arg) args.emplace_back(*arg);
        // Our own image, not whatever argv[0] names on the PATH.
        RunVZHelper::exec("/proc/self/exe", args);
    } catch (const std::exception& error) {
        RunVZExit::exit(1, false, std::string(error.what()));
    }
}

}  // namespace

void Main::main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (auto dsn = GlobalConfig::Environment::sentryDSN()) SentryConfig::configure(*dsn);
    // Nothing is logged, and so no log file created, as root.
    if (::getuid() == 0 || ::geteuid() == 0) dropRootAndReexecute(argv);
    RunVZLogger::shared();

    RunVZ command;
    CLI::App app{std::string(RunVZ::abstract) + "\n\n" + RunVZ::discussion, RunVZ::commandName};
    app.formatter(std::make_shared<UsageFormatter>());
    command.addOptions(app);
    try {
        RunVZ::parse(app, std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    } catch (const CLI::CallForHelp& e) {
        RunVZExit::exit(app.exit(e, std::cout, std::cerr));
    } catch (const CLI::ParseError& e) {
        usageFailure(e.what());
    }
    try {
        command.validate();
    } catch (const RunVZValidationError& e) {
        usageFailure(e.errorMessage());
    }
    // The one read of the process's layout; the machine gets it from here.
    const GlobalConfig* layout = nullptr;
    try {
        layout = &GlobalConfig::shared();
        MachineSettings::setFallbackDataDirURL(layout->dataDirURL);
    } catch (const GlobalConfigError& e) {
        std::cerr << e.errorMessage() << std::endl;
        RunVZExit::exit(1);
    }
    try {
        RunVZ::run(*layout, command.arguments());
    } catch (const std::exception& e) {
        RunVZExit::exit(1, false, std::string(e.what()));
    }
    RunVZExit::exit(0);
}

}  // namespace tesk::runvz
