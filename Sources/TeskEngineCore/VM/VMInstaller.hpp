#pragma once

// Installs macOS into a new machine from a restore image: the bundle with a
// fresh identity and an empty sparse disk, the machine core, and the
// platform installer with progress and cancellation. config.json says
// "installed" only once an installation has succeeded.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Platform/RestoreImage/VZMacOSRestoreImage.hpp"
#include "TeskEngineCore/Foundation/CancellationToken.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"
#include "TeskEngineCore/VM/VirtualMachineCore.hpp"

namespace tesk {

class VMInstaller {
public:
    // The completed fraction, 0.0 to 1.0; what it raises is ignored.
    using ProgressHandler = std::function<void(double)>;

    // init(url:runtimeConfiguration:): raises the platform loader's error.
    // The restore image is opened once, without blocking (a FIFO at the
    // name is refused at once rather than waited on), accepted only as a
    // regular file on that descriptor, and read through it alone: whatever
    // is put at the name later is never seen.
    VMInstaller(const std::filesystem::path& url, VMRuntimeConfiguration runtimeConfiguration);
    // The same with the image opened already (openRestoreImage).
    VMInstaller(const std::filesystem::path& url, FileDescriptor image, VMRuntimeConfiguration runtimeConfiguration);

    // The restore image a caller named, walked from the root following no
    // other user's link (NamedPlace) and opened as a regular file only, under
    // the calling thread's identity: a root command or call with a machine
    // user opens it as that user, so that root's rights never read for the
    // user what the user cannot. Invalid with errno set.
    static FileDescriptor openRestoreImage(const std::filesystem::path& url) noexcept;
    // Why openRestoreImage failed with `err`, to follow the file's name
    // ("does not exist", "cannot be read by the machine user <name>", "is
    // not a regular file", ...), for the identity the calling thread has.
    static std::string whyNotOpened(int err);

    const platform::VZMacOSRestoreImage& restoreImage() const { return restoreImage_; }
    const VMRuntimeConfiguration& runtimeConfiguration() const { return runtimeConfiguration_; }

    // VirtualMachineError::unsupported when the host can run no configuration
    // of the image (nothing is created then); else the errors of the bundle,
    // disk, machine and config.json steps. The machine is built with the
    // given processor count and memory; config.json gets them raised to the
    // image's minimums, with installed still false.
    std::shared_ptr<VirtualMachineCore> createVMForInstallation(
        std::shared_ptr<platform::VZVirtualMachineDelegate> delegate);

    // Runs the installation on the main queue and blocks until it ends
    // (call it off the main thread). Every progress value reaches the
    // handler, in order, before this returns. On success config.json is
    // rewritten with installed true. Raises VirtualMachineError::missingData
    // without a platform machine, CancellationError when the token is
    // cancelled before the start, and the platform's error when the
    // installation fails or is cancelled while it runs. The machine is left
    // running after a success; the caller stops it.
    void runInstallWithProgress(const std::shared_ptr<VirtualMachineCore>& vm, ProgressHandler progressHandler,
                                std::shared_ptr<const CancellationToken> cancellation = nullptr);

private:
    FileDescriptor image_;
    platform::VZMacOSRestoreImage restoreImage_;
    VMRuntimeConfiguration runtimeConfiguration_;
};

}  // namespace tesk
