#pragma once

// Helpers of the registry client tests: captured log lines, random bytes,
// a client pointed at a harness with short limits and no real back-off.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Support/CapturedLog.hpp"
#include "Support/RandomBytes.hpp"
#include "Support/RegistryHarness.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Image/OCI/Registry.hpp"
#include "TeskEngineCore/Foundation/Logger.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"

namespace tesk::test {

inline std::vector<uint8_t> readBytes(const std::filesystem::path& path) {
    auto text = readFile(path);
    return {text.begin(), text.end()};
}

// A file opened for reading (invalid when it cannot be).
inline FileDescriptor openForReading(const std::filesystem::path& path) {
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// A file opened for an upload, open for as long as the object lives (a
// temporary: the call it is handed to).
struct UploadFile {
    explicit UploadFile(const std::filesystem::path& path) : fd(openForReading(path)), url(path) {}
    operator BlobUploadSource() const { return {fd.get(), url}; }
    FileDescriptor fd;
    std::filesystem::path url;
};

inline void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& data) {
    writeFile(path, std::string(data.begin(), data.end()));
}

// Records the back-off sleeps instead of sleeping.
struct RecordedSleeps {
    std::mutex mutex;
    std::vector<std::chrono::nanoseconds> sleeps;

    std::function<bool(std::chrono::nanoseconds, const std::shared_ptr<const CancellationToken>&)> sleeper() {
        return [this](std::chrono::nanoseconds d, const std::shared_ptr<const CancellationToken>& token) {
            std::lock_guard lock(mutex);
            sleeps.push_back(d);
            return !(token && token->isCancelled());
        };
    }
    std::vector<double> seconds() {
        std::lock_guard lock(mutex);
        std::vector<double> out;
        for (auto d : sleeps) out.push_back(std::chrono::duration<double>(d).count());
        return out;
    }
};

inline RegistrySettings fastSettings() {
    RegistrySettings s;
    s.requestTimeout = std::chrono::seconds(10);
    s.pingTimeout = std::chrono::seconds(10);
    s.transferIdleTimeout = std::chrono::seconds(10);
    return s;
}

inline std::shared_ptr<Registry> makeRegistry(const std::string& url, RegistrySettings settings = fastSettings()) {
    return std::make_shared<Registry>(url, URLSession::shared(), "v2", std::move(settings));
}

template <typename F>
RegistryError expectRegistryError(F&& f) {
    try {
        f();
    } catch (const RegistryError& e) {
        return e;
    }
    ADD_FAILURE() << "no RegistryError thrown";
    return RegistryError::badRequest();
}

}  // namespace tesk::test
