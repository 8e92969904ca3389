#include "TeskEngineCore/VM/VMInstaller.hpp"

#include <algorithm>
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
}  // namespace

VMInstaller::VMInstaller(const std::filesystem::path& url, VMRuntimeConfiguration runtimeConfiguration)
    : restoreImage_(VZMacOSRestoreImage::load(url)), runtimeConfiguration_(std::move(runtimeConfiguration)) {}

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
