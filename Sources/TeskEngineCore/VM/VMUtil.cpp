/*
 * Checks names and bundle directories, copies bundle files, normalizes MAC addresses and gives a
 * bundle a new UID or machine identifier. The functions keep no state between calls. The two
 * identity updates read a whole file, replace one value and save the rest as it was read, so the
 * file must already be in the current form.
 */
#include "TeskEngineCore/VM/VMUtil.hpp"

#include <cstdio>

#include "TeskEngineCore/Foundation/MachineName.hpp"
#include "TeskEngineCore/Foundation/SparseCopy.hpp"
#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"
#include "TeskEngineCore/VM/VMBundle.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

namespace tesk {

namespace fs = std::filesystem;

bool VMUtil::isValidVMName(const std::string& vmName) { return isValidMachineName(vmName); }

// A NUL is refused along with the slash because C path calls would end the name there: "a\0b"
// would open "a".
bool VMUtil::isSingleComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool VMUtil::isValidVMDataDir(const fs::path& url) {
    std::error_code ec;
    for (const char* file : {VMBundle::diskFileName, VMBundle::diskAuxFileName, VMBundle::configFileName}) {
        // Tests existence only, not content or file type. With the error_code overload a failed
        // lookup gives false instead of an exception.
        if (!fs::exists(url / file, ec)) return false;
    }
    return true;
}

void VMUtil::copyItem(const fs::path& source, const fs::path& destination) {
    // Only a regular file is a bundle file: a link, FIFO or directory
    // planted in place of one is refused, not copied or followed.
    // Every copy of a bundle is synced before it is listed.
    sparseCopy(source, destination, CopyFlush::whileCopying);
}

// Splits at colons, keeps the parts that are a hexadecimal byte and needs exactly six of them.
// "0:1C:42:A:b:c" becomes "00:1c:42:0a:0b:0c", so two spellings of one address compare equal.
std::optional<std::string> VMUtil::normalizeMACAddress(const std::string& text) {
    std::vector<unsigned> bytes;
    size_t start = 0;
    // The last part sets start to size + 1, which ends the loop. A trailing colon leaves start
    // equal to size and gives one more, empty part, which is skipped.
    while (start <= text.size()) {
        size_t colon = text.find(':', start);
        if (colon == std::string::npos) colon = text.size();
        std::string part = text.substr(start, colon - start);
        start = colon + 1;
        if (part.empty()) continue;
        // Hexadecimal that fits one byte; anything else is dropped.
        unsigned value = 0;
        bool ok = true;
        for (char c : part) {
            int digit = (c >= '0' && c <= '9') ? c - '0'
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : -1;
            if (digit < 0) {
                ok = false;
                break;
            }
            value = value * 16 + static_cast<unsigned>(digit);
            // Tested after each digit, so a long part cannot overflow value: "100" stops at 256,
            // while "00a" passes as 10.
            if (value > 255) {
                ok = false;
                break;
            }
        }
        if (ok) bytes.push_back(value);
    }
    // Counted after the dropping, so "zz" among six valid parts does no harm, but in place of one
    // it leaves five and gives nullopt.
    if (bytes.size() != 6) return std::nullopt;
    std::string out;
    // Two digits and the terminating NUL, enough because each value is at most 255.
    char buf[3];
    for (size_t i = 0; i < 6; ++i) {
        if (i) out += ':';
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        out += buf;
    }
    return out;
}

void VMUtil::updateVMUID(const fs::path& dir) {
    const fs::path configURL = dir / VMBundle::configFileName;
    std::error_code ec;
    if (!fs::exists(configURL, ec)) throw VMUtilError(VMUtilError::Kind::noConfigFileFound);
    VMRuntimeConfiguration config = VMRuntimeConfiguration::read(configURL);
    config.UID = coding::newUUIDString();
    config.save();
}

void VMUtil::updateVMMachineIdentifier(const fs::path& dir) {
    const fs::path metadataURL = dir / VMBundle::metadataFileName;
    std::error_code ec;
    if (!fs::exists(metadataURL, ec)) throw VMUtilError(VMUtilError::Kind::noConfigFileFound);
    ImageMetadata metadata = ImageMetadata::read(metadataURL);
    metadata.machineIdentifier = ImageMetadata::newMachineIdentifier();
    metadata.save(metadataURL);
}

}  // namespace tesk
