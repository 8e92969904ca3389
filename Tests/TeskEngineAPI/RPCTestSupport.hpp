/*
 * A test hands its services to a TestServer, checks that it started, and passes runPlan() a plan
 * assembled from unary() and stream() entries. The plan reaches the Python process through a file,
 * and the results come back as JSON on its standard output. Requests travel as hex because
 * serialized protobuf can hold bytes that are not valid UTF-8, which the JSON dump would reject.
 */
#pragma once

// An in-process gRPC server on a Unix socket, driven by an independent
// Python client (rpc_peer.py) that calls methods by path with raw bytes.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Support/TestSupport.hpp"

namespace tesk::rpctest {

using test::hex;
using test::unhex;

inline std::filesystem::path peerScript() {
    return test::sourceDir() / "Tests" / "TeskEngineAPI" / "rpc_peer.py";
}

class TestServer {
public:
    TestServer(const std::filesystem::path& socket, std::vector<std::unique_ptr<grpc::Service>> services)
        : services_(std::move(services)) {
        // RegisterService keeps a raw pointer, so the services must outlive the server. The loop
        // walks the member, since the parameter has already been moved from.
        grpc::ServerBuilder builder;
        builder.AddListeningPort("unix:" + socket.string(), grpc::InsecureServerCredentials());
        for (auto& service : services_) {
            builder.RegisterService(service.get());
        }
        // Null when the server cannot start, for example if the socket cannot be bound.
        server_ = builder.BuildAndStart();
    }
    ~TestServer() {
        if (server_) {
            // Calls still running get two seconds before they are cancelled; Wait() then returns
            // once shutdown is complete.
            server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
            server_->Wait();
        }
    }
    bool started() const { return server_ != nullptr; }

private:
    std::vector<std::unique_ptr<grpc::Service>> services_;
    // Declared after the services, so it is destroyed before them.
    std::unique_ptr<grpc::Server> server_;
};

// Runs the plan's calls from a separate Python process; the result of each
// call by its id.
inline nlohmann::json runPlan(const std::filesystem::path& socket, const nlohmann::json& plan,
                              const std::filesystem::path& scratch) {
    const auto planFile = scratch / "plan.json";
    test::writeFile(planFile, plan.dump());
    auto result = test::runProcess({"/usr/bin/python3", peerScript().string(), "call", socket.string(),
                                    planFile.string()},
                                   test::EnvChanges{}, std::nullopt, std::chrono::seconds(60));
    // A function that returns a value cannot use ASSERT, so a failed run is recorded and yields an
    // empty object.
    EXPECT_EQ(result.status, 0) << result.err;
    if (result.status != 0) {
        return nlohmann::json::object();
    }
    return nlohmann::json::parse(result.out);
}

inline nlohmann::json unary(const std::string& id, const std::string& path, const std::string& request = {}) {
    return {{"id", id}, {"path", path}, {"kind", "unary"}, {"request", hex(request)}};
}

inline nlohmann::json stream(const std::string& id, const std::string& path, const std::string& request = {}) {
    return {{"id", id}, {"path", path}, {"kind", "stream"}, {"request", hex(request)}};
}

}  // namespace tesk::rpctest
