#pragma once

// The identity a thread does its file work under.
//
// A root server (or a root command) with a machine user works in trees that
// user can write: every directory there may be swapped for a link, and any
// entry planted, between a check and a use. Checked descriptors close the
// paths the code knows of; this closes the rest. Inside an ActingAs scope the
// calling thread's file-system user, group and supplementary groups are the
// machine user's (setfsuid, setfsgid and the raw setgroups system call, all
// per thread), so the kernel refuses whatever a link or a planted chain would
// lead to outside that user's reach, and what the thread creates is the
// user's from the start. Threads started inside the scope inherit the
// identity (their credentials are copied from the starting thread); threads
// that already run, such as a pool made earlier, do not.
//
// An identity is chosen in one of three ways, and each header whose code
// switches says which it uses:
// - At the entry: a call's handler (TeskEngineAPI/CallHandler.hpp) and a
//   root command's main take the machine user's identity for the whole call
//   (ActingAs); the code below works as the thread does.
// - Stepping out: a place that must stay the process's own (a pull's
//   staging, the machines' staging, a place a root caller named) is a
//   ProcessDirectory, whose every call runs as the process; what is no
//   directory (a log file, a lock, the runner's launch) is reached inside a
//   helper's ActingAsProcess scope, which puts the process's identity back
//   until it ends.
// - By owner: the cache eviction (Image/ImageCacheManager.cpp) works on each
//   directory it meets as that directory's owner.
// A decision about whom the work serves is passed down as a value (the image
// store and its cache are told when they are made, a staging and a machine
// being made are told whom they are for), not read from the thread, so that
// moving a step into or out of a scope cannot change whose a place becomes.
// The thread is still read where the question is the thread's own: whose
// rights apply here (the side the eviction takes for each directory it
// meets, the private socket's checks), and whether this thread made what it
// finds (a directory BeneathPath made and hands over, a file a pull moved).
//
// Contract:
// - Both scopes are no-ops in a process that is not root, and ActingAs is a
//   no-op without an identity.
// - A scope restores exactly what the thread had when it began, on every
//   exit; scopes nest. A process that gave up root inside a scope (setuid)
//   keeps what that switch set: there is nothing to restore.
// - A switch the kernel refuses throws std::system_error; the thread keeps
//   the identity it had.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tesk {

struct FileSystemIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;

    // The user's uid, primary group and supplementary groups; nullopt when
    // there is no such user.
    static std::optional<FileSystemIdentity> ofUser(const std::string& name);
    // The calling thread's identity as it is now.
    static FileSystemIdentity current();
    // The process's own identity: its effective user and group and the
    // groups it started with.
    static FileSystemIdentity process();
    // The identity a root process serves for its machine user: that user's,
    // when it exists and is not the process's own user; nullopt otherwise
    // (not root, no user given, no such user).
    static std::optional<FileSystemIdentity> servedUser(const std::optional<std::string>& machineUser);

    bool operator==(const FileSystemIdentity&) const = default;
};

class ActingAs {
public:
    explicit ActingAs(const std::optional<FileSystemIdentity>& identity);
    ~ActingAs();

    ActingAs(const ActingAs&) = delete;
    ActingAs& operator=(const ActingAs&) = delete;

private:
    std::optional<FileSystemIdentity> previous_;
};

class ActingAsProcess {
public:
    ActingAsProcess();
    ~ActingAsProcess();

    ActingAsProcess(const ActingAsProcess&) = delete;
    ActingAsProcess& operator=(const ActingAsProcess&) = delete;

private:
    std::optional<FileSystemIdentity> previous_;
};

// True while the calling thread's file-system user is not the process's
// effective user (inside an ActingAs scope, or started from one).
bool actingAsAnotherUser();

}  // namespace tesk
