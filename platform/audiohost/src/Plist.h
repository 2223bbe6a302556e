#pragma once
// Reads the parts of a bundle's XML property list that loading needs:
// strings, dictionaries and arrays (other values are kept as text).

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace audiohost {

struct PlistValue {
    enum class Kind { String, Dict, Array, Other };
    Kind kind = Kind::Other;
    std::string text;
    std::vector<std::pair<std::string, PlistValue>> dict;
    std::vector<PlistValue> array;

    const PlistValue* find(const std::string& key) const;
};

// The top-level value of the document, or nothing when it is not well formed.
std::optional<PlistValue> ParsePlist(const std::string& xml);

} // namespace audiohost
