#pragma once

// What the launchers of the runner and the runner itself share: where the
// runner lies in the application bundle, its flag names, the switch to the
// machine user, the hand-over of a bundle to that user, and exec. The
// command line itself is RunnerArguments.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

class RunVZHelperError : public TeskEngineError {
public:
    enum class Kind { failedChown, failedChmod, failedSetup, failedExec, runAsRoot, unknownMachineUser };

    static RunVZHelperError failedChown(std::string path) { return {Kind::failedChown, std::move(path)}; }
    static RunVZHelperError failedChmod(std::string path) { return {Kind::failedChmod, std::move(path)}; }
    static RunVZHelperError failedSetup(std::string message) { return {Kind::failedSetup, std::move(message)}; }
    static RunVZHelperError failedExec() { return {Kind::failedExec, {}}; }
    static RunVZHelperError runAsRoot() { return {Kind::runAsRoot, {}}; }
    // The machine user that TESK_ENGINE_VIRTUAL_MACHINE_USER names has no
    // account (or the variable is empty).
    static RunVZHelperError unknownMachineUser(std::string name) { return {Kind::unknownMachineUser, std::move(name)}; }

    Kind kind() const { return kind_; }
    // The path of failedChown/failedChmod, the step of failedSetup, the
    // name of unknownMachineUser.
    const std::string& detail() const { return detail_; }
    std::string errorMessage() const override;

private:
    RunVZHelperError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

class RunVZHelper {
public:
    static constexpr const char* relativePath =
        "Contents/Helpers/Tesk Engine Runner.app/Contents/MacOS/com.brenlow.tesk-engine.runvz";

    struct Options {
        static constexpr const char* vncPort = "--vnc-port";
        static constexpr const char* recovery = "--recovery";
        static constexpr const char* disableGraphicalConsole = "--disable-graphical-console";
        static constexpr const char* enableDynamicResolution = "--enable-dynamic-resolution";
        static constexpr const char* netInterface = "--net-interface";
        static constexpr const char* mount = "--mount";
        static constexpr const char* enableFullUI = "--enable-full-ui";
        static constexpr const char* attachedDisk = "--attach-disk";
    };

    // Hands the log file named by TESK_ENGINE_LOG_FILE (when it exists) to
    // the user, then switches the process's groups, group and user to the
    // user's. Throws RunVZHelperError. A log name the walk of named places
    // refuses is not handed over: the note returned says why, for the
    // caller's log once it is that user.
    [[nodiscard]] static std::optional<std::string> setProcessOwner(const std::string& user);

    // Hands the machine's bundle directory (in the layout's data directory)
    // and everything below it to the user; the directory gets mode 0700.
    // Links are changed, never followed.
    static void setBundleOwner(const GlobalConfig& layout, const std::string& user, const std::string& vmName);
    // The same for an opened bundle directory (one not yet at its machine
    // name, too); only entries this process owns change hands, and never a
    // regular file with more than one link.
    static void setBundleOwnerAt(const std::string& user, const CheckedDirectory& bundle);

    // Replaces the process image (searching PATH when the path has no slash);
    // args starts with the program's own name. Returns only by throwing
    // failedExec.
    [[noreturn]] static void exec(const std::string& executablePath, const std::vector<std::string>& args);
};

}  // namespace tesk
