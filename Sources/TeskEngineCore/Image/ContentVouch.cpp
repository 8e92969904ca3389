/*
 * Stores short strings as extended attributes on an open directory and later compares them byte
 * for byte. One attribute holds the digest the content was fetched for, the other the purpose a
 * directory was made for; both go through setAttribute and attributeIs. The setting and removing
 * functions do nothing outside root. madeFor also goes by the effective user, while vouchedFor
 * goes by what its caller says of the store. A mark that cannot be set is logged, but one that
 * cannot be removed throws.
 */
#include "TeskEngineCore/Image/ContentVouch.hpp"

#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"

namespace tesk::ContentVouch {

namespace {

constexpr const char* attributeName = "trusted.tesk-engine.content";
constexpr const char* madeForAttributeName = "trusted.tesk-engine.made-for";

// Where the attribute cannot be set, the reason is logged with `after`.
bool setAttribute(const CheckedDirectory& dir, const char* name, const std::string& value, const std::string& what,
                  const std::string& after) {
    if (::fsetxattr(dir.fd(), name, value.data(), value.size(), 0) == 0) return true;
    // Saved at once: getting the logger or building the message may change errno.
    const int error = errno;
    if (auto logger = TeskEngineCoreLogger::shared().logger()) {
        logger->warning("cannot mark " + dir.path().string() + " as " + what + " (" + errnoText(error) + "): " + after);
    }
    return false;
}

bool attributeIs(const CheckedDirectory& dir, const char* name, const std::string& expected) {
    // A digest's text is 71 bytes; a longer value names none.
    std::array<char, 128> value{};
    // A missing attribute and a value too long for the buffer (ERANGE) both give -1, so either
    // counts as no match.
    const ssize_t length = ::fgetxattr(dir.fd(), name, value.data(), value.size());
    return length >= 0 && static_cast<size_t>(length) == expected.size() &&
           std::memcmp(value.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

void vouch(const CheckedDirectory& content, const std::string& digest) {
    if (::geteuid() != 0) return;
    setAttribute(content, attributeName, digest, "pulled", "the next pull fetches it again");
}

bool vouchedFor(const CheckedDirectory& content, const std::string& digest, bool storeServesAnotherUser) {
    if (!storeServesAnotherUser) return true;
    return attributeIs(content, attributeName, digest);
}

bool markMadeFor(const CheckedDirectory& place, const std::string& purpose) {
    if (::geteuid() != 0) return true;
    return setAttribute(place, madeForAttributeName, purpose, "made for " + purpose, "no sweep as root removes it");
}

void unmarkMadeFor(const CheckedDirectory& place) {
    if (::geteuid() != 0) return;
    // ENODATA means the mark is already off, so unmarking twice is no error.
    if (::fremovexattr(place.fd(), madeForAttributeName) == 0 || errno == ENODATA) return;
    throwErrno("cannot unmark", place.path());
}

bool madeFor(const CheckedDirectory& place, const std::string& purpose) {
    if (::geteuid() != 0) return true;
    return attributeIs(place, madeForAttributeName, purpose);
}

}  // namespace tesk::ContentVouch
