/*
 * Converts the channel's command and result records to and from JSON. Reading checks first that
 * the value is an object, then fetches fields through the JSONReader helpers. Absent optional
 * fields stay empty in the record and are left out when writing, so presence survives a round
 * trip. Results also have a moving reader for large replies and a description meant for logs.
 */
#include "TeskEngineCore/Communicator/PipeAction.hpp"

#include "TeskEngineCore/Foundation/JSONReader.hpp"

namespace tesk {

using nlohmann::json;
namespace rd = JSONReader;

namespace {

// Called for its check alone; the returned object is not needed.
void requireObject(const json& value, const char* what) { (void)rd::objectValue(value, what); }

// These wrappers give the readers one shape, value and key, so that optionalField can take any of
// them as its read argument.
std::string text(const json& v, const std::string& key) { return rd::stringValue(v, key); }
bool flag(const json& v, const std::string& key) { return rd::boolValue(v, key); }
int64_t signed64(const json& v, const std::string& key) { return rd::int64Value(v, key); }
uint64_t unsigned64(const json& v, const std::string& key) { return rd::uint64Value(v, key); }

template <class T, class Read>
std::optional<T> optionalField(const json& o, const std::string& key, Read read) {
    // The key is passed on along with the value, so the reader knows which field it is converting.
    if (const json* v = rd::optionalValue(o, key)) return read(*v, key);
    return std::nullopt;
}

template <class T>
void putOptional(json& o, const char* key, const std::optional<T>& value) {
    // An empty optional adds no key at all, rather than a null. A value that is set is written
    // even when it is false or 0.
    if (value) o[key] = *value;
}

std::string quoted(const std::string& text) {
    // Dumping as JSON escapes quotes and line breaks, which keeps a log entry on one line. The
    // replace handler substitutes invalid UTF-8, where the default would throw.
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

json UserVMOptions::toJSON() const {
    // Starts as an explicit object so that options with no field set give {} and not null, which
    // fromJSON could not read as an object.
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
    UserVMOptions result;
    result.name = optionalField<std::string>(o, "name", text);
    result.cpu = optionalField<int64_t>(o, "cpu", signed64);
    result.memorySizeMB = optionalField<uint64_t>(o, "memorySizeMB", unsigned64);
    result.diskSizeGB = optionalField<uint64_t>(o, "diskSizeGB", unsigned64);
    result.restoreImage = optionalField<std::string>(o, "restoreImage", text);
    result.graphicalConsole = optionalField<bool>(o, "graphicalConsole", flag);
    result.displayWidth = optionalField<int64_t>(o, "displayWidth", signed64);
    result.displayHeight = optionalField<int64_t>(o, "displayHeight", signed64);
    result.displayDPI = optionalField<int64_t>(o, "displayDPI", signed64);
    result.bootMacOSRecovery = optionalField<bool>(o, "bootMacOSRecovery", flag);
    result.force = optionalField<bool>(o, "force", flag);
    return result;
}

json VMPipeAction::toJSON() const {
    json o = {{"command", command}, {"subcommand", subcommand}};
    if (options) o["options"] = options->toJSON();
    return o;
}

VMPipeAction VMPipeAction::fromJSON(const json& o) {
    requireObject(o, "");
    // Both strings are required, while options begins empty and is filled below when the key has a
    // value.
    VMPipeAction result{rd::requireString(o, "command"), rd::requireString(o, "subcommand"), std::nullopt};
    if (const json* v = rd::optionalValue(o, "options")) result.options = UserVMOptions::fromJSON(*v);
    return result;
}

json PipeActionResult::toJSON() const {
    json o = {{"type", type}, {"message", message}};
    if (action) o["action"] = *action;
    if (response) o["response"] = *response;
    return o;
}

PipeActionResult PipeActionResult::fromJSON(const json& o) {
    // This overload leaves its input untouched and copies the strings; the one below takes them
    // out of the document.
    requireObject(o, "");
    PipeActionResult result{rd::requireString(o, "type"), rd::requireString(o, "message"),
                            rd::optionalString(o, "action"), std::nullopt};
    if (const json* v = rd::optionalValue(o, "response")) {
        result.response = rd::stringMapValue(*v, "response");
    }
    return result;
}

// Chosen when the caller gives up its document, as Communicator's deliver does. Moving the
// response strings avoids a second copy of large values.
PipeActionResult PipeActionResult::fromJSON(json&& o) {
    requireObject(o, "");
    PipeActionResult result{rd::requireString(o, "type"), rd::requireString(o, "message"),
                            rd::optionalString(o, "action"), std::nullopt};
    auto it = o.find("response");
    // A missing response and a null one both leave the field empty, whereas {} gives a map that is
    // present but has no entries.
    if (it != o.end() && !it->is_null()) {
        (void)rd::objectValue(*it, "response");
        std::map<std::string, std::string> values;
        for (auto& item : it->items()) {
            auto& value = item.value();
            if (!value.is_string()) (void)rd::stringMapValue(*it, "response");  // raises its error
            // The reference is to the string inside the document, so the move empties it there.
            // Keys are copied, since the iterator exposes them as const.
            values.emplace(item.key(), std::move(value.get_ref<std::string&>()));
        }
        result.response = std::move(values);
    }
    return result;
}

std::string PipeActionResult::description() const {
    // Clipboard replies can carry private or very large text, so their response values appear by
    // size: a value "hello" shows as <5 bytes>. The keys are still shown.
    const bool clipboard = action && *action == "clipboard";
    std::string text = "PipeActionResult(type: " + quoted(type) + ", message: " + quoted(message) +
                       ", action: " + (action ? quoted(*action) : "nil") + ", response: ";
    // Keeps an absent response, printed as nil, distinct from an empty one, printed as [].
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
