// The clients' pooled stubs against real servers on two sockets: each stub
// is handed out only once its server answers the probe on the stub's own
// connection.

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

class AnsweringSystemService final : public ::SystemService::Service {
public:
    grpc::Status Ping(grpc::ServerContext*, const google::protobuf::Empty*, google::protobuf::Empty*) override {
        return grpc::Status::OK;
    }
};

std::unique_ptr<rpctest::TestServer> namedServer(const std::filesystem::path& socket, const std::string& name) {
    std::vector<std::unique_ptr<grpc::Service>> services;
    services.push_back(std::make_unique<NamedImageService>(name));
    services.push_back(std::make_unique<AnsweringSystemService>());
    return std::make_unique<rpctest::TestServer>(socket, std::move(services));
}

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
        servers[name] = namedServer(dir / (name + ".sock"), name);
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

    // Its connection never reaches another server: once that server is gone
    // the probe fails on it, and a new connection, checked again, replaces it.
    servers["first"].reset();
    auto third = namedServer(dir / "first.sock", "third");
    ASSERT_TRUE(third->started());
    EXPECT_EQ(listedBy(pool.stub((dir / "first.sock").string())), "third");
    third.reset();
    EXPECT_THROW(pool.stub((dir / "first.sock").string()), SystemServiceError);
}

}  // namespace
}  // namespace tesk::cli
