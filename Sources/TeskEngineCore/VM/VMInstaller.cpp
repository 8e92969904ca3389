/*
 * Installs a guest system from a restore image into a new machine. The constructor opens the image
 * once and loads it through that descriptor; createVMForInstallation then makes the machine's
 * directory and disk from what the image requires, and runInstallWithProgress runs the installer
 * on the main queue while the calling thread waits. The steps share the runtime configuration,
 * whose installed flag is saved as false before the installation and as true only after it
 * succeeded.
 */
#include "TeskEngineCore/VM/VMInstaller.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <stdexcept>

#include "Platform/Dispatch/Dispatch.hpp"
#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/NamedPlace.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"
#include "TeskEngineCore/VM/VirtualMachineConfiguration.hpp"
#include "TeskEngineCore/VM/VirtualMachineError.hpp"

namespace tesk {

using namespace platform;

namespace {
// How often a running installation looks at the caller's cancellation token.
constexpr std::chrono::milliseconds kCancellationPoll{20};

[[noreturn]] void loadFailed(const std::filesystem::path& url, const std::string& why) {
    throw VZError(VZError::Code::restoreImageLoadFailed,
                  "The restore image at " + url.string() + " could not be loaded: " + why);
}

FileDescriptor openOrFail(const std::filesystem::path& url) {
    // errno is handed on directly after the failed open, before another call can overwrite it.
    FileDescriptor fd = VMInstaller::openRestoreImage(url);
    if (!fd) loadFailed(url, "the file " + VMInstaller::whyNotOpened(errno));
    return fd;
}

// The opened image, read through its descriptor's own path (which reaches
// the file held, in this process only); failures name the image as given.
VZMacOSRestoreImage loadRestoreImage(const std::filesystem::path& url, const FileDescriptor& image) {
    const std::string through = "/proc/self/fd/" + std::to_string(image.get());
    try {
        return VZMacOSRestoreImage::load(through);
    } catch (const VZError& e) {
        std::string text = e.what();
        for (size_t at = text.find(through); at != std::string::npos; at = text.find(through, at + 1)) {
            text.replace(at, through.size(), url.string());
        }
        // The error code is kept, so callers can still tell load failures apart; only the text
        // changes.
        throw VZError(e.code(), text);
    }
}
}  // namespace

VMInstaller::VMInstaller(const std::filesystem::path& url, VMRuntimeConfiguration runtimeConfiguration)
    : VMInstaller(url, openOrFail(url), std::move(runtimeConfiguration)) {}

// restoreImage_ is read through image_, so image_ must be initialized first. The order of the
// members in the class decides that, not the order of this list.
VMInstaller::VMInstaller(const std::filesystem::path& url, FileDescriptor image,
                         VMRuntimeConfiguration runtimeConfiguration)
    : image_(std::move(image)),
      restoreImage_(loadRestoreImage(url, image_)),
      runtimeConfiguration_(std::move(runtimeConfiguration)) {}

// On failure the result is empty and errno holds the reason, which whyNotOpened puts into words.
FileDescriptor VMInstaller::openRestoreImage(const std::filesystem::path& url) noexcept {
    return NamedPlace::openFile(url, O_RDONLY);
}

// Returns the rest of a sentence whose subject is the file, as in "the file does not exist";
// callers put the subject in front.
std::string VMInstaller::whyNotOpened(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return "does not exist";
        // When acting as another user the message names that user, since the file may well be
        // readable to the one who started the process. If the lookup finds no name, the number
        // stands in, such as "501".
        case EACCES: {
            if (!actingAsAnotherUser()) return "cannot be read";
            const uid_t uid = FileSystemIdentity::current().uid;
            std::string name = std::to_string(uid);
            struct passwd entry {}, *found = nullptr;
            char buffer[4096];
            if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) name = found->pw_name;
            return "cannot be read by the machine user " + name;
        }
        case EPERM:
            return "is refused: it is not its directory owner's file";
        case EISDIR:
            return "is a directory, not a regular file";
        case EINVAL:
            return "is not a regular file";
        case NamedPlace::anotherUsersLink:
            return "is reached through a link of another user";
        case ELOOP:
            return "is reached through a loop of links, or too many links";
        default:
            return "cannot be opened: " + errnoText(err);
    }
}

// Throws `unsupported` before anything is created when the image offers no configuration for this
// host.
std::shared_ptr<VirtualMachineCore> VMInstaller::createVMForInstallation(
    std::shared_ptr<VZVirtualMachineDelegate> delegate) {
    auto requirements = restoreImage_.mostFeaturefulSupportedConfiguration();
    if (!requirements) throw VirtualMachineError(VirtualMachineError::Kind::unsupported);

    // The hardware model comes from the image and the machine identifier is made new on each call.
    // The same pair goes to the data directory and to the machine, so that what is stored matches
    // what runs.
    ImageMetadata identity(requirements->hardwareModel.dataRepresentation(),
                           VZMacMachineIdentifier().dataRepresentation());
    VirtualMachineConfiguration::createVMDataDir(runtimeConfiguration_, identity);
    VMUtil::createVMDisk(runtimeConfiguration_.diskURL(), runtimeConfiguration_.diskSizeGB);
    auto core = VirtualMachineCore::create(runtimeConfiguration_, identity, std::move(delegate));

    runtimeConfiguration_.installed = false;  // until the installation succeeds
    // The image's minimums only raise the configured values: with a minimum of 4 CPUs, 2 becomes 4
    // and 8 stays 8.
    runtimeConfiguration_.cpu = std::max(runtimeConfiguration_.cpu, requirements->minimumSupportedCPUCount);
    runtimeConfiguration_.memorySize = std::max(runtimeConfiguration_.memorySize, requirements->minimumSupportedMemorySize);
    // Saved before the installation begins, so one that fails or is killed midway leaves a machine
    // marked as not installed.
    runtimeConfiguration_.save();
    return core;
}

// Blocks until the installer has reported its end, and throws its error if there is one. A missing
// machine or an earlier cancellation throws before anything starts. The main queue must be free to
// run the block below, hence the refusal to wait on it.
void VMInstaller::runInstallWithProgress(const std::shared_ptr<VirtualMachineCore>& vm, ProgressHandler progressHandler,
                                         std::shared_ptr<const CancellationToken> cancellation) {
    auto machine = vm ? vm->vmInstance() : nullptr;
    if (!machine) throw VirtualMachineError(VirtualMachineError::Kind::missingData);
    if (isCancelled(cancellation)) throw CancellationError();
    if (RunLoop::main().isCurrent()) {
        throw std::logic_error("VMInstaller::runInstallWithProgress waits for the main queue and cannot be called on it");
    }

    // One serial queue keeps the values in order; it is drained before return.
    DispatchQueue progressQueue("install-progress");
    // Holds the queue by reference, so it must not be called once this function has returned; the
    // handler is copied into each queued block.
    auto deliver = [&progressQueue, progressHandler](double fraction) {
        progressQueue.async([progressHandler, fraction] {
            try {
                if (progressHandler) progressHandler(fraction);
            } catch (...) {
                // A failing handler never stops the installation.
            }
        });
    };

    auto installer = std::make_shared<VZMacOSInstaller>(machine, restoreImage_.url());
    // A promise cannot be copied, so the callbacks share it. An empty optional means success.
    auto done = std::make_shared<std::promise<std::optional<VZError>>>();
    auto finished = done->get_future();
    DispatchQueue::main().async([installer, deliver, done] {
        auto token = installer->progress()->observeFractionCompleted(deliver, true);
        installer->install([installer, token, done](std::optional<VZError> error) {
            // The observer goes before the promise is set: setting it lets the waiting thread
            // return and destroy progressQueue, which `deliver` still refers to.
            installer->progress()->removeObserver(token);
            done->set_value(std::move(error));
        });
    });
    bool cancelSent = false;
    // Cancelling is requested once, within about 20 ms of the token being set, and the wait then
    // goes on until the installer reports its end. An installation that still finishes without an
    // error counts as installed.
    while (finished.wait_for(kCancellationPoll) != std::future_status::ready) {
        if (!cancelSent && isCancelled(cancellation)) {
            installer->progress()->cancel();
            cancelSent = true;
        }
    }
    auto error = finished.get();
    // An empty block on the serial queue runs after all values queued before it, so the handler is
    // not called after this function returns or throws.
    progressQueue.sync([] {});
    if (error) throw *error;

    runtimeConfiguration_.installed = true;
    runtimeConfiguration_.save();
}

}  // namespace tesk
