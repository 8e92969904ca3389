#include "TeskEngineServer/Client/RunVZClient.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "TeskEngineAPI/GRPCStatus.hpp"
#include "TeskEngineServer/Core/RunnerSettings.hpp"

namespace tesk::server {

namespace {

void check(const grpc::Status& status) {
    if (!status.ok()) {
        throw GRPCStatus(status);
    }
}

}  // namespace

RunVZClient::RunVZClient(const std::filesystem::path& socketPath, Timeouts timeouts)
    : socketPath_(socketPath), timeouts_(timeouts) {
    grpc::ChannelArguments arguments;
    // A subchannel pool of its own, so that no two clients share a connection.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channel_ = grpc::CreateCustomChannel("unix:" + std::filesystem::absolute(socketPath).string(),
                                         grpc::InsecureChannelCredentials(), arguments);
    stub_ = RunVZService::NewStub(channel_);
}

RunVZClient::~RunVZClient() {
    close();
}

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

std::unique_ptr<grpc::ClientContext> RunVZClient::makeContext(std::chrono::nanoseconds limit) const {
    auto context = parent_ ? grpc::ClientContext::FromServerContext(
                                 *parent_, grpc::PropagationOptions().disable_deadline_propagation())
                           : std::make_unique<grpc::ClientContext>();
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
    auto context = makeContext(timeouts_.info);
    RunVZInfo response;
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
