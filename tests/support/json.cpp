/*
 * Reads JSON text by recursive descent into a tree of Value nodes. Parse clears the result and
 * runs one Reader, whose Document method reads a single value and insists that only white space
 * follows. Any looks at the first character and picks the method for that kind of value; arrays
 * and objects call Any again for their contents. All of them move one shared cursor, and the first
 * failure returns false through every level, leaving a partly filled tree.
 */
#include "support/json.h"

#include "support/utf8.h"

#include <cstdlib>

namespace json {
namespace {

// Each reading method starts with the cursor on the first character of its item and leaves it just
// past the last one. The cursor and error are not reset, so a Reader serves one text, which must
// outlive it because only a view is held.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool Document(Value& value, std::string& error) {
        SkipSpace();
        if (!Any(value, 0)) {
            // The offset counts from 0 and is where the cursor stopped; some checks step over a
            // character before judging it.
            error = error_ + " at byte " + std::to_string(at_);
            return false;
        }
        SkipSpace();
        if (at_ != text_.size()) {
            error = "text after the value at byte " + std::to_string(at_);
            return false;
        }
        return true;
    }

private:
    bool Fail(const char* what) {
        // The innermost failure comes first and is the most exact, so later messages do not
        // replace it: a bad escape in a member name is not reported as "member name expected".
        if (error_.empty()) error_ = what;
        return false;
    }

    void SkipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    bool Literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return Fail("unknown literal");
        at_ += word.size();
        return true;
    }

    bool Any(Value& value, int depth) {
        // Bounds the recursion, and so the stack. The outermost value has depth 0, so a value
        // inside 64 arrays is still read and one inside 65 is refused.
        if (depth > 64) return Fail("nested too deeply");
        if (at_ >= text_.size()) return Fail("value expected");
        switch (text_[at_]) {
            case 'n': value.type = Value::Type::Null; return Literal("null");
            case 't': value.type = Value::Type::Bool; value.boolean = true; return Literal("true");
            // `boolean` is left alone because every Value that gets here is newly made and starts
            // as false.
            case 'f': value.type = Value::Type::Bool; return Literal("false");
            case '"': value.type = Value::Type::String; return String(value.text);
            case '[': return Array(value, depth);
            case '{': return Object(value, depth);
            default: return Number(value);
        }
    }

    bool Array(Value& value, int depth) {
        value.type = Value::Type::Array;
        ++at_;
        SkipSpace();
        // An empty array is accepted only here. After a comma the loop demands a value, so "[1,]"
        // fails.
        if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
        for (;;) {
            SkipSpace();
            value.items.emplace_back();
            if (!Any(value.items.back(), depth + 1)) return false;
            SkipSpace();
            if (at_ >= text_.size()) return Fail("unterminated array");
            if (text_[at_] == ']') return ++at_, true;
            if (text_[at_++] != ',') return Fail("',' or ']' expected");
        }
    }

    bool Object(Value& value, int depth) {
        value.type = Value::Type::Object;
        ++at_;
        SkipSpace();
        if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
        for (;;) {
            SkipSpace();
            std::string key;
            if (at_ >= text_.size() || text_[at_] != '"' || !String(key)) return Fail("member name expected");
            if (value.Find(key) != nullptr) return Fail("member named twice");
            SkipSpace();
            if (at_ >= text_.size() || text_[at_++] != ':') return Fail("':' expected");
            SkipSpace();
            Value member;
            if (!Any(member, depth + 1)) return false;
            // Name and value are added together once the value has been read, so keys[i] always
            // belongs to items[i].
            value.keys.push_back(std::move(key));
            value.items.push_back(std::move(member));
            SkipSpace();
            if (at_ >= text_.size()) return Fail("unterminated object");
            if (text_[at_] == '}') return ++at_, true;
            if (text_[at_++] != ',') return Fail("',' or '}' expected");
        }
    }

    bool Digits() {
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        return at_ > start;
    }

    bool Number(Value& value) {
        value.type = Value::Type::Number;
        const std::size_t start = at_;
        if (text_[at_] == '-') ++at_;
        // A leading zero stands alone: "01" ends the number after the 0, and the caller then fails
        // on the 1.
        if (at_ < text_.size() && text_[at_] == '0') {
            ++at_;
        } else if (!Digits()) {
            return Fail("value expected");
        }
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            if (!Digits()) return Fail("digits expected after '.'");
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (!Digits()) return Fail("digits expected in the exponent");
        }
        // Kept as written, so large integers lose no digits to a floating-point conversion.
        value.text = std::string(text_.substr(start, at_ - start));
        return true;
    }

    bool Hex4(std::uint32_t& code) {
        if (at_ + 4 > text_.size()) return Fail("four hex digits expected");
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            // Each digit shifts the earlier ones up by four bits: "00E9" gives 0x00, 0x00, 0x0E,
            // 0xE9.
            code <<= 4;
            if (c >= '0' && c <= '9') code |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') code |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') code |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return Fail("hex digit expected");
        }
        return true;
    }

    // One UTF-8 character as it stands in the text, checked.
    bool RawCharacter(std::string& out) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[i]); };
        const unsigned char lead = byte(at_);
        // Length 0 marks bytes that cannot start a character: 80 to BF continue one, C0 and C1
        // would only begin overlong forms, and F5 upwards lies beyond Unicode.
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        if (length == 0 || at_ + length > text_.size()) return Fail("not UTF-8");
        // Four lead bytes narrow the second byte: E0 and F0 to shut out overlong forms, ED to shut
        // out surrogates, F4 to stop at U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
        if (length > 1 && (byte(at_ + 1) < low || byte(at_ + 1) > high)) return Fail("not UTF-8");
        for (std::size_t i = 2; i < length; ++i) {
            if (byte(at_ + i) < 0x80 || byte(at_ + i) > 0xBF) return Fail("not UTF-8");
        }
        out.append(text_.substr(at_, length));
        at_ += length;
        return true;
    }

    bool String(std::string& out) {
        ++at_;  // the opening quote
        for (;;) {
            if (at_ >= text_.size()) return Fail("unterminated string");
            const unsigned char c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') return ++at_, true;
            if (c < 0x20) return Fail("control character in a string");
            if (c != '\\') {
                if (!RawCharacter(out)) return false;
                continue;
            }
            if (++at_ >= text_.size()) return Fail("unterminated escape");
            const char e = text_[at_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t code = 0;
                    if (!Hex4(code)) return false;
                    if (code >= 0xD800 && code <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
                        const std::size_t back = at_;
                        at_ += 2;
                        std::uint32_t second = 0;
                        if (!Hex4(second)) return false;
                        if (second >= 0xDC00 && second <= 0xDFFF) {
                            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 +
                            // 0x200 = 0x1F600.
                            utf8::Append(out, 0x10000 + ((code - 0xD800) << 10) + (second - 0xDC00));
                            break;
                        }
                        // Not a pair: going back makes the "lone surrogate" error point just after
                        // the first escape.
                        at_ = back;
                    }
                    if (code >= 0xDC80 && code <= 0xDCFF) {
                        // DCE9 becomes the single byte E9, so a decoded string need not be valid
                        // UTF-8.
                        out += static_cast<char>(code & 0xFF);  // an escaped raw byte
                    } else if (code >= 0xD800 && code <= 0xDFFF) {
                        return Fail("lone surrogate");
                    } else {
                        utf8::Append(out, code);
                    }
                    break;
                }
                default: return Fail("unknown escape");
            }
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::string error_;
};

}  // namespace

const Value* Value::Find(const std::string& key) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The pointer leads into `items` and holds only while that vector is unchanged. A value
        // that is not an object has no keys and gives nullptr.
        if (keys[i] == key) return &items[i];
    }
    return nullptr;
}

bool Value::IsUnsigned() const {
    return type == Type::Number && !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Meaningful only when IsUnsigned holds: "1e3" would give 1. Numbers above the 64-bit range come
// back as the largest 64-bit value.
std::uint64_t Value::Unsigned() const { return std::strtoull(text.c_str(), nullptr, 10); }

bool Parse(std::string_view text, Value& value, std::string& error) {
    value = Value{};
    return Reader(text).Document(value, error);
}

}  // namespace json
