#include "TeskEngineCore/Communicator/ClipboardListener.hpp"

#include <thread>

#include "TeskEngineCore/Communicator/ClipboardWriter.hpp"
#include "TeskEngineCore/Communicator/Communicator.hpp"
#include "TeskEngineCore/Foundation/Logger.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Communicator/ToolsMessage.hpp"

namespace tesk {

bool ClipboardListener::pollOnce() const {
    auto agent = agentLookup_();
    if (!agent) return false;  // the machine core is gone
    auto text = ClipboardWriter::shared().takeNewHostText();
    if (!text) return true;
    if (*agent) {
        std::string message;
        try {
            message = Contracts::VMToolsStandardMessage{"clipboard", {{"clipboard", *text}}}.encode();
        } catch (const std::exception&) {
            return true;  // text that cannot be encoded is not sent
        }
        (*agent)->send(message, "clipboard message of " + std::to_string(text->size()) + " bytes");
    }
    return true;
}

bool ClipboardListener::pass() const {
    try {
        return pollOnce();
    } catch (const std::exception& e) {
        // A failed pass ends; the next one begins after the wait.
        if (auto logger = TeskEngineCoreLogger::shared().logger())
            logger->error(std::string("Clipboard pass failed: ") + e.what());
        return true;
    }
}

void ClipboardListener::listenForClipboardEvents(std::chrono::milliseconds interval) const {
    // The first pass runs on the caller's thread, so text already on the
    // pasteboard is taken as seen before a late-scheduled loop could find an
    // agent and send it.
    if (!pass()) return;
    std::thread([listener = *this, interval] {
        while (listener.pass()) std::this_thread::sleep_for(interval);
    }).detach();
}

}  // namespace tesk
