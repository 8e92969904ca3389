/*
 * Moves text between guest and host clipboards under one mutex, with currentText_ as the shared
 * memory of both directions. updateText records guest text before putting it on the pasteboard, so
 * takeNewHostText later finds it equal and reports nothing. Queued updates go through writerQueue
 * to the shared instance.
 */
#include "TeskEngineCore/Communicator/ClipboardWriter.hpp"

#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/Pasteboard/Pasteboard.hpp"

namespace tesk {

namespace {
platform::DispatchQueue& writerQueue() {
    // Allocated once and not deleted, so late blocks still find the queue during static
    // destruction.
    static auto* queue = new platform::DispatchQueue("com.brenlow.tesk-engine.clipboard");
    return *queue;
}
}  // namespace

ClipboardWriter& ClipboardWriter::shared() {
    static auto* writer = new ClipboardWriter();
    return *writer;
}

std::string ClipboardWriter::currentText() const {
    std::lock_guard lock(mutex_);
    return currentText_;
}

void ClipboardWriter::updateText(const std::string& newText) {
    std::lock_guard lock(mutex_);
    if (newText.empty() || newText == currentText_) return;
    currentText_ = newText;
    try {
        platform::Pasteboard::general().setString(newText);
    } catch (const std::exception&) {
        // A pasteboard that cannot be written leaves the host clipboard as it was.
    }
}

void ClipboardWriter::enqueueUpdate(std::string newText) {
    writerQueue().async([text = std::move(newText)] { ClipboardWriter::shared().updateText(text); });
}

void ClipboardWriter::drain() {
    writerQueue().sync([] {});
}

std::optional<std::string> ClipboardWriter::takeNewHostText() {
    std::lock_guard lock(mutex_);
    std::optional<std::string> text;
    try {
        text = platform::Pasteboard::general().stringForType(platform::Pasteboard::Type::string);
    } catch (const std::exception&) {
        return std::nullopt;  // an unreadable pasteboard counts as empty for this pass
    }
    // After "a" is adopted, a second pass that still reads "a" returns nothing.
    if (!text || text->empty() || *text == currentText_) return std::nullopt;
    currentText_ = *text;
    return text;
}

}  // namespace tesk
