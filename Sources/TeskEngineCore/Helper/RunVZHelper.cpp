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

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/MachineName.hpp"
#include "TeskEngineCore/Foundation/NamedPlace.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"

namespace tesk {

std::string RunVZHelperError::errorMessage() const {
    switch (kind_) {
        case Kind::failedChown: return "Failed to set ownership for runvz process: " + detail_;
        case Kind::failedChmod: return "Failed to set permissions for runvz process: " + detail_;
        case Kind::failedSetup: return "Failed to setup runvz process: " + detail_;
        case Kind::failedExec: return "Failed to exec runvz process.";
        case Kind::runAsRoot: return "Cannot start runvz as root.";
        case Kind::unknownMachineUser:
            if (detail_.empty())
                return std::string(GlobalConfig::Environment::Keys::vmUser) + " is empty: it must name the machine user";
            return "the machine user " + detail_ + " named in " + GlobalConfig::Environment::Keys::vmUser +
                   " does not exist";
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

// Hands over the file the logger itself writes there: walked as the
// process, so that no other user's link above the name leads root to a file
// of its own, and changed through the descriptor of the single-link regular
// file the walk opened. A link at the name is changed by no one. A name the
// walk refuses is not handed over: the returned note says why.
std::optional<std::string> handOverLog(const std::string& logFile, uid_t uid, gid_t gid) {
    ActingAsProcess self;
    NamedPlace::Entry at = NamedPlace::entry(logFile, false, false);
    if (!at.dir) {
        const int err = errno;
        if (err == ENOENT) return std::nullopt;
        std::string why = NamedPlace::whyRefused(err);
        if (why.empty()) why = errnoText(err);
        return "The log file " + logFile + " is not handed to the machine user: " + why;
    }
    if (at.name == ".") throw RunVZHelperError::failedChown(logFile);
    FileDescriptor fd = NamedPlace::openLogAt(at.dir.get(), at.name, O_RDONLY);
    if (!fd && errno == ENOENT) return std::nullopt;
    if (!fd || ::fchown(fd.get(), uid, gid) != 0) throw RunVZHelperError::failedChown(logFile);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> RunVZHelper::setProcessOwner(const std::string& user) {
    auto ids = lookupUser(user);
    if (!ids) throw RunVZHelperError::failedSetup("cannot get uid and gid");

    std::optional<std::string> note;
    if (const char* logFile = std::getenv("TESK_ENGINE_LOG_FILE")) note = handOverLog(logFile, ids->uid, ids->gid);

    if (::geteuid() == 0) {
        if (::initgroups(ids->name.c_str(), ids->gid) != 0) {
            throw RunVZHelperError::failedSetup("cannot set supplementary groups");
        }
    }
    if (::setgid(ids->gid) != 0) throw RunVZHelperError::failedSetup("cannot set gid");
    if (::setuid(ids->uid) != 0) throw RunVZHelperError::failedSetup("cannot set uid");
    return note;
}

void RunVZHelper::setBundleOwner(const GlobalConfig& layout, const std::string& user, const std::string& vmName) {
    auto ids = lookupUser(user);
    if (!ids) throw RunVZHelperError::unknownMachineUser(user);
    if (!isValidMachineName(vmName)) throw RunVZHelperError::failedSetup("invalid vm name '" + vmName + "'");
    // The entry at the name, whatever it is: a link is changed itself below.
    const std::filesystem::path bundle = MachineStore::bundlePath(layout, vmName);
    CheckedDirectory data;
    try {
        data = CheckedDirectory::openTop(layout.dataDirURL);
    } catch (const std::exception&) {
        throw RunVZHelperError::failedChown(bundle.string());
    }
    std::optional<CheckedDirectory> opened;
    try {
        opened = data.openIfPresent(vmName);
    } catch (const std::exception&) {
        // A link or a file at the name: changed itself below.
    }
    if (opened) {
        setBundleOwnerAt(user, *opened);
        return;
    }
    // Not a directory: a link is changed itself, never what it points to,
    // through the descriptor of what was looked at. Any other file (another
    // name of a file of anyone's, say) is no bundle and is not handed over.
    FileDescriptor entry(::openat(data.fd(), vmName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!entry || ::fstat(entry.get(), &st) != 0 || !S_ISLNK(st.st_mode) ||
        ::fchownat(entry.get(), "", ids->uid, ids->gid, AT_EMPTY_PATH) != 0) {
        throw RunVZHelperError::failedChown(bundle.string());
    }
    // A link has no mode of its own to set.
    throw RunVZHelperError::failedChmod(bundle.string());
}

void RunVZHelper::setBundleOwnerAt(const std::string& user, const CheckedDirectory& bundle) {
    auto ids = lookupUser(user);
    if (!ids) throw RunVZHelperError::unknownMachineUser(user);
    // Only what this process made changes hands, never a file with another
    // name elsewhere, and never through a link.
    try {
        bundle.handOverAll(Owner{ids->uid, ids->gid});
    } catch (const std::filesystem::filesystem_error& e) {
        throw RunVZHelperError::failedChown(e.path1().string());
    }
    if (::fchmod(bundle.fd(), 0700) != 0) throw RunVZHelperError::failedChmod(bundle.path().string());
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
