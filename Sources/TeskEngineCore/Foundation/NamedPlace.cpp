#include "TeskEngineCore/Foundation/NamedPlace.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk::NamedPlace {

namespace {

// A component made by the walk that vanishes again before it is opened is
// made again, but not forever.
constexpr int kMaxMakes = 16;

// The components of a name, in order; a trailing "/" stands for ".", so that
// the walk ends in that directory itself.
void prepend(std::deque<std::string>& rest, const std::string& text) {
    std::deque<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t slash = text.find('/', start);
        const bool last = slash == std::string::npos;
        std::string part = text.substr(start, last ? std::string::npos : slash - start);
        if (!part.empty()) {
            parts.push_back(std::move(part));
        } else if (last && !parts.empty() && parts.back() != ".") {
            parts.emplace_back(".");
        } else if (last && parts.empty() && !text.empty()) {
            parts.emplace_back(".");  // "/" alone
        }
        if (last) break;
        start = slash + 1;
    }
    rest.insert(rest.begin(), parts.begin(), parts.end());
}

FileDescriptor openStart(bool absolute) {
    return FileDescriptor(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

Entry failed(int err) {
    errno = err;
    return Entry{};
}

// The link rules guard root and a thread working for another user; an
// ordinary process may follow whatever the kernel lets it.
bool guarded() { return ::geteuid() == 0 || actingAsAnotherUser(); }

// Walks the components from the start; `createBefore` of them (all but the
// last when the caller makes parents) may be made when missing.
Entry walk(const std::string& named, bool create, bool createLast, bool followLast = true) {
    if (named.empty()) return failed(ENOENT);
    std::deque<std::string> rest;
    prepend(rest, named);
    FileDescriptor dir = openStart(named.front() == '/');
    if (!dir) return failed(errno);
    int linksLeft = maxLinks, makesLeft = kMaxMakes;
    const uid_t self = ::geteuid();
    const bool ruled = guarded();
    while (!rest.empty()) {
        std::string name = std::move(rest.front());
        rest.pop_front();
        if (name == ".") {
            if (rest.empty()) return Entry{std::move(dir), "."};
            continue;
        }
        if (name == "..") {
            FileDescriptor up(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!up) return failed(errno);
            dir = std::move(up);
            if (rest.empty()) return Entry{std::move(dir), "."};
            continue;
        }
        FileDescriptor at(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!at) {
            const int err = errno;
            if (err != ENOENT) return failed(err);
            const bool directoryWanted = !rest.empty() && !(rest.size() == 1 && rest.front() == "." && !createLast);
            if (rest.empty()) return Entry{std::move(dir), std::move(name)};
            if (!create || !directoryWanted || makesLeft-- == 0) return failed(ENOENT);
            if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return failed(errno);
            rest.push_front(std::move(name));
            continue;
        }
        struct stat st {};
        if (::fstat(at.get(), &st) != 0) return failed(errno);
        if (S_ISLNK(st.st_mode) && rest.empty() && !followLast) return Entry{std::move(dir), std::move(name)};
        if (S_ISLNK(st.st_mode)) {
            if (ruled && st.st_uid != 0 && st.st_uid != self) return failed(anotherUsersLink);
            if (linksLeft-- == 0) return failed(ELOOP);
            char target[PATH_MAX + 1];
            const ssize_t n = ::readlinkat(at.get(), "", target, PATH_MAX);
            if (n < 0) return failed(errno);
            if (n == 0) return failed(ENOENT);
            const std::string text(target, static_cast<size_t>(n));
            if (text.front() == '/') {
                dir = openStart(true);
                if (!dir) return failed(errno);
            }
            // The link ended the name: so does what it names.
            prepend(rest, text);
            continue;
        }
        if (rest.empty()) return Entry{std::move(dir), std::move(name)};
        if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
        dir = std::move(at);
    }
    return Entry{std::move(dir), "."};
}

}  // namespace

FileDescriptor openDirectory(const std::filesystem::path& named, bool create) noexcept {
    if (!create && !guarded()) return FileDescriptor(::open(named.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    try {
        // Walked to the directory itself, so that what is opened for
        // reading is the directory the walk reached, not a name again.
        Entry at = walk(named.string() + "/", create, true);
        if (!at.dir) return FileDescriptor();
        return FileDescriptor(::openat(at.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return FileDescriptor();
    }
}

Entry entry(const std::filesystem::path& named, bool createParents, bool followLastLink) noexcept {
    try {
        return walk(named.string(), createParents, false, followLastLink);
    } catch (const std::bad_alloc&) {
        return failed(ENOMEM);
    }
}

FileDescriptor openFile(const std::filesystem::path& named, int flags, mode_t mode) noexcept {
    if (!guarded()) {
        FileDescriptor fd(::open(named.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode));
        struct stat st {};
        if (fd && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
            fd.reset();
            errno = EISDIR;
        }
        return fd;
    }
    Entry at = entry(named);
    if (!at.dir) return FileDescriptor();
    if (at.name == ".") {
        errno = EISDIR;
        return FileDescriptor();
    }
    // A file another user linked in is refused to root's own rights; as
    // that user, the kernel refuses what the user may not open itself.
    const bool ownerRule = !actingAsAnotherUser();
    auto open = [&](int how) { return openRegularFileAt(at.dir.get(), at.name, how, mode, ownerRule); };
    FileDescriptor fd = open(flags & ~O_CREAT);
    if (!fd && errno == ENOENT && (flags & O_CREAT)) {
        fd = open(flags);
        // Made meanwhile by another: opened as found.
        if (!fd && errno == EEXIST) fd = open(flags & ~O_CREAT);
    }
    return fd;
}

FileDescriptor openLogAt(int dirFd, const std::string& name, int flags, mode_t mode) noexcept {
    FileDescriptor fd = openRegularFileAt(dirFd, name, flags, mode, false);
    struct stat st {};
    if (fd && (::fstat(fd.get(), &st) != 0 || st.st_nlink > 1)) {
        fd.reset();
        errno = EMLINK;
    }
    return fd;
}

std::string whyRefused(int err) {
    switch (err) {
        case anotherUsersLink: return "it is reached through a link of another user";
        case ELOOP: return "it is reached through a loop of links, or too many links";
        case EISDIR: return "it is a directory";
        case EINVAL: return "it is not a regular file";
        case EMLINK: return "it has more than one link";
        default: return {};
    }
}

}  // namespace tesk::NamedPlace
