/*
 * Builds the command tree of the tool, shapes its help text and decides which user the stores
 * belong to. makeApp sets the root's defaults first and then lets each command group add itself.
 * Texts registered per command are looked up again by the help formatter when help is printed. The
 * user lookups read the effective user, the configured machine user and, failing that, the
 * ownership of the store directories.
 */
#include <grp.h>
#include <sys/stat.h>

#include "TeskEngine/BuildVersion.hpp"
#include "TeskEngine/Command/Command.hpp"

namespace tesk::cli::Command {

std::string StoreUserError::errorMessage() const {
    return directory_.string() + " is laid out for the machine user of group " + group_ + ": " +
           GlobalConfig::Environment::Keys::vmUser + " must name that user";
}

// No value means that no other identity applies. A name that has no account throws, so a caller
// never goes on as root by mistake.
std::optional<FileSystemIdentity> Registry::storeIdentity() const {
    const std::optional<std::string> user = storeUser();
    if (!user) return std::nullopt;
    auto identity = FileSystemIdentity::ofUser(*user);
    if (!identity) throw RunVZHelperError::unknownMachineUser(*user);
    return identity;
}

std::optional<std::string> Registry::storeUser() const {
    if (::geteuid() != 0) return std::nullopt;
    if (machineUser_) return machineUser_;
    // A root server with a machine user gives these to root and that user's
    // primary group, which only root can do: the user of the group's name
    // whose group it is, else none that can be told. Looked at without
    // making the layout: a command that needs none leaves the disk alone.
    const GlobalConfig::Layout layout = GlobalConfig::environmentLayout();
    // The first directory that root owns and a group other than 0 may write decides; a missing one
    // is skipped. For example, root:build with gid 600 and mode 0775 gives "build" if user build
    // has primary group 600, and throws if that user's group is 20.
    for (const auto* dir : {&layout.dataDir, &layout.imageDir}) {
        struct stat st {};
        if (::stat(dir->c_str(), &st) != 0 || st.st_uid != 0 || st.st_gid == 0 || !(st.st_mode & S_IWGRP)) continue;
        const struct group* entry = ::getgrgid(st.st_gid);
        // The name is copied at once because getgrgid returns storage that a later lookup may
        // overwrite. A gid without an entry is reported as its number.
        const std::string group = entry ? std::string(entry->gr_name) : std::to_string(st.st_gid);
        if (entry) {
            auto identity = FileSystemIdentity::ofUser(group);
            if (identity && identity->gid == st.st_gid) return group;
        }
        throw StoreUserError(*dir, group);
    }
    return std::nullopt;
}

// Unlike storeUser, this gives a configured machine user even when the caller is not root.
std::optional<std::string> Registry::foregroundUser() const { return machineUser_ ? machineUser_ : storeUser(); }

std::string TeskEngine::discussion() {
    return "Tesk Engine is a powerful command-line tool designed for managing Tesk virtual machines on Apple Silicon Macs.\n"
           "\n"
           "To access help for a specific subcommand, use:\n"
           "\n"
           "tesk-engine <subcommand> --help\n"
           "\n"
           "Quickstart: To launch your first Tesk virtual machine, execute the following command,\n"
           "replacing <your-vm-name> with a name for your VM. This will pull the latest Tesk image and start the VM:\n"
           "\n"
           "tesk-engine vm run <your-vm-name> --image registry.example.com/tesk/macos-base:latest\n";
}

std::unique_ptr<CLI::App> TeskEngine::makeApp(Registry& registry) {
    auto app = std::make_unique<CLI::App>(abstract, commandName);
    // No flag takes a value; subcommands inherit the defaults.
    app->option_defaults()->disable_flag_override();
    app->formatter(std::make_shared<HelpFormatter>(registry));
    app->set_version_flag("--version", std::string(buildVersion));
    app->set_help_flag("-h,--help", "Show help information.");
    registry.setDiscussion(app.get(), discussion());
    VM::configure(*app, registry);
    Image::configure(*app, registry);
    Info::configure(*app, registry);
    Server::configure(*app, registry);
    return app;
}

// Without a description the discussion is left out too. Description "A" with discussion "B" gives
// "A\n\nB\n\n".
std::string HelpFormatter::make_description(const CLI::App* app) const {
    std::string text = app->get_description();
    if (text.empty()) return "";
    text += "\n";
    if (const auto* discussion = registry_.discussion(app)) {
        text += "\n" + *discussion;
        if (!discussion->empty() && discussion->back() != '\n') text += "\n";
    }
    return text + "\n";
}

std::string HelpFormatter::commandPath(const CLI::App* app) {
    std::string path;
    // Walks from the command up to the root, putting each name in front: "run", "vm run", then the
    // root's name before both.
    for (const CLI::App* a = app; a; a = a->get_parent()) path = a->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const {
    if (mode == CLI::AppFormatMode::Normal && app->get_parent()) name = commandPath(app);
    return CLI::Formatter::make_help(app, std::move(name), mode);
}

std::string HelpFormatter::make_usage(const CLI::App* app, std::string name) const {
    const std::string* usage = registry_.usage(app);
    if (!usage) return CLI::Formatter::make_usage(app, std::move(name));
    std::string text = get_label("Usage") + ":";
    std::string line;
    bool first = true;
    // The added newline flushes the last line as well. Later lines are indented by seven spaces,
    // the width of "Usage: ".
    for (char c : *usage + "\n") {
        if (c != '\n') {
            line += c;
            continue;
        }
        text += (first ? " " : "\n       ") + line;
        first = false;
        line.clear();
    }
    return text + "\n";
}

}  // namespace tesk::cli::Command
