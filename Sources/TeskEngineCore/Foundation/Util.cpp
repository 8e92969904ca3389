/*
 * Runs host tools, tests paths and host modes, writes JSON, checks machine limits, measures files
 * and encodes metadata text. The functions share no changing state; the machine limits are asked
 * for once and then kept. The validators compare against those kept limits, and the four size
 * functions all go through sizeOf(). Failures surface differently: shell() and the size functions
 * throw, while the path tests give false and getOSMajorVersion() gives 0.
 */
#include "TeskEngineCore/Foundation/Util.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <system_error>

#include "Platform/Virtualization/VZLimits.hpp"
#include "Platform/Virtualization/VZMACAddress.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/UTF8.hpp"

extern char** environ;

namespace tesk {

namespace fs = std::filesystem;

namespace {

// Only presence counts: a variable set to "0" or to nothing also turns its mode on.
bool envPresent(const char* key) { return std::getenv(key) != nullptr; }

}  // namespace

// One poll loop drains both pipes to their end before the child is waited for, so a tool that
// fills one pipe cannot stall while we wait on the other. A process the tool leaves behind with an
// output end open keeps this call waiting too.
Util::ShellResult Util::shell(const std::string& executablePath, const std::vector<std::string>& args) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), executablePath);
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        // Saved before the close() calls, which may overwrite errno.
        int e = errno;
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        throw std::system_error(e, std::generic_category(), executablePath);
    }
    FileDescriptor outRead(outPipe[0]), outWrite(outPipe[1]), errRead(errPipe[0]), errWrite(errPipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 1 and 2 do not carry close-on-exec, so they outlive the exec while the
    // original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executablePath.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The tool starts with the default actions for the signals a program of
    // ours may ignore (SIGPIPE always is), and with nothing blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, executablePath.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number; errno is not where to look for it.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), executablePath);

    // Our copies of the write ends must be closed, or read() would never report the end of a
    // stream and the loop below would not finish.
    outWrite.reset();
    errWrite.reset();

    std::string out, err;
    struct pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a closed pipe may report POLLHUP alone,
            // and read() then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                sinks[i]->append(buf, static_cast<size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                // poll() skips negative descriptors, so a finished stream does not wake the loop
                // again.
                fds[i].fd = -1;
                --open;
            }
        }
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) break;
    }
    ShellResult result;
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.status = 128 + WTERMSIG(status);
    }
    // Output that is not valid UTF-8 is dropped whole rather than repaired; the status is kept
    // either way.
    result.out = isValidUTF8(out) ? std::move(out) : std::string();
    result.err = isValidUTF8(err) ? std::move(err) : std::string();
    return result;
}

std::string Util::cError() { return cError(errno); }

std::string Util::cError(int errorNumber) {
    char buf[512];
    // The GNU form of strerror_r returns the text and may leave buf untouched, so the returned
    // pointer is what counts.
    const char* text = strerror_r(errorNumber, buf, sizeof buf);
    std::string s = text ? text : "";
    if (s.empty() || !isValidUTF8(s)) return std::to_string(errorNumber);
    return s;
}

bool Util::pathExists(const std::string& path, bool* isDir) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (isDir) *isDir = false;
        return false;
    }
    if (isDir) *isDir = S_ISDIR(st.st_mode);
    return true;
}

bool Util::directoryExists(const fs::path& url) {
    // With the error_code overload a path that cannot be examined gives false instead of an
    // exception.
    std::error_code ec;
    return fs::is_directory(url, ec) && !ec;
}

bool Util::isHelperMode() { return envPresent("TESK_ENGINE_HELPER"); }
bool Util::isEmbeddedTerminalMode() { return envPresent("TESK_ENGINE_TERMINAL"); }
bool Util::isToolkitCLIMode() { return envPresent("TESK_ENGINE_FLUSH"); }

void Util::encodeWriteJSON(int fd, const nlohmann::json& value) {
    std::string text;
    try {
        // dump() throws on a string that is not valid UTF-8. The text is built completely before
        // the first write, so such a failure leaves fd untouched.
        text = value.dump();
    } catch (const std::exception& e) {
        std::string line = std::string("Error writing result: ") + e.what() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        return;
    }
    // A '/' only occurs inside strings in JSON text, so escaping every one is safe.
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '/') escaped.push_back('\\');
        escaped.push_back(c);
    }
    writeAll(fd, escaped);
}

void Util::StandardErrorOutputStream::write(const std::string& text) const {
    (void)tryWriteAll(stderrFd, text);
}

void Util::printError(const std::string& message) { StandardErrorOutputStream{}.write(message + "\n"); }

std::string Util::shortenSHA(const std::string& digest) {
    static const std::string prefix = "sha256:";
    std::string s = digest;
    // The search restarts at the front, so a prefix formed by an erasure goes as well:
    // "shasha256:256:ab" ends as "ab".
    for (size_t at; (at = s.find(prefix)) != std::string::npos;) s.erase(at, prefix.size());
    return s.substr(0, 12);
}

int64_t Util::minCPU() {
    static const int64_t v = platform::VZVirtualMachineLimits::minimumAllowedCPUCount();
    return v;
}
int64_t Util::maxCPU() {
    static const int64_t v = platform::VZVirtualMachineLimits::maximumAllowedCPUCount();
    return v;
}
uint64_t Util::minMemory() {
    // Bytes to MiB, with any fraction cut off.
    static const uint64_t v = platform::VZVirtualMachineLimits::minimumAllowedMemorySize() / (1ull << 20);
    return v;
}
uint64_t Util::maxMemory() {
    static const uint64_t v = platform::VZVirtualMachineLimits::maximumAllowedMemorySize() / (1ull << 20);
    return v;
}

bool Util::isValidCPU(int32_t count) { return minCPU() <= count && count <= maxCPU(); }

bool Util::isValidMemory(int32_t mebibytes) {
    // Must come before the cast, which would turn -1 into a huge unsigned value.
    if (mebibytes < 0) return false;
    auto v = static_cast<uint64_t>(mebibytes);
    return minMemory() <= v && v <= maxMemory();
}

bool Util::isValidMacAddress(const std::string& text) {
    return platform::VZMACAddress::fromString(text).has_value();
}

int64_t Util::getOSMajorVersion(const std::string& version) {
    // Without a dot, find() gives npos and the whole text is taken. All of the part must be a
    // number: "14beta.1" gives 0, "+14.2" gives 14 and "-3.1" gives -3.
    std::string part = version.substr(0, version.find('.'));
    if (part.empty()) return 0;
    const char* begin = part.data();
    const char* end = part.data() + part.size();
    bool negative = false;
    if (*begin == '+' || *begin == '-') {
        negative = *begin == '-';
        ++begin;
    }
    if (begin == end) return 0;
    // Read the magnitude unsigned so that the most negative value still fits.
    uint64_t magnitude = 0;
    // from_chars accepts no plus sign, nor a minus for an unsigned type, which is why the sign was
    // taken off above; a second sign, as in "+-5", fails here.
    auto [ptr, ec] = std::from_chars(begin, end, magnitude);
    if (ec != std::errc() || ptr != end) return 0;
    if (negative) {
        if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return 0;
        // A magnitude of 2^63 has no positive int64_t to negate, so INT64_MIN is returned
        // directly.
        return magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    }
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return 0;
    return static_cast<int64_t>(magnitude);
}

namespace {

enum class SizeKind { allocated, total };

// st_blocks counts units of 512 bytes whatever the file system's block size. A sparse file of 1
// GiB with 8 blocks has 4096 allocated bytes and 1073741824 in total. Directories themselves add
// nothing.
uint64_t entrySize(const struct stat& st, SizeKind kind) {
    if (S_ISDIR(st.st_mode)) return 0;
    if (kind == SizeKind::allocated) return static_cast<uint64_t>(st.st_blocks) * 512u;
    return static_cast<uint64_t>(st.st_size);
}

struct stat statOrThrow(const fs::path& p, bool follow) {
    struct stat st {};
    int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    if (rc != 0) throw fs::filesystem_error("cannot read size", p, std::error_code(errno, std::generic_category()));
    return st;
}

// A link given as the path is followed, but links found below it count as themselves and are not
// entered. A file with two hard links in the tree is counted twice.
uint64_t sizeOf(const fs::path& url, SizeKind kind) {
    struct stat top = statOrThrow(url, true);
    if (!S_ISDIR(top.st_mode)) return entrySize(top, kind);
    uint64_t sum = 0;
    // Throws when the directory (or one below it) cannot be listed.
    for (auto it = fs::recursive_directory_iterator(url); it != fs::recursive_directory_iterator(); ++it) {
        sum += entrySize(statOrThrow(it->path(), false), kind);
    }
    return sum;
}

// 1610612736 bytes are 1.5 GiB and give 2; anything below half a GiB gives 0.
uint64_t roundedGB(uint64_t bytes) {
    return static_cast<uint64_t>(std::llround(static_cast<long double>(bytes) / static_cast<long double>(1ull << 30)));
}

}  // namespace

uint64_t getAllocatedSize(const fs::path& url) { return sizeOf(url, SizeKind::allocated); }
uint64_t getTotalSize(const fs::path& url) { return sizeOf(url, SizeKind::total); }
uint64_t getAllocatedSizeInGB(const fs::path& url) { return roundedGB(getAllocatedSize(url)); }
uint64_t getTotalSizeInGB(const fs::path& url) { return roundedGB(getTotalSize(url)); }

std::string percentEncodedMetadataValue(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Unsigned, so that bytes from 0x80 up compare and index as 128 to 255: C3 A9 becomes
        // "%C3%A9", and "100%" becomes "100%25".
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || byte == '%') {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

// A single pass that does not read its own output again: "%2541" gives "%41", not "A".
std::string percentDecodedMetadataValue(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // The bound makes sure both digits exist, so a trailing "%4" is copied as it is; "%41"
        // gives 4 * 16 + 1 = 65, "A".
        if (text[i] == '%' && i + 2 < text.size() && digit(text[i + 1]) >= 0 && digit(text[i + 2]) >= 0) {
            out += static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace tesk
