/*
 * Turns the arguments into Settings by looking each option up in one table and running that row's
 * function. ReadCommandLine sorts arguments into modules and options, and Apply carries out one
 * option or records the first unknown one. A false from Apply ends the reading at once, with
 * whatever was gathered so far still in the settings.
 */
#include "shell/options.h"

#include <algorithm>

namespace korven {
namespace {

constexpr OptionRow kRows[] = {
    {'n', "dry-run", "report what would be done, write nothing",
     [](Settings& settings) { settings.options.dryRun = true; }},
    {'p', "preserve", "keep the module's modification and access times",
     [](Settings& settings) { settings.options.preserve = true; }},
    {'\0', "shrink", "rewrite IT and S3M modules without the unused patterns' data",
     [](Settings& settings) { settings.options.shrink = true; }},
    {'h', "help", "show this help and end",
     [](Settings& settings) { settings.asked = Asked::kHelp; }},
    {'V', "version", "show the version and end",
     [](Settings& settings) { settings.asked = Asked::kVersion; }},
};

const OptionRow* ShortRow(char name) {
    // A row without a short name holds '\0', which must never count as a match.
    const auto row = std::find_if(std::begin(kRows), std::end(kRows),
                                  [name](const OptionRow& r) { return r.shortName != '\0' && r.shortName == name; });
    return row == std::end(kRows) ? nullptr : row;
}

const OptionRow* LongRow(std::string_view name) {
    const auto row = std::find_if(std::begin(kRows), std::end(kRows),
                                  [name](const OptionRow& r) { return r.longName == name; });
    return row == std::end(kRows) ? nullptr : row;
}

// The help or the version asked once stays asked; the first unknown option
// ends the reading.
bool Apply(const OptionRow* row, std::string unknown, Settings& settings) {
    if (row == nullptr) {
        settings.asked = Asked::kUnknownOption;
        settings.unknownOption = std::move(unknown);
        return false;
    }
    // The row may overwrite `asked`, so an earlier answer is put back: "-hV" stays kHelp. Other
    // effects remain, so "-hn" also sets dryRun. An unknown option still wins over both, as "-hx"
    // shows.
    const Asked before = settings.asked;
    row->apply(settings);
    if (before != Asked::kModules) settings.asked = before;
    return true;
}

// A lone "-" is a module name; "--" passes here and is told apart by the caller.
bool LooksLikeOption(const std::string& argument) { return argument.size() > 1 && argument[0] == '-'; }

}  // namespace

std::span<const OptionRow> OptionRows() { return kRows; }

Settings ReadCommandLine(std::span<const std::string> arguments,
                         const std::function<bool(const std::string&)>& exists) {
    Settings settings;
    // Only a single argument gets this test; with two or more, a file named like an option needs
    // "--" before it.
    if (arguments.size() == 1 && LooksLikeOption(arguments[0]) && exists(arguments[0])) {
        settings.modules.push_back(arguments[0]);
        return settings;
    }
    bool optionsEnded = false;
    for (const std::string& argument : arguments) {
        if (optionsEnded || !LooksLikeOption(argument)) {
            settings.modules.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument.starts_with("--")) {
            // Names must match in full, so "--dry" is unknown, and is reported as typed.
            if (!Apply(LongRow(std::string_view(argument).substr(2)), argument, settings)) return settings;
        } else {
            // "-nx" sets dryRun, then stops with "-x" as the unknown option, not the whole group.
            for (char name : std::string_view(argument).substr(1)) {
                if (!Apply(ShortRow(name), std::string{'-', name}, settings)) return settings;
            }
        }
    }
    return settings;
}

}  // namespace korven
