// The engine API's dispatch, driven across processes by an independent
// client that calls methods by path: routing, stream order, status mapping,
// interceptors, metadata and cancellation.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>

#include "RPCTestSupport.hpp"
#include "Support/CapturedLog.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/CancellationToken.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"
#include "TeskEngineCore/VM/MachineStoreError.hpp"
#include "TeskEngineAPI/GRPCStatus.hpp"
#include "TeskEngineAPI/ImageServiceProvider.hpp"
#include "TeskEngineAPI/SystemServiceProvider.hpp"
#include "TeskEngineAPI/VirtualMachineRegistrationServiceProvider.hpp"
#include "TeskEngineAPI/VirtualMachineServiceProvider.hpp"

namespace tesk {
namespace {

using google::protobuf::Empty;
using nlohmann::json;
using rpctest::hex;
using rpctest::stream;
using rpctest::unary;

// What the providers and interceptors saw, in order.
class Journal {
public:
    void add(const std::string& entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // The flag changes under the lock, so a waiter cannot check it, miss the change and then sleep
    // through the notification.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }
    // Returns false if nobody releases within 20 seconds, so a server that handles one call at a
    // time makes the test fail instead of hang.
    bool waitReleased() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
    }

    // Set by the provider's thread and polled by the test's thread without the mutex, hence
    // atomic.
    std::atomic<bool> cancellationSeen{false};

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> entries_;
    bool released_ = false;
};

// Stands for an engine error whose text is meant for the log only; the client must see the generic
// message instead.
class SecretEngineError : public TeskEngineError {
public:
    std::string errorMessage() const override { return "secret engine detail"; }
};

// Used both by the provider to send and by the tests to work out the expected bytes, so the two
// sides cannot drift apart.
ImagePullResponse progress(int64_t current, int64_t total) {
    ImagePullResponse r;
    r.set_current(current);
    r.set_total(total);
    return r;
}

// Behaviour chosen by the request's text, so one provider serves every case.
class TestImageProvider : public ImageServiceProvider {
public:
    // The provider keeps a reference, so the journal must outlive the server that owns the
    // provider. A null factory means that calls run without interceptors.
    explicit TestImageProvider(Journal& journal,
                               std::shared_ptr<ImageServiceServerInterceptorFactoryProtocol> factory = nullptr)
        : journal_(journal), factory_(std::move(factory)) {}

    std::shared_ptr<ImageServiceServerInterceptorFactoryProtocol> interceptors() const override { return factory_; }

    void pull(const ImagePullRequest& request, ResponseStreamWriter<ImagePullResponse>& out,
              ServerCallContext& context) override {
        // The entry is written before the request's text is acted on, so calls that fail are
        // recorded too.
        journal_.add(context.path() + " " + request.name());
        if (request.name() == "three") {
            for (int i = 1; i <= 3; ++i) {
                out.send(progress(i, 3));
            }
        } else if (request.name() == "fail-after-two") {
            // Two of nine parts go out before the throw, which lets the test check that a late
            // failure does not take back what was already sent.
            out.send(progress(1, 9));
            out.send(progress(2, 9));
            throw GRPCStatus(grpc::StatusCode::ABORTED, "pull stopped");
        } else if (request.name() == "wait-release") {
            // The first response goes out before the wait, so the client can tell that the stream
            // is running. The second depends on another call, the delete named "release", getting
            // through in the meantime.
            out.send(progress(1, 2));
            if (!journal_.waitReleased()) {
                throw GRPCStatus(grpc::StatusCode::DEADLINE_EXCEEDED, "never released");
            }
            out.send(progress(2, 2));
        } else if (request.name() == "until-cancelled") {
            // The client cancels after one response, so one has to be sent before the loop begins.
            out.send(progress(1, 100));
            // The provider's own wait for the client to go away.
            for (int i = 0; i < 4000 && !context.isCancelled(); ++i) {
                // 4000 rounds of 5 ms bound the wait at about 20 seconds even if the cancellation
                // never arrives.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Stores the state as it is now: if the loop simply ran out, this is false and the
            // test fails.
            journal_.cancellationSeen = context.isCancelled();
        }
    }

    Empty delete_(const ImageDeleteRequest& request, ServerCallContext& context) override {
        const std::string& name = request.image_name();
        journal_.add(context.path() + " " + name);
        // The text is "status:<code>:<message>". The prefix is 7 characters long, so the search
        // for the next colon starts at 7: in "status:5:gone" it is found at 8, giving code 5 and
        // message "gone". Later colons belong to the message, so "status:9:a: b" yields "a: b",
        // and "status:3:" yields an empty one.
        if (name.rfind("status:", 0) == 0) {
            const auto colon = name.find(':', 7);
            throw GRPCStatus(static_cast<grpc::StatusCode>(std::stoi(name.substr(7, colon - 7))),
                             name.substr(colon + 1));
        }
        if (name == "runtime") {
            throw std::runtime_error("secret runtime detail");
        }
        if (name == "engine-error") {
            throw SecretEngineError();
        }
        if (name == "not-an-exception") {
            // An int is not derived from std::exception, so only a catch-all in the dispatch can
            // turn it into a status.
            throw 42;
        }
        if (name == "cancel") {
            // This and the core's own cancellation type below are separate classes; the test
            // expects UNAVAILABLE without a message for both.
            throw TaskCancellationError();
        }
        if (name == "core-cancel") {
            throw CancellationError();
        }
        if (name == "linked-bundle") {
            // Unlike the other engine error, the two store errors are expected to reach the client
            // with their text, each under its own status code.
            throw MachineStoreError::linkedBundle("vm-x", "/data/vm-x");
        }
        if (name == "deleted-while-made") {
            throw MachineStoreError::deletedWhileMade("vm-x");
        }
        if (name == "release") {
            journal_.release();
        }
        return Empty();
    }

    Empty copy(const ImageCopyRequest& request, ServerCallContext& context) override {
        // The decoded request is serialized again and kept as hex, so comparing it with the bytes
        // sent shows that no field was lost on the way.
        journal_.add(context.path() + " " + hex(request.SerializeAsString()));
        return Empty();
    }

    ImageListResponse list(const Empty&, ServerCallContext& context) override {
        journal_.add(context.path());
        ImageListResponse response;
        response.add_list()->set_image("img");
        return response;
    }

    void push(const ImagePushRequest& request, ResponseStreamWriter<ImagePushResponse>& out,
              ServerCallContext& context) override {
        journal_.add(context.path() + " " + hex(request.SerializeAsString()));
        ImagePushResponse r;
        r.set_current(5);
        out.send(r);
    }

    void downloadLatestIPSW(const Empty&, ResponseStreamWriter<ImageDownloadLatestIPSWResponse>& out,
                            ServerCallContext& context) override {
        journal_.add(context.path());
        ImageDownloadLatestIPSWResponse r;
        r.set_total(7);
        out.send(r);
        // The key is written in mixed case on purpose: the client is expected to see it in lower
        // case. It goes out with the final status, after the responses.
        context.addTrailingMetadata("Downloaded-IPSW-Path", "/ipsw/latest.ipsw");
    }

private:
    Journal& journal_;
    std::shared_ptr<ImageServiceServerInterceptorFactoryProtocol> factory_;
};

// Records every request it gets.
class TestVMProvider : public VirtualMachineServiceProvider {
public:
    explicit TestVMProvider(Journal& journal) : journal_(journal) {}

    template <class Request>
    void record(const Request& request, ServerCallContext& context) {
        // Serialized bytes keep the difference between an unset optional field and one set to
        // false. An empty request leaves just the path and a trailing space.
        journal_.add(context.path() + " " + hex(request.SerializeAsString()));
    }

    VirtualMachineStartResponse start(const VirtualMachineStartRequest& r, ServerCallContext& c) override {
        record(r, c);
        VirtualMachineStartResponse response;
        response.set_pid(4242);
        return response;
    }
    // The comma runs record first, which returns nothing, and then hands back the empty reply. The
    // other one-line operations work the same way.
    Empty stop(const VirtualMachineStopRequest& r, ServerCallContext& c) override { return record(r, c), Empty(); }
    VirtualMachineListResponse list(const VirtualMachineListRequest& r, ServerCallContext& c) override {
        record(r, c);
        VirtualMachineListResponse response;
        response.add_list()->set_name("vm1");
        return response;
    }
    Empty delete_(const VirtualMachineDeleteRequest& r, ServerCallContext& c) override { return record(r, c), Empty(); }
    Empty save(const VirtualMachineSaveRequest& r, ServerCallContext& c) override { return record(r, c), Empty(); }
    Empty edit(const VirtualMachineEditRequest& r, ServerCallContext& c) override { return record(r, c), Empty(); }
    Empty clone(const VirtualMachineCloneRequest& r, ServerCallContext& c) override { return record(r, c), Empty(); }
    void install(const VirtualMachineInstallRequest& r, ResponseStreamWriter<VirtualMachineInstallResponse>& out,
                 ServerCallContext& c) override {
        record(r, c);
        // Both fractions have an exact binary form, so the expected bytes can be written down
        // literally.
        for (double fraction : {0.5, 1.0}) {
            VirtualMachineInstallResponse response;
            response.set_fractioncompleted(fraction);
            out.send(response);
        }
    }
    Empty create(const VirtualMachineCreateRequest& r, ServerCallContext& c) override { return record(r, c), Empty(); }
    Empty console(const VirtualMachineConsoleRequest& r, ServerCallContext& c) override {
        return record(r, c), Empty();
    }
    Empty restart(const VirtualMachineRestartRequest& r, ServerCallContext& c) override {
        return record(r, c), Empty();
    }
    Empty repartition(const VirtualMachineRepartitionRequest& r, ServerCallContext& c) override {
        return record(r, c), Empty();
    }

private:
    Journal& journal_;
};

class TestRegistrationProvider : public VirtualMachineRegistrationServiceProvider {
public:
    explicit TestRegistrationProvider(Journal& journal) : journal_(journal) {}
    Empty register_(const VirtualMachineRegisterRequest& r, ServerCallContext& c) override {
        journal_.add(c.path() + " " + hex(r.SerializeAsString()));
        return Empty();
    }

private:
    Journal& journal_;
};

// Writes every part it sees into the journal, tagged with its own number.
class RecordingInterceptorFactory : public ImageServiceServerInterceptorFactoryProtocol {
public:
    explicit RecordingInterceptorFactory(Journal& journal) : journal_(journal) {}

    // One recorder serves every method, since it needs nothing from the message types beyond being
    // able to serialize them.
    template <class Request, class Response>
    class Recorder : public ServerInterceptor<Request, Response> {
    public:
        Recorder(Journal& journal, int number) : journal_(journal), tag_("#" + std::to_string(number) + " ") {}
        void receiveRequestHeaders(const ServerCallContext& call) override {
            // The lookup uses another letter case than the client's "x-trace" and must still find
            // it; a call without the header is noted as "-".
            auto trace = findMetadata(call.requestHeaders(), "X-Trace");
            journal_.add(tag_ + "request headers " + call.path() + " x-trace=" + trace.value_or("-"));
        }
        void receiveRequestMessage(const ServerCallContext&, const Request& request) override {
            journal_.add(tag_ + "request message " + hex(request.SerializeAsString()));
        }
        void receiveRequestEnd(const ServerCallContext&) override { journal_.add(tag_ + "request end"); }
        void sendResponseHeaders(const ServerCallContext&) override { journal_.add(tag_ + "response headers"); }
        void sendResponseMessage(const ServerCallContext&, const Response& response, bool compress,
                                 bool flush) override {
            journal_.add(tag_ + "response message " + hex(response.SerializeAsString()) +
                         " compress=" + std::to_string(compress) + " flush=" + std::to_string(flush));
        }
        void sendResponseEnd(const ServerCallContext&, const grpc::Status& status) override {
            journal_.add(tag_ + "response end " + std::to_string(status.error_code()) + " " +
                         status.error_message());
        }

    private:
        Journal& journal_;
        std::string tag_;
    };

    template <class Request, class Response>
    ServerInterceptors<Request, Response> make() {
        // The number is taken when a call's interceptors are made, so the first call gets #1. A
        // factory that shared one recorder between calls would repeat a number. The counter is
        // atomic because calls may arrive on different threads.
        return {std::make_shared<Recorder<Request, Response>>(journal_, ++made_)};
    }

    ServerInterceptors<ImagePullRequest, ImagePullResponse> makePullInterceptors() override {
        return make<ImagePullRequest, ImagePullResponse>();
    }
    ServerInterceptors<ImageDeleteRequest, Empty> makeDeleteInterceptors() override {
        return make<ImageDeleteRequest, Empty>();
    }
    ServerInterceptors<ImageCopyRequest, Empty> makeCopyInterceptors() override {
        return make<ImageCopyRequest, Empty>();
    }
    ServerInterceptors<Empty, ImageListResponse> makeListInterceptors() override {
        return make<Empty, ImageListResponse>();
    }
    ServerInterceptors<ImagePushRequest, ImagePushResponse> makePushInterceptors() override {
        return make<ImagePushRequest, ImagePushResponse>();
    }
    ServerInterceptors<Empty, ImageDownloadLatestIPSWResponse> makeDownloadLatestIPSWInterceptors() override {
        return make<Empty, ImageDownloadLatestIPSWResponse>();
    }

private:
    Journal& journal_;
    std::atomic<int> made_{0};
};

class DispatchTest : public ::testing::Test {
protected:
    // A test calls this itself, as one of them needs interceptors. Only the image service gets
    // them; the others are built without. The function returns void because ASSERT_TRUE requires
    // it.
    void start(std::shared_ptr<ImageServiceServerInterceptorFactoryProtocol> imageInterceptors = nullptr) {
        std::vector<std::unique_ptr<grpc::Service>> services;
        services.push_back(makeService(std::make_shared<SystemServiceProvider>()));
        services.push_back(makeService(std::make_shared<TestImageProvider>(journal, imageInterceptors)));
        services.push_back(makeService(std::make_shared<TestVMProvider>(journal)));
        services.push_back(makeService(std::make_shared<TestRegistrationProvider>(journal)));
        server = std::make_unique<rpctest::TestServer>(socket, std::move(services));
        ASSERT_TRUE(server->started());
    }

    // Results come back keyed by the id each call has in the plan.
    json run(const json& plan) { return rpctest::runPlan(socket, plan, dir.path()); }

    // The order of these members matters. The socket path is built from the directory, and the
    // server comes last so that it is destroyed first, while the journal its providers write to
    // and the directory holding its socket still exist.
    test::TempDir dir{"tesk-rpc"};
    std::filesystem::path socket = dir / "engine.sock";
    Journal journal;
    std::unique_ptr<rpctest::TestServer> server;
};

// The message type has to be named at the call, because it cannot be deduced from a lambda that
// takes auto&.
template <class Message>
std::string bytesOf(const std::function<void(Message&)>& fill) {
    Message m;
    fill(m);
    return m.SerializeAsString();
}

TEST_F(DispatchTest, EveryMethodPathReachesItsOperationWithTheDecodedRequest) {
    start();
    struct Case {
        std::string path;
        bool streaming;
        std::string request;
        std::vector<std::string> responses;  // hex
        bool recorded;                       // the provider writes a journal entry
    };
    // The same bytes are sent to Stop, Console, Restart and Register. What counts is the wire
    // form, not the class that produced it.
    const std::string vmName = bytesOf<VirtualMachineStopRequest>([](auto& r) { r.set_name("vm-a"); });
    // Responses are protobuf bytes in hex. The image list 0a050a03696d67 is field 1 with 5 bytes,
    // inside it field 1 with the 3 bytes of "img". The pid 4242 is 089221: the varint bytes 92 21
    // give 18 + 33 * 128. The install fractions are tag 09 followed by a little-endian double,
    // ending in e03f for 0.5 and f03f for 1.0.
    const std::vector<Case> cases = {
        {"/SystemService/Ping", false, "", {""}, false},
        {"/ImageService/Copy", false,
         bytesOf<ImageCopyRequest>([](auto& r) {
             r.set_source_image("a");
             r.set_destination_image("b");
         }),
         {""}, true},
        {"/ImageService/List", false, "", {"0a050a03696d67"}, true},
        {"/ImageService/Push", true, bytesOf<ImagePushRequest>([](auto& r) { r.set_archive(true); }), {"0805"}, true},
        {"/ImageService/DownloadLatestIPSW", true, "", {"1007"}, true},
        {"/VirtualMachineService/Start", false,
         bytesOf<VirtualMachineStartRequest>([](auto& r) {
             r.set_name("vm-a");
             // An explicit false must survive: the field has presence, so it takes up bytes that
             // the journal entry has to show again.
             r.set_graphical_console(false);
         }),
         {"089221"}, true},
        {"/VirtualMachineService/Stop", false, vmName, {""}, true},
        {"/VirtualMachineService/List", false, "", {"0a050a03766d31"}, true},
        {"/VirtualMachineService/Delete", false,
         bytesOf<VirtualMachineDeleteRequest>([](auto& r) { r.set_force(false); }), {""}, true},
        {"/VirtualMachineService/Save", false,
         bytesOf<VirtualMachineSaveRequest>([](auto& r) { r.set_image_name("i"); }), {""}, true},
        {"/VirtualMachineService/Edit", false,
         bytesOf<VirtualMachineEditRequest>([](auto& r) { r.set_cpu(-1); }), {""}, true},
        {"/VirtualMachineService/Install", true,
         bytesOf<VirtualMachineInstallRequest>([](auto& r) { r.mutable_options()->set_display_d_p_i(144); }),
         {"09000000000000e03f", "09000000000000f03f"}, true},
        {"/VirtualMachineService/Create", false,
         bytesOf<VirtualMachineCreateRequest>([](auto& r) { r.set_reuse_machine_id(true); }), {""}, true},
        {"/VirtualMachineService/Console", false, vmName, {""}, true},
        {"/VirtualMachineService/Restart", false, vmName, {""}, true},
        {"/VirtualMachineService/Repartition", false,
         bytesOf<VirtualMachineRepartitionRequest>([](auto& r) { r.set_disk_size_gb(80); }), {""}, true},
        {"/VirtualMachineRegistrationService/Register", false, vmName, {""}, true},
    };
    json plan = json::array();
    // Built in the order of the plan, so the final comparison also demands that the calls ran one
    // after another and that each reached its operation exactly once.
    std::vector<std::string> expectedJournal;
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        plan.push_back(c.streaming ? stream(std::to_string(i), c.path, c.request)
                                   : unary(std::to_string(i), c.path, c.request));
        if (c.recorded) {
            // These two take an empty message and the provider notes just their path. The machine
            // list also sends no bytes, but its provider still adds the space after the path.
            const bool bytesRecorded = c.path != "/ImageService/List" && c.path != "/ImageService/DownloadLatestIPSW";
            expectedJournal.push_back(bytesRecorded ? c.path + " " + hex(c.request) : c.path);
        }
    }
    const json results = run(plan);
    for (size_t i = 0; i < cases.size(); ++i) {
        const json& result = results[std::to_string(i)];
        EXPECT_EQ(result["code"], "OK") << cases[i].path << ": " << result["details"];
        EXPECT_EQ(result["responses"].get<std::vector<std::string>>(), cases[i].responses) << cases[i].path;
    }
    EXPECT_EQ(journal.entries(), expectedJournal);
}

TEST_F(DispatchTest, ErrorsMapToStatuses) {
    start();
    struct Case {
        std::string imageName;
        std::string code;
        std::string details;
    };
    // Three groups: a thrown GRPCStatus passes through unchanged, errors with private text become
    // INTERNAL with a generic message, and cancellations and store errors have mappings of their
    // own.
    const std::vector<Case> cases = {
        {"status:5:VM 'x' does not exist.", "NOT_FOUND", "VM 'x' does not exist."},
        {"status:3:", "INVALID_ARGUMENT", ""},
        {"status:9:a: b", "FAILED_PRECONDITION", "a: b"},
        {"runtime", "INTERNAL", "unknown error processing request"},
        {"engine-error", "INTERNAL", "unknown error processing request"},
        {"not-an-exception", "INTERNAL", "unknown error processing request"},
        {"cancel", "UNAVAILABLE", ""},
        {"core-cancel", "UNAVAILABLE", ""},
        {"linked-bundle", "INVALID_ARGUMENT", "VM vm-x is not a valid VM: its directory /data/vm-x is a symbolic link"},
        {"deleted-while-made", "INTERNAL", "VM vm-x was deleted while it was being made"},
    };
    json plan = json::array();
    for (size_t i = 0; i < cases.size(); ++i) {
        plan.push_back(unary(std::to_string(i), "/ImageService/Delete",
                             bytesOf<ImageDeleteRequest>([&](auto& r) { r.set_image_name(cases[i].imageName); })));
    }
    // The same mapping has to hold for a stream that has already sent responses.
    plan.push_back(stream("stream", "/ImageService/Pull",
                          bytesOf<ImagePullRequest>([](auto& r) { r.set_name("fail-after-two"); })));
    std::vector<LogEntry> entries;
    json results;
    {
        // The log is captured only while the calls run, and the entries are copied out before the
        // capture ends with this block.
        test::ScopedCapturedLog captured;
        results = run(plan);
        entries = captured.handler->entries();
    }
    // The text kept from the client stays in the server's log.
    bool logged = false;
    // Other entries may be in the log too, so the loop looks for one at error level with exactly
    // this text instead of comparing the whole list.
    for (const auto& entry : entries) {
        logged = logged || (entry.level == LogLevel::error &&
                            entry.message == "/ImageService/Delete failed: secret runtime detail");
    }
    EXPECT_TRUE(logged);
    for (size_t i = 0; i < cases.size(); ++i) {
        const json& result = results[std::to_string(i)];
        EXPECT_EQ(result["code"], cases[i].code) << cases[i].imageName;
        EXPECT_EQ(result["details"], cases[i].details) << cases[i].imageName;
    }
    // Responses already written stay delivered, then the thrown status.
    EXPECT_EQ(results["stream"]["responses"], json({hex(progress(1, 9).SerializeAsString()),
                                                     hex(progress(2, 9).SerializeAsString())}));
    EXPECT_EQ(results["stream"]["code"], "ABORTED");
    EXPECT_EQ(results["stream"]["details"], "pull stopped");
}

TEST_F(DispatchTest, UnknownPathsAndUndecodableRequestsNeverReachAProvider) {
    start();
    // Each path is off by one detail, such as letter case, a package prefix or a trailing slash,
    // or names a service that start() does not register. Matching must be exact.
    const std::vector<std::string> unknown = {
        "/ImageService/pull",      "/imageservice/Pull", "/NoSuchService/Ping",
        "/image.ImageService/Pull", "/RunVZService/Info", "/SystemService/Ping/",
    };
    json plan = json::array();
    for (size_t i = 0; i < unknown.size(); ++i) {
        plan.push_back(unary("unknown" + std::to_string(i), unknown[i]));
    }
    // A length past the end, and a name that is not UTF-8.
    plan.push_back(unary("truncated", "/ImageService/Delete", rpctest::unhex("0a05ab")));
    // The bytes are field 1, length 1, then ff, which no valid UTF-8 text contains. In the
    // truncated requests the length says 5 but a single byte follows.
    plan.push_back(unary("utf8", "/ImageService/Delete", rpctest::unhex("0a01ff")));
    plan.push_back(stream("streamTruncated", "/ImageService/Pull", rpctest::unhex("0a05ab")));
    const json results = run(plan);
    for (size_t i = 0; i < unknown.size(); ++i) {
        EXPECT_EQ(results["unknown" + std::to_string(i)]["code"], "UNIMPLEMENTED") << unknown[i];
        EXPECT_EQ(results["unknown" + std::to_string(i)]["codeValue"], 12) << unknown[i];
    }
    for (const char* id : {"truncated", "utf8", "streamTruncated"}) {
        // Which error an undecodable request gets is left open; it must fail and bring no
        // response.
        EXPECT_NE(results[id]["code"], "OK") << id;
        EXPECT_TRUE(results[id]["responses"].empty()) << id;
    }
    // The providers note each call they get, so an empty journal proves that all of these were
    // turned away before them.
    EXPECT_TRUE(journal.entries().empty());
}

TEST_F(DispatchTest, StreamsKeepTheirOrderAndCarryTrailers) {
    start();
    const json results = run(json::array({
        stream("pull", "/ImageService/Pull", bytesOf<ImagePullRequest>([](auto& r) { r.set_name("three"); })),
        stream("ipsw", "/ImageService/DownloadLatestIPSW"),
    }));
    json expected = json::array();
    for (int i = 1; i <= 3; ++i) {
        expected.push_back(hex(progress(i, 3).SerializeAsString()));
    }
    EXPECT_EQ(results["pull"]["responses"], expected);
    EXPECT_EQ(results["pull"]["code"], "OK");
    EXPECT_EQ(results["ipsw"]["code"], "OK");
    // The provider added this key in mixed case; it arrives in lower case, and it is the only
    // trailer reported.
    EXPECT_EQ(results["ipsw"]["trailers"], json::array({json::array({"downloaded-ipsw-path", "/ipsw/latest.ipsw"})}));

    std::multimap<std::string, std::string> trailers{{"downloaded-ipsw-path", "/ipsw/latest.ipsw"}};
    EXPECT_EQ(findMetadata(trailers, "Downloaded-IPSW-Path"), "/ipsw/latest.ipsw");
    // Ignoring letter case does not mean matching a prefix: a shorter name finds nothing.
    EXPECT_EQ(findMetadata(trailers, "Downloaded-IPSW"), std::nullopt);
}

TEST_F(DispatchTest, PingAnswersWhileAStreamIsInProgress) {
    start();
    // The pull sends its second response only after the release, which is the last call of the
    // plan. If the ping or the release had to wait for the stream to end, the provider's wait
    // would run out and the pull would report DEADLINE_EXCEEDED instead of OK.
    const json results = run(json::array({
        {{"id", "pull"}, {"path", "/ImageService/Pull"}, {"kind", "stream"}, {"background", true},
         {"request", hex(bytesOf<ImagePullRequest>([](auto& r) { r.set_name("wait-release"); }))}},
        {{"wait_first", "pull"}},
        unary("ping", "/SystemService/Ping"),
        unary("release", "/ImageService/Delete",
              bytesOf<ImageDeleteRequest>([](auto& r) { r.set_image_name("release"); })),
    }));
    EXPECT_EQ(results["ping"]["code"], "OK");
    EXPECT_EQ(results["ping"]["responses"], json({""}));
    EXPECT_EQ(results["pull"]["code"], "OK");
    EXPECT_EQ(results["pull"]["responses"].size(), 2u);
    // The ping leaves no entry, because the system provider does not write to the journal.
    EXPECT_EQ(journal.entries(),
              (std::vector<std::string>{"/ImageService/Pull wait-release", "/ImageService/Delete release"}));
}

TEST_F(DispatchTest, ClientCancellationReachesTheOperation) {
    start();
    json call = stream("pull", "/ImageService/Pull",
                       bytesOf<ImagePullRequest>([](auto& r) { r.set_name("until-cancelled"); }));
    // One response is enough: the provider sends one and then waits for the cancellation.
    call["cancel_after"] = 1;
    const json results = run(json::array({call}));
    EXPECT_EQ(results["pull"]["code"], "CANCELLED");
    // The client has its CANCELLED status before the provider necessarily notices, since that loop
    // looks only every 5 ms, so the flag is polled and not read once.
    EXPECT_TRUE(test::eventually([&] { return journal.cancellationSeen.load(); }, std::chrono::seconds(20)));
}

TEST_F(DispatchTest, InterceptorsSeeEveryPartAroundTheOperationAndAreNewPerCall) {
    // Interceptors and provider write to the same journal, so its order shows what ran before and
    // after the operation.
    start(std::make_shared<RecordingInterceptorFactory>(journal));
    json copy = unary("copy", "/ImageService/Copy", bytesOf<ImageCopyRequest>([](auto& r) { r.set_source_image("s"); }));
    copy["metadata"] = json::array({json::array({"x-trace", "t1"})});
    const json results = run(json::array({
        copy,
        stream("pull", "/ImageService/Pull", bytesOf<ImagePullRequest>([](auto& r) { r.set_name("three"); })),
        unary("fail", "/ImageService/Delete",
              bytesOf<ImageDeleteRequest>([](auto& r) { r.set_image_name("status:5:gone"); })),
        unary("ping", "/SystemService/Ping"),
    }));
    for (const char* id : {"copy", "pull", "ping"}) {
        EXPECT_EQ(results[id]["code"], "OK") << id;
    }
    const std::string p1 = hex(progress(1, 3).SerializeAsString());
    const std::string p2 = hex(progress(2, 3).SerializeAsString());
    const std::string p3 = hex(progress(3, 3).SerializeAsString());
    // The whole request passes the interceptors before the operation starts. Copy's empty reply
    // serializes to nothing, which leaves two spaces before "compress". The failed delete has
    // neither response headers nor a message, just its end with code 5. Ping adds no entries, as
    // its service has no recorder and its provider keeps no journal.
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{
                                     "#1 request headers /ImageService/Copy x-trace=t1",
                                     "#1 request message 0a0173",
                                     "#1 request end",
                                     "/ImageService/Copy 0a0173",
                                     "#1 response headers",
                                     "#1 response message  compress=0 flush=1",
                                     "#1 response end 0 ",
                                     "#2 request headers /ImageService/Pull x-trace=-",
                                     "#2 request message 0a057468726565",
                                     "#2 request end",
                                     "/ImageService/Pull three",
                                     "#2 response headers",
                                     "#2 response message " + p1 + " compress=0 flush=1",
                                     "#2 response message " + p2 + " compress=0 flush=1",
                                     "#2 response message " + p3 + " compress=0 flush=1",
                                     "#2 response end 0 ",
                                     "#3 request headers /ImageService/Delete x-trace=-",
                                     "#3 request message 0a0d7374617475733a353a676f6e65",
                                     "#3 request end",
                                     "/ImageService/Delete status:5:gone",
                                     "#3 response end 5 gone",
                                 }));
}

// Does the file work of a call and says what it saw: the identity, a file it
// makes, a root-only file reached through a link the user planted, the same
// from a thread the call starts, and a root-only place after stepping out.
class IdentityProbe : public VirtualMachineRegistrationServiceProvider {
public:
    IdentityProbe(Journal& journal, std::filesystem::path shared, std::filesystem::path privateDir)
        : journal_(journal), shared_(std::move(shared)), private_(std::move(privateDir)) {}

    // Takes the result of an open call and must run right after it, before something else changes
    // errno. The descriptor is closed again, since only success, written as "0", or the error
    // number matters.
    static std::string errnoOf(int fd) {
        if (fd < 0) return std::to_string(errno);
        ::close(fd);
        return "0";
    }

    Empty register_(const VirtualMachineRegisterRequest& r, ServerCallContext&) override {
        const auto made = shared_ / r.name();
        journal_.add("made " + errnoOf(::open(made.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)));
        const auto planted = shared_ / "link" / "secret";
        journal_.add("read " + errnoOf(::open(planted.c_str(), O_RDONLY | O_CLOEXEC)));
        std::string fromThread;
        // A separate thread could run under a different identity than the one that started it. The
        // result is collected in a local string, which is fine because join ends the thread before
        // it is read.
        std::thread([&] { fromThread = errnoOf(::open(planted.c_str(), O_RDONLY | O_CLOEXEC)); }).join();
        journal_.add("thread " + fromThread);
        {
            // For the length of this block the file work is done as the server process itself;
            // leaving the block ends that. Creating the file in the root-only directory succeeds
            // only this way.
            ActingAsProcess server;
            const auto own = private_ / r.name();
            journal_.add("root " + errnoOf(::open(own.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)));
        }
        return Empty();
    }

private:
    Journal& journal_;
    std::filesystem::path shared_;
    std::filesystem::path private_;
};

TEST(DispatchIdentityTest, AsRootEveryCallOfAServiceWithAnIdentityDoesItsFileWorkAsThatUser) {
    // Root is also needed for the chown below and for the server to act as another user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    test::SystemUser user("teskcall");
    ASSERT_TRUE(user.ok());
    // The directory is then given mode 0755, so the machine user can pass through it to the shared
    // part.
    test::TempDir dir("tesk-identity");
    ::chmod(dir.path().c_str(), 0755);
    const auto shared = dir / "shared";
    const auto privateDir = dir / "private";
    std::filesystem::create_directories(shared);
    // The user owns the shared directory and can therefore create files there, while the private
    // one stays with root and gets mode 0700.
    ASSERT_EQ(::chown(shared.c_str(), user.uid(), user.gid()), 0);
    std::filesystem::create_directories(privateDir);
    ::chmod(privateDir.c_str(), 0700);
    test::writeFile(privateDir / "secret", "root's");
    // The link sits where the user may write but leads to root's directory. Following it must be
    // judged by the user's rights, not by the server's.
    std::filesystem::create_symlink(privateDir, shared / "link");

    Journal journal;
    std::vector<std::unique_ptr<grpc::Service>> services;
    // The identity is handed over when the service is made, so the provider itself does nothing to
    // switch users.
    services.push_back(makeService(std::make_shared<IdentityProbe>(journal, shared, privateDir),
                                   FileSystemIdentity::ofUser(user.name())));
    const auto socket = dir / "engine.sock";
    rpctest::TestServer server(socket, std::move(services));
    ASSERT_TRUE(server.started());
    const json results = rpctest::runPlan(
        socket,
        json::array({unary("1", "/VirtualMachineRegistrationService/Register",
                           bytesOf<VirtualMachineRegisterRequest>([](auto& r) { r.set_name("probe"); }))}),
        dir.path());
    EXPECT_EQ(results["1"]["code"], "OK") << results.dump();

    // EACCES shows that the kernel refused access, as opposed to ENOENT, which would mean that the
    // test's files were not set up properly.
    const std::string refused = std::to_string(EACCES);
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"made 0", "read " + refused, "thread " + refused,
                                                             "root 0"}));
    struct stat made {};
    // lstat looks at the entry itself and would not follow a link, so the owner seen is that of
    // the file the call made.
    ASSERT_EQ(::lstat((shared / "probe").c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, user.uid()) << "made as the user, not handed over";
    struct stat own {};
    ASSERT_EQ(::lstat((privateDir / "probe").c_str(), &own), 0);
    // The file made inside the ActingAsProcess block belongs to root, which confirms that the step
    // out really changed the identity.
    EXPECT_EQ(own.st_uid, 0u);
}

}  // namespace
}  // namespace tesk
