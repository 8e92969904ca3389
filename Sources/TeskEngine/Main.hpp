#pragma once

// The command-line program's entry and the exit statuses it gives: every
// error a command raises ends here as one line on standard error.

namespace tesk::cli {

// The program's entry: sets up logging, parses the command line, runs the
// chosen command and turns every failure into a message and an exit status:
// 0 on success, for --help and --version; 64 when the command line does not
// parse or fails validation; 1 for every other error.
struct Main {
    static constexpr int usageExitStatus = 64;
    static int main(int argc, char** argv);
};

}  // namespace tesk::cli
