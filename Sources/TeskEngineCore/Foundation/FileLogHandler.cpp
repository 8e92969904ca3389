#include "TeskEngineCore/Foundation/FileLogHandler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/NamedPlace.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/UTF8.hpp"

namespace tesk {

namespace {

std::string renderMetadata(const LogMetadata& metadata) {
    std::string out;
    for (const auto& [k, v] : metadata) {
        if (!out.empty()) out += ' ';
        out += k;
        out += '=';
        out += v;
    }
    return out;
}

}  // namespace

FileHandlerOutputStream::FileHandlerOutputStream(std::filesystem::path localFile) : url_(std::move(localFile)) {
    // Only created here; every write opens it again for appending.
    try {
        ActingAsProcess self;
        std::lock_guard lock(mutex_);
        if (int dir = directory(); dir >= 0) FileDescriptor created(openBundleFileAt(dir, name_, O_WRONLY | O_CREAT, 0666));
    } catch (const std::exception&) {
        // Shows as nothing being written.
    }
}

int FileHandlerOutputStream::directory() const {
    if (!dir_) {
        NamedPlace::Entry at = NamedPlace::entry(url_);
        if (!at.dir || at.name == ".") return -1;
        dir_ = std::move(at.dir);
        name_ = std::move(at.name);
    }
    return dir_.get();
}

void FileHandlerOutputStream::write(const std::string& text) const {
    if (!isValidUTF8(text)) return;
    try {
        ActingAsProcess self;
        FileDescriptor fd;
        {
            std::lock_guard lock(mutex_);
            if (int dir = directory(); dir >= 0) fd = openBundleFileAt(dir, name_, O_WRONLY | O_APPEND);
        }
        if (fd) (void)tryWriteAll(fd.get(), text);
    } catch (const std::exception&) {
        // A line that cannot be written has nowhere to be reported.
    }
}

FileLogHandler::FileLogHandler(std::string label, std::filesystem::path localFile)
    : stream_(std::move(localFile)), label_(std::move(label)), lock_(std::make_shared<std::mutex>()) {}

void FileLogHandler::metadataChanged() {
    prettyMetadata_ = metadata_.empty() ? std::nullopt : std::optional<std::string>(renderMetadata(metadata_));
}

std::string FileLogHandler::formatLine(const LogEntry& entry, std::chrono::system_clock::time_point time,
                                       long pid) const {
    std::optional<std::string> shown;
    {
        std::lock_guard lock(stateMutex_);
        if (!entry.metadata.empty()) {
            shown = renderMetadata(mergeMetadata(metadata_, entry.metadata));
        } else {
            shown = prettyMetadata_;
        }
    }
    std::time_t t = std::chrono::system_clock::to_time_t(time);
    struct tm utc {};
    gmtime_r(&t, &utc);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S +0000", &utc);

    std::string line = stamp;
    line += ' ';
    line += std::to_string(pid);
    line += ' ';
    line += logLevelName(entry.level);
    line += ' ';
    line += label_;
    line += " :";
    if (shown && !shown->empty()) {
        line += ' ';
        line += *shown;
    }
    line += ' ';
    line += entry.message;
    line += '\n';
    return line;
}

void FileLogHandler::log(const LogEntry& entry) {
    auto time = LogClock::now();
    std::lock_guard lock(*lock_);
    stream_.write(formatLine(entry, time, static_cast<long>(::getpid())));
}

}  // namespace tesk
