#include "TeskEngineCore/Foundation/PrivateSocket.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk {

namespace {

constexpr size_t maxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

[[noreturn]] void fail(const std::string& context, int err) { throwErrno(context, err); }

// Binds the socket at its final path under a umask that leaves at most the
// mode. The umask is process-wide: another thread creating a file meanwhile
// only ever gets narrower rights, never wider.
void listenUnderMask(const std::filesystem::path& socketPath, mode_t mode,
                     const std::function<void(const std::string&)>& listen) {
    mode_t old = ::umask(~mode & 0777);
    try {
        listen(socketPath.string());
    } catch (...) {
        ::umask(old);
        throw;
    }
    ::umask(old);
    if (::chmod(socketPath.c_str(), mode) != 0) fail("cannot set the mode of " + socketPath.string(), errno);
}

constexpr const char* privatePrefix = ".sock-";
// Made under this name and locked before it takes the private name, so a
// sweep never finds a private directory whose maker has not locked it yet.
constexpr const char* unlockedPrefix = ".sockn-";
constexpr size_t randomLength = 6;

// The private directories beside the socket that no live process holds
// (each maker holds an flock on its own while it binds): left by one that
// was killed meanwhile.
void removeAbandonedDirectories(const std::filesystem::path& parent, const std::string& privateName) {
    std::error_code ec;
    const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;
    const std::string prefix = privatePrefix;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + randomLength || name.rfind(prefix, 0) != 0) continue;
        FileDescriptor held(::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!held || ::fstat(held.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Its maker may have removed it and a new one taken the name since
        // it was opened: only the directory that is locked goes.
        struct stat now {};
        if (::lstat(it->path().c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
        ::unlinkat(held.get(), privateName.c_str(), 0);
        ::rmdir(it->path().c_str());
    }
}

// A rename onto an empty directory would replace it: the name must be free.
bool renameWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
    // A file system without the flag.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// Makes a fresh private directory in parent, only this user's and already
// locked by the returned descriptor, and returns its path.
std::string makeLockedDirectory(const std::filesystem::path& parent, FileDescriptor& held) {
    const std::string base = parent.empty() ? std::string() : parent.string() + "/";
    for (int attempt = 0;; ++attempt) {
        std::string pattern = base + unlockedPrefix + std::string(randomLength, 'X');
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) {
            fail("cannot make a private directory in " + (parent.empty() ? std::string(".") : parent.string()),
                 errno);
        }
        const std::string made = buffer.data();
        const std::string directory = base + privatePrefix + made.substr(made.size() - randomLength);
        int err = 0;
        std::string context;
        // A narrow umask may have taken the owner's own rights from it.
        if (::chmod(made.c_str(), 0700) != 0) {
            err = errno;
            context = "cannot set the mode of " + made;
        } else {
            held.reset(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
                err = errno;
                context = "cannot lock " + made;
            } else if (renameWithoutReplacing(made, directory)) {
                return directory;
            } else {
                err = errno;
                context = "cannot rename " + made + " to " + directory;
            }
        }
        held.reset();
        ::rmdir(made.c_str());
        // The private name is taken by another maker's directory: draw again.
        if (err != EEXIST || attempt >= 16) fail(context, err);
    }
}

}  // namespace

void listenPrivatelyThenPublish(const std::filesystem::path& socketPath, mode_t mode,
                                const std::function<void(const std::string& listenPath)>& listen) {
    std::filesystem::path parent = socketPath.parent_path();
    const std::string privateName = "s";
    const std::string longest = (parent / (std::string(privatePrefix) + std::string(randomLength, 'X'))).string();
    if (longest.size() + 1 + privateName.size() > maxSocketPath) {
        listenUnderMask(socketPath, mode, listen);
        return;
    }
    removeAbandonedDirectories(parent, privateName);
    // Held while in use: a later start-up removes the directory only once
    // its maker is gone.
    FileDescriptor held;
    const std::string directory = makeLockedDirectory(parent, held);
    const std::string listenPath = directory + "/" + privateName;
    auto cleanUp = [&] {
        ::unlink(listenPath.c_str());
        ::rmdir(directory.c_str());
    };
    try {
        listen(listenPath);
        if (::chmod(listenPath.c_str(), mode) != 0) fail("cannot set the mode of " + listenPath, errno);
        if (::rename(listenPath.c_str(), socketPath.c_str()) != 0) {
            fail("cannot rename " + listenPath + " to " + socketPath.string(), errno);
        }
    } catch (...) {
        cleanUp();
        throw;
    }
    cleanUp();
}

}  // namespace tesk
