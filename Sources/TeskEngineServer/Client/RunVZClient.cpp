/*
 * Wraps the RunVZService stub in blocking calls to one runner over its socket. Each request makes
 * its own context with a deadline, gets the stub through stub() and hands the result to check, so
 * a failed call reaches the caller as a GRPCStatus exception. After close, requests fail with
 * FAILED_PRECONDITION instead of using an empty stub.
 */
#include "TeskEngineServer/Client/RunVZClient.hpp"

#include <unistd.h>

#include "TeskEngineAPI/GRPCStatus.hpp"
#include "TeskEngineAPI/PeerChannel.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/PeerSocket.hpp"
#include "TeskEngineServer/Core/RunnerSettings.hpp"

namespace tesk::server {

namespace {

void check(const grpc::Status& status) {
    if (!status.ok()) {
        throw GRPCStatus(status);
    }
}

}  // namespace

RunVZClient::RunVZClient(const std::filesystem::path& socketPath, Timeouts timeouts, uid_t runnerUser)
    : socketPath_(socketPath), timeouts_(timeouts) {
    // run/ is writable by the machine user's group: only the user the
    // runners run as may serve a runner's socket, whatever lies at its path.
    try {
        // The absolute path keeps the channel independent of later changes of the working
        // directory.
        channel_ = makePeerChannel(std::filesystem::absolute(socketPath).string(), {runnerUser});
    } catch (const PeerSocketError& error) {
        // Callers see a socket error as UNAVAILABLE, the same status gRPC gives for a server that
        // cannot be reached.
        throw GRPCStatus(grpc::StatusCode::UNAVAILABLE, error.errorMessage());
    }
    stub_ = RunVZService::NewStub(channel_);
}

uid_t RunVZClient::runnerUser(const ServerSettings& settings) {
    // Only root with a configured machine user expects a different user. A process with effective
    // uid 501 gets 501, whatever machineUser says.
    if (::geteuid() != 0 || !settings.machineUser) return ::geteuid();
    auto identity = FileSystemIdentity::ofUser(*settings.machineUser);
    // An unknown name is an error; falling back to this process's uid would make the client expect
    // root as the runner.
    if (!identity) {
        throw GRPCStatus(grpc::StatusCode::FAILED_PRECONDITION,
                         "unknown virtual machine user " + *settings.machineUser);
    }
    return identity->uid;
}

RunVZClient::~RunVZClient() {
    close();
}

// May be called repeatedly, as the destructor does after an explicit close: resetting an empty
// pointer does nothing.
void RunVZClient::close() {
    stub_.reset();
    channel_.reset();
}

RunVZService::Stub& RunVZClient::stub() {
    if (!stub_) {
        throw GRPCStatus(grpc::StatusCode::FAILED_PRECONDITION, "the runner client is closed");
    }
    return *stub_;
}

// gRPC contexts serve one call each, so every request makes a new one. With parent_ set,
// cancelling that server call also cancels this one, but its deadline is not passed on: limit
// alone sets the deadline here. parent_ must still be alive at this point.
std::unique_ptr<grpc::ClientContext> RunVZClient::makeContext(std::chrono::nanoseconds limit) const {
    auto context = parent_ ? grpc::ClientContext::FromServerContext(
                                 *parent_, grpc::PropagationOptions().disable_deadline_propagation())
                           : std::make_unique<grpc::ClientContext>();
    // The deadline is a point in time, so the limit starts running here and not when the request
    // is sent. The cast is needed where the system clock ticks more coarsely than nanoseconds;
    // with microsecond ticks, 1500 ns becomes 1 µs.
    context->set_deadline(std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(limit));
    return context;
}

void RunVZClient::stop() {
    auto context = makeContext(timeouts_.call);
    google::protobuf::Empty response;
    check(stub().Stop(context.get(), google::protobuf::Empty(), &response));
}

void RunVZClient::console() {
    auto context = makeContext(timeouts_.call);
    google::protobuf::Empty response;
    check(stub().Console(context.get(), google::protobuf::Empty(), &response));
}

RunVZInfo RunVZClient::info() {
    // Has a time limit of its own, while the other requests share timeouts_.call.
    auto context = makeContext(timeouts_.info);
    RunVZInfo response;
    // Throws before the return, so a response from a failed call is never handed out.
    check(stub().Info(context.get(), google::protobuf::Empty(), &response));
    return response;
}

void RunVZClient::restart() {
    auto context = makeContext(timeouts_.call);
    google::protobuf::Empty response;
    check(stub().Restart(context.get(), google::protobuf::Empty(), &response));
}

void RunVZClient::repartition(const RunVZRepartitionRequest& request) {
    auto context = makeContext(timeouts_.call);
    google::protobuf::Empty response;
    check(stub().Repartition(context.get(), request, &response));
}

}  // namespace tesk::server
