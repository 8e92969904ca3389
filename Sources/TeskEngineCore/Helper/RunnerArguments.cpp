/*
 * Turns a start record into the argument vector for the runner: the name, then the flags in one of
 * two fixed orders. Each order is a table of Field values, and write() walks the chosen table
 * through one switch, so the launchers differ in sequence but not in how a flag is written or when
 * it is left out.
 */
#include "TeskEngineCore/Helper/RunnerArguments.hpp"

#include "TeskEngineCore/Helper/RunVZHelper.hpp"

namespace tesk {

namespace {

// A new value needs a case in write() and a place in both tables; left out of both, it is silently
// never written.
enum class Field {
    vncPort,
    recovery,
    disableGraphicalConsole,
    enableDynamicResolution,
    netInterface,
    mounts,
    attachedDisks,
    enableFullUI,
};

// Each launcher writes every field once; the header lists the two orders.
constexpr Field commandLineOrder[] = {
    Field::vncPort,
    Field::netInterface,
    Field::mounts,
    Field::attachedDisks,
    Field::recovery,
    Field::enableDynamicResolution,
    Field::disableGraphicalConsole,
    Field::enableFullUI,
};
constexpr Field serverOrder[] = {
    Field::vncPort,
    Field::recovery,
    Field::disableGraphicalConsole,
    Field::enableDynamicResolution,
    Field::netInterface,
    Field::mounts,
    Field::attachedDisks,
    Field::enableFullUI,
};

}  // namespace

std::vector<std::string> RunnerArguments::write(Launcher launcher) const {
    using Options = RunVZHelper::Options;
    std::vector<std::string> args{name};
    auto flag = [&](bool on, const char* option) {
        if (on) args.emplace_back(option);
    };
    // Repeats the option for each value: mounts {a, b} become --mount a --mount b, and an empty
    // list adds nothing.
    auto each = [&](const std::vector<std::string>& values, const char* option) {
        for (const auto& value : values) {
            args.emplace_back(option);
            args.push_back(value);
        }
    };
    // The tables must keep equal lengths: arrays of different sizes would decay to pointers here,
    // and the loop would not compile.
    const auto& order = launcher == Launcher::commandLine ? commandLineOrder : serverOrder;
    for (Field field : order) {
        switch (field) {
            case Field::vncPort:
                // Tests presence, not value: a held 0 is still written.
                if (vncPort) {
                    args.emplace_back(Options::vncPort);
                    args.push_back(std::to_string(*vncPort));
                }
                break;
            case Field::recovery: flag(recovery, Options::recovery); break;
            case Field::disableGraphicalConsole: flag(disableGraphicalConsole, Options::disableGraphicalConsole); break;
            case Field::enableDynamicResolution: flag(enableDynamicResolution, Options::enableDynamicResolution); break;
            case Field::netInterface:
                if (netInterface) {
                    args.emplace_back(Options::netInterface);
                    args.push_back(*netInterface);
                }
                break;
            case Field::mounts: each(mounts, Options::mount); break;
            case Field::attachedDisks: each(attachedDisks, Options::attachedDisk); break;
            case Field::enableFullUI: flag(enableFullUI, Options::enableFullUI); break;
        }
    }
    return args;
}

}  // namespace tesk
