// The clients' pooled stubs against real servers on two sockets.

#include <gtest/gtest.h>

#include "TeskEngine/Client/ServiceClients.hpp"
#include "TeskEngineAPI/RPCTestSupport.hpp"

namespace tesk::cli {
namespace {

// Lists one image named after the server, so a reply tells which one answered.
class NamedImageService final : public ::ImageService::Service {
public:
    explicit NamedImageService(std::string name) : name_(std::move(name)) {}
    grpc::Status List(grpc::ServerContext*, const google::protobuf::Empty*, ImageListResponse* response) override {
        response->add_list()->set_image(name_);
        return grpc::Status::OK;
    }

private:
    std::string name_;
};

std::string listedBy(ImageServiceStub& stub) {
    grpc::ClientContext context;
    google::protobuf::Empty request;
    ImageListResponse response;
    grpc::Status status = stub.List(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.list_size() == 1 ? response.list(0).image() : std::string();
}

TEST(ServiceClients, EachSocketHasItsOwnPooledStub) {
    test::TempDir dir("tesk-stubs");
    std::map<std::string, std::unique_ptr<rpctest::TestServer>> servers;
    for (const std::string name : {"first", "second"}) {
        std::vector<std::unique_ptr<grpc::Service>> services;
        services.push_back(std::make_unique<NamedImageService>(name));
        servers[name] = std::make_unique<rpctest::TestServer>(dir / (name + ".sock"), std::move(services));
        ASSERT_TRUE(servers[name]->started());
    }

    StubPool<ImageServiceStub> pool(&::ImageService::NewStub);
    ImageServiceStub& first = pool.stub((dir / "first.sock").string());
    ImageServiceStub& second = pool.stub((dir / "second.sock").string());
    EXPECT_EQ(listedBy(first), "first");
    EXPECT_EQ(listedBy(second), "second");
    // A path asked for again gets the channel it already has.
    EXPECT_EQ(&pool.stub((dir / "first.sock").string()), &first);
    EXPECT_EQ(listedBy(pool.stub((dir / "second.sock").string())), "second");
}

}  // namespace
}  // namespace tesk::cli
