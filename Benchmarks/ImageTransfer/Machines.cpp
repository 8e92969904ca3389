/*
 * Times how long a machine takes to reach the running state, by starting it detached through a
 * build's CLI and then polling the CLI's list. The state travels through a temporary file, as run
 * measures a child but hands back none of its output. Stop and delete follow whatever the outcome,
 * with their own results dropped, so the returned figures are those of the start.
 */
#include "ImageTransfer/Machines.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace imagebench {

namespace {

// The machine's state as `vm list` shows it ("" when it is not listed).
std::string machineState(const Build& b, const std::string& name) {
    const fs::path out = fs::temp_directory_path() / ("tesk-bench-list-" + std::to_string(::getpid()));
    RunResult r = run({"/bin/sh", "-c", shellQuoted(b.cli) + " vm list -o json " + name + " > " + shellQuoted(out)}, true);
    std::string text;
    if (r.ok()) {
        std::ifstream in(out);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::error_code ec;
    fs::remove(out, ec);
    // A plain text search, not a JSON parse: from the first "state" key past its colon to the next
    // quoted word, so `"state": "running"` gives running.
    const auto at = text.find("\"state\"");
    if (at == std::string::npos) return "";
    const auto open = text.find('"', text.find(':', at) + 1), close = text.find('"', open + 1);
    return open == std::string::npos || close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
}

}  // namespace

RunResult runMachine(const Build& b, const std::string& reference, const std::string& name) {
    RunResult r = run({b.cli, "vm", "run", name, "--image", reference, "-d"}, true);
    // Set back by the command's own time, so that both the figure and the 120 s limit include it:
    // after a command of 1.5 s, the first poll already counts from 1.5 s.
    const auto begun = std::chrono::steady_clock::now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                              std::chrono::duration<double>(r.seconds));
    const auto deadline = begun + std::chrono::seconds(120);
    bool running = false;
    while (r.ok() && !(running = machineState(b, name) == "running") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    if (r.ok() && !running) r.error = "not running after 120 s";
    run({b.cli, "vm", "stop", name}, true);
    for (int i = 0; i < 300 && machineState(b, name) == "running"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run({b.cli, "vm", "delete", name}, true);
    return r;
}

}  // namespace imagebench
