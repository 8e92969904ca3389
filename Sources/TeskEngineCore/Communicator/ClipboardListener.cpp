#include "TeskEngineCore/Communicator/ClipboardListener.hpp"

#include <thread>

#include "Platform/Pasteboard/Pasteboard.hpp"
#include "TeskEngineCore/Communicator/ClipboardWriter.hpp"
#include "TeskEngineCore/Communicator/Communicator.hpp"
#include "TeskEngineCore/VM/Contracts.hpp"

namespace tesk {

bool ClipboardListener::pollOnce() const {
    auto& writer = ClipboardWriter::shared();
    std::optional<std::string> text;
    try {
        text = platform::Pasteboard::general().stringForType(platform::Pasteboard::Type::string);
    } catch (const std::exception&) {
        text.reset();  // an unreadable pasteboard counts as empty for this pass
    }
    auto agent = agentLookup_();
    if (!agent) return false;  // the machine core is gone
    if (!text || !writer.adoptHostText(*text)) return true;
    if (*agent) {
        auto message = Contracts::VMToolsStandardMessage{"clipboard", {{"clipboard", *text}}}.encode();
        (*agent)->send(message, "clipboard message of " + std::to_string(text->size()) + " bytes");
    }
    return true;
}

void ClipboardListener::listenForClipboardEvents(std::chrono::milliseconds interval) const {
    std::thread([listener = *this, interval] {
        while (listener.pollOnce()) std::this_thread::sleep_for(interval);
    }).detach();
}

}  // namespace tesk
