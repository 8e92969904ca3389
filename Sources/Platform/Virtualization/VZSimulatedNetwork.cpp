#include "Platform/Virtualization/VZSimulatedNetwork.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

namespace tesk::platform {

namespace {

[[noreturn]] void fail(const std::string& what, int err = errno) {
    throw std::system_error(err, std::generic_category(), what);
}

// Closes the descriptor when the scope ends.
struct OpenFile {
    int fd = -1;
    explicit OpenFile(int f) : fd(f) {}
    OpenFile(OpenFile&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    int get() const { return fd; }
};

// The host's network state is shared by the runners of every user, as the
// host's own lease file and ARP table are: its directory is world-writable
// and sticky like /var/tmp, whoever makes it first.
void ensureStateDirectory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 01777) == 0) {
        if (::chmod(dir.c_str(), 01777) != 0) fail("Cannot open up " + dir.string());
    } else if (errno != EEXIST) {
        fail("Cannot create " + dir.string());
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) fail("Cannot reach " + dir.string());
    if (!S_ISDIR(st.st_mode)) fail(dir.string() + " is not a directory", ENOTDIR);
}

// A file of the shared state, never through a link; one this process makes
// is writable by every user.
OpenFile openShared(const std::filesystem::path& path) {
    int made = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (made >= 0) {
        OpenFile file(made);
        if (::fchmod(file.get(), 0666) != 0) fail("Cannot open up " + path.string());
        return file;
    }
    if (errno != EEXIST) fail("Cannot create " + path.string());
    int existing = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (existing < 0) fail("Cannot open " + path.string());
    OpenFile file(existing);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) fail(path.string() + " is not a file", EINVAL);
    return file;
}

// Rewrites `path` in place while holding a lock beside it: in a sticky
// directory another user's file can be written but not replaced.
template <typename Edit>
void rewriteLocked(const std::filesystem::path& path, Edit edit) {
    ensureStateDirectory(path.parent_path());
    OpenFile lock = openShared(path.string() + ".lock");
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) fail("Cannot lock " + path.string());
    }
    OpenFile file = openShared(path);
    std::string old;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::pread(file.get(), buffer, sizeof buffer, static_cast<off_t>(old.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("Cannot read " + path.string());
        if (n == 0) break;
        old.append(buffer, static_cast<size_t>(n));
    }
    const std::string text = edit(old);
    // Grow first, then write, then cut: a reader never sees a shorter file
    // that lacks entries it had.
    if (::ftruncate(file.get(), static_cast<off_t>(std::max(text.size(), old.size()))) != 0)
        fail("Cannot write " + path.string());
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::pwrite(file.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("Cannot write " + path.string());
        done += static_cast<size_t>(n);
    }
    if (::ftruncate(file.get(), static_cast<off_t>(text.size())) != 0) fail("Cannot write " + path.string());
}

std::mutex gReporterMutex;
std::function<void(const std::string&)> gReporter;

}  // namespace

void VZSimulatedNetwork::setFailureReporter(std::function<void(const std::string&)> reporter) {
    std::lock_guard lock(gReporterMutex);
    gReporter = std::move(reporter);
}

void VZSimulatedNetwork::reportFailure(const std::string& problem) {
    std::function<void(const std::string&)> reporter;
    {
        std::lock_guard lock(gReporterMutex);
        reporter = gReporter;
    }
    if (reporter) reporter(problem);
}

std::string VZSimulatedNetwork::hardwareAddressText(const VZMACAddress& address) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < address.bytes().size(); ++i) {
        std::snprintf(buf, sizeof buf, "%x", address.bytes()[i]);
        if (i) out.push_back(':');
        out += buf;
    }
    return out;
}

std::string VZSimulatedNetwork::ipAddress(const VZMACAddress& address, const VZSettings& settings) {
    unsigned sum = 0;
    for (auto b : address.bytes()) sum = sum * 31 + b;
    return settings.ipv4Subnet + "." + std::to_string(sum % 253 + 2);
}

void VZSimulatedNetwork::recordLease(const std::string& name, const VZMACAddress& address, const VZSettings& settings) {
    const std::string hw = "1," + hardwareAddressText(address);
    char lease[32];
    std::snprintf(lease, sizeof lease, "0x%llx", static_cast<unsigned long long>(std::time(nullptr) + 86400));
    std::string block = "{\n\tname=" + name + "\n\tip_address=" + ipAddress(address, settings) + "\n\thw_address=" + hw +
                        "\n\tidentifier=" + hw + "\n\tlease=" + lease + "\n}\n";
    rewriteLocked(settings.dhcpLeasesFile, [&](const std::string& old) {
        // Keep every other block as it was.
        std::string kept;
        size_t at = 0;
        while (at < old.size()) {
            auto open = old.find('{', at);
            if (open == std::string::npos) break;
            auto close = old.find('}', open);
            if (close == std::string::npos) break;
            auto end = close + 1 < old.size() && old[close + 1] == '\n' ? close + 2 : close + 1;
            std::string existing = old.substr(open, end - open);
            if (existing.find("\thw_address=" + hw + "\n") == std::string::npos) kept += existing;
            at = end;
        }
        return kept + block;
    });
}

void VZSimulatedNetwork::recordARPEntry(const VZMACAddress& address, const std::string& interface,
                                        const VZSettings& settings) {
    const std::string hw = hardwareAddressText(address);
    std::string line = "? (" + ipAddress(address, settings) + ") at " + hw + " on " + interface + " ifscope [ethernet]\n";
    rewriteLocked(settings.arpTableFile, [&](const std::string& old) {
        std::string kept;
        std::istringstream lines(old);
        for (std::string l; std::getline(lines, l);) {
            if (!l.empty() && l.find(" at " + hw + " on ") == std::string::npos) kept += l + "\n";
        }
        return kept + line;
    });
}

}  // namespace tesk::platform
