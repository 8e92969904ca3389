#include "TeskEngineCore/Communicator/PipeAction.hpp"

#include "TeskEngineCore/VM/CodingSupport.hpp"

namespace tesk {

using nlohmann::json;
namespace c = coding;

namespace {

void requireObject(const json& value, const char* what) {
    if (!value.is_object())
        throw c::DecodingError(c::DecodingError::Kind::typeMismatch, what, "expected a JSON object");
}

template <class T, class Read>
std::optional<T> optionalField(const json& o, const std::string& key, Read read) {
    if (const json* v = c::optionalValue(o, key)) return read(*v, key);
    return std::nullopt;
}

template <class T>
void putOptional(json& o, const char* key, const std::optional<T>& value) {
    if (value) o[key] = *value;
}

std::string quoted(const std::string& text) {
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

json UserVMOptions::toJSON() const {
    json o = json::object();
    putOptional(o, "name", name);
    putOptional(o, "cpu", cpu);
    putOptional(o, "memorySizeMB", memorySizeMB);
    putOptional(o, "diskSizeGB", diskSizeGB);
    putOptional(o, "restoreImage", restoreImage);
    putOptional(o, "graphicalConsole", graphicalConsole);
    putOptional(o, "displayWidth", displayWidth);
    putOptional(o, "displayHeight", displayHeight);
    putOptional(o, "displayDPI", displayDPI);
    putOptional(o, "bootMacOSRecovery", bootMacOSRecovery);
    putOptional(o, "force", force);
    return o;
}

UserVMOptions UserVMOptions::fromJSON(const json& o) {
    requireObject(o, "options");
    UserVMOptions r;
    r.name = optionalField<std::string>(o, "name", c::stringValue);
    r.cpu = optionalField<int64_t>(o, "cpu", c::int64Value);
    r.memorySizeMB = optionalField<uint64_t>(o, "memorySizeMB", c::uint64Value);
    r.diskSizeGB = optionalField<uint64_t>(o, "diskSizeGB", c::uint64Value);
    r.restoreImage = optionalField<std::string>(o, "restoreImage", c::stringValue);
    r.graphicalConsole = optionalField<bool>(o, "graphicalConsole", c::boolValue);
    r.displayWidth = optionalField<int64_t>(o, "displayWidth", c::int64Value);
    r.displayHeight = optionalField<int64_t>(o, "displayHeight", c::int64Value);
    r.displayDPI = optionalField<int64_t>(o, "displayDPI", c::int64Value);
    r.bootMacOSRecovery = optionalField<bool>(o, "bootMacOSRecovery", c::boolValue);
    r.force = optionalField<bool>(o, "force", c::boolValue);
    return r;
}

json VMPipeAction::toJSON() const {
    json o = {{"command", command}, {"subcommand", subcommand}};
    if (options) o["options"] = options->toJSON();
    return o;
}

VMPipeAction VMPipeAction::fromJSON(const json& o) {
    requireObject(o, "");
    VMPipeAction r{c::requireString(o, "command"), c::requireString(o, "subcommand"), std::nullopt};
    if (const json* v = c::optionalValue(o, "options")) r.options = UserVMOptions::fromJSON(*v);
    return r;
}

json PipeActionResult::toJSON() const {
    json o = {{"type", type}, {"message", message}};
    if (action) o["action"] = *action;
    if (response) o["response"] = *response;
    return o;
}

PipeActionResult PipeActionResult::fromJSON(const json& o) {
    requireObject(o, "");
    PipeActionResult r{c::requireString(o, "type"), c::requireString(o, "message"), c::optionalString(o, "action"),
                       std::nullopt};
    if (const json* v = c::optionalValue(o, "response")) {
        requireObject(*v, "response");
        std::map<std::string, std::string> values;
        for (const auto& [key, value] : v->items()) values[key] = c::stringValue(value, "response." + key);
        r.response = std::move(values);
    }
    return r;
}

std::string PipeActionResult::description() const {
    const bool clipboard = action && *action == "clipboard";
    std::string text = "PipeActionResult(type: " + quoted(type) + ", message: " + quoted(message) +
                       ", action: " + (action ? quoted(*action) : "nil") + ", response: ";
    if (!response) return text + "nil)";
    text += "[";
    bool first = true;
    for (const auto& [key, value] : *response) {
        if (!first) text += ", ";
        first = false;
        text += quoted(key) + ": ";
        text += clipboard ? "<" + std::to_string(value.size()) + " bytes>" : quoted(value);
    }
    return text + "])";
}

}  // namespace tesk
