/*
 * Adds stricter rules for options, numbers and flags on top of CLI11. The add functions register
 * callbacks that check a value and write it to the caller's field while parse() runs, so app and
 * fields must both be alive then. After CLI11 has finished, parse() walks the arguments a second
 * time to refuse values joined to flags, and rebuilds the error for unexpected arguments.
 * parseFailureExit() turns the resulting exception into output and an exit status.
 */
#include "TeskEngineCoreUI/CLI/OptionSupport.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

namespace tesk::OptionSupport {

namespace {

// An empty range counts as no digits, which is how "" and a lone "-" are refused as numbers. The
// cast matters because std::isdigit is undefined for negative char values.
bool allDigits(const std::string& text, size_t from) {
    if (from >= text.size()) return false;
    for (size_t i = from; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// The last occurrence wins; every occurrence is refused when the ordinary
// rule would not have taken it as a value.
const std::string& singleValue(const CLI::Option* option, const CLI::results_t& results) {
    // Earlier occurrences are checked too, although only the last is used: a first value of "-x"
    // fails even when a good one follows. The final back() relies on expected(1), which gives at
    // least one result.
    for (const auto& value : results)
        if (looksLikeOption(value))
            throw CLI::ArgumentMismatch::TypedAtLeast(option->get_name(), 1, option->get_type_name());
    return results.back();
}

// Common base of the text and number options. store receives the accepted value and may throw to
// reject it; it is not called when singleValue() refuses an occurrence.
CLI::Option* addSingle(CLI::App& app, const std::string& names, const std::string& help,
                       std::function<void(const CLI::Option*, const std::string&)> store) {
    // The callback needs the option for its error messages, but add_option() returns it only after
    // taking the callback. The shared holder bridges this: it is filled right below, before
    // parsing can run the callback.
    auto holder = std::make_shared<CLI::Option*>(nullptr);
    CLI::Option* option = app.add_option(
        names,
        [holder, store](const CLI::results_t& results) {
            store(*holder, singleValue(*holder, results));
            return true;
        },
        help);
    *holder = option;
    // TakeAll hands every occurrence to the callback, which singleValue() needs for its checks;
    // expected(1) limits each occurrence to one value.
    option->type_name(valuePlaceholder(names))->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    return option;
}

[[noreturn]] void badNumber(const CLI::Option* option, const std::string& value) {
    throw CLI::ConversionError(value, option->get_name());
}

}  // namespace

// Uses the first long name in the comma-separated list: "-d,--disk-size" first yields "-d", which
// is passed over, then "--disk-size", giving "<disk-size>". With short names alone the result is
// "<value>".
std::string valuePlaceholder(const std::string& names) {
    for (size_t at = 0; at < names.size();) {
        size_t end = names.find(',', at);
        if (end == std::string::npos) end = names.size();
        std::string name = names.substr(at, end - at);
        if (name.rfind("--", 0) == 0) return "<" + name.substr(2) + ">";
        at = end + 1;
    }
    return "<value>";
}

// "--" and "-v" look like options; "", "-" and "-5" do not, so negative numbers and a single dash
// can be given as values.
bool looksLikeOption(const std::string& text) {
    if (text.size() < 2 || text[0] != '-') return false;
    if (text[1] == '-') return true;
    return !std::isdigit(static_cast<unsigned char>(text[1]));
}

// Takes digits alone, without sign or spaces; leading zeros are fine. Empty, malformed and too
// large input all give nullopt. max must be at least 9, or max - digit could wrap around.
std::optional<uint64_t> parseDecimalUnsigned(const std::string& text, uint64_t max) {
    if (!allDigits(text, 0)) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        uint64_t digit = uint64_t(c - '0');
        // Tests before multiplying, so value cannot overflow. With max 65535 and "65536", value is
        // 6553 at the last digit and (65535 - 6) / 10 is 6552, so it is refused; a last digit of 5
        // gives 6553 and passes.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<int64_t> parseDecimalSigned(const std::string& text) {
    bool negative = !text.empty() && text[0] == '-';
    std::string digits = negative ? text.substr(1) : text;
    // The negative range reaches one further: 9223372036854775808 is allowed after a minus sign,
    // while 9223372036854775807 is the largest without one.
    uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                              : uint64_t(std::numeric_limits<int64_t>::max());
    auto magnitude = parseDecimalUnsigned(digits, limit);
    if (!magnitude) return std::nullopt;
    // The lowest value is returned directly, because its magnitude does not fit in int64_t and
    // could not be negated from there.
    if (negative) return *magnitude == limit ? std::numeric_limits<int64_t>::min() : -int64_t(*magnitude);
    return int64_t(*magnitude);
}

// The field is bound by reference. refuseFlagValues() later also turns down any "=" form that the
// parser itself let through.
CLI::Option* addFlag(CLI::App& app, const std::string& names, bool& field, const std::string& help) {
    // "--recovery=false" must not read as a flag that was given.
    return app.add_flag(names, field, help)->disable_flag_override();
}

CLI::Option* addText(CLI::App& app, const std::string& names, std::optional<std::string>& field,
                     const std::string& help) {
    return addSingle(app, names, help,
                     [&field](const CLI::Option*, const std::string& value) { field = value; });
}

// The field is written only after a successful conversion; otherwise it keeps its earlier content
// and the error names the option and the text.
CLI::Option* addSigned(CLI::App& app, const std::string& names, std::optional<int64_t>& field,
                       const std::string& help) {
    return addSingle(app, names, help, [&field](const CLI::Option* option, const std::string& value) {
        auto parsed = parseDecimalSigned(value);
        if (!parsed) badNumber(option, value);
        field = *parsed;
    });
}

// "-5" passes looksLikeOption() and fails in the number parser, so it is reported as a bad number
// and not as a missing value.
CLI::Option* addUnsigned(CLI::App& app, const std::string& names, std::optional<uint64_t>& field,
                         const std::string& help) {
    return addSingle(app, names, help, [&field](const CLI::Option* option, const std::string& value) {
        auto parsed = parseDecimalUnsigned(value);
        if (!parsed) badNumber(option, value);
        field = *parsed;
    });
}

CLI::Option* addUnsigned16(CLI::App& app, const std::string& names, std::optional<uint16_t>& field,
                           const std::string& help) {
    return addSingle(app, names, help, [&field](const CLI::Option* option, const std::string& value) {
        // The bound makes the narrowing below lossless.
        auto parsed = parseDecimalUnsigned(value, UINT16_MAX);
        if (!parsed) badNumber(option, value);
        field = uint16_t(*parsed);
    });
}

// Unlike the single options, this one does not check values with looksLikeOption(); they are
// stored as the parser delivers them. They are appended in order, so anything already in the field
// stays.
CLI::Option* addRawRepeatable(CLI::App& app, const std::string& names, std::vector<std::string>& field,
                              const std::string& help) {
    CLI::Option* option = app.add_option(
        names,
        [&field](const CLI::results_t& results) {
            field.insert(field.end(), results.begin(), results.end());
            return true;
        },
        help);
    // One value per occurrence, so a following positional stays positional.
    option->type_name(valuePlaceholder(names))->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    return option;
}

namespace {

// The commands the parse went into, the deepest first.
std::vector<const CLI::App*> chosenCommands(const CLI::App& app) {
    // Follows the first parsed subcommand at each level, so a parse into "vm start" gives start,
    // vm, then the application. Needs a finished parse, since get_subcommands() without arguments
    // reports what was parsed.
    std::vector<const CLI::App*> chain{&app};
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (const CLI::App* sub : chain.back()->get_subcommands()) {
            chain.push_back(sub);
            deeper = true;
            break;
        }
    }
    return {chain.rbegin(), chain.rend()};
}

// The number of arguments after its name that the option takes when its
// value is not joined to it.
size_t separateValues(const CLI::Option& option) {
    // A one-value option gives 1, so the walk jumps over "4" in "--cpu 4". An option whose value
    // may be left out gives 0, and max keeps a negative count from wrapping in size_t.
    return size_t(std::max(0, std::min(option.get_type_size_min(), option.get_items_expected_min())));
}

// Walks the arguments as the parser did, skipping the values options took,
// and refuses any "=" after the name of a flag.
void refuseFlagValues(const CLI::App& app, const std::vector<std::string>& args) {
    const auto chain = chosenCommands(app);
    auto find = [&](const std::string& name) -> const CLI::Option* {
        // The deepest command is asked first, so its own option wins over one of the same name
        // further up.
        for (const CLI::App* command : chain)
            if (const CLI::Option* option = command->get_option_no_throw(name)) return option;
        return nullptr;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // What follows a bare "--" is positional, so an "=" there means nothing.
        if (arg == "--") return;
        if (arg.size() > 2 && arg.rfind("--", 0) == 0) {
            const size_t equals = arg.find('=');
            const CLI::Option* option = find(arg.substr(0, equals));
            if (!option) continue;
            if (option->get_items_expected_max() == 0) {
                // In "--recovery=false" the "=" is at index 10, so substr(2, 8) reports
                // "recovery". An option that takes no items is what counts as a flag here.
                if (equals != std::string::npos) throw CLI::ArgumentMismatch::FlagOverride(arg.substr(2, equals - 2));
            } else if (equals == std::string::npos) {
                // Without this skip, a separate value that looks like a flag with "=" would be
                // examined as an argument of its own.
                i += separateValues(*option);
            }
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
            // Short flags may be bundled; the first that takes a value takes
            // the rest of the argument, or the next ones when there is none.
            for (size_t at = 1; at < arg.size(); ++at) {
                const CLI::Option* option = find(std::string("-") + arg[at]);
                if (!option) break;
                if (option->get_items_expected_max() != 0) {
                    // If characters remain after the letter, they are the value and nothing is
                    // skipped; if the letter is last, the value is in the following argument.
                    if (at + 1 == arg.size()) i += separateValues(*option);
                    break;
                }
            }
        }
    }
}

// The command whose unexpected arguments the parser reports: the first,
// from the top, that has any.
const CLI::App* commandWithExtras(const CLI::App& app) {
    // Commands that accept extras, or pass them on as prefix commands, are passed over, since
    // leftovers there are no error. The count covers this command alone; the recursion reaches the
    // ones below.
    if (!app.get_allow_extras() && !app.get_prefix_command() && app.remaining_size() > 0) return &app;
    for (const CLI::App* sub : app.get_subcommands())
        if (const CLI::App* found = commandWithExtras(*sub)) return found;
    return nullptr;
}

}  // namespace

// The flag check must follow app.parse(), because it depends on which subcommands were chosen. A
// refusal can therefore come after fields have been written, so they should not be used when this
// throws.
void parse(CLI::App& app, const std::vector<std::string>& args) {
    // The parser takes its arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::Success&) {
        // Help requests arrive as a Success exception. Checking first means that a flag with a
        // value is reported as an error even when help was asked for as well.
        refuseFlagValues(app, args);
        throw;
    } catch (const CLI::ExtrasError&) {
        const CLI::App* command = commandWithExtras(app);
        // If no command can be named, the parser's own error goes on unchanged.
        if (!command) throw;
        // The error joins its list last first: hand it over reversed.
        std::vector<std::string> extras = command->remaining();
        std::reverse(extras.begin(), extras.end());
        throw CLI::ExtrasError(command->get_name(), extras);
    }
    refuseFlagValues(app, args);
}

// A help request writes to out and counts as success with status 0; other errors go to err with
// the usage status. The casts work on the base reference, so the exception must not have been
// sliced by catching it by value.
int parseFailureExit(const CLI::App& app, const CLI::ParseError& error, std::ostream& out, std::ostream& err) {
    if (dynamic_cast<const CLI::CallForHelp*>(&error) || dynamic_cast<const CLI::CallForAllHelp*>(&error)) {
        out << app.help();
        return 0;
    }
    err << "Error: " << error.what() << std::endl;
    return usageExitStatus;
}

}  // namespace tesk::OptionSupport
