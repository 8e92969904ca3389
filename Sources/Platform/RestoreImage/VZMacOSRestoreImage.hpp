#pragma once

// A macOS restore image of the simulated platform: a file of our own format
// (FORMAT.txt beside this header), its configuration requirements, and the
// installer that puts it on a machine's disk with observable progress.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Virtualization/VZError.hpp"
#include "Platform/Virtualization/VZMachineIdentity.hpp"
#include "Platform/Virtualization/VZSettings.hpp"
#include "Platform/Virtualization/VZVirtualMachine.hpp"

namespace tesk::platform {

struct VZMacOSConfigurationRequirements {
    VZMacHardwareModel hardwareModel;
    int64_t minimumSupportedCPUCount;
    uint64_t minimumSupportedMemorySize;  // bytes
};

class VZMacOSRestoreImage {
public:
    static constexpr const char* magicLine = "TESK-RESTORE-IMAGE 1";

    // Throws VZError (restoreImageLoadFailed) when the file is missing,
    // unreadable or not a restore image.
    static VZMacOSRestoreImage load(const std::filesystem::path& url);

    // The file's bytes for these contents: the magic line and one line of
    // JSON (compact).
    static std::string encode(const nlohmann::json& contents);

    const std::filesystem::path& url() const { return url_; }
    const VZSettings::Version& operatingSystemVersion() const { return operatingSystemVersion_; }
    // As written in the file ("14.1"), which the installed disk reports.
    const std::string& operatingSystemVersionText() const { return operatingSystemVersionText_; }
    const std::string& buildVersion() const { return buildVersion_; }
    std::chrono::milliseconds installDuration() const { return installDuration_; }
    std::optional<double> failAtFraction() const { return failAtFraction_; }

    // nullopt when this host cannot run the image: a hardware model it does
    // not support, or minimums above its limits.
    std::optional<VZMacOSConfigurationRequirements> mostFeaturefulSupportedConfiguration() const;

private:
    VZMacOSRestoreImage() = default;

    std::filesystem::path url_;
    VZSettings::Version operatingSystemVersion_;
    std::string operatingSystemVersionText_;
    std::string buildVersion_;
    uint32_t hardwareModelRevision_ = 0;
    int64_t minimumCPUCount_ = 1;
    uint64_t minimumMemorySize_ = 0;
    std::chrono::milliseconds installDuration_{0};
    std::optional<double> failAtFraction_;
};

// How much of an operation is done, observable from other threads.
class VZProgress {
public:
    using Observer = std::function<void(double fractionCompleted)>;

    double fractionCompleted() const;
    // The observer runs on the thread that changes the fraction (and at once
    // with the current value when `initial`); never under the progress's lock.
    uint64_t observeFractionCompleted(Observer observer, bool initial);
    void removeObserver(uint64_t token);

    // Cancelling aborts the operation the progress belongs to.
    void cancel();
    bool isCancelled() const;

    // For the operation that owns the progress.
    void setFractionCompleted(double fraction);
    void setCancellationHandler(std::function<void()> handler);

private:
    mutable std::mutex mutex_;
    double fraction_ = 0.0;
    bool cancelled_ = false;
    uint64_t nextToken_ = 1;
    std::map<uint64_t, Observer> observers_;
    std::function<void()> cancellationHandler_;
};

class VZMacOSInstaller {
public:
    // The machine must be stopped when install() is called.
    VZMacOSInstaller(std::shared_ptr<VZVirtualMachine> virtualMachine, std::filesystem::path restoreImageURL);

    const std::shared_ptr<VZProgress>& progress() const { return progress_; }
    const std::shared_ptr<VZVirtualMachine>& virtualMachine() const { return virtualMachine_; }

    // Call on the machine's queue; completes there once. During the
    // installation the machine is running; afterwards it stays running (its
    // owner stops it) on success and is stopped on failure. Success marks
    // the machine's first disk installed with the image's version. Fails
    // with installationFailed at the image's fail-at fraction and with
    // operationCancelled when the progress is cancelled.
    void install(VZVirtualMachine::Completion completion);

private:
    std::shared_ptr<VZVirtualMachine> virtualMachine_;
    std::filesystem::path restoreImageURL_;
    std::shared_ptr<VZProgress> progress_;
};

}  // namespace tesk::platform
