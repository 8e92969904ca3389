#include "RunVZ/RunVZ.hpp"

#include "TeskEngineCore/Helper/RunVZHelper.hpp"
#include "TeskEngineCoreUI/CLI/OptionSupport.hpp"
#include "TeskEngineCoreUI/CLI/VMCommonOptions.hpp"

// The runner's command line: the options it declares and how it parses them.

namespace tesk::runvz {

namespace {

// "--attach-disk <path>" takes the next argument as its value even when it
// begins with a dash; the parser would read such a value as an option.
std::vector<std::string> joinAttachDiskValues(const std::vector<std::string>& argv) {
    std::vector<std::string> args;
    const std::string flag = RunVZHelper::Options::attachedDisk;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (arg == "--") {
            args.insert(args.end(), argv.begin() + std::ptrdiff_t(i), argv.end());
            break;
        }
        if (arg == flag && i + 1 < argv.size()) {
            args.push_back(flag + "=" + argv[++i]);
        } else {
            args.push_back(arg);
        }
    }
    return args;
}

}  // namespace

void RunVZ::addOptions(CLI::App& app) {
    app.option_defaults()->disable_flag_override();  // no flag takes a value
    VMCommonOptions::addTo(app, parsed);
    app.add_option(RunVZHelper::Options::attachedDisk, parsed.attachedDisks,
                   "Specify a disk attachment by path to the disk image file. May be used multiple times.")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("vm-name", parsed.name, "The name of the VM.")->required();
    app.add_flag(RunVZHelper::Options::enableFullUI, parsed.enableFullUI,
                 "Fully enable the UI and run the app in the foreground.");
}

void RunVZ::parse(CLI::App& app, const std::vector<std::string>& args) {
    OptionSupport::parse(app, joinAttachDiskValues(args));
}

}  // namespace tesk::runvz
