/*
 * Turns the XML text of a property list into a tree of PlistValue. One Parser walks the text from
 * front to back with pos_ as its cursor: nextTag finds the next tag, element picks the reader for
 * it, and dict and array call element again for what they hold. An error at any depth comes back
 * as an empty optional and ends the whole parse, so the caller gets a complete tree or nothing.
 */
#include "Plist.h"

namespace audiohost {
namespace {

class Parser {
  public:
    // Keeps only a reference, so xml has to outlive the parser; ParsePlist uses both within one
    // call.
    explicit Parser(const std::string& xml) : s_(xml) {}

    std::optional<PlistValue> document() {
        std::string tag;
        // Skip the declaration, the doctype, comments and the <plist> element.
        while (nextTag(&tag)) {
            if (tag == "plist") {
                continue;
            }
            // The first tag other than plist is taken as the top-level value, and what follows
            // that value is not read. If the plist element has no content, the tag is "/plist",
            // which element refuses.
            auto value = element(tag);
            return value;
        }
        return std::nullopt;
    }

  private:
    // Moves past the next element tag and returns its name ("/dict" for a
    // closing tag, "true/" for an empty one); false at the end or on error.
    bool nextTag(std::string* name) {
        while (true) {
            const size_t open = s_.find('<', pos_);
            if (open == std::string::npos) {
                return false;
            }
            // Comments are skipped as a whole, because a '>' inside one would otherwise be taken
            // for the end of a tag.
            if (s_.compare(open, 4, "<!--") == 0) {
                const size_t end = s_.find("-->", open);
                if (end == std::string::npos) {
                    return false;
                }
                pos_ = end + 3;
                continue;
            }
            const size_t close = s_.find('>', open);
            if (close == std::string::npos) {
                return false;
            }
            pos_ = close + 1;
            if (s_[open + 1] == '?' || s_[open + 1] == '!') {
                continue;
            }
            std::string inner = s_.substr(open + 1, close - open - 1);
            const bool empty = !inner.empty() && inner.back() == '/';
            // The name ends at the first white space or slash; for a closing tag the search starts
            // at 1 to keep its own slash. So plist version="1.0" gives "plist", /dict stays
            // "/dict", and true/ gives "true" with the slash put back.
            const size_t space = inner.find_first_of(" \t\r\n/", inner[0] == '/' ? 1 : 0);
            *name = inner.substr(0, space) + (empty ? "/" : "");
            return true;
        }
    }

    // Text up to the closing tag of `name`, entities decoded.
    std::optional<std::string> text(const std::string& name) {
        const std::string closing = "</" + name + ">";
        const size_t end = s_.find(closing, pos_);
        if (end == std::string::npos) {
            return std::nullopt;
        }
        std::string raw = s_.substr(pos_, end - pos_);
        pos_ = end + closing.size();
        return decode(raw);
    }

    static std::string decode(const std::string& raw) {
        static const std::pair<const char*, char> entities[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        std::string out;
        // Goes through the text once and does not look at decoded characters again, so "&amp;lt;"
        // gives "&lt;" and not "<". An ampersand that starts none of the five entities is copied
        // as it stands.
        for (size_t i = 0; i < raw.size();) {
            bool matched = false;
            if (raw[i] == '&') {
                for (const auto& [entity, c] : entities) {
                    const size_t n = std::char_traits<char>::length(entity);
                    if (raw.compare(i, n, entity) == 0) {
                        out += c;
                        i += n;
                        matched = true;
                        break;
                    }
                }
            }
            if (!matched) {
                out += raw[i++];
            }
        }
        return out;
    }

    std::optional<PlistValue> element(const std::string& tag) {
        // Bounds the recursion through dict and array. The top-level value has depth 1, so 32
        // nested levels pass and the 33rd fails. This return leaves depth_ raised, which has no
        // effect because the failure ends the parse.
        if (++depth_ > 32) { // nothing a bundle needs nests this deep
            return std::nullopt;
        }
        PlistValue value;
        std::optional<PlistValue> result;
        if (tag == "dict") {
            value.kind = PlistValue::Kind::Dict;
            result = dict(std::move(value));
        } else if (tag == "array") {
            value.kind = PlistValue::Kind::Array;
            result = array(std::move(value));
        } else if (!tag.empty() && tag.back() == '/') {
            value.text = tag.substr(0, tag.size() - 1);
            result = value;
        } else if (!tag.empty() && tag[0] != '/') {
            auto body = text(tag);
            if (body) {
                value.kind = tag == "string" ? PlistValue::Kind::String : PlistValue::Kind::Other;
                value.text = *body;
                result = value;
            }
        }
        --depth_;
        return result;
    }

    std::optional<PlistValue> dict(PlistValue value) {
        std::string tag;
        // Each round reads one key and its value; running out of tags before "/dict" is a failure.
        while (nextTag(&tag)) {
            if (tag == "/dict") {
                return value;
            }
            if (tag == "dict/") {
                continue;
            }
            if (tag != "key") {
                return std::nullopt;
            }
            auto key = text("key");
            std::string valueTag;
            if (!key || !nextTag(&valueTag)) {
                return std::nullopt;
            }
            auto entry = element(valueTag);
            if (!entry) {
                return std::nullopt;
            }
            value.dict.emplace_back(*key, std::move(*entry));
        }
        return std::nullopt;
    }

    std::optional<PlistValue> array(PlistValue value) {
        std::string tag;
        while (nextTag(&tag)) {
            if (tag == "/array") {
                return value;
            }
            auto entry = element(tag);
            if (!entry) {
                return std::nullopt;
            }
            value.array.push_back(std::move(*entry));
        }
        return std::nullopt;
    }

    const std::string& s_;
    size_t pos_ = 0;
    int depth_ = 0;
};

} // namespace

const PlistValue* PlistValue::find(const std::string& key) const {
    // Searches in document order, so the first of two equal keys wins. Values of other kinds have
    // an empty dict and give null. The result points into this value and is valid only while its
    // dict stays unchanged.
    for (const auto& [k, v] : dict) {
        if (k == key) {
            return &v;
        }
    }
    return nullptr;
}

std::optional<PlistValue> ParsePlist(const std::string& xml) {
    return Parser(xml).document();
}

} // namespace audiohost
