/*
 * Sends the text through tryWriteAll and drops its result; message and line end go as one string.
 */
#include "TeskEngineCore/Foundation/StandardError.hpp"

#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk {

void StandardErrorOutputStream::write(const std::string& text) const { (void)tryWriteAll(stderrFd, text); }

void printError(const std::string& message) { StandardErrorOutputStream{}.write(message + "\n"); }

}  // namespace tesk
