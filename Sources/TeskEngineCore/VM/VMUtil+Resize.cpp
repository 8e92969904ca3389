/*
 * Keeps one process-wide space check, installed by the setter and run before a disk grows, with a
 * mutex guarding its replacement.
 */
#include <mutex>
#include <stdexcept>

#include "TeskEngineCore/VM/VMUtil.hpp"

namespace tesk {

namespace {
std::mutex checkMutex;
VMUtil::ResizeSpaceCheck& installedCheck() {
    static VMUtil::ResizeSpaceCheck check;
    return check;
}
}  // namespace

void VMUtil::setResizeSpaceCheck(ResizeSpaceCheck check) {
    std::lock_guard lock(checkMutex);
    installedCheck() = std::move(check);
}

void VMUtil::freeSpaceForResize(const std::filesystem::path& vmImageURL, uint64_t newImageSize, uint64_t bufferSize) {
    ResizeSpaceCheck check;
    {
        // Copies the check under the lock and calls it after release, so a slow check does not
        // block the setter.
        std::lock_guard lock(checkMutex);
        check = installedCheck();
    }
    // A disk never grows unchecked.
    if (!check) throw std::logic_error("no space check for resizing is installed");
    check(vmImageURL, newImageSize, bufferSize);
}

}  // namespace tesk
