/*
 * Checks names by hand, without a regex engine, so this code and machineNamePattern must change
 * together.
 */
#include "TeskEngineCore/Foundation/MachineName.hpp"

namespace tesk {

namespace {

bool isASCIIAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool isValidMachineName(std::string_view name) {
    // The pattern needs separate first and last characters; this also keeps front() and back() off
    // an empty view.
    if (name.size() < 2) return false;
    if (!isASCIIAlnum(name.front()) || !isASCIIAlnum(name.back())) return false;
    for (char c : name) {
        if (!isASCIIAlnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

std::string invalidMachineNameMessage(const std::string& name) {
    return "The vm name of '" + name + "' is not valid; should follow the regex: " + machineNamePattern + ".";
}

}  // namespace tesk
