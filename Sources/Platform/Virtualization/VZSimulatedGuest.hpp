#pragma once

// The simulated guest that a running machine executes: where its program
// sits, where it reports what it received and takes commands, and the
// header by which an installed disk says what it holds.
//
// The guest program is Contents/Resources/tesk-platform-guest of the build's
// application bundle "Tesk Engine.app"; a machine looks for it from its own
// executable upwards (inside the bundle, or beside it in the build tree).
//
// Per machine (named after its bundle directory), in the platform home:
//   guests/<name>/events.jsonl  one JSON object per line, started anew at
//                               every boot: {"event": "boot", ...},
//                               {"event": "received", "port": i,
//                                "message": <object>}, {"event": "sent", ...},
//                               {"event": "stopRequested", "obeyed": b}, ...
//   guests/<name>/control.sock  a stream socket taking one JSON command per
//                               line and answering {"ok": true} or
//                               {"ok": false, "error": text}:
//                               {"command": "shutdown"}  the guest shuts down
//                               {"command": "crash"}     the guest crashes
//                               {"command": "clipboard", "text": t}
//                               {"command": "send", "port": i, "message": {...}}
//                               {"command": "raw", "port": i, "data": text}
//
// The guest's script is the "guest" object of virtualization.json (members
// optional):
//   "tools": true              run the guest tools on a normal boot of an
//                              installed disk (recovery boots run none)
//   "osVersion": text|null     reported macOS version; default: the disk's;
//                              null leaves the member out
//   "toolsVersion": "1.0.0"
//   "daemonPort": 0, "agentPort": 1   the agent runs only with two ports
//   "requestMetadata": true    the daemon asks for metadata after it announces
//   "repartitionMessage": "Success", "repartitionReplies": 1 (0 = never)
//   "obeyStopRequests": true
//   "faults": {"splitWrites": bool, "splitDelayMs": n, "twoPerWrite": bool,
//              "garbageFirst": bool}

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tesk::platform {

struct VZSimulatedGuest {
    static constexpr const char* programName = "tesk-platform-guest";
    static constexpr const char* programRelativePath = "Contents/Resources/tesk-platform-guest";
    static constexpr const char* appBundleName = "Tesk Engine.app";

    // Searched from the directory of `executable` (default: this process's)
    // upwards; nullopt when no ancestor holds it.
    static std::optional<std::filesystem::path> programURL(
        std::optional<std::filesystem::path> executable = std::nullopt);
    // The same search for another program of the bundle, by its path inside it.
    static std::optional<std::filesystem::path> bundledProgramURL(
        const std::string& relativePath, std::optional<std::filesystem::path> executable = std::nullopt);

    static std::filesystem::path directory(const std::string& machineName);
    static std::filesystem::path eventsURL(const std::string& machineName);
    static std::filesystem::path controlSocketURL(const std::string& machineName);

    // An installed disk starts with a header line and one JSON line, e.g.
    // {"osVersion": "14.1", "buildVersion": "23B74"}. Writing keeps the
    // file's size and holes.
    static void markDiskInstalled(const std::filesystem::path& disk, const nlohmann::json& contents);
    // nullopt for a disk without the header.
    static std::optional<nlohmann::json> installedDiskContents(const std::filesystem::path& disk);
};

}  // namespace tesk::platform
