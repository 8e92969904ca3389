/*
 * Forks helper processes that race against the code under test in the file system: one keeps
 * exchanging two paths, the other replaces entries with symbolic links as they arrive. Parent and
 * child talk through atomics in a shared mapping made before the fork. The child never leaves the
 * constructor, and ends by _exit or a signal. Destructors stop the child before they unmap the
 * memory. The remaining helpers set up the paths to swap, repair them, and fingerprint a decoy
 * tree so that a test can tell whether anything in it was touched.
 */
#include "Support/SwapLoop.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "TeskEngineCore/Foundation/SHA256.hpp"

namespace tesk::test {

namespace fs = std::filesystem;

// Placed in memory shared by two processes, so it may hold only lock-free atomics and no pointers
// or owning types.
struct SwapLoop::Shared {
    std::atomic<uint64_t> swaps{0};
    std::atomic<bool> stop{false};
};

namespace {
// Forks a child that dies with the test and, when asked, works as the user
// and group: 0 in the child (only system calls from there on: the test
// process has threads), the child's id (or -1) in the test.
pid_t forkAdversary(const SwapLoop::Options& options) {
    // Taken before the fork to close a gap: if the test dies before the child has asked for its
    // death signal, none will come. The child then sees a different parent id and exits by itself.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(3);
    // Groups go first and the user last, because setuid to an ordinary user gives up the right to
    // change groups. Each failure has its own exit status, so the child never works on with more
    // rights than asked.
    if (options.gid && (::setgroups(0, nullptr) != 0 || ::setgid(*options.gid) != 0)) ::_exit(4);
    if (options.uid && ::setuid(*options.uid) != 0) ::_exit(5);
    return 0;
}

// lstat does not follow links, so a link to a directory counts as no directory. That is what tells
// the real directory from the swapped-in link.
bool isDirectory(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

SwapLoop::SwapLoop(fs::path a, fs::path b, Options options) : a_(std::move(a)), b_(std::move(b)) {
    // Recorded before the child starts moving things, since stop() needs it to put the directory
    // back under its first name.
    aWasDirectory_ = isDirectory(a_);
    void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        ADD_FAILURE() << "cannot map the swap counter";
        return;
    }
    shared_ = new (memory) Shared();
    pid_ = forkAdversary(options);
    if (pid_ == 0) {
        // Relaxed order is enough: the flag and the counter protect no other data.
        while (!shared_->stop.load(std::memory_order_relaxed)) {
            // RENAME_EXCHANGE swaps the two names in one step, so neither is ever absent, as it
            // would be between two plain renames. Both must exist and lie on the same file system.
            if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) {
                shared_->swaps.fetch_add(1, std::memory_order_relaxed);
            } else if (errno != ENOENT && errno != EINTR) {
                // One side was removed: keep trying, it may come back.
                ::sched_yield();
            }
        }
        ::_exit(0);
    }
    if (pid_ < 0) ADD_FAILURE() << "cannot start the swap loop";
}

SwapLoop::~SwapLoop() {
    stop();
    if (shared_ != nullptr) ::munmap(shared_, sizeof(Shared));
}

uint64_t SwapLoop::swaps() const { return shared_ ? shared_->swaps.load() : 0; }

bool SwapLoop::waitForMoreSwaps(uint64_t n, std::chrono::milliseconds limit) const {
    // Counted from now and not from the start: with 40 swaps done and n = 2 it waits for 42.
    const uint64_t target = swaps() + n;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (swaps() < target) {
        // Without a running child the count cannot grow, so this gives up at once instead of
        // waiting for the limit.
        if (pid_ <= 0 || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// May be called repeatedly: once the child is reaped pid_ is -1, and later calls, such as the
// destructor's, only return the count.
uint64_t SwapLoop::stop() {
    if (pid_ > 0) {
        shared_->stop.store(true);
        int status = 0;
        // The loop checks the flag after each exchange; a child stuck in a
        // system call is killed after a while.
        for (int i = 0; i < 5000; ++i) {
            // WNOHANG returns 0 while the child still runs. With 1 ms between tries, 5000 rounds
            // give it at least five seconds.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        // An odd number of exchanges leaves the directory under the second name. With the child
        // gone, one more exchange restores the start. It is done only when the directory is really
        // found there, so a path the test removed is left alone.
        if (aWasDirectory_ && !isDirectory(a_) && isDirectory(b_)) {
            (void)::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
        }
    }
    return swaps();
}

// mode, uid and gid describe the latest entry taken, and count says how many there were.
struct LinkOnArrival::Shared {
    std::atomic<bool> ready{false};
    std::atomic<uint64_t> count{0};
    std::atomic<uint32_t> mode{0}, uid{0}, gid{0};
};

LinkOnArrival::LinkOnArrival(const fs::path& dir, const std::string& prefix, mode_t kind, const fs::path& target,
                             SwapLoop::Options options) {
    void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        ADD_FAILURE() << "cannot map the planter's record";
        return;
    }
    shared_ = new (memory) Shared();
    // Everything the child needs, made before the fork.
    const std::string dirText = dir.string(), targetText = target.string();
    pid_ = forkAdversary(options);
    if (pid_ == 0) {
        const int watch = ::inotify_init1(IN_CLOEXEC);
        // Later steps name entries relative to this descriptor, so they keep to the same directory
        // even if its path is renamed or replaced.
        const int at = ::open(dirText.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        // Both events are needed: IN_CREATE for entries made in place, IN_MOVED_TO for those
        // renamed into the directory.
        if (watch < 0 || at < 0 || ::inotify_add_watch(watch, dirText.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
            ::_exit(6);
        }
        // Set only once the watch exists. The constructor waits for it, so an entry made after
        // construction cannot slip by unseen.
        shared_->ready.store(true);
        // Must hold at least one event with the longest possible name, or read fails, and must be
        // aligned for the cast below.
        alignas(inotify_event) char buffer[4096 + NAME_MAX + 1];
        char aside[NAME_MAX + 1];
        const size_t takenLength = std::strlen(takenPrefix);
        for (;;) {
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            if (n <= 0) continue;
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                // Events vary in size, as len counts the padded name. Stepping forward before the
                // filters lets each continue go on to the next event.
                p += sizeof(inotify_event) + event->len;
                if (event->len == 0 || std::strncmp(event->name, prefix.c_str(), prefix.size()) != 0) continue;
                struct stat st {};
                // Checks the entry itself without following links. Planting a link raises an event
                // under the same name too; when directories are wanted, this check passes over
                // that link.
                if (::fstatat(at, event->name, &st, AT_SYMLINK_NOFOLLOW) != 0 || (st.st_mode & S_IFMT) != kind) continue;
                const size_t nameLength = std::strlen(event->name);
                // Skips names that would not fit: a prefix of 7 bytes and a name of 249 make 256,
                // one above Linux's limit of 255.
                if (takenLength + nameLength > NAME_MAX) continue;
                std::memcpy(aside, takenPrefix, takenLength);
                std::memcpy(aside + takenLength, event->name, nameLength + 1);
                // Moved aside, not deleted, so whoever made the entry can still reach it through
                // an open descriptor. A failure means it has already gone, and nothing is planted.
                if (::renameat(at, event->name, at, aside) != 0) continue;
                (void)::symlinkat(targetText.c_str(), at, event->name);
                shared_->mode.store(st.st_mode);
                shared_->uid.store(st.st_uid);
                shared_->gid.store(st.st_gid);
                // Raised last, after the fields, while seen() reads the count first. A reader that
                // sees a new count therefore never gets fields older than that entry.
                shared_->count.fetch_add(1);
            }
        }
    }
    if (pid_ < 0) {
        ADD_FAILURE() << "cannot start the planter";
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!shared_->ready.load()) {
        int status = 0;
        // Catches a child that exited during its set-up, so the test fails quickly instead of
        // waiting the full ten seconds.
        if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the planter did not start";
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

LinkOnArrival::~LinkOnArrival() {
    stop();
    if (shared_ != nullptr) ::munmap(shared_, sizeof(Shared));
}

LinkOnArrival::Seen LinkOnArrival::seen() const {
    if (!shared_) return {};
    Seen seen;
    seen.count = shared_->count.load();
    seen.mode = shared_->mode.load();
    seen.uid = shared_->uid.load();
    seen.gid = shared_->gid.load();
    return seen;
}

bool LinkOnArrival::waitForMoreThan(uint64_t count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Strictly more: passing 0 waits for the first arrival, and passing an earlier seen().count
    // waits for the next one.
    while (seen().count <= count) {
        if (pid_ <= 0 || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void LinkOnArrival::stop() {
    if (pid_ <= 0) return;
    // It waits in read(2) for the next entry: nothing to finish.
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

PlantedSwap plantSwap(const fs::path& path, const fs::path& decoy) {
    std::error_code ec;
    fs::create_directories(path, ec);
    // The link is a hidden neighbour of the directory: "/x/vm" gets "/x/.vm.swap". Sharing a
    // parent keeps both on one file system, as the exchange requires.
    PlantedSwap planted{path, path.parent_path() / ("." + path.filename().string() + ".swap")};
    // Clears a link left by an earlier round, since creating the new one throws when the name is
    // taken. remove deletes the link and not what it points to.
    fs::remove(planted.link, ec);
    fs::create_directory_symlink(decoy, planted.link);
    return planted;
}

void replantSwap(const PlantedSwap& planted, const fs::path& decoy) {
    struct stat a {}, b {};
    const bool hasA = ::lstat(planted.directory.c_str(), &a) == 0;
    const bool hasB = ::lstat(planted.link.c_str(), &b) == 0;
    // With both names in place there is nothing to mend, whichever way round they are at the
    // moment.
    if (hasA && hasB) return;
    // Makes the missing side the opposite of the one that survived, so the pair is again one
    // directory and one link.
    auto fill = [&decoy](const fs::path& missing, bool otherIsLink) {
        std::error_code ec;
        if (otherIsLink) {
            fs::create_directory(missing, ec);
        } else {
            fs::create_directory_symlink(decoy, missing, ec);
        }
    };
    if (!hasA && !hasB) {
        fill(planted.directory, true);
        fill(planted.link, false);
    } else if (!hasA) {
        // If the last exchange left the directory under the link's name, the missing first name
        // has to become the link.
        fill(planted.directory, S_ISLNK(b.st_mode));
    } else {
        fill(planted.link, S_ISLNK(a.st_mode));
    }
}

std::string treeFingerprint(const fs::path& dir) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as present. A missing
    // path gives an empty text.
    if (!fs::exists(fs::symlink_status(dir, ec))) return {};
    // Sorted by name, because directories are listed in no fixed order and equal trees must give
    // equal text.
    std::map<std::string, std::string> entries;
    auto describe = [](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::string("gone");
        std::ostringstream out;
        // The octal mode includes the file type, and the link count reveals an added hard link. A
        // file of 17 bytes with mode 0600 owned by root starts "100600 0:0 1 17", followed by its
        // hash. Times are left out, so merely reading the tree changes nothing.
        out << std::oct << st.st_mode << std::dec << ' ' << st.st_uid << ':' << st.st_gid << ' ' << st.st_nlink;
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            out << ' ' << st.st_size << ' ' << sha256Hex(content);
        } else if (S_ISLNK(st.st_mode)) {
            std::error_code linkError;
            out << " -> " << fs::read_symlink(path, linkError).string();
        }
        return out.str();
    };
    entries["."] = describe(dir);
    // Links to directories inside the tree are not entered, only described by their target. An
    // error ends the walk early and leaves the entries found so far.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        entries[it->path().lexically_relative(dir).string()] = describe(it->path());
    }
    std::string text;
    for (const auto& [name, description] : entries) text += name + ' ' + description + '\n';
    return text;
}

Decoy::Decoy(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_ / "inner");
    // The mode given to open is cut by the umask and ignored for an existing file, so it is set
    // again afterwards: under umask 077, 0644 would otherwise end up as 0600.
    auto write = [](const fs::path& path, const std::string& text, mode_t mode) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            ADD_FAILURE() << "cannot write the decoy file " << path;
        }
        if (fd >= 0) ::close(fd);
        ::chmod(path.c_str(), mode);
    };
    write(dir_ / "secret", "root's own bytes\n", 0600);
    write(dir_ / "inner" / "file", "more of root's bytes\n", 0644);
    std::error_code ec;
    // The target is relative, so it resolves to the secret file beside the link wherever the tree
    // lies.
    fs::create_symlink("secret", dir_ / "link", ec);
    // Taken last, once the whole tree stands, as the state to compare later fingerprints with.
    initial_ = treeFingerprint(dir_);
}

}  // namespace tesk::test
