// A call site, for the fatal report: the file and line of the caller when
// used as a default argument. (std::source_location is not in every
// compiler this builds with; these builtins are.)
#pragma once

namespace korven {

struct Where {
    const char* file;
    unsigned line;

    static constexpr Where Here(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        return Where{file, line};
    }
};

}  // namespace korven
