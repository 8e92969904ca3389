#include "TeskEngine/Main.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include <grpc/support/log.h>

#include "TeskEngine/Command/Command.hpp"
#include "TeskEngine/TeskEngineLogger.hpp"
#include "TeskEngine/Util/CLIErrors.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/VM/MachineSettings.hpp"
#include "TeskEngineCoreUI/CLI/OptionSupport.hpp"

namespace tesk::cli {

namespace {

void discardLibraryLine(gpr_log_func_args*) {}

// gRPC writes its own lines to standard error, even as the program exits
// (waits of its thread pools): they are no part of a command's output.
// Someone who asks for them with gRPC's own variables still gets them.
void keepLibraryLinesOutOfOutput() {
    if (std::getenv("GRPC_VERBOSITY") || std::getenv("GRPC_TRACE")) return;
    gpr_set_log_function(&discardLibraryLine);
}

// The deepest command the parser chose.
const CLI::App* chosenCommand(const CLI::App* app) {
    for (const auto* sub : app->get_subcommands()) return chosenCommand(sub);
    return app;
}

std::string commandPath(const CLI::App* app) {
    std::string path;
    for (const CLI::App* a = app; a; a = a->get_parent()) path = a->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

int usageFailure(const CLI::App& root, const std::string& message) {
    const CLI::App* command = chosenCommand(&root);
    std::string usage;
    if (auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(command->get_formatter()))
        usage = formatter->make_usage(command, commandPath(command));
    std::cerr << "Error: " << message << "\n"
              << usage << "See '"
              << commandPath(command) << " --help' for more information.\n"
              << std::flush;
    return Main::usageExitStatus;
}

}  // namespace

int Main::main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    keepLibraryLinesOutOfOutput();
    const auto& logger = TeskEngineLogger::shared();
    if (logger->logLevel() == LogLevel::trace)
        logger->log(LogLevel::trace, "Entering main()", {}, kTeskEngineModule, __FILE__, "main()", __LINE__);
    bool versionRequested = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) versionRequested = true;
    if (!versionRequested)
        logger->log(LogLevel::debug, "log level: " + std::string(logLevelName(logger->logLevel())), {}, kTeskEngineModule,
                    __FILE__, "main()", __LINE__);

    // Records without a directory of their own point into the layout's data
    // directory, named here without touching the disk; the layout itself is
    // resolved when a command first asks.
    MachineSettings::setFallbackDataDirURL(GlobalConfig::environmentLayout().dataDir);
    // The machine user is read once, here, for the commands that need it.
    // The engine's directories are root's own, made as the process even when
    // the command that first asks works as the machine user.
    Command::Registry registry(
        []() -> const GlobalConfig& {
            ActingAsProcess own;
            return GlobalConfig::shared();
        },
        GlobalConfig::Environment::vmUser());
    auto root = Command::TeskEngine::makeApp(registry);
    try {
        OptionSupport::parse(*root, std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    } catch (const CLI::CallForHelp& e) {
        return root->exit(e, std::cout, std::cerr);
    } catch (const CLI::CallForAllHelp& e) {
        return root->exit(e, std::cout, std::cerr);
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << std::endl;
        return 0;
    } catch (const CLI::ParseError& e) {
        return usageFailure(*root, e.what());
    } catch (const CLIValidationError& e) {
        return usageFailure(*root, e.errorMessage());
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    }

    const CLI::App* command = chosenCommand(root.get());
    const Command::Action* action = registry.action(command);
    if (!action) {
        std::cout << command->help() << std::flush;
        return 0;
    }
    try {
        std::optional<ActingAs> asMachineUser;
        if (!registry.runsAsProcess(command)) asMachineUser.emplace(registry.storeIdentity());
        (*action)();
    } catch (const ExitStatus& e) {
        std::cout << std::flush;
        return e.status();
    } catch (const GlobalConfigError& e) {
        std::cerr << e.errorMessage() << std::endl;
        std::cout << std::flush;
        return 1;
    } catch (const CLIValidationError& e) {
        return usageFailure(*root, e.errorMessage());
    } catch (const std::exception& e) {
        std::cout << std::flush;
        std::cerr << "Error: " << e.what() << std::endl;
        return 1;
    } catch (...) {
        std::cerr << "Error: unknown error" << std::endl;
        return 1;
    }
    std::cout << std::flush;
    return 0;
}

}  // namespace tesk::cli
