#include "TeskEngineCore/Helper/RunVZHelper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/MachineName.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"

namespace tesk {

std::string RunVZHelperError::errorMessage() const {
    switch (kind_) {
        case Kind::failedChown: return "Failed to set ownership for runvz process: " + detail_;
        case Kind::failedChmod: return "Failed to set permissions for runvz process: " + detail_;
        case Kind::failedSetup: return "Failed to setup runvz process: " + detail_;
        case Kind::failedExec: return "Failed to exec runvz process.";
        case Kind::runAsRoot: return "Cannot start runvz as root.";
    }
    return {};
}

namespace {

struct UserIDs {
    uid_t uid;
    gid_t gid;
    std::string name;
};

std::optional<UserIDs> lookupUser(const std::string& user) {
    struct passwd pwd {};
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    while (true) {
        int rc = getpwnam_r(user.c_str(), &pwd, buf.data(), buf.size(), &result);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !result) return std::nullopt;
        return UserIDs{pwd.pw_uid, pwd.pw_gid, pwd.pw_name};
    }
}

// Hands every entry below the open directory to the user, in listing order,
// entering subdirectories only through descriptors opened without following
// links. Throws failedChown with the first entry that cannot be changed.
void chownTree(int dirFd, const std::filesystem::path& dirPath, const UserIDs& ids) {
    int listFd = ::dup(dirFd);
    if (listFd < 0) return;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return;
    }
    struct DirCloser {
        DIR* d;
        ~DirCloser() { ::closedir(d); }
    } closer{dir};
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::filesystem::path entryPath = dirPath / name;
        if (::fchownat(dirFd, name.c_str(), ids.uid, ids.gid, AT_SYMLINK_NOFOLLOW) != 0) {
            throw RunVZHelperError::failedChown(entryPath.string());
        }
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        FileDescriptor child(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.get() < 0) continue;  // an unlistable directory has no entries to walk
        chownTree(child.get(), entryPath, ids);
    }
}

}  // namespace

void RunVZHelper::setProcessOwner(const std::string& user) {
    auto ids = lookupUser(user);
    if (!ids) throw RunVZHelperError::failedSetup("cannot get uid and gid");

    if (const char* logFile = std::getenv("TESK_ENGINE_LOG_FILE")) {
        struct stat st {};
        if (::lstat(logFile, &st) == 0) {
            // Only a regular file, reached without following a link, changes
            // owner, and through the descriptor that was checked.
            FileDescriptor fd(::open(logFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
            struct stat opened {};
            if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
                ::fchown(fd.get(), ids->uid, ids->gid) != 0) {
                throw RunVZHelperError::failedChown(logFile);
            }
        }
    }

    if (::geteuid() == 0) {
        if (::initgroups(ids->name.c_str(), ids->gid) != 0) {
            throw RunVZHelperError::failedSetup("cannot set supplementary groups");
        }
    }
    if (::setgid(ids->gid) != 0) throw RunVZHelperError::failedSetup("cannot set gid");
    if (::setuid(ids->uid) != 0) throw RunVZHelperError::failedSetup("cannot set uid");
}

void RunVZHelper::setBundleOwner(const GlobalConfig& layout, const std::string& user, const std::string& vmName) {
    auto ids = lookupUser(user);
    if (!ids) throw RunVZHelperError::failedSetup("cannot get uid and gid");
    if (!isValidMachineName(vmName)) throw RunVZHelperError::failedSetup("invalid vm name '" + vmName + "'");
    setBundleOwnerAt(user, VMUtil::vmDataDirURL(layout, vmName));
}

void RunVZHelper::setBundleOwnerAt(const std::string& user, const std::filesystem::path& bundle) {
    auto ids = lookupUser(user);
    if (!ids) throw RunVZHelperError::failedSetup("cannot get uid and gid");
    // The walk comes first and the directory itself last, so the user gains
    // the bundle only once everything in it is theirs.
    FileDescriptor top(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (top.get() >= 0) {
        chownTree(top.get(), bundle, *ids);
        if (::fchown(top.get(), ids->uid, ids->gid) != 0) throw RunVZHelperError::failedChown(bundle.string());
        if (::fchmod(top.get(), 0700) != 0) throw RunVZHelperError::failedChmod(bundle.string());
        return;
    }
    // Not a directory that can be opened (missing, a link, a file): change the
    // path itself, never what a link points to.
    if (::fchownat(AT_FDCWD, bundle.c_str(), ids->uid, ids->gid, AT_SYMLINK_NOFOLLOW) != 0) {
        throw RunVZHelperError::failedChown(bundle.string());
    }
    if (::fchmodat(AT_FDCWD, bundle.c_str(), 0700, AT_SYMLINK_NOFOLLOW) != 0) {
        throw RunVZHelperError::failedChmod(bundle.string());
    }
}

void RunVZHelper::exec(const std::string& executablePath, const std::vector<std::string>& args) {
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    argv.reserve(copies.size() + 1);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(executablePath.c_str(), argv.data());
    throw RunVZHelperError::failedExec();
}

}  // namespace tesk
