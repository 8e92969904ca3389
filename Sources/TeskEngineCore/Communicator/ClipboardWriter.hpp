#pragma once

// The one place that writes the host clipboard and remembers the last text
// that passed through it in either direction, so text never bounces back.

#include <mutex>
#include <optional>
#include <string>

namespace tesk {

class ClipboardListener;

class ClipboardWriter {
public:
    static ClipboardWriter& shared();

    std::string currentText() const;

    // Writes the text to the host pasteboard (as plain text alone) unless it
    // is empty or equals currentText. Runs on the caller's thread, one caller
    // at a time.
    void updateText(const std::string& newText);
    // updateText on the writer's own serial queue; returns at once. Guest text
    // arrives this way, in the order it was received.
    void enqueueUpdate(std::string newText);
    // Waits until the queued updates have run (tests and orderly shutdown).
    void drain();

private:
    friend class ClipboardListener;
    ClipboardWriter() = default;
    // New host text: the pasteboard's plain text when it is neither empty
    // nor currentText. It becomes currentText without the pasteboard being
    // rewritten, so richer content copied with it survives. Reading and
    // adopting are one turn with the writer, so guest text written meanwhile
    // is never taken for host text.
    std::optional<std::string> takeNewHostText();

    mutable std::mutex mutex_;
    std::string currentText_;
};

}  // namespace tesk
