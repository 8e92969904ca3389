#pragma once

// The machine user as an adversary of a root server: a child process that
// keeps exchanging a planted directory and a link to a decoy outside the
// store (renameat2 RENAME_EXCHANGE) while root works, so that a path looked
// up twice meets the link the second time. Usable by unit and cross-process
// tests alike; the child can drop to the machine user first.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tesk::test {

class SwapLoop {
public:
    struct Options {
        // The user and group the child swaps as (root's stays when unset).
        std::optional<uid_t> uid;
        std::optional<gid_t> gid;
    };

    // Starts exchanging the entries a and b (both exist, on one file
    // system). Fails the test when the child cannot start.
    SwapLoop(std::filesystem::path a, std::filesystem::path b, Options options);
    SwapLoop(std::filesystem::path a, std::filesystem::path b) : SwapLoop(std::move(a), std::move(b), Options{}) {}
    ~SwapLoop();
    SwapLoop(const SwapLoop&) = delete;
    SwapLoop& operator=(const SwapLoop&) = delete;

    // Exchanges made so far.
    uint64_t swaps() const;
    // Waits until the child made at least n more exchanges than now.
    bool waitForMoreSwaps(uint64_t n, std::chrono::milliseconds limit) const;
    // Stops and reaps the child, then puts a and b back as they started.
    // Returns the number of exchanges. Safe to call twice.
    uint64_t stop();

private:
    struct Shared;
    std::filesystem::path a_, b_;
    Shared* shared_ = nullptr;
    pid_t pid_ = -1;
    bool aWasDirectory_ = false;
};

// The machine user against a name root publishes in a directory the user
// may write: a child that watches the directory (inotify) and, as soon as an
// entry of the kind appears under a name starting with `prefix`, renames it
// to "taken-<name>" and puts a link to `target` at its name, so that what
// root then does by that name meets the link.
class LinkOnArrival {
public:
    // Entries taken so far, and the last one's mode and owner as it arrived.
    struct Seen {
        uint64_t count = 0;
        mode_t mode = 0;
        uid_t uid = 0;
        gid_t gid = 0;
    };
    // kind: S_IFSOCK, S_IFDIR, ... Returns once the watch is in place; fails
    // the test when the child cannot start.
    LinkOnArrival(const std::filesystem::path& dir, const std::string& prefix, mode_t kind,
                  const std::filesystem::path& target, SwapLoop::Options options);
    ~LinkOnArrival();
    LinkOnArrival(const LinkOnArrival&) = delete;
    LinkOnArrival& operator=(const LinkOnArrival&) = delete;

    Seen seen() const;
    // Waits until more than `count` entries were taken.
    bool waitForMoreThan(uint64_t count, std::chrono::milliseconds limit) const;
    // Stops and reaps the child. Safe to call twice.
    void stop();

    static constexpr const char* takenPrefix = "taken-";

private:
    struct Shared;
    Shared* shared_ = nullptr;
    pid_t pid_ = -1;
};

// A directory at `path` (made when missing) and beside it the link
// ".<name>.swap" to the decoy: the two entries a SwapLoop exchanges.
struct PlantedSwap {
    std::filesystem::path directory, link;
};
PlantedSwap plantSwap(const std::filesystem::path& path, const std::filesystem::path& decoy);
// After an operation removed one of the two: makes the missing one again
// (a directory when the other is the link, else the link), so that the loop
// goes on. The loop cannot exchange while one is missing, so this does not
// race with it.
void replantSwap(const PlantedSwap& planted, const std::filesystem::path& decoy);

// What a tree holds, for an unchanged-before-and-after check: every entry's
// relative name, kind, mode, owner, link count, size, link target and a
// hash of a file's content. A missing tree gives "".
std::string treeFingerprint(const std::filesystem::path& dir);

// A tree outside the store that nothing may touch: a root-owned 0600 file,
// a subdirectory with a file, and a link. Made at construction.
class Decoy {
public:
    explicit Decoy(std::filesystem::path dir);
    const std::filesystem::path& path() const { return dir_; }
    // The fingerprint now equals the one taken at construction.
    bool unchanged() const { return treeFingerprint(dir_) == initial_; }
    const std::string& initial() const { return initial_; }

private:
    std::filesystem::path dir_;
    std::string initial_;
};

}  // namespace tesk::test
