/*
 * Turns install progress fractions into whole percent records and writes them from one worker
 * thread, so a caller never waits on the file system. write() puts a pair on a queue under the
 * mutex; run() takes pairs off in order, converts them with percentValue(), and hands those that
 * don't go backwards to writeRecord(). Destruction drains the queue before it joins the worker. A
 * record that can't be written is reported on standard output and dropped, and the worker goes on
 * with the next.
 */
#include "TeskEngine/Command/VM/VMInstallProgressWriter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <iostream>

#include <nlohmann/json.hpp>

#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/Foundation/JSONOutput.hpp"

namespace tesk::cli {

// The thread starts inside the initializer list and uses the mutex, queue and flag at once. This
// works because worker_ is declared last in the class, so the other members are built before it;
// keep it last.
VMInstallProgressWriter::VMInstallProgressWriter(const std::filesystem::path& vmFullDataDirURL)
    : pipeURL_(vmFullDataDirURL / fileName), worker_([this] { run(); }) {}

VMInstallProgressWriter::~VMInstallProgressWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    worker_.join();
}

void VMInstallProgressWriter::write(const std::string& type, double value) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.emplace_back(type, value);
    }
    cv_.notify_all();
}

// 0.375 gives 37.5 and so 37. The range is checked before the cast because converting a negative
// or too large double to an unsigned integer is undefined; infinity ends as 100 and negative
// infinity as 0.
std::optional<uint64_t> VMInstallProgressWriter::percentValue(double fraction) {
    if (std::isnan(fraction)) return std::nullopt;
    double percent = std::trunc(fraction * 100);
    if (percent <= 0) return 0;
    if (percent >= 100) return 100;
    return static_cast<uint64_t>(percent);
}

void VMInstallProgressWriter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // The wait ends with an empty queue only when stopping_ is set, so records queued before
        // destruction are still written.
        if (queue_.empty()) return;
        auto [type, fraction] = std::move(queue_.front());
        queue_.pop_front();
        // Unlocked during the file work, so write() is not held up by it. last_ needs no lock:
        // only this thread touches it.
        lock.unlock();
        auto value = percentValue(fraction);
        // An equal value is written again, so 37 after 37 passes and 36 after 37 does not. last_
        // is shared by the types and moves up even when the write below fails.
        if (value && (!last_ || *value >= *last_)) {
            last_ = value;
            writeRecord(type, *value);
        }
        lock.lock();
    }
}

void VMInstallProgressWriter::writeRecord(const std::string& type, uint64_t value) {
    // Only the user's own FIFO or file, never through a link, never waiting
    // for a reader or for room in the pipe.
    FileDescriptor fd(::open(pipeURL_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Stays empty on success; otherwise it holds the reason that is printed once at the end.
    // Without O_CREAT in the open, a missing install-out ends here as an error and is not created.
    std::string problem;
    struct stat st {};
    if (!fd) {
        problem = errnoText();
    } else if (::fstat(fd.get(), &st) != 0) {
        problem = errnoText();
    } else if (!(S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode)) || st.st_uid != ::geteuid()) {
        problem = pipeURL_.string() + " is not a FIFO or file of this user";
    } else {
        try {
            encodeWriteJSON(fd.get(), nlohmann::json{{"type", type}, {"value", value}});
        } catch (const std::exception& e) {
            problem = std::string(e.what()) + " (record dropped)";
        }
    }
    if (!problem.empty()) std::cout << "Error writing install progress: " << problem << std::endl;
}

}  // namespace tesk::cli
