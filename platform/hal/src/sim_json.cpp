/*
 * Turns JSON text into a tree of Value nodes by recursive descent, in a single pass. The next
 * character selects the routine, and objects and arrays call back into the same dispatch for their
 * contents with the depth raised by one. The routines share one cursor and move it past what they
 * accept. A failure records its reason and returns false up the whole chain, leaving the cursor
 * where parsing stopped so that it can be reported as a line and column. A tree is handed out only
 * if the entire text was consumed.
 */
#include "sim_json.h"

#include <charconv>
#include <cmath>

namespace kp::hal::json {

// Linear search in source order, so the first of two equal keys wins. The pointer refers into this
// Value and is valid only while the tree lives unchanged.
const Value* Value::find(std::string_view key) const {
    for (const auto& [k, v] : object)
        if (k == key)
            return &v;
    return nullptr;
}

namespace {

// Nesting deeper than this is refused rather than recursed into.
constexpr int kMaxDepth = 64;

// Good for one document: neither the cursor nor the recorded error is reset.
class Parser {
  public:
    explicit Parser(std::string_view text) : s_(text) {}

    std::optional<Value> document(std::string* error) {
        Value v;
        skipSpace();
        bool ok = value(v, 0);
        if (ok) {
            skipSpace();
            // Without this check "{} x" would be accepted, because value() stops at the end of the
            // first complete value.
            ok = pos_ == s_.size() || fail("unexpected text after the end");
        }
        if (!ok) {
            if (error)
                *error = where() + ": " + error_;
            return std::nullopt;
        }
        return v;
    }

  private:
    // Keeps the first reason, which is the one nearest the cause. Returns false so callers can
    // fail in a single return statement.
    bool fail(const char* reason) {
        if (error_.empty())
            error_ = reason;
        return false;
    }

    std::string where() const {
        size_t line = 1, col = 1;
        for (size_t i = 0; i < pos_ && i < s_.size(); ++i) {
            if (s_[i] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        return "line " + std::to_string(line) + ", column " + std::to_string(col);
    }

    void skipSpace() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    // Only the word itself is compared, so "truex" passes here and the leftover "x" is rejected by
    // whoever called value(). Near the end of the text substr returns a shorter piece, which
    // simply does not match.
    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word)
            return fail("unknown literal");
        pos_ += word.size();
        return true;
    }

    // Expects leading white space to be skipped already. The root has depth 0, so depth 64 is
    // still accepted and 65 refused, which bounds the stack used by the recursion.
    bool value(Value& v, int depth) {
        if (depth > kMaxDepth)
            return fail("nesting too deep");
        if (pos_ >= s_.size())
            return fail("unexpected end of text");
        switch (s_[pos_]) {
        case '{':
            return object(v, depth);
        case '[':
            return array(v, depth);
        case '"':
            v.type = Value::Type::string;
            return string(v.string);
        case 't':
            v.type = Value::Type::boolean;
            v.boolean = true;
            return literal("true");
        case 'f':
            v.type = Value::Type::boolean;
            // Here boolean is not written, and for null below not even the type is, so both
            // results rest on v being freshly constructed.
            return literal("false");
        case 'n':
            return literal("null");
        default:
            // Anything unrecognised ends up here too, so a stray letter is reported as "unexpected
            // character".
            return number(v);
        }
    }

    bool object(Value& v, int depth) {
        v.type = Value::Type::object;
        ++pos_;
        skipSpace();
        // The empty object is handled before the loop, because the loop insists on a key. That is
        // also why a trailing comma, as in {"a":1,}, is refused.
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skipSpace();
            std::string key;
            if (pos_ >= s_.size() || s_[pos_] != '"')
                return fail("expected a key in quotes");
            if (!string(key))
                return false;
            skipSpace();
            if (pos_ >= s_.size() || s_[pos_] != ':')
                return fail("expected ':'");
            ++pos_;
            skipSpace();
            Value member;
            if (!value(member, depth + 1))
                return false;
            // Duplicate keys are not rejected; each member is kept in source order.
            v.object.emplace_back(std::move(key), std::move(member));
            skipSpace();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }

    // Follows the same scheme as object(). In "[1,]" the comma calls for another value, and "]"
    // then fails in number().
    bool array(Value& v, int depth) {
        v.type = Value::Type::array;
        ++pos_;
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skipSpace();
            Value element;
            if (!value(element, depth + 1))
                return false;
            v.array.push_back(std::move(element));
            skipSpace();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return fail("expected ',' or ']'");
        }
    }

    // Encodes one code point in one to four bytes: U+20AC takes the third branch and becomes E2 82
    // AC. Surrogates must be filtered out beforehand, which string() does.
    static void appendUtf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }

    bool hex4(uint32_t& out) {
        if (pos_ + 4 > s_.size())
            return fail("short \\u escape");
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[pos_++];
            out <<= 4;
            if (c >= '0' && c <= '9')
                out |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                out |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                out |= uint32_t(c - 'A' + 10);
            else
                return fail("bad \\u escape");
        }
        return true;
    }

    // Expects the cursor on the opening quote and appends to out. Bytes from 0x80 upwards are
    // copied as they are, without a UTF-8 check.
    bool string(std::string& out) {
        ++pos_; // opening quote
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == '"')
                return true;
            // Where char is signed, bytes from 0x80 upwards are negative, and without the cast
            // they would count as control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return fail("control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            // The text ends right after a backslash; this leaves the loop and reaches the
            // unterminated-string error.
            if (pos_ >= s_.size())
                break;
            const char e = s_[pos_++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                uint32_t cp;
                if (!hex4(cp))
                    return false;
                // Code points above U+FFFF are written as two escapes, so a high surrogate must be
                // followed at once by a low one.
                if (cp >= 0xD800 && cp < 0xDC00) {
                    uint32_t low;
                    if (s_.substr(pos_, 2) != "\\u")
                        return fail("lone surrogate");
                    pos_ += 2;
                    if (!hex4(low))
                        return false;
                    if (low < 0xDC00 || low >= 0xE000)
                        return fail("lone surrogate");
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    return fail("lone surrogate");
                }
                appendUtf8(out, cp);
                break;
            }
            default:
                return fail("bad escape");
            }
        }
        return fail("unterminated string");
    }

    // Walks the JSON grammar first and converts afterwards, because from_chars alone would accept
    // forms that JSON forbids, such as "inf" or "1.".
    bool number(Value& v) {
        const size_t start = pos_;
        if (pos_ < s_.size() && s_[pos_] == '-')
            ++pos_;
        auto digits = [&] {
            const size_t from = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')
                ++pos_;
            return pos_ > from;
        };
        // A leading zero stands alone. In "01" the number ends after the 0, and the 1 is then
        // refused by the caller.
        if (pos_ < s_.size() && s_[pos_] == '0')
            ++pos_;
        else if (!digits())
            return fail("unexpected character");
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (!digits())
                return fail("digits expected after '.'");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-'))
                ++pos_;
            if (!digits())
                return fail("digits expected in the exponent");
        }
        // from_chars, unlike strtod, ignores the process locale.
        v.type = Value::Type::number;
        // The conversion must use up the whole scanned span. A value too large for a double, such
        // as 1e999, is an error rather than infinity.
        const auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, v.number);
        if (ec != std::errc() || end != s_.data() + pos_ || !std::isfinite(v.number))
            return fail("number out of range");
        return true;
    }

    // A view, not a copy: the text must stay alive while the parser runs.
    std::string_view s_;
    // Never passes the end of the text, which keeps the substr calls from throwing.
    size_t pos_ = 0;
    std::string error_;
};

} // namespace

// The tree holds its own copies of the strings, so the text may go away after the call. The error
// string may be null and is written only on failure.
std::optional<Value> parse(std::string_view text, std::string* error) {
    return Parser(text).document(error);
}

} // namespace kp::hal::json
