/*
 * Turns log entries into text lines and appends each through a descriptor opened just for it. An
 * entry passes from log through formatLine to the stream's write, with lock_ held so that lines of
 * one handler do not mix. A root process keeps the walked directory and name as shared state under
 * the stream's mutex, while others open by path. Failures to write are dropped; only a refusal
 * found in the constructor reaches makeFileLogHandler.
 */
#include "TeskEngineCore/Foundation/FileLogHandler.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <set>

#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/NamedPlace.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/StandardError.hpp"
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

FileHandlerOutputStream::FileHandlerOutputStream(std::filesystem::path localFile)
    : url_(std::move(localFile)), walked_(::geteuid() == 0) {
    // Only created here; every write opens it again for appending.
    try {
        if (!walked_) {
            // O_EXCL makes this fail on an existing file, which stays untouched; the descriptor
            // closes at the return.
            FileDescriptor created(::open(url_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            return;
        }
        ActingAsProcess self;
        std::lock_guard lock(mutex_);
        const int dir = directory();
        FileDescriptor opened;
        if (dir >= 0) {
            opened = NamedPlace::openLogAt(dir, name_, O_WRONLY | O_CREAT, 0666);
            // What is already there must be a log the lines may reach.
            if (!opened && errno == EEXIST) opened = NamedPlace::openLogAt(dir, name_, O_WRONLY);
        }
        // Read while self still lives, since switching the identity back makes system calls that
        // may overwrite errno.
        if (!opened) refusal_ = NamedPlace::whyRefused(errno);
    } catch (const std::exception&) {
        // Shows as nothing being written.
    }
}

// Callers hold mutex_ and must call this before using name_, which the first successful walk
// fills. A failed walk leaves dir_ empty, so the next line tries again.
int FileHandlerOutputStream::directory() const {
    if (!dir_) {
        NamedPlace::Entry at = NamedPlace::entry(url_);
        if (!at.dir) return -1;
        if (at.name == ".") {
            errno = EISDIR;
            return -1;
        }
        dir_ = std::move(at.dir);
        name_ = std::move(at.name);
    }
    return dir_.get();
}

void FileHandlerOutputStream::write(const std::string& text) const {
    if (!isValidUTF8(text)) return;
    try {
        FileDescriptor fd;
        if (!walked_) {
            fd = FileDescriptor(::open(url_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY));
        } else {
            // The open needs the process's identity; the write below needs just the descriptor, so
            // it can follow once the identity is back.
            ActingAsProcess self;
            std::lock_guard lock(mutex_);
            if (int dir = directory(); dir >= 0) fd = NamedPlace::openLogAt(dir, name_, O_WRONLY | O_APPEND);
        }
        if (fd) (void)tryWriteAll(fd.get(), text);
    } catch (const std::exception&) {
        // A line that cannot be written has nowhere to be reported.
    }
}

FileLogHandler::FileLogHandler(std::string label, std::filesystem::path localFile)
    : stream_(std::move(localFile)), label_(std::move(label)), lock_(std::make_shared<std::mutex>()) {}

// Renders once per change, so entries without metadata of their own reuse the text. It takes no
// lock, so the caller must hold stateMutex_.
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
    // Label "net" and message "up" give "net : up"; with metadata k=1 they give "net : k=1 up".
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
    // Taken before the lock, so a line that waited can stand after one with a later stamp.
    auto time = LogClock::now();
    std::lock_guard lock(*lock_);
    stream_.write(formatLine(entry, time, static_cast<long>(::getpid())));
}

std::shared_ptr<FileLogHandler> makeFileLogHandler(const std::string& label, const std::filesystem::path& localFile) {
    auto handler = std::make_shared<FileLogHandler>(label, localFile);
    const std::string& why = handler->stream().refusal();
    if (why.empty()) return handler;
    // Every logger of the process asks for its handler: one notice is enough.
    static std::mutex mutex;
    static std::set<std::string> said;
    std::lock_guard lock(mutex);
    // The set is keyed by path, so a second refused file still gets its own notice.
    if (said.insert(localFile.string()).second) {
        printError("The log file " + localFile.string() + " is refused: " + why + "; logging to standard error instead");
    }
    return nullptr;
}

}  // namespace tesk
