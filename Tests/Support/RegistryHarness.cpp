/*
 * Runs real servers as child processes on loopback and returns from each constructor once the
 * server answers, has failed or has run out of time. The Python helpers bind port 0 and print what
 * they got, while the registry and the web server are given a port picked beforehand. In token
 * mode the token server starts first, because its port goes into the registry's configuration.
 * Configuration, rules and request logs live in each object's temporary directory, and the logs
 * are read back on demand. Destructors send SIGTERM, wait five seconds and then kill.
 */
#include "Support/RegistryHarness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tesk::test {

namespace {

constexpr const char* python = "/usr/bin/python3";
// This and the issuer go both to the token server and into the registry's configuration. They have
// to match, since the registry rejects tokens made for another service or by another issuer.
constexpr const char* service = "tesk-test-registry";
constexpr const char* issuer = "tesk-test-token-issuer";

// A completed connect is the whole test and nothing is sent. On loopback a port without a listener
// refuses at once, so this can be polled quickly.
bool portAccepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::filesystem::path scriptPath(const char* name) { return sourceDir() / "Tests" / "Support" / "registry" / name; }

// A file that does not exist yet gives an empty list, which simply means no requests so far. Every
// call reads from the start, so a half-written line skipped now is picked up by a later call.
std::vector<nlohmann::json> readJSONLines(const std::filesystem::path& path) {
    std::vector<nlohmann::json> result;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        try {
            result.push_back(nlohmann::json::parse(line));
        } catch (const nlohmann::json::exception&) {
            // A line being written right now.
        }
    }
    return result;
}

// Returns once the port accepts, and throws when the child ends or 20 seconds pass. The two
// messages differ on purpose: the registry's constructor looks for "exited early" to decide
// whether another port is worth a try.
void waitUntilAccepting(uint16_t port, ChildProcess& child, const std::string& what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (portAccepts(port)) return;
        // A wait of zero only polls, so a child that died at once is noticed within about 20 ms
        // instead of at the deadline.
        if (auto done = child.wait(std::chrono::milliseconds(0))) {
            throw std::runtime_error(what + " exited early: " + done->err + done->out);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error(what + " did not start listening: " + child.stderrText());
}

}  // namespace

RegistryHarness::RegistryHarness() : RegistryHarness(Options{}) {}

RegistryHarness::RegistryHarness(Options options) : options_(std::move(options)) {
    std::filesystem::create_directories(storageDir());

    std::ostringstream config;
    config << "version: 0.1\n"
           << "log:\n  level: error\n  accesslog:\n    disabled: true\n"
           << "storage:\n  filesystem:\n    rootdirectory: " << storageDir().string() << "\n"
           << "  delete:\n    enabled: true\n";

    if (options_.mode == Mode::basicAuth) {
        auto htpasswd = dir_.path() / "htpasswd";
        // -B selects bcrypt, the hash the registry's htpasswd auth accepts, -b takes the password
        // from the command line and -n prints the entry instead of editing a file.
        auto r = runProcess({"htpasswd", "-Bbn", options_.username, options_.password}, EnvChanges{});
        if (r.status != 0) throw std::runtime_error("htpasswd failed: " + r.err);
        writeFile(htpasswd, r.out);
        config << "auth:\n  htpasswd:\n    realm: tesk-test-registry\n    path: " << htpasswd.string() << "\n";
    } else if (options_.mode == Mode::tokenAuth) {
        auto cert = dir_.path() / "token-cert.pem";
        // Port 0 lets the kernel choose, so parallel tests cannot collide here.
        std::vector<std::string> argv = {python,
                                         scriptPath("token_server.py").string(),
                                         "--port", "0",
                                         "--cert", cert.string(),
                                         "--log", (dir_.path() / "token-requests.log").string(),
                                         "--service", service,
                                         "--issuer", issuer,
                                         "--username", options_.username,
                                         "--password", options_.password,
                                         "--lifetime", std::to_string(options_.tokenLifetime),
                                         "--expired-tokens", std::to_string(options_.expiredTokens)};
        if (options_.allowAnonymousTokens) argv.push_back("--allow-anonymous");
        ProcessOptions po;
        // Long enough that the process timeout does not end the server during a test; the
        // destructor is what stops it.
        po.timeout = std::chrono::hours(24);
        tokenServer_ = std::make_unique<ChildProcess>(argv, po);
        if (!tokenServer_->waitForStdout("token server ready", std::chrono::seconds(20))) {
            throw std::runtime_error("token server did not start: " + tokenServer_->stderrText());
        }
        // It binds a free port itself and says which.
        const std::string out = tokenServer_->stdoutText();
        // Reads the number behind the marker: "token server ready 40123" gives 40123. The find
        // cannot miss, since the wait above has already seen the marker.
        std::istringstream ready(out.substr(out.find("token server ready") + std::strlen("token server ready")));
        if (!(ready >> tokenPort_)) throw std::runtime_error("token server named no port: " + out);
        // The realm is the address clients are sent to for a token. It contains tokenPort_, so
        // this text can only be made after the port was read.
        config << "auth:\n  token:\n    realm: " << tokenRealm() << "\n    service: " << service
               << "\n    issuer: " << issuer << "\n    rootcertbundle: " << cert.string() << "\n";
    }

    auto configPath = dir_.path() / "config.yml";
    ProcessOptions po;
    po.timeout = std::chrono::hours(24);
    // The registry reads no proxy or other settings from the environment
    // that could send traffic off the machine.
    po.env["OTEL_SDK_DISABLED"] = "true";
    // A free port picked here may be taken by another test before the
    // registry binds it: then it exits, and another port is tried.
    for (int attempt = 0;; ++attempt) {
        // Each attempt takes a new port and writes the whole file again. The text in config stays
        // as it is, and only the http section with the port is appended to it.
        port_ = freeLoopbackPort();
        writeFile(configPath, config.str() + "http:\n  addr: 127.0.0.1:" + std::to_string(port_) +
                                  "\n  secret: tesk-test-secret\n");
        registry_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/docker-registry", "serve", configPath.string()}, po);
        try {
            waitUntilAccepting(port_, *registry_, "docker-registry");
            return;
        } catch (const std::runtime_error& error) {
            // Attempts run from 0 to 4, so five ports are tried at most. A registry that is alive
            // but not listening after 20 seconds is not retried: that error goes straight to the
            // caller.
            if (attempt == 4 || std::string(error.what()).find("exited early") == std::string::npos) throw;
        }
    }
}

RegistryHarness::~RegistryHarness() {
    if (registry_) {
        registry_->signal(SIGTERM);
        // The grace period lets the registry shut down by itself. With the token server below,
        // which exists only in token mode, destruction can take about ten seconds at worst.
        if (!registry_->wait(std::chrono::seconds(5))) registry_->kill();
    }
    if (tokenServer_) {
        tokenServer_->signal(SIGTERM);
        if (!tokenServer_->wait(std::chrono::seconds(5))) tokenServer_->kill();
    }
}

std::string RegistryHarness::url() const { return "http://" + hostPort(); }

std::string RegistryHarness::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

// Means something only in token mode: otherwise tokenPort_ is still 0.
std::string RegistryHarness::tokenRealm() const { return "http://127.0.0.1:" + std::to_string(tokenPort_) + "/token"; }

std::vector<nlohmann::json> RegistryHarness::tokenRequests() const {
    return readJSONLines(dir_.path() / "token-requests.log");
}

FaultProxy::FaultProxy(const std::string& upstreamHostPort, bool tls) : tls_(tls) {
    // The rules file has to exist before the proxy is started with its path, so an empty list is
    // written first and everything passes through.
    clearRules();
    ProcessOptions po;
    po.timeout = std::chrono::hours(24);
    // Both listeners ask for a free port of their own; the second serves the rewritten upload
    // locations.
    std::vector<std::string> argv{python, scriptPath("fault_proxy.py").string(), "--upstream", upstreamHostPort,
                                  "--port", "0", "--alt-port", "0",
                                  "--rules", (dir_.path() / "rules.json").string(),
                                  "--log", (dir_.path() / "requests.log").string()};
    if (tls) {
        argv.insert(argv.end(), {"--tls-cert", certificate().string(), "--tls-key", (dir_.path() / "tls-key.pem").string()});
    }
    process_ = std::make_unique<ChildProcess>(argv, po);
    if (!process_->waitForStdout("fault proxy ready", std::chrono::seconds(20))) {
        throw std::runtime_error("fault proxy did not start: " + process_->stderrText());
    }
    // The proxy binds free ports itself and says which.
    const std::string out = process_->stdoutText();
    // The order matters: "fault proxy ready 40001 40002" makes 40001 the main port and 40002 the
    // alternate one.
    std::istringstream ready(out.substr(out.find("fault proxy ready") + std::strlen("fault proxy ready")));
    if (!(ready >> port_ >> altPort_)) throw std::runtime_error("fault proxy named no ports: " + out);
}

FaultProxy::~FaultProxy() {
    if (process_) {
        process_->signal(SIGTERM);
        if (!process_->wait(std::chrono::seconds(5))) process_->kill();
    }
}

std::string FaultProxy::url() const { return (tls_ ? "https://" : "http://") + hostPort(); }

std::string FaultProxy::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

void FaultProxy::setRules(const nlohmann::json& rules) {
    // Replaced in one step, so the proxy never reads half a file.
    auto tmp = dir_.path() / "rules.json.tmp";
    // Written beside the real file, because rename replaces a file atomically only within one file
    // system.
    writeFile(tmp, rules.dump());
    std::filesystem::rename(tmp, dir_.path() / "rules.json");
}

std::vector<nlohmann::json> FaultProxy::requests() const { return readJSONLines(dir_.path() / "requests.log"); }

void FaultProxy::clearRequests() {
    std::error_code ec;
    // Having no log yet is fine, so the error is dropped. Until a new log appears, requests()
    // returns an empty list.
    std::filesystem::remove(dir_.path() / "requests.log", ec);
}

// Does not throw when the server fails to come up: ready() stays false and the test has to check
// it. A port lost to another process is not retried here.
WebServer::WebServer(const std::filesystem::path& root) : port_(freeLoopbackPort()) {
    ProcessOptions options;
    options.timeout = std::chrono::hours(1);
    // -u turns off Python's output buffering. Without it the "Serving HTTP" line could sit in the
    // buffer of a piped stdout and the wait below would run out.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kPython3, "-u", "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1",
                                 "--directory", root.string()},
        options);
    ready_ = process_->waitForStdout("Serving HTTP", std::chrono::seconds(20));
}

WebServer::~WebServer() {
    process_->signal(SIGTERM);
    if (!process_->wait(std::chrono::seconds(5))) process_->kill();
}

}  // namespace tesk::test
