#include "TeskEngineCore/Communicator/ClipboardListener.hpp"

#include <thread>

#include "TeskEngineCore/Communicator/ClipboardWriter.hpp"
#include "TeskEngineCore/Communicator/Communicator.hpp"
#include "TeskEngineCore/VM/Contracts.hpp"

namespace tesk {

bool ClipboardListener::pollOnce() const {
    auto agent = agentLookup_();
    if (!agent) return false;  // the machine core is gone
    auto text = ClipboardWriter::shared().takeNewHostText();
    if (!text) return true;
    if (*agent) {
        auto message = Contracts::VMToolsStandardMessage{"clipboard", {{"clipboard", *text}}}.encode();
        (*agent)->send(message, "clipboard message of " + std::to_string(text->size()) + " bytes");
    }
    return true;
}

void ClipboardListener::listenForClipboardEvents(std::chrono::milliseconds interval) const {
    // The first pass runs on the caller's thread, so text already on the
    // pasteboard is taken as seen before a late-scheduled loop could find an
    // agent and send it.
    if (!pollOnce()) return;
    std::thread([listener = *this, interval] {
        while (listener.pollOnce()) std::this_thread::sleep_for(interval);
    }).detach();
}

}  // namespace tesk
