#pragma once

// Cuts a byte stream into top-level JSON objects by their braces, strings and
// escapes, without parsing them. Bytes outside any object are dropped
// (white space alone silently); an array or string at the top level is
// dropped whole, the objects inside it included. An incomplete object larger
// than the cap is given up and its rest skipped; one older than the deadline
// when a later chunk arrives is given up.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace tesk {

class JSONFramer {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Limits {
        std::chrono::milliseconds readDeadline;
        std::size_t maxMessageSize;
    };
    // Each complete object's text, in order.
    using ObjectHandler = std::function<void(std::string text)>;
    // The byte count of a run that belongs to no message, or of an object
    // given up.
    using DropHandler = std::function<void(std::size_t bytes)>;

    JSONFramer(Limits limits, ObjectHandler onObject, DropHandler onDrop);

    // One chunk as read, at the time it arrived.
    void feed(const char* data, std::size_t size, TimePoint now);
    // Bytes of the incomplete object now collected.
    std::size_t bufferedByteCount() const { return readBuffer_.size(); }

private:
    void expireStrayValue(TimePoint now);
    void takeBetweenMessages(char c, TimePoint now);
    std::size_t takeObjectBytes(const char* data, std::size_t pos, std::size_t size);
    void giveUpIncomplete(TimePoint now);
    void startObject(TimePoint now);
    void startStrayValue(TimePoint now);
    void skipStray(char c);
    void countStray();
    void flushStray();
    void deliver();

    Limits limits_;
    ObjectHandler onObject_;
    DropHandler onDrop_;

    // The object being collected.
    bool inObject_ = false;
    bool discarding_ = false;  // collecting nothing: an over-long object's rest
    int depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    std::string readBuffer_;
    TimePoint readDeadline_;
    // Bytes between messages that belong to none: counted, reported as one
    // run. White space counts once something else came first.
    std::size_t strayBytes_ = 0;
    std::size_t strayWhitespace_ = 0;
    // A top-level value that is no object, skipped whole.
    bool inStrayValue_ = false;
    int strayDepth_ = 0;
    bool strayInString_ = false;
    bool strayEscaped_ = false;
    TimePoint strayDeadline_;
};

}  // namespace tesk
