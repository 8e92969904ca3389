/*
 * Makes blocking calls to a runner over a Unix socket and turns each failed status into a
 * GRPCStatus. The constructor creates the channel and stub; each operation then takes the stub
 * through stub(), uses a new context and passes the result to check(). Once close() has dropped
 * both, stub() throws before a call is sent.
 */
#include "TeskEngineServer/Generated/RunVZClient.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "TeskEngineServer/Generated/GRPCStatus.hpp"

namespace tesk {

namespace {

void check(const grpc::Status& status) {
    if (!status.ok()) {
        throw GRPCStatus(status);
    }
}

}  // namespace

RunVZClient::RunVZClient(const std::filesystem::path& socketPath) : socketPath_(socketPath) {
    grpc::ChannelArguments arguments;
    // A subchannel pool of its own, so that no two clients share a connection.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // The path is made absolute against the working directory of this moment: "run/a.sock" under
    // "/srv" becomes "unix:/srv/run/a.sock". The channel connects lazily, so a missing listener
    // shows only in the first call.
    channel_ = grpc::CreateCustomChannel("unix:" + std::filesystem::absolute(socketPath).string(),
                                         grpc::InsecureChannelCredentials(), arguments);
    stub_ = RunVZService::NewStub(channel_);
}

RunVZClient::~RunVZClient() {
    close();
}

// The stub holds a share of the channel too, so both must go. Repeating this does nothing, which
// lets the destructor follow an explicit close.
void RunVZClient::close() {
    stub_.reset();
    channel_.reset();
}

// The returned reference is valid only until close().
RunVZService::Stub& RunVZClient::stub() {
    if (!stub_) {
        throw GRPCStatus(grpc::StatusCode::FAILED_PRECONDITION, "the runner client is closed");
    }
    return *stub_;
}

void RunVZClient::stop() {
    // A ClientContext serves a single call and cannot be reused, so each method makes its own.
    grpc::ClientContext context;
    google::protobuf::Empty response;
    check(stub().Stop(&context, google::protobuf::Empty(), &response));
}

void RunVZClient::console() {
    grpc::ClientContext context;
    google::protobuf::Empty response;
    check(stub().Console(&context, google::protobuf::Empty(), &response));
}

RunVZInfo RunVZClient::info() {
    grpc::ClientContext context;
    RunVZInfo response;
    check(stub().Info(&context, google::protobuf::Empty(), &response));
    return response;
}

void RunVZClient::restart() {
    grpc::ClientContext context;
    google::protobuf::Empty response;
    check(stub().Restart(&context, google::protobuf::Empty(), &response));
}

void RunVZClient::repartition(const RunVZRepartitionRequest& request) {
    grpc::ClientContext context;
    google::protobuf::Empty response;
    check(stub().Repartition(&context, request, &response));
}

}  // namespace tesk
