#pragma once

// The command tree of tesk-engine. Each command type adds its subcommand to
// its parent CLI11 app and registers its action; the entry parses the command
// line, then runs the action of the command that was chosen (a group without
// an action shows its help). The actions take the engine's layout from the
// registry, where the entry put it.
//
// Identity: at the entry, for every action but the process actions; stepping
// out where root's own is done.
//
// Run by root with a machine user, every action works under that user's
// file-system identity (the entry takes the guard around it), because the
// store's trees are that user's to plant links in: whatever a command reaches
// there, the kernel lets it reach only what the user reaches itself. What is
// root's own steps out (ActingAsProcess) where it is done: the layout's
// directories, the runner's hand-over, the places a root caller names. Only
// the commands registered with setProcessAction, which manage the server
// and touch no store, run as the process throughout.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <CLI/CLI.hpp>

#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"
#include "TeskEngineCore/Helper/RunVZHelper.hpp"

namespace tesk::cli::Command {

using Action = std::function<void()>;

// Root runs a command without a machine user in a store whose directories a
// root server gave to a group that names no user of its own.
class StoreUserError : public TeskEngineError {
public:
    StoreUserError(std::filesystem::path directory, std::string group)
        : directory_(std::move(directory)), group_(std::move(group)) {}
    std::string errorMessage() const override;

private:
    std::filesystem::path directory_;
    std::string group_;
};

// The engine's layout as the entry resolves it for the commands: on the first
// ask, which makes the engine's directories, so that help and the commands
// that need no layout leave the disk as it is. get() throws GlobalConfigError
// when the directories cannot be made; the entry prints it.
class EngineLayout {
public:
    using Resolver = std::function<const GlobalConfig&()>;
    explicit EngineLayout(Resolver resolve) : resolve_(std::move(resolve)) {}
    const GlobalConfig& get() const {
        if (const GlobalConfig* resolved = resolved_.load()) return *resolved;
        const GlobalConfig& resolved = resolve_();
        resolved_.store(&resolved);
        return resolved;
    }

private:
    Resolver resolve_;
    mutable std::atomic<const GlobalConfig*> resolved_{nullptr};
};

class Registry {
public:
    explicit Registry(EngineLayout::Resolver resolveLayout, std::optional<std::string> machineUser = std::nullopt)
        : layout_(std::move(resolveLayout)), machineUser_(std::move(machineUser)) {}
    // The layout every action works in.
    const EngineLayout& layout() const { return layout_; }
    // The configured machine user: a root process hands it the image
    // cache's lock file.
    const std::optional<std::string>& machineUser() const { return machineUser_; }

    void setAction(const CLI::App* app, Action action) { actions_[app] = std::move(action); }
    // An action that runs with the process's own identity: it touches no
    // store and starts or stops the server, which must not inherit the
    // machine user's groups.
    void setProcessAction(const CLI::App* app, Action action) {
        actions_[app] = std::move(action);
        processActions_.insert(app);
    }
    bool runsAsProcess(const CLI::App* app) const { return processActions_.count(app) != 0; }
    // The identity the other actions run under: the machine user's, when
    // root has one configured or, without one, when the store's directories
    // were given to a machine user's group (the user of that group's name).
    // Throws RunVZHelperError (unknownMachineUser) when the configured user
    // does not exist, and StoreUserError when the store's user cannot be
    // told, so that no command of root's works in the store unguarded or
    // leaves root's files in the machine user's trees.
    std::optional<FileSystemIdentity> storeIdentity() const;
    // The name of that user, for the image store an action opens, so that
    // the store is told the user whose identity the action works under.
    std::optional<std::string> storeUser() const;
    // The user a foreground machine (vm run, vm start, vm init) turns into:
    // the configured one, else the store's user, so that root's machine
    // runs as the identity its action already works under, not as root.
    std::optional<std::string> foregroundUser() const;
    const Action* action(const CLI::App* app) const {
        auto it = actions_.find(app);
        return it == actions_.end() ? nullptr : &it->second;
    }
    // Long help text shown after a command's abstract.
    void setDiscussion(const CLI::App* app, std::string text) { discussions_[app] = std::move(text); }
    const std::string* discussion(const CLI::App* app) const {
        auto it = discussions_.find(app);
        return it == discussions_.end() ? nullptr : &it->second;
    }

    // Usage lines that replace the parser's own (one per line, without
    // the "Usage:" label).
    void setUsage(const CLI::App* app, std::string text) { usages_[app] = std::move(text); }
    const std::string* usage(const CLI::App* app) const {
        auto it = usages_.find(app);
        return it == usages_.end() ? nullptr : &it->second;
    }

private:
    EngineLayout layout_;
    std::optional<std::string> machineUser_;
    std::map<const CLI::App*, Action> actions_;
    std::set<const CLI::App*> processActions_;
    std::map<const CLI::App*, std::string> discussions_;
    std::map<const CLI::App*, std::string> usages_;
};

// The root command and its tree.
struct TeskEngine {
    static constexpr const char* commandName = "tesk-engine";
    static constexpr const char* abstract = "Tesk Engine";
    static std::string discussion();
    static std::unique_ptr<CLI::App> makeApp(Registry& registry);
};

struct VM {
    static void configure(CLI::App& parent, Registry& registry);
};

struct Info {
    static void configure(CLI::App& parent, Registry& registry);
    static std::string getOSVersion();
    static std::string getProcessorInfo();
    static void run(const GlobalConfig& layout);
};

struct Server {
    static constexpr const char* launchAgentName = "com.brenlow.tesk-engine.server.plist";
    static void configure(CLI::App& parent, Registry& registry);
};

struct Image {
    static void configure(CLI::App& parent, Registry& registry);

    // -u/--username and -p/--password (or the password from standard input
    // or the environment), shared by pull and push.
    struct ImagePushPullOptions {
        bool insecure = false;
        std::string username;
        std::string password;
        bool passwordStdin = false;
        bool usernameGiven = false;
        bool passwordGiven = false;

        static constexpr const char* passwordEnvironmentVariable = "TESK_ENGINE_REGISTRY_PASSWORD";
        void add(CLI::App& app);
        // Fails with CLIValidationError when only one of the two is given;
        // resolves the password's source.
        void validate();
        bool hasCredentials() const { return usernameGiven && passwordGiven; }
    };

    static void configurePull(CLI::App& image, Registry& registry);
    static void configurePush(CLI::App& image, Registry& registry);
    static void configureList(CLI::App& image, Registry& registry);
    static void configureCopy(CLI::App& image, Registry& registry);
    static void configureDelete(CLI::App& image, Registry& registry);
    static void configureExport(CLI::App& image, Registry& registry);
    static void configureImport(CLI::App& image, Registry& registry);
    static void configureSplitConfiguration(CLI::App& image, Registry& registry);
};

// The help of every command: abstract, discussion, usage, options, subcommands.
class HelpFormatter : public CLI::Formatter {
public:
    explicit HelpFormatter(const Registry& registry) : registry_(registry) {}
    std::string make_description(const CLI::App* app) const override;
    // Usage lines name the whole command path ("tesk-engine image pull").
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
    std::string make_usage(const CLI::App* app, std::string name) const override;
    static std::string commandPath(const CLI::App* app);

private:
    const Registry& registry_;
};

}  // namespace tesk::cli::Command
