#pragma once

// Turns a signal into a callback on the background queue. While the handler
// is active the signal's default action does not happen; cancel() restores
// it. A handler dropped without cancel() leaves the signal ignored.

#include <functional>
#include <memory>

#include "Platform/Dispatch/Dispatch.hpp"

namespace tesk {

class SignalHandler {
public:
    SignalHandler(int signal, std::function<void()> handler);
    ~SignalHandler();
    SignalHandler(const SignalHandler&) = delete;
    SignalHandler& operator=(const SignalHandler&) = delete;

    void cancel();

    const int signalToHandle;

private:
    std::unique_ptr<platform::DispatchSignalSource> signalSource_;
    bool cancelled_ = false;
};

}  // namespace tesk
