#pragma once

// The records of the pipe-action protocol. PipeActionResult is also the form
// of every message the guest tools send over a console channel.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tesk {

// Decoders raise JSONDecodingError on a missing required member or a
// member of the wrong kind; unknown members are ignored, null is absent.

struct UserVMOptions {
    std::optional<std::string> name;
    std::optional<int64_t> cpu;
    std::optional<uint64_t> memorySizeMB;
    std::optional<uint64_t> diskSizeGB;
    std::optional<std::string> restoreImage;
    std::optional<bool> graphicalConsole;
    std::optional<int64_t> displayWidth;
    std::optional<int64_t> displayHeight;
    std::optional<int64_t> displayDPI;
    std::optional<bool> bootMacOSRecovery = false;
    std::optional<bool> force = false;

    nlohmann::json toJSON() const;
    // Members that are missing stay absent, bootMacOSRecovery and force too.
    static UserVMOptions fromJSON(const nlohmann::json& object);
    bool operator==(const UserVMOptions&) const = default;
};

struct VMPipeAction {
    std::string command;
    std::string subcommand;
    std::optional<UserVMOptions> options;

    nlohmann::json toJSON() const;
    static VMPipeAction fromJSON(const nlohmann::json& object);
    bool operator==(const VMPipeAction&) const = default;
};

struct PipeActionResult {
    std::string type;
    std::string message;
    std::optional<std::string> action;
    std::optional<std::map<std::string, std::string>> response;

    nlohmann::json toJSON() const;
    static PipeActionResult fromJSON(const nlohmann::json& object);
    // The same, taking the texts over from the document instead of copying.
    static PipeActionResult fromJSON(nlohmann::json&& object);
    // Field names and values for the log. The texts of a "clipboard" message
    // are shown by length only: clipboard contents never reach a log.
    std::string description() const;
    bool operator==(const PipeActionResult&) const = default;
};

// The kinds of guest reply a channel can wait for; never encoded.
enum class PipeActionType { repartition };

}  // namespace tesk
