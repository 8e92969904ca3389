#include "TeskEngineCore/Image/ImageNameComponents.hpp"

#include <string_view>

// The grammar is matched by hand rather than with a regular-expression
// engine: std::regex recurses per character and overflows the stack on long
// names. The result equals the leftmost, first-alternative-first match of
//   ((?<server>HOST)/)?(?<name>NAME)(:(?<ref>TAG))?
// over the whole text: HOST holds no "/", so it can only be the text before
// the first slash, and neither NAME nor TAG holds ":", so the tag can only
// follow the first colon of the rest.

namespace tesk {

namespace {

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isAlnum(char c) { return isLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isValidLabel(std::string_view label) {
    if (label.empty() || !isAlnum(label.front()) || !isAlnum(label.back())) return false;
    for (char c : label) {
        if (!isAlnum(c) && c != '-') return false;
    }
    return true;
}

// NAME(:TAG)? over the whole text.
bool splitNameAndTag(std::string_view text, std::string_view& name, std::optional<std::string_view>& tag) {
    auto colon = text.find(':');
    name = text.substr(0, colon);
    if (!ImageNameComponents::isValidName(name)) return false;
    if (colon == std::string_view::npos) {
        tag.reset();
        return true;
    }
    tag = text.substr(colon + 1);
    return ImageNameComponents::isValidTag(*tag);
}

}  // namespace

bool ImageNameComponents::isValidNameComponent(std::string_view text) {
    // Runs of [a-z0-9] joined by ".", "_", "__" or any number of "-".
    if (text.empty() || !isLowerAlnum(text.front()) || !isLowerAlnum(text.back())) return false;
    size_t i = 0;
    while (i < text.size()) {
        if (isLowerAlnum(text[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        char sep = text[i];
        if (sep != '.' && sep != '_' && sep != '-') return false;
        while (i < text.size() && text[i] == sep) ++i;
        size_t run = i - start;
        if (sep == '.' && run != 1) return false;
        if (sep == '_' && run > 2) return false;
        // The run ends before a letter or digit: the text ends with one.
        if (!isLowerAlnum(text[i])) return false;
    }
    return true;
}

bool ImageNameComponents::isValidName(std::string_view text) {
    size_t start = 0;
    while (true) {
        auto slash = text.find('/', start);
        if (!isValidNameComponent(text.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                  : slash - start))) {
            return false;
        }
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool ImageNameComponents::isValidTag(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    char first = text.front();
    if (!isAlnum(first) && first != '_') return false;
    for (char c : text) {
        if (!isAlnum(c) && c != '_' && c != '.' && c != '-') return false;
    }
    return true;
}

bool ImageNameComponents::isValidHost(std::string_view text) {
    auto colon = text.find(':');
    std::string_view labels = text.substr(0, colon);
    if (colon != std::string_view::npos) {
        std::string_view port = text.substr(colon + 1);
        if (port.empty()) return false;
        for (char c : port) {
            if (!isDigit(c)) return false;
        }
    }
    size_t start = 0;
    while (true) {
        auto dot = labels.find('.', start);
        if (!isValidLabel(labels.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                           : dot - start))) {
            return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

ImageNameComponents::ImageNameComponents(const std::string& text) {
    std::string_view all(text);
    std::string_view nameText;
    std::optional<std::string_view> tagText;

    bool matched = false;
    auto slash = all.find('/');
    if (slash != std::string_view::npos && isValidHost(all.substr(0, slash)) &&
        splitNameAndTag(all.substr(slash + 1), nameText, tagText)) {
        server = std::string(all.substr(0, slash));
        matched = true;
    } else if (splitNameAndTag(all, nameText, tagText)) {
        matched = true;
    }
    if (!matched) throw ImageNameError(text);

    name = std::string(nameText);
    reference = tagText ? std::string(*tagText) : std::string("latest");

    if (server) {
        auto colon = server->find(':');
        urlHost_ = server->substr(0, colon);
        bool validURL = true;
        if (colon != std::string::npos) {
            // Digits only (the grammar checked); the value must be a port.
            uint32_t port = 0;
            for (char c : server->substr(colon + 1)) {
                port = port * 10 + static_cast<uint32_t>(c - '0');
                if (port > 65535) {
                    validURL = false;
                    break;
                }
            }
            if (validURL) urlPort_ = static_cast<uint16_t>(port);
        }
        if (validURL) serverURL = "https://" + *server;
    }
}

std::string ImageNameComponents::basePath() const {
    if (!serverURL || urlHost_.empty()) return name;
    std::string result = urlHost_;
    if (urlPort_) result += ":" + std::to_string(*urlPort_);
    return result + "/" + name;
}

std::filesystem::path ImageNameComponents::deriveImageURL(const std::string& relativePath,
                                                          const std::filesystem::path& relativeTo) {
    std::filesystem::path base = relativeTo;
    if (base.is_relative()) base = std::filesystem::absolute(base);
    // An absolute path stays what it is, as a file URL relative to a base does.
    std::filesystem::path result = base / relativePath;
    if (!result.has_filename() && result.has_parent_path() && result != result.root_path()) {
        result = result.parent_path();
    }
    return result;
}

}  // namespace tesk
