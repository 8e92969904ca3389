/*
 * Keeps the simulated host's DHCP lease file and ARP table, and hands out IPv4 addresses from
 * them. Both recording methods give an edit function to rewriteLocked, which opens the directory,
 * takes the lock beside the file, reads the old text, lets the edit choose an address and build
 * the new text, and renames the result into place. Readers take no lock, since the rename shows
 * them a whole file. Directories and files are checked through their open descriptors, and errors
 * are thrown as std::system_error. When root shares the state with a group, prepareForGroup has to
 * run first.
 */
#include "Platform/Virtualization/VZSimulatedNetwork.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Posix/SystemCalls.hpp"
#include "Platform/Virtualization/VZSimulatedGuest.hpp"

namespace tesk::platform {

namespace fs = std::filesystem;

namespace {

// One day, counted from the moment a lease is written.
constexpr int64_t kLeaseSeconds = 86400;

// The default argument is evaluated at each call, so a caller without a code of its own reports
// the current errno.
[[noreturn]] void fail(const std::string& what, int err = errno) {
    throw std::system_error(err, std::generic_category(), what);
}

// Closes the descriptor when the scope ends.
struct OpenFile {
    // -1 stands for no descriptor, which makes closing an empty or moved-from object a no-op.
    int fd = -1;
    OpenFile() = default;
    explicit OpenFile(int f) : fd(f) {}
    OpenFile(OpenFile&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    OpenFile& operator=(OpenFile&& other) noexcept {
        // Without this test, moving an object onto itself would close the descriptor it is to
        // keep.
        if (this != &other) {
            if (fd >= 0) ::close(fd);
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    int get() const { return fd; }
};

// The directory that holds one of the state's files, opened once; every file
// is reached from its descriptor.
struct StateDirectory {
    fs::path path;
    OpenFile fd;
    // Taken from the open descriptor; the owner checks, the file mode and the group of new files
    // rest on it, so it must be refreshed after the directory changes.
    struct stat st {};

    // For the text of messages; the files themselves are opened by name relative to fd.
    fs::path file(const std::string& name) const { return path / name; }
    // Files take the directory's group and its owner's and group's access.
    mode_t fileMode() const { return (st.st_mode & S_IRWXG) ? 0660 : 0600; }
};

// Only this engine may write there: the user's own directory or root's one
// (as root hands it to the machine user's group), writable by no one else.
void checkDirectory(const fs::path& path, const struct stat& st) {
    // A group-writable directory passes only when root owns it: mode 0770 is accepted for root's
    // directory and refused for the user's own. For a process running as root the owner must be
    // root.
    if (!S_ISDIR(st.st_mode)) fail(path.string() + " is not a directory", ENOTDIR);
    const uid_t me = ::geteuid();
    if (st.st_uid != me && st.st_uid != 0) fail(path.string() + " belongs to another user", EPERM);
    if (st.st_mode & S_IWOTH) fail(path.string() + " is writable by every user", EPERM);
    if (st.st_uid != 0 && (st.st_mode & S_IWGRP)) fail(path.string() + " is writable by its group", EPERM);
}

OpenFile openDirectoryAt(int parent, const std::string& name, const fs::path& path) {
    // O_NOFOLLOW makes the open fail if the last name is a link, even one put there after mkdirat.
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail("Cannot open " + path.string());
    return OpenFile(fd);
}

// Makes the missing part of `dir` from its deepest existing ancestor down,
// each new directory made and opened from its parent's descriptor: the
// ancestors private to the user (reachable by the group's machine user as
// root), the state directory itself with `mode`.
void makeMissing(const fs::path& dir, mode_t mode) {
    // Filled from the deepest name upwards, then walked backwards. With /h present and /h/x/y/net
    // wanted it holds net, y, x, and the directories are made as x, y, net.
    std::vector<std::string> missing;
    fs::path existing = dir;
    struct stat st {};
    while (::lstat(existing.c_str(), &st) != 0) {
        if (errno != ENOENT) fail("Cannot reach " + existing.string());
        // The root or an empty path is left. A relative path such as a/b ends empty, and "." is
        // opened in its place below.
        if (!existing.has_relative_path()) break;
        missing.push_back(existing.filename().string());
        existing = existing.parent_path();
    }
    if (missing.empty()) return;
    int top = ::open(existing.empty() ? "." : existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) fail("Cannot open " + existing.string());
    OpenFile parent(top);
    fs::path walked = existing;
    const mode_t ancestorMode = ::geteuid() == 0 ? 0755 : 0700;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        walked /= *it;
        // The last name in the walk is the requested directory and gets the caller's mode; those
        // before it get the ancestors' mode.
        const mode_t wanted = std::next(it) == missing.rend() ? mode : ancestorMode;
        bool made = ::mkdirat(parent.get(), it->c_str(), wanted) == 0;
        // Another process may have made the directory in the meantime. It is then used as found,
        // and made stays false so that its mode is left alone.
        if (!made && errno != EEXIST) fail("Cannot create " + walked.string());
        OpenFile child = openDirectoryAt(parent.get(), *it, walked);
        // The umask may have taken bits the mode needs.
        if (made && ::fchmod(child.get(), wanted) != 0) fail("Cannot create " + walked.string());
        // The move closes the previous parent, so one level is held open at a time.
        parent = std::move(child);
    }
}

// nullopt when the directory does not exist and `create` is off.
std::optional<StateDirectory> openDirectory(const fs::path& path, bool create) {
    StateDirectory dir;
    dir.path = path.empty() ? fs::path(".") : path;
    int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        if (!create) return std::nullopt;
        makeMissing(dir.path, 0700);
        // Opened again from the full path, so that a new directory passes the same checks as an
        // old one.
        fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        // The open reports a link as ENOTDIR or ELOOP, depending on the flag that strikes first;
        // lstat tells it from a plain file for a clearer message.
        struct stat link {};
        if ((errno == ENOTDIR || errno == ELOOP) && ::lstat(dir.path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            fail(dir.path.string() + " is a link", ELOOP);
        fail("Cannot open " + dir.path.string());
    }
    dir.fd = OpenFile(fd);
    // The descriptor is examined, not the path, so what is checked is what will be used even if
    // the name is changed meanwhile.
    if (::fstat(dir.fd.get(), &dir.st) != 0) fail("Cannot open " + dir.path.string());
    checkDirectory(dir.path, dir.st);
    return dir;
}

// Examines the opened file itself; openFile calls it for a file it found, while one it has just
// made goes through adopt instead.
void checkFile(const StateDirectory& dir, const std::string& name, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("Cannot open " + dir.file(name).string());
    if (!S_ISREG(st.st_mode)) fail(dir.file(name).string() + " is not a regular file", EINVAL);
    // A second name could be a file of someone else's linked in.
    if (st.st_nlink != 1) fail(dir.file(name).string() + " has other names", EPERM);
}

// A file this process makes gets the directory's group and the mode the
// directory's users need.
void adopt(const StateDirectory& dir, const std::string& name, int fd) {
    // Sets the full mode whatever the umask took away: under umask 077 a file asked for with 0660
    // starts as 0600.
    if (::fchmod(fd, dir.fileMode()) != 0) fail("Cannot create " + dir.file(name).string());
    struct stat st {};
    // An owner of -1 leaves the owner as it is. A failed change of group counts only with mode
    // 0660, since at 0600 the group has no access to lose.
    if (::fstat(fd, &st) == 0 && st.st_gid != dir.st.st_gid && ::fchown(fd, uid_t(-1), dir.st.st_gid) != 0 &&
        dir.fileMode() == 0660) {
        fail("Cannot give " + dir.file(name).string() + " to its directory's group");
    }
}

// Never through a link, never blocking on a FIFO, only a regular file.
OpenFile openFile(const StateDirectory& dir, const std::string& name, int access, bool create) {
    const int flags = access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // Opens what exists and otherwise creates it. If another process creates the file between the
    // two steps, the second round opens that one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::openat(dir.fd.get(), name.c_str(), flags);
        if (fd >= 0) {
            OpenFile file(fd);
            checkFile(dir, name, file.get());
            return file;
        }
        if (errno != ENOENT || !create) {
            if (errno == ELOOP) fail(dir.file(name).string() + " is a link", ELOOP);
            fail("Cannot open " + dir.file(name).string());
        }
        // O_EXCL makes success mean that this process made the file, and only then may adopt set
        // its mode and group.
        fd = ::openat(dir.fd.get(), name.c_str(), flags | O_CREAT | O_EXCL, dir.fileMode());
        if (fd >= 0) {
            OpenFile file(fd);
            adopt(dir, name, file.get());
            return file;
        }
        if (errno != EEXIST) fail("Cannot create " + dir.file(name).string());
    }
    fail("Cannot open " + dir.file(name).string());
}

// At most maximumFileSize bytes, however much the file holds or grows by.
std::string readBounded(const StateDirectory& dir, const std::string& name, int fd) {
    const auto tooLarge = [&] {
        fail(dir.file(name).string() + " is larger than " + std::to_string(VZSimulatedNetwork::maximumFileSize) +
                 " bytes",
             EFBIG);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("Cannot read " + dir.file(name).string());
    // Refuses a file already too large before reading any of it; the count in the loop catches one
    // that grows meanwhile.
    if (st.st_size > off_t(VZSimulatedNetwork::maximumFileSize)) tooLarge();
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = retryOnInterrupt([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n < 0) fail("Cannot read " + dir.file(name).string());
        if (n == 0) return text;
        text.append(buffer, size_t(n));
        if (text.size() > VZSimulatedNetwork::maximumFileSize) tooLarge();
    }
}

// Creates nothing: a missing directory is reported with ENOENT, just as a missing file would be.
std::string readState(const fs::path& path) {
    auto dir = openDirectory(path.parent_path(), false);
    if (!dir) fail("Cannot open " + path.string(), ENOENT);
    const std::string name = path.filename().string();
    OpenFile file = openFile(*dir, name, O_RDONLY, false);
    return readBounded(*dir, name, file.get());
}

// The lock beside the file, waited for no longer than the settings say.
OpenFile lockBeside(const StateDirectory& dir, const std::string& name, std::chrono::milliseconds wait) {
    // A separate file is locked because replaceFile puts a new file under the data file's name,
    // and a lock on the old one would not keep out those who open the new. The lock lasts as long
    // as the returned object holds the descriptor.
    OpenFile lock = openFile(dir, name + ".lock", O_RDONLY, true);
    // The steady clock keeps changes of the system time from stretching or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (retryOnInterrupt([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB); }) == 0) return lock;
        if (errno != EWOULDBLOCK) fail("Cannot lock " + dir.file(name).string());
        // Tested after an attempt, so even a wait of 0 tries once.
        if (std::chrono::steady_clock::now() >= deadline) {
            fail(dir.file(name).string() + " stayed locked by another process for " + std::to_string(wait.count()) +
                     " ms",
                 ETIMEDOUT);
        }
        // The lock is asked for without blocking, as a blocking request would have no time limit;
        // this pause spaces the attempts.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Writes a new file beside the old one and renames it into place, so readers
// (who take no lock) see either the whole old or the whole new text.
void replaceFile(const StateDirectory& dir, const std::string& name, const std::string& text) {
    // It lies in the same directory so that the rename stays within one file system and is atomic.
    // The process number keeps processes apart, and a leftover of an earlier process with the same
    // number is removed first, because O_EXCL would fail on it.
    const std::string temporary = "." + name + "." + std::to_string(::getpid()) + ".new";
    ::unlinkat(dir.fd.get(), temporary.c_str(), 0);
    int fd = ::openat(dir.fd.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      dir.fileMode());
    if (fd < 0) fail("Cannot create " + dir.file(temporary).string());
    OpenFile file(fd);
    try {
        // Mode and group are set before the rename, so the file does not appear under its real
        // name without them.
        adopt(dir, temporary, file.get());
        if (!writeAll(file.get(), text)) fail("Cannot write " + dir.file(temporary).string());
        if (::renameat(dir.fd.get(), temporary.c_str(), dir.fd.get(), name.c_str()) != 0)
            fail("Cannot write " + dir.file(name).string());
    } catch (...) {
        ::unlinkat(dir.fd.get(), temporary.c_str(), 0);
        // The temporary file is gone by now and the old file, if the rename did not happen, is
        // unchanged.
        throw;
    }
}

// Edits the file under its lock. What cannot be read of the old file (too
// large, not a regular file, not readable) is dropped: the simulated host
// owns this state and starts it afresh.
template <typename Edit>
std::string rewriteLocked(const fs::path& path, const VZSettings& settings, Edit edit) {
    auto dir = openDirectory(path.parent_path(), true);
    const std::string name = path.filename().string();
    // Held until the function returns, so reading, editing and replacing form one step for other
    // writers. Two threads of this process exclude each other too, as each opens the lock file for
    // itself.
    OpenFile lock = lockBeside(*dir, name, settings.networkLockWait);
    std::string old;
    try {
        OpenFile file = openFile(*dir, name, O_RDONLY, false);
        old = readBounded(*dir, name, file.get());
    } catch (const std::system_error&) {
        // A file that does not exist yet also ends here, so the first edit starts from empty text.
        old.clear();
    }
    // The edit returns the new text and the chosen address. If it throws, for instance because no
    // address is free, nothing has been written.
    auto [text, address] = edit(old);
    replaceFile(*dir, name, text);
    return address;
}

std::string trimmed(const std::string& line) {
    auto begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    // A character to keep exists at this point, so the backward search finds one: "\tname=a \r"
    // gives "name=a".
    return line.substr(begin, line.find_last_not_of(" \t\r") - begin + 1);
}

// The host number of an address of the subnet, or 0.
int hostNumber(const std::string& address, const std::string& subnet) {
    if (address.size() <= subnet.size() + 1 || address.compare(0, subnet.size(), subnet) != 0 ||
        address[subnet.size()] != '.')
        return 0;
    const std::string rest = address.substr(subnet.size() + 1);
    // At most three digits, so stoi cannot overflow.
    if (rest.empty() || rest.size() > 3 || rest.find_first_not_of("0123456789") != std::string::npos) return 0;
    int number = std::stoi(rest);
    // 0, 1 and 255 are not handed out, and a value such as 300 is no host number at all.
    return number >= 2 && number <= 254 ? number : 0;
}

// With 2, 3 and 5 taken the answer is 4. After 253 addresses the network is full and the call
// throws.
std::string lowestFree(const std::set<int>& taken, const std::string& subnet) {
    for (int number = 2; number <= 254; ++number) {
        if (!taken.count(number)) return subnet + "." + std::to_string(number);
    }
    fail("The simulated network " + subnet + ".0/24 has no free address", EADDRNOTAVAIL);
}

// Line breaks other than the line feed that readers of the file also split at.
bool breaksLines(const std::string& line) {
    // Compared as strings rather than characters because the last three marks take several bytes.
    for (const char* mark : {"\r", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        if (line.find(mark) != std::string::npos) return true;
    }
    return false;
}

// "1," and six octets of one or two hexadecimal digits.
bool isHardwareAddress(const std::string& value) {
    if (value.size() < 2 || value.compare(0, 2, "1,") != 0) return false;
    std::istringstream octets(value.substr(2));
    int count = 0;
    for (std::string octet; std::getline(octets, octet, ':'); ++count) {
        if (octet.empty() || octet.size() > 2 || octet.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
    }
    // getline yields no empty piece after a final colon, so "1,a:b:c:d:e:f:" also counts six and
    // needs the second test.
    return count == 6 && value.back() != ':';
}

struct LeaseBlock {
    std::string text;  // as written, "{" to "}\n"
    std::string hwAddress, ipAddress;
    // Stays empty when the lease line is missing or unreadable, and recordLease then keeps the
    // block without an end date.
    std::optional<int64_t> expires;
    bool wellFormed = true;
};

// The well-formed blocks of a lease file, each a hardware address and lines
// of key=value; anything else is dropped, so that one bad block does not
// keep every machine from being found.
std::vector<LeaseBlock> leaseBlocks(const std::string& text) {
    std::vector<LeaseBlock> blocks;
    std::optional<LeaseBlock> open;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::string item = trimmed(line);
        if (item == "{") {
            // An opening brace inside an unfinished block starts over and drops what was gathered.
            // A block still open at the end of the text is dropped too.
            open = LeaseBlock{};
            open->text = "{\n";
            continue;
        }
        if (!open) continue;
        if (item == "}") {
            open->text += "}\n";
            if (open->wellFormed && isHardwareAddress(open->hwAddress)) blocks.push_back(std::move(*open));
            open.reset();
            continue;
        }
        // The line is kept as written, so keys this code does not know survive a rewrite.
        open->text += line + "\n";
        auto equals = item.find('=');
        // Needs a key and a value around the first equals sign; an empty line fails as well. The
        // untrimmed line goes to breaksLines, so a carriage return at its end also spoils the
        // block.
        if (equals == 0 || equals == std::string::npos || equals + 1 == item.size() || breaksLines(line)) {
            open->wellFormed = false;
            continue;
        }
        // Split at the first equals sign, so a value may contain more of them. When a key is
        // repeated, the last one counts.
        const std::string key = item.substr(0, equals), value = item.substr(equals + 1);
        if (key == "hw_address") open->hwAddress = value;
        if (key == "ip_address") open->ipAddress = value;
        if (key == "lease") {
            char* end = nullptr;
            // Overflow shows only in errno, which has to be cleared beforehand. Base 16 accepts
            // the 0x that recordLease writes, and the end test refuses trailing characters.
            errno = 0;
            long long seconds = std::strtoll(value.c_str(), &end, 16);
            if (errno == 0 && end && *end == '\0' && end != value.c_str()) open->expires = seconds;
        }
    }
    return blocks;
}

// Guards gReporter, which may be set and used from different threads.
std::mutex gReporterMutex;
std::function<void(const std::string&)> gReporter;

}  // namespace

void VZSimulatedNetwork::setFailureReporter(std::function<void(const std::string&)> reporter) {
    std::lock_guard lock(gReporterMutex);
    gReporter = std::move(reporter);
}

void VZSimulatedNetwork::reportFailure(const std::string& problem) {
    // Copied under the lock and called after its release, so a reporter may itself call
    // setFailureReporter without a deadlock. With none set the problem is dropped.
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
        // No leading zeros, unlike VZMACAddress::string(): 02:00:0a:01:02:03 becomes 2:0:a:1:2:3.
        // The matching of old entries compares this text, so its form must not vary.
        std::snprintf(buf, sizeof buf, "%x", address.bytes()[i]);
        if (i) out.push_back(':');
        out += buf;
    }
    return out;
}

std::string VZSimulatedNetwork::recordLease(const std::string& name, const VZMACAddress& address,
                                            const VZSettings& settings) {
    // The "1," is required by isHardwareAddress; without it the block written here would be
    // dropped at the next reading.
    const std::string hw = "1," + hardwareAddressText(address);
    return rewriteLocked(settings.dhcpLeasesFile, settings, [&](const std::string& old) {
        const int64_t now = int64_t(std::time(nullptr));
        std::string kept;
        std::set<int> taken;
        std::string held;
        for (const auto& block : leaseBlocks(old)) {
            // Comes before the comparison of addresses, so a machine whose own lease has run out
            // does not keep its old address by right. A lease ending this very second still
            // counts.
            if (block.expires && *block.expires < now) continue;
            if (block.hwAddress == hw) {
                // The machine's old block is left out and its address remembered, so renewing
                // neither moves it nor leaves two blocks. An address outside the current subnet is
                // not held, and a new one is chosen.
                if (hostNumber(block.ipAddress, settings.ipv4Subnet)) held = block.ipAddress;
                continue;
            }
            if (int number = hostNumber(block.ipAddress, settings.ipv4Subnet)) taken.insert(number);
            kept += block.text;
        }
        const std::string ip = held.empty() ? lowestFree(taken, settings.ipv4Subnet) : held;
        char lease[32];
        // Written in hexadecimal seconds: at time 1000 the end is 87400, written as 0x15568.
        std::snprintf(lease, sizeof lease, "0x%llx", static_cast<unsigned long long>(now + kLeaseSeconds));
        kept += "{\n\tname=" + name + "\n\tip_address=" + ip + "\n\thw_address=" + hw + "\n\tidentifier=" + hw +
                "\n\tlease=" + lease + "\n}\n";
        return std::make_pair(kept, ip);
    });
}

std::string VZSimulatedNetwork::recordARPEntry(const VZMACAddress& address, const std::string& interface,
                                               const VZSettings& settings) {
    const std::string hw = hardwareAddressText(address);
    // Works like the lease edit, except that entries carry no end date and stay until the same
    // hardware address is recorded again.
    return rewriteLocked(settings.arpTableFile, settings, [&](const std::string& old) {
        std::string kept;
        std::set<int> taken;
        std::string held;
        std::istringstream lines(old);
        for (std::string l; std::getline(lines, l);) {
            if (l.empty()) continue;
            std::string ip;
            auto open = l.find(" (");
            auto close = l.find(") ");
            if (open != std::string::npos && close != std::string::npos && close > open)
                ip = l.substr(open + 2, close - open - 2);
            // The words on both sides make the whole address match, so one ending in :3 is not
            // found in one ending in :3f.
            if (l.find(" at " + hw + " on ") != std::string::npos) {
                if (hostNumber(ip, settings.ipv4Subnet)) held = ip;
                continue;
            }
            if (int number = hostNumber(ip, settings.ipv4Subnet)) taken.insert(number);
            kept += l + "\n";
        }
        const std::string ip = held.empty() ? lowestFree(taken, settings.ipv4Subnet) : held;
        // Must keep the brackets and the " at " and " on " that the search above relies on.
        kept += "? (" + ip + ") at " + hw + " on " + interface + " ifscope [ethernet]\n";
        return std::make_pair(kept, ip);
    });
}

std::string VZSimulatedNetwork::readLeaseFile(const VZSettings& settings) { return readState(settings.dhcpLeasesFile); }

std::string VZSimulatedNetwork::readARPTable(const VZSettings& settings) { return readState(settings.arpTableFile); }

void VZSimulatedNetwork::prepareForGroup(const VZSettings& settings, gid_t group) {
    // Only root can hand its directory to a group, so for other users the call does nothing.
    if (::geteuid() != 0) return;
    // Both files usually share a directory, which is then prepared twice with the same outcome.
    for (const auto& file : {settings.dhcpLeasesFile, settings.arpTableFile}) {
        const fs::path path = file.parent_path().empty() ? fs::path(".") : file.parent_path();
        makeMissing(path, 0700);
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) fail("Cannot open " + path.string());
        StateDirectory dir;
        dir.path = path;
        dir.fd = OpenFile(fd);
        if (::fstat(dir.fd.get(), &dir.st) != 0) fail("Cannot open " + path.string());
        if (!S_ISDIR(dir.st.st_mode)) fail(path.string() + " is not a directory", ENOTDIR);
        // Stricter than checkDirectory in that the owner has to be root, and it is checked before
        // ownership or mode is changed.
        if (dir.st.st_uid != 0) fail(path.string() + " belongs to another user", EPERM);
        // A root-owned directory with mode 0770 is what checkDirectory accepts from the group's
        // user, and its group bits make fileMode give 0660.
        if (::fchown(dir.fd.get(), 0, group) != 0 || ::fchmod(dir.fd.get(), 0770) != 0)
            fail("Cannot hand " + path.string() + " to the machine user's group");
        // Read again because adopt takes group and mode from dir.st; the earlier values would give
        // the files the old ones.
        if (::fstat(dir.fd.get(), &dir.st) != 0) fail("Cannot open " + path.string());
        // Files root made before the hand-over follow it.
        const std::string name = file.filename().string();
        for (const auto& kept : {name, name + ".lock"}) {
            int existing = ::openat(dir.fd.get(), kept.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            // A file that is absent or cannot be opened is passed over; one made later gets its
            // group and mode from adopt.
            if (existing < 0) continue;
            OpenFile handle(existing);
            struct stat st {};
            // Only regular files of root with a single name are changed; others keep their owner,
            // group and mode.
            if (::fstat(handle.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1) {
                adopt(dir, kept, handle.get());
            }
        }
    }
}

std::optional<fs::path> VZSimulatedNetwork::arpToolURL() {
    // Searched upwards from this process's own executable, as for the guest program; nullopt when
    // no level holds it.
    return VZSimulatedGuest::bundledProgramURL(arpToolRelativePath);
}

}  // namespace tesk::platform
