#include "TeskEngineCore/Foundation/PrivateSocket.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "TeskEngineCore/Foundation/FileDescriptor.hpp"

namespace tesk {

namespace {

constexpr size_t maxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

[[noreturn]] void fail(const std::string& context, int err) {
    throw std::system_error(err, std::generic_category(), context);
}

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

// The private directories beside the socket that no live process holds
// (each maker holds an flock on its own while it binds): left by one that
// was killed meanwhile.
void removeAbandonedDirectories(const std::filesystem::path& parent, const std::string& privateName) {
    std::error_code ec;
    const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != std::string(".sock-XXXXXX").size() || name.rfind(".sock-", 0) != 0) continue;
        FileDescriptor held(::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!held || ::fstat(held.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
        ::unlinkat(held.get(), privateName.c_str(), 0);
        ::rmdir(it->path().c_str());
    }
}

}  // namespace

void listenPrivatelyThenPublish(const std::filesystem::path& socketPath, mode_t mode,
                                const std::function<void(const std::string& listenPath)>& listen) {
    std::filesystem::path parent = socketPath.parent_path();
    std::string pattern = (parent / ".sock-XXXXXX").string();
    std::string privateName = "s";
    if (pattern.size() + 1 + privateName.size() > maxSocketPath) {
        listenUnderMask(socketPath, mode, listen);
        return;
    }
    removeAbandonedDirectories(parent, privateName);
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        fail("cannot make a private directory in " + (parent.empty() ? std::string(".") : parent.string()), errno);
    }
    const std::string directory = buffer.data();
    FileDescriptor held;
    const std::string listenPath = directory + "/" + privateName;
    auto cleanUp = [&] {
        ::unlink(listenPath.c_str());
        ::rmdir(directory.c_str());
    };
    try {
        // A narrow umask may have taken the owner's own rights from it.
        if (::chmod(directory.c_str(), 0700) != 0) fail("cannot set the mode of " + directory, errno);
        // Held while in use: a later start-up removes the directory only
        // once its maker is gone.
        held.reset(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (held) ::flock(held.get(), LOCK_EX | LOCK_NB);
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
