#pragma once

// Declaring options the way the runner and the command-line program parse
// them. The parser converts integers in base 0 and wraps negatives into
// unsigned fields, so number options take their text and check it here as
// decimal first. It also hands any option its next argument even when that
// looks like an option; only the raw-value options keep that.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace tesk::OptionSupport {

// True when the parser's ordinary rule would read the text as an option (or
// the "--" marker) rather than a value: a dash-led text that is not a
// negative number.
bool looksLikeOption(const std::string& text);

// The placeholder of an option's value in the help: its long name's words
// in angle brackets ("--cpu-count <cpu-count>").
std::string valuePlaceholder(const std::string& names);

// A flag: absent false, present true; it takes no value ("--flag=0" is a
// usage error, as for every other flag of the programs).
CLI::Option* addFlag(CLI::App& app, const std::string& names, bool& field, const std::string& help);

// An optional text by the ordinary rule.
CLI::Option* addText(CLI::App& app, const std::string& names, std::optional<std::string>& field,
                     const std::string& help);

// Optional integers: decimal digits with an optional leading '-' (signed
// only), fitting the field's type; anything else is a usage error.
CLI::Option* addSigned(CLI::App& app, const std::string& names, std::optional<int64_t>& field,
                       const std::string& help);
CLI::Option* addUnsigned(CLI::App& app, const std::string& names, std::optional<uint64_t>& field,
                         const std::string& help);
CLI::Option* addUnsigned16(CLI::App& app, const std::string& names, std::optional<uint16_t>& field,
                           const std::string& help);

// Repeatable; each occurrence appends its next argument, whatever it looks
// like, and never more than one.
CLI::Option* addRawRepeatable(CLI::App& app, const std::string& names, std::vector<std::string>& field,
                              const std::string& help);

// Parses the arguments (in their order, without the program's name) into the
// app as both programs do. No flag takes a value in any form: the parser
// itself reads "--flag=", "--flag={}" and "--flag=true" as the plain flag,
// so those are refused here too, help and version flags included. Arguments
// that were not expected are listed in their order. Throws CLI::ParseError
// (CLI::Success for help and version, as the parser does).
void parse(CLI::App& app, const std::vector<std::string>& args);

// How an embedding command ends on a parse failure: help goes to out with
// status 0; any other failure writes "Error: " and the message to err and
// gives the usage status 64.
inline constexpr int usageExitStatus = 64;
int parseFailureExit(const CLI::App& app, const CLI::ParseError& error, std::ostream& out, std::ostream& err);

// The decimal readers behind the number options; nullopt when the text is
// not decimal or does not fit.
std::optional<int64_t> parseDecimalSigned(const std::string& text);
std::optional<uint64_t> parseDecimalUnsigned(const std::string& text, uint64_t max = UINT64_MAX);

}  // namespace tesk::OptionSupport
