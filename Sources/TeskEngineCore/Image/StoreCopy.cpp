#include "TeskEngineCore/Image/StoreCopy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Image/DurableFiles.hpp"
#include "TeskEngineCore/Image/ImageBundleError.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"

namespace tesk::imagestore {

namespace fs = std::filesystem;

namespace {

std::function<void()>& checkedHook() {
    static std::function<void()> hook;
    return hook;
}

// What Copies killed before their swap left beside a destination: hidden
// directories, often gigabytes, that no listing shows. A running Copy holds
// its partial (ContentInUse), so it stays.
void sweepDeadCopies(const CheckedDirectory& parent) {
    for (const auto& name : parent.names()) {
        if (!isCopyLeftover(name)) continue;
        try {
            auto st = parent.status(name);
            if (!st || !S_ISDIR(st->st_mode)) continue;
            const std::optional<FileDescriptor> held = holdForRemoval(parent, name);
            if (!held) continue;
            parent.removeTree(name);
        } catch (const fs::filesystem_error& error) {
            // Another Copy removed it first, or it cannot go: this Copy goes on.
            if (auto logger = TeskEngineCoreLogger::shared().logger(); logger && !vanished(error.code())) {
                logger->error("cannot remove what a copy left " + error.path1().string());
            }
        }
    }
}

}  // namespace

void removeIfEmpty(const CheckedDirectory& parent, const std::string& name) {
    if (::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) == 0) return;
    if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT || errno == ENOTDIR) return;
    throwErrno("cannot remove", parent / name);
}

MadeDirectories::MadeDirectories(const fs::path& imageDir, const fs::path& path) : imageDir_(imageDir) {
    fs::path relative;
    std::optional<CheckedDirectory> current;
    try {
        relative = relativeBeneath(imageDir, path);
        current = CheckedDirectory::openTopIfPresent(imageDir);
    } catch (const fs::filesystem_error&) {
        // Not below the image directory, or none to walk: nothing of the
        // store's own is made.
        return;
    }
    if (!current) return;
    for (const auto& part : relative) {
        if (part.empty() || part == ".") continue;
        if (!missing_.empty()) {
            missing_ /= part;
            continue;
        }
        try {
            if (auto next = current->openIfPresent(part)) {
                existing_ /= part;
                current = std::move(*next);
                continue;
            }
        } catch (const fs::filesystem_error&) {
            // A link or a file on the way: the make fails there itself.
            return;
        }
        missing_ = part;
    }
}

void MadeDirectories::removeEmpty() const noexcept {
    if (missing_.empty()) return;
    try {
        std::vector<std::string> parts;
        for (const auto& part : missing_) parts.push_back(part.string());
        while (!parts.empty()) {
            fs::path parent = existing_;
            for (size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
            const CheckedDirectory top = CheckedDirectory::openTop(imageDir_);
            std::optional<CheckedDirectory> dir = parent.empty() ? std::optional(top.duplicate())
                                                                 : top.openIfPresent(parent);
            if (!dir) return;
            if (::unlinkat(dir->fd(), parts.back().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return;
            parts.pop_back();
        }
    } catch (const std::exception&) {
        // The call's own failure is the one to report.
    }
}

std::string displacedName(const std::string& name) {
    const std::string suffix = ".displaced-" + uniqueSuffix();
    // The image's name cut to fit one name's bytes, at a character's start:
    // a parking rename that fails for its length would leave what it parks
    // where it was.
    size_t kept = std::min(name.size(), NAME_MAX - 1 - suffix.size());
    while (kept > 0 && kept < name.size() && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) --kept;
    return "." + name.substr(0, kept) + suffix;
}

bool isCopyLeftover(const std::string& name) {
    constexpr std::string_view kind = ".copy-";
    if (name.size() < 2 || name.front() != '.') return false;
    const size_t at = name.rfind(kind);
    if (at == std::string::npos || at == 0) return false;
    const std::string suffix = name.substr(at + kind.size());
    return suffix.size() == 16 && suffix.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::unique_ptr<ContentInUse> replaceDirectoryWithCopy(const fs::path& imageDir, const CheckedDirectory& source,
                                                       const fs::path& destContent, bool contentName) {
    const CheckedEntry dest = ImageUtil::storeEntry(destContent, {imageDir});
    sweepDeadCopies(dest.parent);
    removeIfEmpty(dest.parent, dest.name);
    HeldDirectory partial =
        makeHeldDirectory(dest.parent, [&] { return "." + dest.name + ".copy-" + uniqueSuffix(); });
    auto dropPartial = [&] {
        try {
            dest.parent.removeTree(partial.name);
        } catch (const fs::filesystem_error&) {
            // The copy's own failure is the one to report; the next Copy
            // here sweeps the partial.
        }
    };
    try {
        ImageUtil::copyContents(source, partial.directory);
        DurableFiles::syncTree(partial.directory);
    } catch (...) {
        dropPartial();
        throw;
    }
    // What is replaced goes in one exchange: the name holds the old copy or
    // the new, never nothing, and the old one is left at the partial's name.
    // At an image's name that is the whole image checked through the
    // directory opened once, and nothing put in its place since.
    const auto st = dest.parent.status(dest.name);
    const bool replacingContent = st && contentName;
    std::optional<CheckedDirectory> checked;
    if (st && !contentName && S_ISDIR(st->st_mode)) {
        try {
            CheckedDirectory there = dest.parent.open(dest.name);
            if (holdsWholeContent(there)) checked = std::move(there);
        } catch (const fs::filesystem_error&) {
            // Gone or swapped meanwhile: nothing whole to replace.
        }
    }
    if (checkedHook()) checkedHook()();
    try {
        try {
            if (checked) {
                if (!dest.parent.exchangeIfHolding(partial.name, dest.parent, dest.name, *checked,
                                                   displacedName(dest.name))) {
                    throw ImageBundleError::alreadyExists(dest.path().string());
                }
            } else {
                dest.parent.rename(partial.name, dest.parent, dest.name,
                                   replacingContent ? RENAME_EXCHANGE : RENAME_NOREPLACE);
            }
        } catch (const fs::filesystem_error& error) {
            if (error.code() == std::errc::file_exists || error.code() == std::errc::directory_not_empty ||
                (checked && error.code() == std::errc::no_such_file_or_directory)) {
                throw ImageBundleError::alreadyExists(dest.path().string());
            }
            throw;
        }
        DurableFiles::syncDirectory(dest.parent);
    } catch (...) {
        dropPartial();
        throw;
    }
    if (replacingContent || checked) {
        try {
            // The image checked by its own descriptor, whatever bears the
            // partial's name by now.
            if (checked) {
                dest.parent.removeHeld(partial.name, *checked);
            } else {
                dest.parent.removeTree(partial.name);
            }
        } catch (const fs::filesystem_error& error) {
            // The copy is in place; what is left is hidden, never listed,
            // and the next Copy here sweeps it.
            if (auto logger = TeskEngineCoreLogger::shared().logger()) {
                logger->error("cannot remove the replaced copy " + error.path1().string());
            }
        }
    }
    return std::move(partial.inUse);
}

void setCopyCheckedHookForTesting(std::function<void()> hook) { checkedHook() = std::move(hook); }

}  // namespace tesk::imagestore
