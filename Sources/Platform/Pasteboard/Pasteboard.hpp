#pragma once

// Stand-in for the host's general pasteboard: one per data home, kept in
// pasteboard.json of the platform home and replaced atomically on every
// change, with a change count that grows with each write. It holds plain
// text, rich text and images; several processes may share it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tesk::platform {

class Pasteboard {
public:
    enum class Type { string, rtf, png };

    static Pasteboard& general();

    // Type names as stored in the file.
    static const char* typeName(Type type);

    int64_t changeCount() const;
    std::vector<Type> types() const;
    // Plain text of the string type; nullopt when there is none.
    std::optional<std::string> stringForType(Type type) const;
    std::optional<std::vector<uint8_t>> dataForType(Type type) const;

    // Each writer replaces the whole contents in one change and returns the
    // new change count.
    // declareTypes + setString for the plain-text type alone, in one change.
    int64_t setString(const std::string& text);
    // Several representations of one copy, in one change.
    int64_t writeContents(const std::map<Type, std::vector<uint8_t>>& contents);

private:
    Pasteboard() = default;
};

}  // namespace tesk::platform
