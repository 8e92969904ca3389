// A separate process on the data home's pasteboard, as another application
// of the host would be: copies text, styled text or an image, or prints what
// the pasteboard holds.
//   pasteboard-tool copy-text TEXT
//   pasteboard-tool copy-rich TEXT RTF
//   pasteboard-tool copy-image
//   pasteboard-tool show         (change count, types, then the text)

#include <cstdio>
#include <iostream>
#include <string>

#include "Platform/Pasteboard/Pasteboard.hpp"

using tesk::platform::Pasteboard;

namespace {
std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
}  // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    auto& pasteboard = Pasteboard::general();
    try {
        if (command == "copy-text" && argc == 3) {
            pasteboard.setString(argv[2]);
        } else if (command == "copy-rich" && argc == 4) {
            pasteboard.writeContents({{Pasteboard::Type::string, bytes(argv[2])}, {Pasteboard::Type::rtf, bytes(argv[3])}});
        } else if (command == "copy-image" && argc == 2) {
            pasteboard.writeContents({{Pasteboard::Type::png, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}}});
        } else if (command == "show" && argc == 2) {
            std::cout << pasteboard.changeCount() << "\n";
            for (auto type : pasteboard.types()) std::cout << Pasteboard::typeName(type) << " ";
            std::cout << "\n" << pasteboard.stringForType(Pasteboard::Type::string).value_or("") << std::flush;
        } else {
            std::cerr << "usage: pasteboard-tool copy-text TEXT | copy-rich TEXT RTF | copy-image | show\n";
            return 64;
        }
    } catch (const std::exception& e) {
        std::cerr << "pasteboard-tool: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
