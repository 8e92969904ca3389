/*
 * Splits chunks into objects with a small state machine whose state survives between feed calls,
 * so an object may span chunks. Each byte goes either to the object being collected or to the
 * handling of stray input. Finished objects reach onObject_ during feed, on the caller's thread;
 * dropped runs are reported as byte counts. Time enters only through feed, so deadlines are
 * checked when a chunk arrives.
 */
#include "TeskEngineCore/Communicator/JSONFramer.hpp"

#include <utility>

namespace tesk {

namespace {

bool isWhitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

JSONFramer::JSONFramer(Limits limits, ObjectHandler onObject, DropHandler onDrop)
    : limits_(limits), onObject_(std::move(onObject)), onDrop_(std::move(onDrop)) {}

void JSONFramer::feed(const char* data, std::size_t size, TimePoint now) {
    // Must come before the bytes are read, so that a stale stray value does not swallow a new
    // object in this chunk.
    expireStrayValue(now);
    std::size_t pos = 0;
    while (pos < size) {
        if (inObject_) {
            pos = takeObjectBytes(data, pos, size);
        } else {
            takeBetweenMessages(data[pos++], now);
        }
    }
    // A finished stray run is reported at the chunk's end; an open array or string keeps its count
    // for the next chunk.
    if (!inStrayValue_) flushStray();
    giveUpIncomplete(now);
}

void JSONFramer::expireStrayValue(TimePoint now) {
    if (inStrayValue_ && (now > strayDeadline_ || strayBytes_ > limits_.maxMessageSize)) {
        // Its end never came: what follows is read afresh.
        inStrayValue_ = false;
        flushStray();
    }
}

void JSONFramer::takeBetweenMessages(char c, TimePoint now) {
    if (inStrayValue_) {
        skipStray(c);
    } else if (c == '[' || c == '"') {
        startStrayValue(now);
        skipStray(c);
    } else if (c == '{') {
        flushStray();
        startObject(now);
    } else if (isWhitespace(c)) {
        ++strayWhitespace_;
    } else {
        countStray();
    }
}

// Takes bytes of the object up to its end or the chunk's; returns where it
// stopped.
std::size_t JSONFramer::takeObjectBytes(const char* data, std::size_t pos, std::size_t size) {
    const std::size_t start = pos;
    bool complete = false;
    while (pos < size) {
        char c = data[pos++];
        if (inString_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
            }
            continue;
        }
        if (c == '"') {
            inString_ = true;
        } else if (c == '{' || c == '[') {
            // Braces and brackets share one counter: {"a":[1]} goes 1, 2, 1, 0. Mismatched pairs
            // are not noticed here and are left to the parser.
            ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
            complete = true;
            break;
        }
    }
    // Copies the whole run at once, closing brace included, instead of byte by byte.
    if (!discarding_) readBuffer_.append(data + start, pos - start);
    if (complete) {
        inObject_ = false;
        if (discarding_) {
            discarding_ = false;
        } else {
            deliver();
        }
    }
    return pos;
}

// Only a stale or over-long incomplete object is given up.
void JSONFramer::giveUpIncomplete(TimePoint now) {
    // Runs after the chunk is consumed, so an object that completes within it is delivered even
    // when late or above the cap.
    if (!inObject_) return;
    if (discarding_) {
        if (now > readDeadline_) {
            inObject_ = false;
            discarding_ = false;
        }
    } else if (readBuffer_.size() > limits_.maxMessageSize) {
        onDrop_(readBuffer_.size());
        readBuffer_.clear();
        readBuffer_.shrink_to_fit();
        discarding_ = true;  // its rest is skipped up to its end
    } else if (now > readDeadline_) {
        onDrop_(readBuffer_.size());
        readBuffer_.clear();
        inObject_ = false;
    }
}

void JSONFramer::startObject(TimePoint now) {
    inObject_ = true;
    discarding_ = false;
    depth_ = 1;
    inString_ = false;
    escaped_ = false;
    // takeBetweenMessages has already consumed the opening brace, so it is put back and depth
    // starts at 1.
    readBuffer_.assign(1, '{');
    readDeadline_ = now + limits_.readDeadline;
}

void JSONFramer::startStrayValue(TimePoint now) {
    inStrayValue_ = true;
    strayDepth_ = 0;
    strayInString_ = false;
    strayEscaped_ = false;
    strayDeadline_ = now + limits_.readDeadline;
}

// One byte of a top-level value that is no object.
void JSONFramer::skipStray(char c) {
    countStray();
    if (strayInString_) {
        if (strayEscaped_) {
            strayEscaped_ = false;
        } else if (c == '\\') {
            strayEscaped_ = true;
        } else if (c == '"') {
            strayInString_ = false;
            // A bare string ends at its closing quote, while a string inside an array leaves the
            // value open until the depth returns to 0.
            if (strayDepth_ == 0) inStrayValue_ = false;
        }
    } else if (c == '"') {
        strayInString_ = true;
    } else if (c == '{' || c == '[') {
        ++strayDepth_;
    } else if ((c == '}' || c == ']') && --strayDepth_ == 0) {
        inStrayValue_ = false;
    }
}

void JSONFramer::countStray() {
    // Pending white space now lies inside the run: "ab  c" counts 2, then adds 2 + 1 for a total
    // of 5.
    strayBytes_ += strayWhitespace_ + 1;
    strayWhitespace_ = 0;
}

void JSONFramer::flushStray() {
    if (strayBytes_ != 0) onDrop_(strayBytes_ + strayWhitespace_);
    strayBytes_ = 0;
    strayWhitespace_ = 0;
}

void JSONFramer::deliver() {
    // The text goes whole; the buffer starts small again for the next object.
    std::string text;
    // Empties the member before the handler runs, and passes the text on without copying it.
    text.swap(readBuffer_);
    readBuffer_.shrink_to_fit();
    onObject_(std::move(text));
}

}  // namespace tesk
