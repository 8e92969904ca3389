/*
 * Ignores the signal for the whole process and lets a dispatch source on the global queue run the
 * callback in its place.
 */
#include "TeskEngineCore/Foundation/SignalHandler.hpp"

#include <signal.h>

namespace tesk {

SignalHandler::SignalHandler(int signal, std::function<void()> handler) : signalToHandle(signal) {
    ::signal(signal, SIG_IGN);
    signalSource_ = std::make_unique<platform::DispatchSignalSource>(signal, platform::DispatchQueue::global());
    signalSource_->setEventHandler(std::move(handler));
    signalSource_->activate();
}

SignalHandler::~SignalHandler() {
    // Without cancel() the signal stays ignored; only the callback goes.
    if (!cancelled_) signalSource_->cancel();
}

void SignalHandler::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    // The source goes first, then the default action returns; the flag set above makes a second
    // call do nothing.
    signalSource_->cancel();
    ::signal(signalToHandle, SIG_DFL);
}

}  // namespace tesk
