#pragma once

// Watches the host pasteboard and sends new host text to the guest's agent
// channel. The loop holds the machine core weakly and ends when it is gone.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tesk {

class Communicator;

class ClipboardListener {
public:
    // Looks the agent channel up: nullopt once the machine core is gone, a
    // null channel while no agent has announced itself.
    using AgentLookup = std::function<std::optional<std::shared_ptr<Communicator>>()>;

    static constexpr std::chrono::milliseconds pollInterval{100};

    // vm: the machine core, held weakly; it needs agentCommunicator().
    template <class Core>
    explicit ClipboardListener(std::weak_ptr<Core> vm)
        : agentLookup_([vm]() -> std::optional<std::shared_ptr<Communicator>> {
              auto core = vm.lock();
              if (!core) return std::nullopt;
              return core->agentCommunicator();
          }) {}
    explicit ClipboardListener(AgentLookup lookup) : agentLookup_(std::move(lookup)) {}

    // Starts the polling loop on a detached thread and returns at once.
    void listenForClipboardEvents(std::chrono::milliseconds interval = pollInterval) const;

    // One pass of the loop; false once the machine core is gone.
    bool pollOnce() const;

private:
    // pollOnce as the loop runs it: a pass that fails is logged, and the
    // loop goes on.
    bool pass() const;

    AgentLookup agentLookup_;
};

}  // namespace tesk
