#include "TeskEngineCore/Communicator/ClipboardWriter.hpp"

#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/Pasteboard/Pasteboard.hpp"

namespace tesk {

namespace {
platform::DispatchQueue& writerQueue() {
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

bool ClipboardWriter::adoptHostText(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (text.empty() || text == currentText_) return false;
    currentText_ = text;
    return true;
}

}  // namespace tesk
