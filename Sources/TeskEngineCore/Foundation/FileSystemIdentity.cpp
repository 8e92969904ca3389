#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tesk {
namespace {

std::vector<gid_t> threadGroups() {
    // The raw calls: glibc's setgroups changes every thread of the process,
    // and its getgroups is the thread's own only by accident of its build.
    for (;;) {
        const long count = ::syscall(SYS_getgroups, 0, nullptr);
        if (count < 0) throw std::system_error(errno, std::generic_category(), "cannot read the thread's groups");
        std::vector<gid_t> groups(static_cast<size_t>(count));
        const long read = ::syscall(SYS_getgroups, groups.size(), groups.data());
        if (read >= 0) {
            groups.resize(static_cast<size_t>(read));
            std::sort(groups.begin(), groups.end());
            return groups;
        }
        if (errno != EINVAL) throw std::system_error(errno, std::generic_category(), "cannot read the thread's groups");
    }
}

// The groups the process started with, read before any thread switches.
const std::vector<gid_t> startGroups = threadGroups();

uid_t currentFsuid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t currentFsgid() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

void setGroups(const std::vector<gid_t>& groups) {
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot set the thread's groups");
    }
}

// setfsuid and setfsgid report no error: each switch is read back.
void applyUnchecked(const FileSystemIdentity& to) {
    setGroups(to.groups);
    ::setfsgid(to.gid);
    if (currentFsgid() != to.gid) {
        throw std::system_error(EPERM, std::generic_category(), "cannot set the thread's file-system group");
    }
    ::setfsuid(to.uid);
    if (currentFsuid() != to.uid) {
        throw std::system_error(EPERM, std::generic_category(), "cannot set the thread's file-system user");
    }
}

void apply(const FileSystemIdentity& to, const FileSystemIdentity& from) {
    try {
        applyUnchecked(to);
    } catch (...) {
        try {
            applyUnchecked(from);
        } catch (...) {
            // The first failure is the one to report; the thread is left
            // with what the kernel accepted of either.
        }
        throw;
    }
}

// Restoring runs in destructors: a kernel that refused to give back what it
// gave a moment ago leaves a thread nobody can trust, so the process ends.
void restore(const FileSystemIdentity& to) noexcept {
    try {
        applyUnchecked(to);
    } catch (...) {
        std::terminate();
    }
}

}  // namespace

std::optional<FileSystemIdentity> FileSystemIdentity::ofUser(const std::string& name) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (!found) return std::nullopt;
    FileSystemIdentity identity{found->pw_uid, found->pw_gid, {}};
    int count = 16;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count) + 16);
        count = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<size_t>(count));
    // The kernel keeps a thread's groups sorted; so do we, so that
    // identities compare by their sets.
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    identity.groups = std::move(groups);
    return identity;
}

FileSystemIdentity FileSystemIdentity::current() { return {currentFsuid(), currentFsgid(), threadGroups()}; }

FileSystemIdentity FileSystemIdentity::process() { return {::geteuid(), ::getegid(), startGroups}; }

std::optional<FileSystemIdentity> FileSystemIdentity::servedUser(const std::optional<std::string>& machineUser) {
    if (::geteuid() != 0 || !machineUser) return std::nullopt;
    auto identity = ofUser(*machineUser);
    if (!identity || identity->uid == ::geteuid()) return std::nullopt;
    return identity;
}

ActingAs::ActingAs(const std::optional<FileSystemIdentity>& identity) {
    if (!identity || ::geteuid() != 0) return;
    FileSystemIdentity now = FileSystemIdentity::current();
    if (now == *identity) return;
    apply(*identity, now);
    previous_ = std::move(now);
}

// A process that switched its users meanwhile (a root command turning into
// the machine user before it runs the machine) has no identity to go back
// to: the switch set the thread's file-system user, group and groups anew.
ActingAs::~ActingAs() {
    if (previous_ && ::geteuid() == 0) restore(*previous_);
}

ActingAsProcess::ActingAsProcess() {
    if (::geteuid() != 0) return;
    FileSystemIdentity now = FileSystemIdentity::current();
    const FileSystemIdentity own = FileSystemIdentity::process();
    if (now == own) return;
    apply(own, now);
    previous_ = std::move(now);
}

ActingAsProcess::~ActingAsProcess() {
    if (previous_ && ::geteuid() == 0) restore(*previous_);
}

bool actingAsAnotherUser() { return currentFsuid() != ::geteuid(); }

}  // namespace tesk
