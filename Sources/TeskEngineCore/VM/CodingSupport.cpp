#include "TeskEngineCore/VM/CodingSupport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <random>
#include <system_error>

namespace tesk::coding {

namespace fs = std::filesystem;
using nlohmann::json;

std::string DecodingError::description() const {
    std::string text;
    switch (kind_) {
        case Kind::dataCorrupted: text = "dataCorrupted"; break;
        case Kind::keyNotFound: text = "keyNotFound"; break;
        case Kind::typeMismatch: text = "typeMismatch"; break;
        case Kind::valueNotRepresentable: text = "valueNotRepresentable"; break;
    }
    if (!key_.empty()) text += "(\"" + key_ + "\")";
    if (!detail_.empty()) text += ": " + detail_;
    return text;
}

json parseObject(const std::string& bytes) {
    json doc = json::parse(bytes, nullptr, false);
    if (doc.is_discarded()) throw DecodingError(DecodingError::Kind::dataCorrupted, "", "the data is not valid JSON");
    if (!doc.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "expected a JSON object");
    return doc;
}

const json& require(const json& object, const std::string& key) {
    auto it = object.find(key);
    if (it == object.end()) throw DecodingError(DecodingError::Kind::keyNotFound, key, "no value associated with key");
    return *it;
}

const json* optionalValue(const json& object, const std::string& key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string stringValue(const json& value, const std::string& key) {
    if (!value.is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a string");
    return value.get<std::string>();
}

bool boolValue(const json& value, const std::string& key) {
    if (!value.is_boolean()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a boolean");
    return value.get<bool>();
}

namespace {
// A float is taken only when it holds a whole number (1.0 is 1, 1.5 is not).
std::optional<long double> wholeFloat(const json& value) {
    double d = value.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    return static_cast<long double>(d);
}
}  // namespace

int64_t int64Value(const json& value, const std::string& key) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        uint64_t u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw DecodingError(DecodingError::Kind::valueNotRepresentable, key, "number does not fit a signed 64-bit integer");
        return static_cast<int64_t>(u);
    }
    if (value.is_number_float()) {
        auto whole = wholeFloat(value);
        if (!whole || *whole < -9223372036854775808.0L || *whole >= 9223372036854775808.0L)
            throw DecodingError(DecodingError::Kind::valueNotRepresentable, key, "number does not fit a signed 64-bit integer");
        return static_cast<int64_t>(*whole);
    }
    throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a number");
}

uint64_t uint64Value(const json& value, const std::string& key) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) {
        int64_t i = value.get<int64_t>();
        if (i < 0) throw DecodingError(DecodingError::Kind::valueNotRepresentable, key, "number does not fit an unsigned 64-bit integer");
        return static_cast<uint64_t>(i);
    }
    if (value.is_number_float()) {
        auto whole = wholeFloat(value);
        if (!whole || *whole < 0 || *whole >= 18446744073709551616.0L)
            throw DecodingError(DecodingError::Kind::valueNotRepresentable, key, "number does not fit an unsigned 64-bit integer");
        return static_cast<uint64_t>(*whole);
    }
    throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a number");
}

std::vector<uint8_t> base64Value(const json& value, const std::string& key) {
    auto decoded = base64Decode(stringValue(value, key));
    if (!decoded) throw DecodingError(DecodingError::Kind::dataCorrupted, key, "encountered Data is not valid Base64");
    return *decoded;
}

std::string requireString(const json& o, const std::string& key) { return stringValue(require(o, key), key); }
bool requireBool(const json& o, const std::string& key) { return boolValue(require(o, key), key); }
int64_t requireInt64(const json& o, const std::string& key) { return int64Value(require(o, key), key); }
uint64_t requireUInt64(const json& o, const std::string& key) { return uint64Value(require(o, key), key); }

std::optional<std::string> optionalString(const json& o, const std::string& key) {
    if (const json* v = optionalValue(o, key)) return stringValue(*v, key);
    return std::nullopt;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64Encode(const std::vector<uint8_t>& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t n = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t n = uint32_t(bytes[i]) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        uint32_t n = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::vector<uint8_t>> base64Decode(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int d[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                d[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) return std::nullopt;  // data after padding
            d[k] = base64Digit(c);
            if (d[k] < 0) return std::nullopt;
        }
        uint32_t n = (uint32_t(d[0]) << 18) | (uint32_t(d[1]) << 12) | (uint32_t(d[2]) << 6) | uint32_t(d[3]);
        out.push_back(static_cast<uint8_t>(n >> 16));
        if (padding < 2) out.push_back(static_cast<uint8_t>(n >> 8));
        if (padding < 1) out.push_back(static_cast<uint8_t>(n));
    }
    return out;
}

std::string newUUIDString() {
    uint8_t b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        std::random_device rd;
        for (auto& x : b) x = static_cast<uint8_t>(rd());
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 15];
    }
    return out;
}

std::string encode(const json& value) { return value.dump(); }

namespace {
[[noreturn]] void raise(int err, const std::string& what, const fs::path& path) {
    throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

void writeAll(int fd, const std::string& bytes, const fs::path& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            raise(err, "cannot write", path);
        }
        done += static_cast<size_t>(n);
    }
}
}  // namespace

std::string readFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) raise(errno, "cannot open", path);
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            raise(err, "cannot read", path);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

void writeInPlace(const fs::path& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) raise(errno, "cannot open", path);
    writeAll(fd, bytes, path);
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
        int err = errno;
        ::close(fd);
        raise(err, "cannot truncate", path);
    }
    if (::close(fd) != 0) raise(errno, "cannot close", path);
}

void writeAtomically(const fs::path& path, const std::string& bytes) {
    fs::path temp = path;
    temp += ".tmp-" + newUUIDString();
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) raise(errno, "cannot create", temp);
    // Keep the replaced file's mode and, where allowed, its owner.
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) {
        (void)::fchmod(fd, existing.st_mode & 07777);
        (void)!::fchown(fd, existing.st_uid, existing.st_gid);
    }
    try {
        writeAll(fd, bytes, temp);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    bool synced = ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && synced) {
        synced = false;
        err = errno;
    }
    if (!synced) {
        ::unlink(temp.c_str());
        raise(err, "cannot write", temp);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        err = errno;
        ::unlink(temp.c_str());
        raise(err, "cannot replace", path);
    }
}

}  // namespace tesk::coding
