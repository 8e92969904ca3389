/*
 * Starts the probe with a cleared environment, a default search path and a limit of 30 seconds,
 * and offers a plain text substitution helper beside it.
 */
#pragma once

// Runs the foundation probe in a clean environment of its own.

#include <string>
#include <vector>

#include "Support/TestSupport.hpp"

namespace tesk::test {

inline ProcessResult runProbe(const std::vector<std::string>& args, EnvChanges env,
                              const std::filesystem::path& cwd = {}) {
    ProcessOptions options;
    options.clearEnvironment = true;
    // emplace does not overwrite, so a PATH the caller put into env wins over this default.
    env.emplace("PATH", std::string("/usr/bin:/bin"));
    options.env = std::move(env);
    options.workingDirectory = cwd;
    options.timeout = std::chrono::seconds(30);
    std::vector<std::string> argv{foundationProbe().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, options);
}

inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // Stepping on by to.size() skips the inserted text, so a replacement that contains from is not
    // replaced again: a to aa turns "aba" into "aabaa". from must not be empty, since an empty
    // search matches everywhere and the loop would not end.
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

}  // namespace tesk::test
