#pragma once

// Appends one line per entry to a log file:
//   <UTC date "2024-05-01 13:45:07 +0000"> <pid> <level> <label> : [k=v ...] <message>
// The file is opened and closed around every line, so it may be moved,
// removed or handed to another owner while the program runs.
//
// The log is the process's own. In a root process its directory is reached
// once by the walk of a named place (NamedPlace, no other user's link on the
// way) and every line is opened from that descriptor with the process's
// identity, also on a thread that does its file work as a machine user: a
// regular file with one link, whatever its owner, so that root still writes
// a log it handed to the machine user. Any other process opens the file by
// its path, as the kernel lets it (a FIFO or /dev/stderr too).
// Identity: stepping out (ActingAsProcess) for every open of the file.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "TeskEngineCore/Foundation/FileDescriptor.hpp"

#include "TeskEngineCore/Foundation/Logger.hpp"

namespace tesk {

class FileHandlerOutputStream {
public:
    // Creates the file, empty, when nothing exists at the path (a failure
    // shows later as nothing being written).
    explicit FileHandlerOutputStream(std::filesystem::path localFile);

    // Appends the text; nothing is written when the file cannot be opened or
    // the text is not valid UTF-8. A removed file is not recreated.
    void write(const std::string& text) const;

    const std::filesystem::path& url() const { return url_; }
    // Why the walk refused the place (a link of another user above or at
    // it, no single-link regular file there), as NamedPlace::whyRefused
    // says it; empty when it was not refused.
    const std::string& refusal() const { return refusal_; }

private:
    // The file's directory, walked once it exists (a directory made after
    // the start is found by a later line); guarded by mutex_.
    int directory() const;

    std::filesystem::path url_;
    bool walked_;  // made in a root process: reached by the walk
    std::string refusal_;
    mutable std::mutex mutex_;
    mutable FileDescriptor dir_;
    mutable std::string name_;
};

class FileLogHandler : public BasicLogHandler {
public:
    FileLogHandler(std::string label, std::filesystem::path localFile);

    void log(const LogEntry& entry) override;

    std::string formatLine(const LogEntry& entry, std::chrono::system_clock::time_point time, long pid) const;
    const FileHandlerOutputStream& stream() const { return stream_; }

private:
    void metadataChanged() override;

    FileHandlerOutputStream stream_;
    std::string label_;
    std::shared_ptr<std::mutex> lock_;          // serialises the lines written
    std::optional<std::string> prettyMetadata_;  // guarded by stateMutex_
};

// The handler a program's set-up puts on the log file it names; nullptr
// when the walk refuses the place, which is then said once per process on
// standard error, so that the caller logs to standard error instead.
std::shared_ptr<FileLogHandler> makeFileLogHandler(const std::string& label, const std::filesystem::path& localFile);

}  // namespace tesk
