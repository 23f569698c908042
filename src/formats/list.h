// Every format KORVEN knows, in one list: each per-format enum, name and
// table in the code is made from it, so a new format is named once here and
// then wherever the compiler (an exhaustive switch) or a test asks for it.
// CMake's own list (KORVEN_FORMATS, top-level CMakeLists.txt) is checked
// against this one by a test.
#pragma once

#include <string_view>

// X(Id, name): the name is the one players and users give the format, and
// the files' usual extension.
#define KORVEN_FORMAT_LIST(X) \
    X(Impulse, "it")          \
    X(Scream, "s3m")          \
    X(Extended, "xm")         \
    X(ProTracker, "mod")

namespace korven::formats {

enum class FormatId {
#define KORVEN_FORMAT_ID(id, name) id,
    KORVEN_FORMAT_LIST(KORVEN_FORMAT_ID)
#undef KORVEN_FORMAT_ID
};

inline constexpr FormatId kAllFormats[] = {
#define KORVEN_FORMAT_ENTRY(id, name) FormatId::id,
    KORVEN_FORMAT_LIST(KORVEN_FORMAT_ENTRY)
#undef KORVEN_FORMAT_ENTRY
};

constexpr std::string_view NameOf(FormatId id) {
    switch (id) {
#define KORVEN_FORMAT_NAME(id, name) \
    case FormatId::id:               \
        return name;
        KORVEN_FORMAT_LIST(KORVEN_FORMAT_NAME)
#undef KORVEN_FORMAT_NAME
    }
    return "";
}

}  // namespace korven::formats
