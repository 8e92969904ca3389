#pragma once

// The runner's entry and its one command: the switch away from root, the
// command line, its checks, and the hand-over to the machine object.

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Helper/RunnerArguments.hpp"
#include "TeskEngineCore/Foundation/Logger.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk::runvz {

// A usage or validation failure of the command line (status 64).
class RunVZValidationError : public TeskEngineError {
public:
    explicit RunVZValidationError(std::string message) : message_(std::move(message)) {}
    std::string errorMessage() const override { return message_; }

private:
    std::string message_;
};

struct RunVZ {
    static constexpr const char* commandName = "com.brenlow.tesk-engine.runvz";
    static constexpr const char* abstract = "Run a macOS virtual machine";
    static constexpr const char* usage = "com.brenlow.tesk-engine.runvz <vm-name> [<options>]";
    static constexpr const char* discussion = "This is an internal component of Tesk Engine.";
    static constexpr int usageExitStatus = 64;

    // The command line as the launchers wrote it; the parser fills it.
    RunnerArguments parsed;

    // Declares the command line on the parser, bound to the record's fields.
    void addOptions(CLI::App& app);
    // Parses the arguments after the program's path into the options of app;
    // throws the parser's errors, a call for help among them.
    static void parse(CLI::App& app, const std::vector<std::string>& args);
    // The parsed command line as the launchers wrote it.
    const RunnerArguments& arguments() const { return parsed; }

    // Throws RunVZValidationError.
    void validate() const;
    // Starts the machine the record names, as the launchers wrote it. Does
    // not return while the machine runs; the machine's bundle, socket and
    // VNC password are those of the layout.
    static void run(const GlobalConfig& layout, const RunnerArguments& arguments);
};

struct Main {
    // The whole start-up; never returns while a machine runs.
    [[noreturn]] static void main(int argc, char** argv);
};

}  // namespace tesk::runvz
