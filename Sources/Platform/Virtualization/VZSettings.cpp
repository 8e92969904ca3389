/*
 * Turns the JSON settings into typed values with defaults, and typed values back into JSON. A
 * caller asks current(), which hands out a copy of the in-process override if there is one and
 * otherwise reads and parses the file again, so a changed file takes effect at the next call. The
 * small readers at the top share one rule: an absent or null member means the default, and a
 * member of the wrong type throws with its dotted path in the message. The override is the only
 * state shared between threads, and a mutex guards it.
 */
#include "Platform/Virtualization/VZSettings.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <stdexcept>

#include "Platform/Home/PlatformHome.hpp"

namespace tesk::platform {

namespace {

constexpr const char* kFileName = "virtualization.json";

// Guards gOverride; it is held just to copy or replace the value.
std::mutex gMutex;
std::optional<VZSettings> gOverride;

[[noreturn]] void badMember(const std::string& member, const char* expected) {
    throw std::runtime_error(std::string("Platform settings ") + kFileName + ": \"" + member + "\" must be " +
                             expected);
}

// Treats null like a missing member. The pointer leads into the given object, so it must not
// outlive it.
const nlohmann::json* member(const nlohmann::json& object, const std::string& key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> text(const nlohmann::json& object, const std::string& key, const std::string& path) {
    auto* value = member(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) badMember(path, "a text");
    return value->get<std::string>();
}

// Reads a whole number without letting it wrap. The JSON library stores integers as signed or
// unsigned, so both kinds are handled for either target type.
template <typename Integer>
std::optional<Integer> integer(const nlohmann::json& object, const std::string& key, const std::string& path) {
    auto* value = member(object, key);
    if (!value) return std::nullopt;
    if (!value->is_number_integer()) badMember(path, "an integer");
    if constexpr (std::is_unsigned_v<Integer>) {
        if (value->is_number_unsigned()) return value->get<Integer>();
        // A number stored as signed may still be zero or more, so only a negative one is refused:
        // -1 would otherwise turn into a huge unsigned value.
        if (value->get<int64_t>() < 0) badMember(path, "a non-negative integer");
        return static_cast<Integer>(value->get<int64_t>());
    } else {
        // A value above INT64_MAX would come out negative from the signed read below.
        if (value->is_number_unsigned() && value->get<uint64_t>() > uint64_t(INT64_MAX)) badMember(path, "an integer");
        return value->get<int64_t>();
    }
}

const nlohmann::json& object(const nlohmann::json& parent, const std::string& key, const std::string& path) {
    // Static, because the function returns a reference that must stay valid after it returns.
    static const nlohmann::json empty = nlohmann::json::object();
    auto* value = member(parent, key);
    if (!value) return empty;
    if (!value->is_object()) badMember(path, "an object");
    return *value;
}

std::chrono::milliseconds delay(const nlohmann::json& parent, const std::string& key, const std::string& path) {
    return std::chrono::milliseconds(integer<uint64_t>(parent, key, path).value_or(0));
}

}  // namespace

// Reads one number per round, up to the next dot or the end of the text. Parts not given stay 0,
// so "14.1" gives 14, 1, 0.
std::optional<VZSettings::Version> VZSettings::Version::parse(const std::string& text) {
    Version version{0, 0, 0};
    int64_t* parts[] = {&version.majorVersion, &version.minorVersion, &version.patchVersion};
    size_t at = 0;
    for (size_t i = 0; i < 3; ++i) {
        const char* begin = text.data() + at;
        const char* end = text.data() + text.size();
        auto dot = text.find('.', at);
        if (dot != std::string::npos) end = text.data() + dot;
        // An empty part is refused, which covers "", "14." and "14..1".
        if (begin == end) return std::nullopt;
        auto [ptr, ec] = std::from_chars(begin, end, *parts[i]);
        // The parser stops at the first character that is no digit, so ptr != end catches "14a";
        // it takes a minus sign, hence the test for negatives.
        if (ec != std::errc() || ptr != end || *parts[i] < 0) return std::nullopt;
        if (dot == std::string::npos) return version;
        at = dot + 1;
    }
    return std::nullopt;  // a fourth part
}

std::string VZSettings::Version::string() const {
    return std::to_string(majorVersion) + "." + std::to_string(minorVersion) + "." + std::to_string(patchVersion);
}

VZSettings VZSettings::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) throw std::runtime_error(std::string("Platform settings ") + kFileName + " are not an object");
    VZSettings settings;
    // The order matters: the directory is settled first, the two file paths are derived from it,
    // and a path given for either file replaces the derived one further down.
    settings.networkStateDirectory = platformHome() / "network";
    if (auto path = text(json, "networkStateDirectory", "networkStateDirectory")) settings.networkStateDirectory = *path;
    settings.dhcpLeasesFile = settings.networkStateDirectory / "dhcpd_leases";
    settings.arpTableFile = settings.networkStateDirectory / "arp-table";

    if (auto version = text(json, "hostPlatformVersion", "hostPlatformVersion")) {
        auto parsed = Version::parse(*version);
        if (!parsed) badMember("hostPlatformVersion", "a version such as 14.0.0");
        settings.hostPlatformVersion = *parsed;
    }
    const auto& limits = object(json, "limits", "limits");
    settings.limits.minimumCPUCount = integer<int64_t>(limits, "minimumCPUCount", "limits.minimumCPUCount");
    settings.limits.maximumCPUCount = integer<int64_t>(limits, "maximumCPUCount", "limits.maximumCPUCount");
    settings.limits.minimumMemorySize = integer<uint64_t>(limits, "minimumMemorySize", "limits.minimumMemorySize");
    settings.limits.maximumMemorySize = integer<uint64_t>(limits, "maximumMemorySize", "limits.maximumMemorySize");

    if (auto* list = member(json, "bridgedInterfaces")) {
        if (!list->is_array()) badMember("bridgedInterfaces", "an array");
        for (const auto& item : *list) {
            if (!item.is_object()) badMember("bridgedInterfaces", "an array of objects");
            auto identifier = text(item, "identifier", "bridgedInterfaces.identifier");
            // text() lets a missing member pass, but an interface needs its identifier, so absence
            // is refused here.
            if (!identifier) badMember("bridgedInterfaces.identifier", "a text");
            // The identifier doubles as display name when none is given.
            settings.bridgedInterfaces.push_back(
                {*identifier, text(item, "localizedDisplayName", "bridgedInterfaces.localizedDisplayName")
                                  .value_or(*identifier)});
        }
    }
    if (auto path = text(json, "dhcpLeasesFile", "dhcpLeasesFile")) settings.dhcpLeasesFile = *path;
    if (auto path = text(json, "arpTableFile", "arpTableFile")) settings.arpTableFile = *path;
    if (auto path = text(json, "arpTool", "arpTool")) settings.arpTool = *path;
    // Capped at 3,600,000 ms, one hour, which keeps the deadline computed from it within the
    // clock's range. When absent, the 5000 ms of the declaration stay.
    if (auto wait = integer<uint64_t>(json, "networkLockWaitMs", "networkLockWaitMs"))
        settings.networkLockWait = std::chrono::milliseconds(std::min<uint64_t>(*wait, 3600000));
    settings.leaseDelay = delay(json, "leaseDelayMs", "leaseDelayMs");
    if (auto subnet = text(json, "ipv4Subnet", "ipv4Subnet")) settings.ipv4Subnet = *subnet;
    // Only checked to be an object; its members are passed on as they are.
    settings.guest = object(json, "guest", "guest");

    const auto& faults = object(json, "faults", "faults");
    // Operation names are not compared with a list; an entry has effect when someone asks fault()
    // for that name. Unlike elsewhere, a null entry is refused, as it is no object.
    for (const auto& [operation, value] : faults.items()) {
        const std::string path = "faults." + operation;
        if (!value.is_object()) badMember(path, "an object");
        Fault fault;
        fault.error = text(value, "error", path + ".error");
        fault.delay = delay(value, "delayMs", path + ".delayMs");
        settings.faults[operation] = fault;
    }
    return settings;
}

// Writes the values in force, defaults and derived paths included, under the names fromJSON reads.
nlohmann::json VZSettings::toJSON() const {
    nlohmann::json json = nlohmann::json::object();
    json["hostPlatformVersion"] = hostPlatformVersion.string();
    nlohmann::json l = nlohmann::json::object();
    // An unset limit is left out rather than written as a number, so that reading the result
    // leaves it unset and the host still decides.
    if (limits.minimumCPUCount) l["minimumCPUCount"] = *limits.minimumCPUCount;
    if (limits.maximumCPUCount) l["maximumCPUCount"] = *limits.maximumCPUCount;
    if (limits.minimumMemorySize) l["minimumMemorySize"] = *limits.minimumMemorySize;
    if (limits.maximumMemorySize) l["maximumMemorySize"] = *limits.maximumMemorySize;
    json["limits"] = l;
    nlohmann::json interfaces = nlohmann::json::array();
    for (const auto& i : bridgedInterfaces) {
        interfaces.push_back({{"identifier", i.identifier}, {"localizedDisplayName", i.localizedDisplayName}});
    }
    json["bridgedInterfaces"] = interfaces;
    json["networkStateDirectory"] = networkStateDirectory.string();
    json["dhcpLeasesFile"] = dhcpLeasesFile.string();
    json["arpTableFile"] = arpTableFile.string();
    json["arpTool"] = arpTool.string();
    json["networkLockWaitMs"] = networkLockWait.count();
    json["leaseDelayMs"] = leaseDelay.count();
    json["ipv4Subnet"] = ipv4Subnet;
    json["guest"] = guest;
    nlohmann::json f = nlohmann::json::object();
    for (const auto& [operation, fault] : faults) {
        nlohmann::json entry = {{"delayMs", fault.delay.count()}};
        // A fault without an error is a pure delay, and the missing member keeps it so when read
        // back.
        if (fault.error) entry["error"] = *fault.error;
        f[operation] = entry;
    }
    json["faults"] = f;
    return json;
}

// The inner block releases the lock before the file is read, so slow or failing file access holds
// up no other thread.
VZSettings VZSettings::current() {
    {
        std::lock_guard lock(gMutex);
        if (gOverride) return *gOverride;
    }
    return fromJSON(readPlatformSettings(kFileName));
}

void VZSettings::setOverride(std::optional<VZSettings> settings) {
    std::lock_guard lock(gMutex);
    gOverride = std::move(settings);
}

std::optional<VZSettings::Fault> VZSettings::fault(const std::string& operation) const {
    auto it = faults.find(operation);
    if (it == faults.end()) return std::nullopt;
    return it->second;
}

}  // namespace tesk::platform
