#include "TeskEngineCore/VM/VMInstaller.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <stdexcept>

#include "Platform/Dispatch/Dispatch.hpp"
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

FileDescriptor openRestoreImage(const std::filesystem::path& url) {
    // Non-blocking: opening a FIFO for reading would wait for a writer.
    FileDescriptor fd(::open(url.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) loadFailed(url, errno == ENOENT ? "the file does not exist" : "the file cannot be read");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) loadFailed(url, "the file does not exist");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) loadFailed(url, "the file cannot be read");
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
        throw VZError(e.code(), text);
    }
}
}  // namespace

VMInstaller::VMInstaller(const std::filesystem::path& url, VMRuntimeConfiguration runtimeConfiguration)
    : image_(openRestoreImage(url)),
      restoreImage_(loadRestoreImage(url, image_)),
      runtimeConfiguration_(std::move(runtimeConfiguration)) {}

std::shared_ptr<VirtualMachineCore> VMInstaller::createVMForInstallation(
    std::shared_ptr<VZVirtualMachineDelegate> delegate) {
    auto requirements = restoreImage_.mostFeaturefulSupportedConfiguration();
    if (!requirements) throw VirtualMachineError(VirtualMachineError::Kind::unsupported);

    ImageMetadata identity(requirements->hardwareModel.dataRepresentation(),
                           VZMacMachineIdentifier().dataRepresentation());
    VirtualMachineConfiguration::createVMDataDir(runtimeConfiguration_, identity);
    VMUtil::createVMDisk(runtimeConfiguration_.diskURL(), runtimeConfiguration_.diskSizeGB);
    auto core = VirtualMachineCore::create(runtimeConfiguration_, identity, std::move(delegate));

    runtimeConfiguration_.installed = false;  // until the installation succeeds
    runtimeConfiguration_.cpu = std::max(runtimeConfiguration_.cpu, requirements->minimumSupportedCPUCount);
    runtimeConfiguration_.memorySize = std::max(runtimeConfiguration_.memorySize, requirements->minimumSupportedMemorySize);
    runtimeConfiguration_.save();
    return core;
}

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
    auto done = std::make_shared<std::promise<std::optional<VZError>>>();
    auto finished = done->get_future();
    DispatchQueue::main().async([installer, deliver, done] {
        auto token = installer->progress()->observeFractionCompleted(deliver, true);
        installer->install([installer, token, done](std::optional<VZError> error) {
            installer->progress()->removeObserver(token);
            done->set_value(std::move(error));
        });
    });
    bool cancelSent = false;
    while (finished.wait_for(kCancellationPoll) != std::future_status::ready) {
        if (!cancelSent && isCancelled(cancellation)) {
            installer->progress()->cancel();
            cancelSent = true;
        }
    }
    auto error = finished.get();
    progressQueue.sync([] {});
    if (error) throw *error;

    runtimeConfiguration_.installed = true;
    runtimeConfiguration_.save();
}

}  // namespace tesk
