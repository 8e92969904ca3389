#include "TeskEngineCore/Foundation/JSONOutput.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk {

void encodeWriteJSON(int fd, const nlohmann::json& value) {
    std::string text;
    try {
        text = value.dump();
    } catch (const std::exception& e) {
        std::string line = std::string("Error writing result: ") + e.what() + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        return;
    }
    // A '/' only occurs inside strings in JSON text, so escaping every one is safe.
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '/') escaped.push_back('\\');
        escaped.push_back(c);
    }
    writeAll(fd, escaped);
}

}  // namespace tesk
