// make-restore-image: writes a restore image file of the simulated platform
// (FORMAT.txt in the restore-image folder).

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/RestoreImage/VZMacOSRestoreImage.hpp"

namespace {

constexpr const char* kUsage =
    "usage: make-restore-image --os-version V [--build-version B] [--hardware-model-revision N]\n"
    "         [--minimum-cpu N] [--minimum-memory-mb N] [--install-time-ms N] [--fail-at F]\n"
    "         [--size-mb N] OUTPUT\n";

// Ends the process with status 64, which sets a bad command line apart from the status 1 of a
// failed write. As it never returns, callers need no error path after it.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "make-restore-image: " << problem << "\n" << kUsage;
    std::exit(64);
}

// Plain decimal digits only.
uint64_t number(const std::string& option, const std::string& text) {
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit, so the end pointer must reach
    // the end of the text: "12x" stops after 2 and is refused. A value too large for 64 bits sets
    // ec.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
        usage(option + " needs a non-negative decimal number, not \"" + text + "\"");
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    nlohmann::json contents = nlohmann::json::object();
    // Defaults go in first so that options can overwrite them. The other keys stay absent unless
    // their option is given, and a repeated option keeps its last value.
    contents["hardwareModelRevision"] = tesk::platform::VZMacHardwareModel::currentRevision;
    contents["buildVersion"] = "";
    uint64_t sizeMB = 0;
    std::optional<std::string> output;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Advances the loop's own index, so the value is not read again as an argument. It is
        // taken even when it starts with a dash.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--os-version") {
            std::string v = value();
            // The parse is only a check; the text is stored as typed.
            if (!tesk::platform::VZSettings::Version::parse(v)) usage("--os-version needs a version such as 14.1");
            contents["osVersion"] = v;
        } else if (arg == "--build-version") {
            contents["buildVersion"] = value();
        } else if (arg == "--hardware-model-revision") {
            contents["hardwareModelRevision"] = number(arg, value());
        } else if (arg == "--minimum-cpu") {
            contents["minimumCPUCount"] = number(arg, value());
        } else if (arg == "--minimum-memory-mb") {
            // Megabytes become bytes by the shift: 2 gives 2097152.
            contents["minimumMemorySize"] = number(arg, value()) << 20;
        } else if (arg == "--install-time-ms") {
            contents["installTimeMs"] = number(arg, value());
        } else if (arg == "--fail-at") {
            std::string text = value();
            double fraction = 0;
            auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), fraction);
            // Both ends are accepted, and text left after the number is refused.
            if (ec != std::errc() || ptr != text.data() + text.size() || fraction < 0 || fraction > 1) {
                usage("--fail-at needs a fraction from 0 to 1");
            }
            contents["failAtFraction"] = fraction;
        } else if (arg == "--size-mb") {
            sizeMB = number(arg, value());
        } else if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            // A lone "-" lands here too, so an output name that starts with a dash has to be
            // written as "./-name".
            usage("unknown option " + arg);
        } else if (output) {
            usage("only one output file");
        } else {
            output = arg;
        }
    }
    // Checked after the loop because options may come in any order, and before the output is
    // opened so that a bad command line does not truncate an existing file.
    if (!contents.contains("osVersion")) usage("--os-version is required");
    if (!output) usage("the output file is missing");

    const std::string bytes = tesk::platform::VZMacOSRestoreImage::encode(contents);
    {
        std::ofstream out(*output, std::ios::binary | std::ios::trunc);
        out << bytes;
        // Flushing here brings out errors such as a full disk, which the destructor would swallow.
        if (!out.flush()) {
            std::cerr << "make-restore-image: cannot write " << *output << "\n";
            return 1;
        }
    }
    // Padding stays a hole.
    if (sizeMB > 0 && (sizeMB << 20) > bytes.size() && ::truncate(output->c_str(), static_cast<off_t>(sizeMB << 20)) != 0) {
        std::perror("make-restore-image: truncate");
        return 1;
    }
    return 0;
}
