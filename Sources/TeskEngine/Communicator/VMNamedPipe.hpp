#pragma once

// The control pipes of a machine run by `vm init`: requests come in on
// pipe-in, results go out on pipe-out, both FIFOs in the bundle of the user
// whose identity made them.
// pipe-in is held open for reading and writing, so a controller that closes
// and reopens it never leaves the reader at end of file. Its data is split
// into complete JSON objects: one request per object, joined across reads
// until a read arrives that is complete by itself, which drops what was left
// unfinished before it.
// Results are written without waiting; a full pipe drops the result.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "TeskEngineCore/Communicator/PipeAction.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"

namespace tesk::cli {

class PipeActionTarget;
class VMPipeActionHandler;

class VMNamedPipe {
public:
    static constexpr size_t maximumPendingBytes = 1 << 20;

    VMNamedPipe(std::weak_ptr<PipeActionTarget> vm, const std::filesystem::path& bundle);
    ~VMNamedPipe();

    // Starts the reader in the background; returns at once.
    void listenForVMActions();

    // The requests of the data, in order: each complete object with the white
    // space after it. What is left (an object not complete yet) stays in
    // pending; text that is no object is a piece of its own, a bad request.
    struct Piece {
        std::string text;
        bool isObject;
    };
    static std::vector<Piece> split(std::string& pending);

private:
    void createPipes();
    void readLoop();
    void handleRequest(const std::string& text);
    void writeSuccessResult(const std::string& message, const std::string& actionDataString,
                            const std::map<std::string, std::string>& response);
    void writeFailureResult(const std::string& message, const std::string& actionDataString);
    void writeResult(const PipeActionResult& result);

    std::weak_ptr<PipeActionTarget> vm_;
    std::filesystem::path pipeInURL_, pipeOutURL_;
    bool pipeInUsable_ = false, pipeOutUsable_ = false;
    uid_t owner_ = 0;
    std::shared_ptr<VMPipeActionHandler> pipeActionHandler_;
    FileDescriptor fileHandleIn_;
    std::thread reader_;
};

}  // namespace tesk::cli
