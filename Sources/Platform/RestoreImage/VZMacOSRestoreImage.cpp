#include "Platform/RestoreImage/VZMacOSRestoreImage.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Virtualization/VZSimulatedGuest.hpp"
#include "Platform/Virtualization/VZVirtualMachineConfiguration.hpp"

namespace tesk::platform {

namespace {

constexpr int kProgressSteps = 20;

// The description line is a small JSON object; nothing near this long.
constexpr size_t kDescriptionLimit = 64 * 1024;

// One line of at most `limit` bytes before its line feed, into `line`
// without the line feed; false when the stream ends first or the line is
// longer (then no more than `limit` + 1 bytes have been read).
bool readLine(std::istream& in, size_t limit, std::string& line) {
    line.clear();
    char c;
    while (in.get(c)) {
        if (c == '\n') return true;
        if (line.size() == limit) return false;
        line.push_back(c);
    }
    return false;
}

[[noreturn]] void loadFailed(const std::filesystem::path& url, const std::string& why) {
    throw VZError(VZError::Code::restoreImageLoadFailed,
                  "The restore image at " + url.string() + " could not be loaded: " + why);
}

}  // namespace

std::string VZMacOSRestoreImage::encode(const nlohmann::json& contents) {
    return std::string(magicLine) + "\n" + contents.dump() + "\n";
}

VZMacOSRestoreImage VZMacOSRestoreImage::load(const std::filesystem::path& url) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(url, ec)) loadFailed(url, "the file does not exist");
    std::ifstream in(url, std::ios::binary);
    if (!in) loadFailed(url, "the file cannot be read");
    // Only the first two lines count, each read up to a fixed length: the
    // padding, or a file that is one endless line, is never read whole.
    const std::string_view expected(magicLine);
    std::string magic, line;
    if (!readLine(in, expected.size(), magic) || magic != expected) loadFailed(url, "not a restore image");
    if (!readLine(in, kDescriptionLimit, line)) loadFailed(url, "the description is missing or too long");
    auto json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_discarded() || !json.is_object()) loadFailed(url, "the description is not a JSON object");

    VZMacOSRestoreImage image;
    image.url_ = url;
    auto version = json.find("osVersion");
    if (version == json.end() || !version->is_string()) loadFailed(url, "\"osVersion\" must be a text");
    auto parsed = VZSettings::Version::parse(version->get<std::string>());
    if (!parsed) loadFailed(url, "\"osVersion\" is not a version");
    image.operatingSystemVersion_ = *parsed;
    image.operatingSystemVersionText_ = version->get<std::string>();
    if (auto build = json.find("buildVersion"); build != json.end()) {
        if (!build->is_string()) loadFailed(url, "\"buildVersion\" must be a text");
        image.buildVersion_ = build->get<std::string>();
    }
    auto unsignedMember = [&](const char* key, bool required, uint64_t fallback) -> uint64_t {
        auto it = json.find(key);
        if (it == json.end() || it->is_null()) {
            if (required) loadFailed(url, std::string("\"") + key + "\" is missing");
            return fallback;
        }
        if (!it->is_number_unsigned()) loadFailed(url, std::string("\"") + key + "\" must be a non-negative integer");
        return it->get<uint64_t>();
    };
    uint64_t revision = unsignedMember("hardwareModelRevision", true, 0);
    if (revision > UINT32_MAX) loadFailed(url, "\"hardwareModelRevision\" is out of range");
    image.hardwareModelRevision_ = static_cast<uint32_t>(revision);
    uint64_t cpus = unsignedMember("minimumCPUCount", false, 1);
    if (cpus < 1 || cpus > uint64_t(INT64_MAX)) loadFailed(url, "\"minimumCPUCount\" is out of range");
    image.minimumCPUCount_ = static_cast<int64_t>(cpus);
    image.minimumMemorySize_ = unsignedMember("minimumMemorySize", false, 2ull << 30);
    image.installDuration_ = std::chrono::milliseconds(unsignedMember("installTimeMs", false, 0));
    if (auto fail = json.find("failAtFraction"); fail != json.end() && !fail->is_null()) {
        if (!fail->is_number() || fail->get<double>() < 0 || fail->get<double>() > 1) {
            loadFailed(url, "\"failAtFraction\" must be a number from 0 to 1");
        }
        image.failAtFraction_ = fail->get<double>();
    }
    return image;
}

std::optional<VZMacOSConfigurationRequirements> VZMacOSRestoreImage::mostFeaturefulSupportedConfiguration() const {
    VZMacHardwareModel model(hardwareModelRevision_);
    if (!model.isSupported()) return std::nullopt;
    if (minimumCPUCount_ > VZVirtualMachineConfiguration::maximumAllowedCPUCount()) return std::nullopt;
    if (minimumMemorySize_ > VZVirtualMachineConfiguration::maximumAllowedMemorySize()) return std::nullopt;
    return VZMacOSConfigurationRequirements{model, minimumCPUCount_, minimumMemorySize_};
}

// ---- VZProgress

double VZProgress::fractionCompleted() const {
    std::lock_guard lock(mutex_);
    return fraction_;
}

uint64_t VZProgress::observeFractionCompleted(Observer observer, bool initial) {
    uint64_t token;
    double now;
    {
        std::lock_guard lock(mutex_);
        token = nextToken_++;
        observers_[token] = observer;
        now = fraction_;
    }
    if (initial) observer(now);
    return token;
}

void VZProgress::removeObserver(uint64_t token) {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

void VZProgress::cancel() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        handler = cancellationHandler_;
    }
    if (handler) handler();
}

bool VZProgress::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void VZProgress::setFractionCompleted(double fraction) {
    std::vector<Observer> observers;
    {
        std::lock_guard lock(mutex_);
        if (fraction == fraction_) return;
        fraction_ = fraction;
        for (const auto& [token, observer] : observers_) observers.push_back(observer);
    }
    for (const auto& observer : observers) observer(fraction);
}

void VZProgress::setCancellationHandler(std::function<void()> handler) {
    bool already;
    {
        std::lock_guard lock(mutex_);
        cancellationHandler_ = handler;
        already = cancelled_;
    }
    if (already && handler) handler();
}

// ---- VZMacOSInstaller

VZMacOSInstaller::VZMacOSInstaller(std::shared_ptr<VZVirtualMachine> virtualMachine,
                                   std::filesystem::path restoreImageURL)
    : virtualMachine_(std::move(virtualMachine)),
      restoreImageURL_(std::move(restoreImageURL)),
      progress_(std::make_shared<VZProgress>()) {}

void VZMacOSInstaller::install(VZVirtualMachine::Completion completion) {
    auto vm = virtualMachine_;
    auto progress = progress_;
    auto url = restoreImageURL_;
    auto finish = [vm, completion](std::optional<VZError> error) {
        vm->endInstallation(!error);
        vm->queue().async([completion, error] { completion(error); });
    };

    std::optional<VZMacOSRestoreImage> image;
    try {
        image = VZMacOSRestoreImage::load(url);
        vm->beginInstallation();
    } catch (const VZError& error) {
        vm->queue().async([completion, error] { completion(error); });
        return;
    }

    struct Wake {
        std::mutex mutex;
        std::condition_variable cv;
        bool cancelled = false;
    };
    auto wake = std::make_shared<Wake>();
    progress->setCancellationHandler([wake] {
        std::lock_guard lock(wake->mutex);
        wake->cancelled = true;
        wake->cv.notify_all();
    });

    std::thread([vm, progress, image = *image, wake, finish] {
        const auto step = image.installDuration() / kProgressSteps;
        for (int i = 1; i <= kProgressSteps; ++i) {
            {
                std::unique_lock lock(wake->mutex);
                wake->cv.wait_for(lock, step, [&] { return wake->cancelled; });
                if (wake->cancelled) return finish(VZError(VZError::Code::operationCancelled, "The installation was cancelled."));
            }
            double fraction = static_cast<double>(i) / kProgressSteps;
            if (image.failAtFraction() && fraction >= *image.failAtFraction()) {
                return finish(VZError(VZError::Code::installationFailed,
                                      "The installation failed at " + std::to_string(int(std::lround(fraction * 100))) + "%."));
            }
            if (i == kProgressSteps) {
                const auto& devices = vm->configuration().storageDevices;
                auto disk = devices.empty() ? nullptr
                                            : std::dynamic_pointer_cast<const VZDiskImageStorageDeviceAttachment>(
                                                  devices.front().attachment);
                try {
                    if (!disk) throw std::runtime_error("the machine has no disk");
                    VZSimulatedGuest::markDiskInstalled(
                        disk->url(), {{"osVersion", image.operatingSystemVersionText()}, {"buildVersion", image.buildVersion()}});
                } catch (const std::exception& error) {
                    return finish(VZError(VZError::Code::installationFailed,
                                          std::string("The installation failed: ") + error.what()));
                }
            }
            progress->setFractionCompleted(fraction);
        }
        finish(std::nullopt);
    }).detach();
}

}  // namespace tesk::platform
