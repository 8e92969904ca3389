/*
 * Serves a machine's control pipes: it makes both FIFOs, reads requests on a background thread and
 * writes a result for what the action handler reports. Bytes from pipe-in gather in a pending
 * buffer, split() cuts them into pieces, and handleRequest() checks, parses and passes on each
 * piece. The handler answers through a completion that may run later on another thread and ends in
 * writeResult(). Construction creates the pipes, and listenForVMActions() must follow before
 * requests are read. A pipe that could not be made usable turns its own direction off and leaves
 * the other working.
 */
#include "TeskEngine/Communicator/VMNamedPipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "TeskEngine/Communicator/VMPipeActionHandler.hpp"
#include "TeskEngine/TeskEngineLogger.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"
#include "TeskEngineCore/Foundation/UTF8.hpp"
#include "TeskEngineCore/Foundation/JSONOutput.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"
#include "TeskEngineCore/VM/VirtualMachineError.hpp"

namespace tesk::cli {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Only a FIFO of the user that made the pipes is ever opened as a control
// pipe.
bool isFIFOOf(int fd, uid_t owner) {
    // Tests the open descriptor and not the path, so the answer is about the very object that will
    // be read or written, even if the path is replaced meanwhile.
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == owner;
}

// Whether data, taken alone, is one or more complete objects and nothing else.
bool holdsWholeRequests(const std::string& data) {
    // A copy, because split() consumes its argument. White space alone gives no pieces and counts
    // as no request; '{"a":1} x' fails because "x" is a piece that is no object.
    std::string rest = data;
    auto pieces = VMNamedPipe::split(rest);
    if (!rest.empty() || pieces.empty()) return false;
    for (const auto& piece : pieces)
        if (!piece.isObject) return false;
    return true;
}

}  // namespace

VMNamedPipe::VMNamedPipe(std::weak_ptr<PipeActionTarget> vm, const std::filesystem::path& bundle)
    : vm_(vm), pipeInURL_(bundle / VMRuntimeConfiguration::pipeInName),
      pipeOutURL_(bundle / VMRuntimeConfiguration::pipeOutName),
      pipeActionHandler_(std::make_shared<VMPipeActionHandler>(vm)) {
    createPipes();
}

// Destroying a joinable std::thread would end the process, and joining could wait without end: the
// reader sits in a blocking read on a pipe that it holds open for writing itself.
VMNamedPipe::~VMNamedPipe() {
    // The reader lives as long as the process.
    if (reader_.joinable()) reader_.detach();
}

void VMNamedPipe::createPipes() {
    const auto& logger = TeskEngineLogger::shared();
    // The identity the FIFOs are made under: a root process working as the
    // machine user makes them that user's, not its own.
    owner_ = FileSystemIdentity::current().uid;
    // Pointers to the members let one loop body set the path and the usable flag of each pipe in
    // turn.
    for (auto [url, usable] : {std::pair{&pipeInURL_, &pipeInUsable_}, std::pair{&pipeOutURL_, &pipeOutUsable_}}) {
        const std::string path = url->string();
        int code = 0;
        if (::mkfifo(path.c_str(), 0600) != 0) {
            code = errno;
            if (code == EEXIST) {
                // A leftover pipe is used only when it is that user's FIFO.
                struct stat st {};
                // lstat looks at the name itself, so a link to a FIFO is not accepted. When the
                // leftover fits, the error code goes back to 0 and the pipe counts as usable;
                // otherwise EEXIST is kept and logged.
                if (::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == owner_) {
                    ::chmod(path.c_str(), 0600);
                    code = 0;
                }
            }
        }
        *usable = code == 0;
        if (code != 0) logger->error("Error creating pipe: " + path + ", error code: " + std::to_string(code));
    }
}

// Call this at most once: assigning to reader_ while it still holds a thread ends the process.
// Without a usable pipe-in no thread is started.
void VMNamedPipe::listenForVMActions() {
    if (!pipeInUsable_) return;
    reader_ = std::thread([this] { readLoop(); });
}

// Cuts pending into objects by counting braces, without checking that they are valid JSON. With
// '{"a":1} x {"b"' the first piece is '{"a":1} ', the second is "x " marked as no object, and
// '{"b"' stays in pending. An array is not kept whole: '[{"a":1}]' gives "[", the object and "]".
std::vector<VMNamedPipe::Piece> VMNamedPipe::split(std::string& pending) {
    std::vector<Piece> pieces;
    size_t i = 0;
    while (i < pending.size()) {
        while (i < pending.size() && isSpace(pending[i])) ++i;
        if (i >= pending.size()) break;
        const size_t start = i;
        if (pending[i] != '{') {
            // Not an object: everything up to the next one is one bad request.
            size_t next = pending.find('{', i);
            if (next == std::string::npos) next = pending.size();
            pieces.push_back({pending.substr(start, next - start), false});
            i = next;
            continue;
        }
        // The scan begins on the opening brace, so depth is 1 after the first step and comes back
        // to 0 at the matching one. The state is not kept between calls; an unfinished object is
        // scanned again from its start when more data arrives.
        int depth = 0;
        bool inString = false, escaped = false;
        size_t end = std::string::npos;
        for (size_t j = i; j < pending.size(); ++j) {
            char c = pending[j];
            if (inString) {
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    inString = false;
                continue;
            }
            if (c == '"') inString = true;
            if (c == '{') ++depth;
            if (c == '}' && --depth == 0) {
                end = j + 1;
                break;
            }
        }
        if (end == std::string::npos) {
            // Drops what has already been turned into pieces and keeps the unfinished object from
            // its brace on, so the next chunk can be appended directly.
            pending.erase(0, start);
            return pieces;
        }
        while (end < pending.size() && isSpace(pending[end])) ++end;
        pieces.push_back({pending.substr(start, end - start), true});
        i = end;
    }
    pending.clear();
    return pieces;
}

void VMNamedPipe::readLoop() {
    const auto& logger = TeskEngineLogger::shared();
    // Read and write: a writer that closes never brings end of file.
    FileDescriptor fd(::open(pipeInURL_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || !isFIFOOf(fd.get(), owner_)) return;
    fileHandleIn_ = std::move(fd);
    std::string pending;
    std::string buffer(64 << 10, '\0');
    for (;;) {
        ssize_t n = retryOnInterrupt([&] { return ::read(fileHandleIn_.get(), buffer.data(), buffer.size()); });
        // A read error ends the reader thread, and no further requests are taken.
        if (n < 0) return;
        if (n == 0) {
            logger->warning("Received empty pipe data for VM action");
            continue;
        }
        std::string chunk(buffer.data(), static_cast<size_t>(n));
        // With '{"a":' pending, a read of '{"b":2}' is whole by itself. The old text is then
        // handed on alone, fails to parse and is logged, and the new request starts with an empty
        // buffer.
        if (!pending.empty() && holdsWholeRequests(chunk)) {
            // A controller writes each request in one write: a read that is
            // complete by itself is a new request, and the unfinished one
            // before it will never be completed.
            handleRequest(pending);
            pending.clear();
        }
        pending += chunk;
        for (const auto& piece : split(pending)) handleRequest(piece.text);
        // Measured after splitting, so only an unfinished object counts toward the limit of
        // 1048576 bytes. It keeps an object that never closes from growing the buffer without end.
        if (pending.size() > maximumPendingBytes) {
            logger->error("Error with action: a request larger than " + std::to_string(maximumPendingBytes) +
                          " bytes was dropped");
            pending.clear();
        }
    }
}

// Text that is not UTF-8 or can't be turned into an action is only logged and gets no result on
// pipe-out. A wrong command or an exception from the handler does get a failure result, which
// carries the request's text so that the controller can tell what it belongs to.
void VMNamedPipe::handleRequest(const std::string& text) {
    const auto& logger = TeskEngineLogger::shared();
    // Checked on the whole piece and not on each read, since a read may end in the middle of a
    // multi-byte character.
    if (!isValidUTF8(text)) {
        logger->error("Failed to decode pipe data as UTF-8 for VM action");
        return;
    }
    VMPipeAction action;
    try {
        action = VMPipeAction::fromJSON(nlohmann::json::parse(text));
    } catch (const std::exception& e) {
        logger->error(std::string("Error with action: ") + e.what());
        return;
    }
    const std::string invalid = VirtualMachineError(VirtualMachineError::Kind::invalidActionData).errorMessage();
    if (action.command != "vm") {
        writeFailureResult(action.subcommand + " failed", text);
        logger->error("Error with action: " + invalid);
        return;
    }
    const std::string subcommand = action.subcommand;
    try {
        // The text and subcommand are captured by value because the completion may run after this
        // function has returned. A success without a response is written with an empty one.
        pipeActionHandler_->handle(action, [this, text, subcommand](std::exception_ptr error,
                                                                    std::optional<VMPipeActionHandler::Response> response) {
            if (error)
                writeFailureResult(errorDescription(error), text);
            else
                writeSuccessResult(subcommand + " success", text, response.value_or(VMPipeActionHandler::Response{}));
        });
    } catch (const std::exception& e) {
        writeFailureResult(e.what(), text);
        logger->error(std::string("Error with action: ") + e.what());
    }
}

void VMNamedPipe::writeSuccessResult(const std::string& message, const std::string& actionDataString,
                                     const std::map<std::string, std::string>& response) {
    writeResult(PipeActionResult{"Success", message, actionDataString, response});
}

void VMNamedPipe::writeFailureResult(const std::string& message, const std::string& actionDataString) {
    writeResult(PipeActionResult{"Failure", message, actionDataString, std::nullopt});
}

void VMNamedPipe::writeResult(const PipeActionResult& result) {
    // Each result opens the pipe anew with a local descriptor, so completions on different threads
    // share none. Opening for reading too lets the open succeed when no reader is there, where a
    // write-only non-blocking open would fail.
    if (!pipeOutUsable_) return;
    // Never waits: without a reader the result is lost on close, a full pipe
    // drops it.
    FileDescriptor fd(::open(pipeOutURL_.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || !isFIFOOf(fd.get(), owner_)) return;
    try {
        encodeWriteJSON(fd.get(), result.toJSON());
    } catch (const std::exception& e) {
        TeskEngineLogger::shared()->warning(std::string("A result was dropped: ") + e.what());
    }
}

}  // namespace tesk::cli
