// korven's command line: the options, declared once in a table that the
// parser and the help both read, and the settings they resolve into.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/run.h"

namespace korven {

// What the command line asks for.
enum class Asked {
    kModules,        // run on the modules (none given: the help, status 2)
    kHelp,           // -h, --help
    kVersion,        // -V, --version
    kUnknownOption,  // an option no row declares: `unknownOption` names it
};

struct Settings {
    Asked asked = Asked::kModules;
    Options options;                   // what every module's run is given
    std::vector<std::string> modules;  // as typed, in the order given
    std::string unknownOption;         // as typed: "-x", "--frob"
};

struct OptionRow {
    char shortName;            // '\0' when there is none
    std::string_view longName;
    std::string_view help;     // one line for the help text
    void (*apply)(Settings&);
};

// Every option, in the order the help lists them.
std::span<const OptionRow> OptionRows();

// Reads the arguments after the program's name. Options come before and
// among the modules; "--" ends them, and every argument after it is a
// module. Short options may be joined ("-np"). A lone argument that names
// an existing file is the module whatever it looks like, as it always was
// (`korven --help` with a file called --help there); `exists` says whether
// something has a name.
Settings ReadCommandLine(std::span<const std::string> arguments,
                         const std::function<bool(const std::string&)>& exists);

}  // namespace korven
