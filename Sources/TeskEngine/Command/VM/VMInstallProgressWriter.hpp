#pragma once

// Install progress records ({"type": ..., "value": 0..100}) written into the
// bundle's install-out, which the outside controller provides as a FIFO it
// reads or as a regular file. Records go out one at a time in the order
// given; a value that is not a number, or below the last one written, is
// skipped, so a regular file never keeps a longer old tail.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace tesk::cli {

class VMInstallProgressWriter {
public:
    static constexpr const char* fileName = "install-out";

    explicit VMInstallProgressWriter(const std::filesystem::path& vmFullDataDirURL);
    // Writes what is queued, then stops.
    ~VMInstallProgressWriter();
    VMInstallProgressWriter(const VMInstallProgressWriter&) = delete;
    VMInstallProgressWriter& operator=(const VMInstallProgressWriter&) = delete;

    const std::filesystem::path& pipeURL() const { return pipeURL_; }

    // Queues one record; returns at once.
    void write(const std::string& type, double value);

    // The record's value for a fraction: times 100, truncated, within 0..100;
    // nothing for a value that is not a number.
    static std::optional<uint64_t> percentValue(double fraction);

private:
    void run();
    void writeRecord(const std::string& type, uint64_t value);

    std::filesystem::path pipeURL_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<std::string, double>> queue_;
    bool stopping_ = false;
    std::optional<uint64_t> last_;
    std::thread worker_;
};

}  // namespace tesk::cli
