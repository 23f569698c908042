// A strict JSON reader for tests that check the survey's JSON Lines: the
// whole grammar, UTF-8 checked, and "\udcXX" escapes (a lone low
// surrogate from DC80 to DCFF) read back as the byte XX.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

struct Value {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::string text;  // a string's bytes, or a number as written
    std::vector<Value> items;    // an array's values, or an object's member values
    std::vector<std::string> keys;  // an object's member names, one per item

    // The member named `key`, or nullptr.
    const Value* Find(const std::string& key) const;
    bool IsUnsigned() const;  // a number without sign, fraction or exponent
    std::uint64_t Unsigned() const;
};

// False, with a description in `error`, unless `text` is one JSON value
// (with optional white space around it).
bool Parse(std::string_view text, Value& value, std::string& error);

}  // namespace json
