/*
 * Keeps the pasteboard in one JSON file that holds a change count and Base64 items. Nothing is
 * cached: each getter reads the file again, so two getter calls in a row may see different
 * contents. Both writers go through replaceContents, which locks, derives the next count, writes a
 * temporary file and renames it over the old one. Readers take no lock and rely on that rename to
 * find a whole file.
 */
#include "Platform/Pasteboard/Pasteboard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "Platform/Home/PlatformHome.hpp"
#include "Platform/Posix/SystemCalls.hpp"

namespace tesk::platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path pasteboardFile() { return platformHome() / "pasteboard.json"; }

std::string encodeBase64(const std::vector<uint8_t>& bytes) {
    // Four characters for every three bytes, rounded up: 4 bytes need 4 * ((4 + 2) / 3) = 8.
    // EVP_EncodeBlock also writes a NUL, which falls on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::vector<uint8_t> decodeBase64(const std::string& text) {
    if (text.size() % 4 != 0) throw std::runtime_error("pasteboard.json: damaged item");
    std::vector<uint8_t> out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("pasteboard.json: damaged item");
    // EVP_DecodeBlock counts padding as decoded bytes. Eight characters ending in "==" report 6
    // bytes, and taking off the 2 pads leaves the real 4.
    size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// The file as it is now; an absent file is an empty pasteboard.
json readState() {
    std::ifstream in(pasteboardFile(), std::ios::binary);
    if (!in) return json{{"changeCount", 0}, {"items", json::object()}};
    std::stringstream buffer;
    buffer << in.rdbuf();
    json state = json::parse(buffer.str(), nullptr, false);
    // Checked here so that callers can index both keys without testing them. The single items are
    // not checked until dataForType reads one.
    if (state.is_discarded() || !state.is_object() || !state.contains("changeCount") ||
        !state["changeCount"].is_number_integer() || !state.contains("items") || !state["items"].is_object())
        throw std::runtime_error("pasteboard.json is damaged");
    return state;
}

// Replaces the contents under a lock shared by every process of the data
// home, so change counts never repeat; readers see the old or the new file.
int64_t replaceContents(const std::map<Pasteboard::Type, std::vector<uint8_t>>& contents) {
    fs::create_directories(platformHome());
    // The lock needs a file of its own: the rename puts a new file in place of pasteboard.json,
    // and a lock on the old one would no longer exclude later writers.
    fs::path lockPath = platformHome() / "pasteboard.lock";
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) throw std::system_error(errno, std::generic_category(), "open " + lockPath.string());
    (void)retryOnInterrupt([&] { return ::flock(lockFd, LOCK_EX); });
    int64_t count = 0;
    // Absent contents have count 0, so the first write returns 1. Damaged contents also lead to 1,
    // which lets a write replace them instead of failing.
    try {
        json old = readState();
        count = old["changeCount"].get<int64_t>() + 1;
    } catch (const std::exception&) {
        count = 1;
    }
    json items = json::object();
    for (const auto& [type, bytes] : contents) items[Pasteboard::typeName(type)] = encodeBase64(bytes);
    std::string text = json{{"changeCount", count}, {"items", items}}.dump();
    fs::path temp = pasteboardFile();
    // Sits beside the target so that the rename stays within one file system, where it replaces
    // the file atomically.
    temp += ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing flushes the buffer, so a late write error shows in the check below and the old
        // contents stay in place.
        out.close();
        if (!out) {
            ::close(lockFd);
            throw std::runtime_error("cannot write " + temp.string());
        }
    }
    std::error_code ec;
    // The error_code form does not throw, so the lock is released before a failure is reported.
    fs::rename(temp, pasteboardFile(), ec);
    ::close(lockFd);
    if (ec) throw std::system_error(ec, "rename " + temp.string());
    return count;
}

}  // namespace

Pasteboard& Pasteboard::general() {
    static Pasteboard pasteboard;
    return pasteboard;
}

const char* Pasteboard::typeName(Type type) {
    switch (type) {
        case Type::string: return "string";
        case Type::rtf: return "rtf";
        case Type::png: return "png";
    }
    return "string";
}

int64_t Pasteboard::changeCount() const { return readState()["changeCount"].get<int64_t>(); }

std::vector<Pasteboard::Type> Pasteboard::types() const {
    json state = readState();
    std::vector<Type> result;
    // The result follows this fixed order, not the order in the file.
    for (Type type : {Type::string, Type::rtf, Type::png})
        if (state["items"].contains(typeName(type))) result.push_back(type);
    return result;
}

std::optional<std::vector<uint8_t>> Pasteboard::dataForType(Type type) const {
    json state = readState();
    auto it = state["items"].find(typeName(type));
    // An item that is not a string counts as missing, while damaged Base64 throws.
    if (it == state["items"].end() || !it->is_string()) return std::nullopt;
    return decodeBase64(it->get<std::string>());
}

std::optional<std::string> Pasteboard::stringForType(Type type) const {
    auto bytes = dataForType(type);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

int64_t Pasteboard::setString(const std::string& text) {
    // Replacing the whole contents also removes any rtf or png item of the previous copy.
    return replaceContents({{Type::string, std::vector<uint8_t>(text.begin(), text.end())}});
}

int64_t Pasteboard::writeContents(const std::map<Type, std::vector<uint8_t>>& contents) {
    // An empty map clears the pasteboard and still raises the change count.
    return replaceContents(contents);
}

}  // namespace tesk::platform
