#pragma once

// A directory that is the process's own, whatever identity the calling
// thread works under.
//
// A root server with a machine user does its file work as that user, but
// some places must stay the process's: a pull's staging (what a registry
// sent, before it is trusted), an import's lock and its own directory, the
// machines' staging, a place a root caller named. Declaring such a place a
// ProcessDirectory says whose it is: every operation on it, and on whatever
// is opened or made below it, runs under the process's identity
// (ActingAsProcess for the one call), and its descriptor is reached only
// through asProcess, so no call can act on it as the machine user by being
// moved into or out of a scope.
//
// Contract:
// - Each member does what the CheckedDirectory member of the same name does
//   (BeneathPath.hpp: the same resolution, errors and messages), under the
//   process's identity; outside a root process that is the thread's own.
// - makeOwned takes a place over for the process's effective user: a
//   component of any other owner is removed and made again.
// - A CheckedDirectory passed in (the other end of a rename) is used through
//   its descriptor by the same call, as the process.
// - asProcess runs the given work as the process with the inner directory.
//   The work's result may not take the directory out (a CheckedDirectory, a
//   ProcessDirectory, a descriptor number, or a pointer or optional of
//   them): such a call does not compile. Files the work opened may leave.
//   Nor may the work copy the directory into what it captured, which no
//   type can see.
// - openIfPresentForCaller is the one way a directory below leaves: opened
//   as the process, used by the caller as whoever its thread works as.
// - forOpenedFiles runs work that needs the process's identity, not the
//   directory, on files of it already open (a mode set, a reopen).

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"

namespace tesk {

class ProcessDirectory;

namespace process_directory_detail {

// Whether a value of T carries a directory out of the work that made it.
template <typename T>
struct CarriesDirectory
    : std::bool_constant<std::is_same_v<T, CheckedDirectory> || std::is_same_v<T, ProcessDirectory> ||
                         std::is_same_v<T, int>> {};
template <typename T>
struct CarriesDirectory<T*> : CarriesDirectory<std::remove_cv_t<T>> {};
template <typename T>
struct CarriesDirectory<std::optional<T>> : CarriesDirectory<T> {};

}  // namespace process_directory_detail

// Work whose result leaves the directory inside the call.
template <typename Work, typename... Args>
concept KeepsDirectoryInside =
    std::is_invocable_v<Work, Args...> &&
    !process_directory_detail::CarriesDirectory<std::remove_cvref_t<std::invoke_result_t<Work, Args...>>>::value;

class ProcessDirectory {
public:
    ProcessDirectory() = default;
    // Declares an opened directory the process's.
    explicit ProcessDirectory(CheckedDirectory directory) : dir_(std::move(directory)) {}

    ProcessDirectory(ProcessDirectory&&) noexcept = default;
    ProcessDirectory& operator=(ProcessDirectory&&) noexcept = default;

    // The trusted top opened by its path as the process (CheckedDirectory::openTop).
    static ProcessDirectory openTop(const std::filesystem::path& path);
    // A directory a caller named, walked from the root as the process
    // (NamedPlace::openDirectory); with `create`, what is missing is made.
    // Throws "refusing a link of another user" for a link of another user.
    static ProcessDirectory openNamed(const std::filesystem::path& named, bool create);

    const std::filesystem::path& path() const noexcept { return dir_.path(); }
    explicit operator bool() const noexcept { return static_cast<bool>(dir_); }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return dir_ / relative; }
    ProcessDirectory duplicate() const;

    ProcessDirectory open(const std::filesystem::path& relative) const;
    std::optional<ProcessDirectory> openIfPresent(const std::filesystem::path& relative) const;
    ProcessDirectory make(const std::filesystem::path& relative, mode_t mode = 0755) const;
    ProcessDirectory makeOwned(const std::filesystem::path& relative, mode_t mode = 0755,
                               mode_t lastMode = 0700) const;
    ProcessDirectory makeExclusive(const std::string& name, mode_t mode = 0700) const;
    // A directory made here for another identity: made by the process (the
    // identity may not write here), then handed to it through its descriptor.
    CheckedDirectory makeExclusiveFor(const std::string& name, const FileSystemIdentity& identity,
                                      mode_t mode = 0755) const;

    std::optional<struct stat> status(const std::string& name) const;
    std::vector<std::string> names() const;

    // openat of `name` with O_NOFOLLOW and O_CLOEXEC added; invalid with
    // errno set.
    FileDescriptor openEntry(const std::string& name, int flags, mode_t mode = 0) const;
    // openBundleFileAt of `name`: a regular file only; invalid with errno set.
    FileDescriptor openFile(const std::string& name, int flags, mode_t mode = 0644) const;
    // fchmod of this directory.
    void setMode(mode_t mode) const;

    void rename(const std::string& name, const ProcessDirectory& to, const std::string& toName,
                unsigned flags = 0) const;
    void rename(const std::string& name, const CheckedDirectory& to, const std::string& toName,
                unsigned flags = 0) const;
    // CheckedDirectory::exchangeIfHolding, as the process.
    bool exchangeIfHolding(const std::string& name, const CheckedDirectory& to, const std::string& toName,
                           const CheckedDirectory& checked, const std::string& spare,
                           const std::function<void()>& exchanged = {}) const;
    void unlink(const std::string& name) const;
    // unlinkat that reports nothing: for clean-ups whose failure costs nothing.
    void unlinkQuietly(const std::string& name) const noexcept;
    bool removeTree(const std::string& name) const;
    // `held` at `name` removed, and nothing another user put there since:
    // CheckedDirectory::removeHeld.
    bool removeHeld(const std::string& name, const ProcessDirectory& held) const;
    void removeContents() const;

    template <typename Work>
        requires KeepsDirectoryInside<Work, const CheckedDirectory&>
    decltype(auto) asProcess(Work&& work) const {
        ActingAsProcess self;
        return std::forward<Work>(work)(static_cast<const CheckedDirectory&>(dir_));
    }

    template <typename Work>
        requires KeepsDirectoryInside<Work>
    decltype(auto) forOpenedFiles(Work&& work) const {
        ActingAsProcess self;
        return std::forward<Work>(work)();
    }

    // The directory at `relative`, opened as the process and handed out to
    // be used as the caller, who works on what is in it as itself; nullopt
    // when nothing is there.
    std::optional<CheckedDirectory> openIfPresentForCaller(const std::filesystem::path& relative) const;

    // The trusted top when it exists (CheckedDirectory::openTopIfPresent).
    static std::optional<ProcessDirectory> openTopIfPresent(const std::filesystem::path& path);
    // A place taken over for the process below a directory that is not
    // declared its own (a pull's staging below the store's tmp/): makeOwned,
    // from that directory's descriptor.
    static ProcessDirectory makeOwnedIn(const CheckedDirectory& parent, const std::filesystem::path& relative,
                                        mode_t mode = 0755, mode_t lastMode = 0700);
    // The directory `name` of such a directory, opened from its descriptor
    // as the process (openIfPresent: never through a link); nullopt when
    // nothing is there. Whether it is the process's own is the caller's to
    // check before anything is changed in it (a sweep of tmp/).
    static std::optional<ProcessDirectory> openIfPresentIn(const CheckedDirectory& parent, const std::string& name);
    void removeDirectory(const std::string& name) const;

private:
    CheckedDirectory dir_;
};

}  // namespace tesk
