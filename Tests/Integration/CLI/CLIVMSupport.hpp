#pragma once

// Machine bundles, settings of the simulated platform, a copied application
// bundle with a runner stand-in, and users made for a test: what the vm
// command tests arrange around the real program.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Integration/CLI/CLITestSupport.hpp"

namespace tesk::test {

class VMHome {
public:
    explicit VMHome(const CLIHome& home) : home_(home) {}

    std::filesystem::path dataDir() const { return home_.dataHome() / "tesk" / "data"; }
    std::filesystem::path bundle(const std::string& name) const { return dataDir() / name; }

    // A stopped machine made by the program itself, with small disks.
    void makeMachine(const std::string& name, const std::vector<std::string>& options = {}) const {
        std::vector<std::string> argv{"vm", "update-configuration", "--name", name};
        argv.insert(argv.end(), options.begin(), options.end());
        auto r = home_.run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        writeFile(bundle(name) / "disk.img", std::string(4096, 'd'));
        writeFile(bundle(name) / "disk-aux.img", std::string(4096, 'a'));
    }

    nlohmann::json config(const std::string& name) const {
        return nlohmann::json::parse(readFile(bundle(name) / "config.json"));
    }

    std::vector<std::string> machines() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dataDir(), ec)) {
            // The staging directory of bundles being made is no machine.
            const std::string name = entry.path().filename().string();
            if (name != ".staging") names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Options of a child that runs as the home's user would.
    ProcessOptions options() const {
        ProcessOptions o;
        o.env = home_.env();
        o.workingDirectory = home_.path();
        return o;
    }

private:
    const CLIHome& home_;
};

// Command lines of the hidden commands' option group that change no stored
// setting: none at all, the console (a setting of one run), recovery (the
// same) and the options no command reads.
inline const std::vector<std::vector<std::string>>& optionsThatStoreNothing() {
    static const std::vector<std::vector<std::string>> lists = {
        {},
        {"--graphical-console", "false"},
        {"--graphical-console", "true"},
        {"--boot-mac-os-recovery", "true"},
        {"--vnc-port", "5900"},
        {"--serial-console", "true"},
        {"--graphical-console-display", "x"},
    };
    return lists;
}

// A command line as a trace shows it.
inline std::string shownCommand(const std::string& command, const std::vector<std::string>& args) {
    std::string shown = command;
    for (const auto& a : args) shown += " " + a;
    return shown;
}

// virtualization.json of the simulated platform, in the home's data home.
inline void writePlatformSettings(const CLIHome& home, const nlohmann::json& settings) {
    auto dir = home.dataHome() / "tesk-platform";
    std::filesystem::create_directories(dir);
    writeFile(dir / "virtualization.json", settings.dump());
}

// The build's command-line program in an application bundle of its own,
// without a runner.
inline std::filesystem::path copiedBundle(const std::filesystem::path& bundle) {
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    std::filesystem::copy_file(appBundle().cli, bundle / "Contents/MacOS/tesk-engine");
    return bundle;
}

inline std::filesystem::path runnerPath(const std::filesystem::path& bundle) {
    return bundle / "Contents/Helpers/Tesk Engine Runner.app/Contents/MacOS/com.brenlow.tesk-engine.runvz";
}

// A runner stand-in that writes what it was started with as JSON to record:
// pid, argv, uid, gid, the blocked and ignored signal masks, the engine
// socket of its environment. A shell takes the masks as the exec left them
// (the interpreter that writes the record ignores SIGPIPE itself).
inline void installRunnerRecorder(const std::filesystem::path& bundle, const std::filesystem::path& record) {
    auto runner = runnerPath(bundle);
    std::filesystem::create_directories(runner.parent_path());
    const std::string script = runner.string() + ".py";
    writeFile(script, R"(
import json, os, sys
status = {}
for line in open(sys.argv[1]):
    key, _, value = line.partition(':')
    status[key] = value.strip()
seen = {'pid': os.getpid(), 'argv': sys.argv[2:], 'uid': os.getuid(), 'gid': os.getgid(),
        'SigBlk': status['SigBlk'], 'SigIgn': status['SigIgn'], 'sock': os.environ.get('TESK_ENGINE_SOCK')}
path = )" + nlohmann::json(record.string()).dump() + R"(
with open(path + '.tmp', 'w') as f:
    json.dump(seen, f)
os.rename(path + '.tmp', path)
)");
    const std::string status = record.string() + ".status";
    // The shell reads its own status with builtins only: a child reading it
    // would find the shell waiting for that child, every signal blocked.
    writeFile(runner, "#!/bin/sh\nwhile IFS= read -r line; do printf '%s\\n' \"$line\"; done < /proc/$$/status > '" +
                          status + "'\nexec '" + kPython3 + "' '" + script + "' '" + status + "' \"$0\" \"$@\"\n");
    ::chmod(runner.c_str(), 0755);
}

using TestUser = SystemUser;

// Lets every user read and enter everything below dir (and dir itself).
inline void openTreeToAll(const std::filesystem::path& dir) {
    ::chmod(dir.c_str(), 0777);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_symlink()) continue;
        ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0755);
    }
}

}  // namespace tesk::test
