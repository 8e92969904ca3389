#pragma once

// The text of an errno value for messages that show it to a user or a log:
// strerror's text, or the number in decimal when that text is empty or not
// UTF-8 (the messages it goes into must stay valid UTF-8).

#include <string>

namespace tesk {

// The text of the current errno.
std::string errnoText();
std::string errnoText(int errorNumber);

}  // namespace tesk
