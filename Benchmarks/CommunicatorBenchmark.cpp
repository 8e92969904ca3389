// Messages from a guest process through a console channel: one 16 MiB
// message beside a single parse of it, and 10,000 small ones.
// Exits 1 when the large message takes more than twice one parse.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "TeskEngineCore/Communicator/Communicator.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"

using namespace tesk;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string largeMessage() {
    const size_t size = 16 * 1024 * 1024;
    const std::string head = R"({"type":"t","message":"m","action":"clipboard","response":{"clipboard_contents":")";
    const std::string tail = "\"}}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string smallMessages(size_t count) {
    std::string all;
    for (size_t i = 0; i < count; ++i) all += R"({"type":"t","message":")" + std::to_string(i) + R"(","action":"vm_metadata"})";
    return all;
}

// A guest process, started before the host holds any large buffer: it
// prepares both payloads, then writes each into the port on a go byte.
struct Guest {
    pid_t pid = -1;
    int go = -1;
    Guest(int port, size_t smallCount) {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[1]);
            const std::string payloads[2] = {largeMessage(), smallMessages(smallCount)};
            for (const auto& bytes : payloads) {
                char byte;
                if (::read(fds[0], &byte, 1) != 1) ::_exit(1);
                writeAll(port, bytes);
            }
            ::_exit(0);
        }
        ::close(fds[0]);
        go = fds[1];
    }
    void write() { writeAll(go, "g"); }
    ~Guest() {
        ::close(go);
        ::waitpid(pid, nullptr, 0);
    }
};

struct Counter {
    std::mutex mutex;
    std::condition_variable cv;
    size_t count = 0;
    void add() {
        std::lock_guard lock(mutex);
        ++count;
        cv.notify_all();
    }
    void waitFor(size_t n) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return count >= n; });
    }
};

}  // namespace

int main() {
    const size_t smallCount = 10000;
    auto channel = Communicator::create(CommunicatorType::daemon);
    Counter counter;
    channel->onMessageReceived([&](const PipeActionResult&) { counter.add(); });
    Guest guest(channel->pipeInHandleForWriting(), smallCount);

    // One parse, the best of three.
    std::string large = largeMessage();
    Clock::duration parse = Clock::duration::max();
    for (int i = 0; i < 3; ++i) {
        auto start = Clock::now();
        auto result = PipeActionResult::fromJSON(nlohmann::json::parse(large));
        parse = std::min(parse, Clock::now() - start);
        if (result.response->size() != 1) return 2;
    }
    // The channel parses on its own reading thread, in memory that thread
    // has not used before; one parse under the same conditions.
    Clock::duration coldParse{};
    std::thread([&] {
        std::string copy = large;
        auto start = Clock::now();
        auto result = PipeActionResult::fromJSON(nlohmann::json::parse(copy));
        coldParse = Clock::now() - start;
    }).join();
    large.clear();
    large.shrink_to_fit();

    auto start = Clock::now();
    guest.write();
    counter.waitFor(1);
    auto throughChannel = Clock::now() - start;

    start = Clock::now();
    guest.write();
    counter.waitFor(1 + smallCount);
    auto smallTime = Clock::now() - start;

    double ratio = seconds(throughChannel) / seconds(coldParse);
    std::printf("one parse of 16 MiB:          %.3f s warm, %.3f s on a fresh thread\n", seconds(parse),
                seconds(coldParse));
    std::printf("16 MiB through the channel:   %.3f s (%.2f fresh-thread parses, %.2f warm)\n",
                seconds(throughChannel), ratio, seconds(throughChannel) / seconds(parse));
    std::printf("10,000 small messages:        %.3f s (%.1f us each)\n", seconds(smallTime),
                seconds(smallTime) * 1e6 / smallCount);
    return ratio <= 2.0 ? 0 : 1;
}
