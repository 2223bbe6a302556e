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

    // Declared here and defaulted below, where PlistValue is complete: clang
    // refuses to instantiate the members' destructors (a pair holding an
    // incomplete PlistValue) inside the class.
    PlistValue() = default;
    PlistValue(const PlistValue&);
    PlistValue(PlistValue&&) noexcept;
    PlistValue& operator=(const PlistValue&);
    PlistValue& operator=(PlistValue&&) noexcept;
    ~PlistValue();

    const PlistValue* find(const std::string& key) const;
};

inline PlistValue::PlistValue(const PlistValue&) = default;
inline PlistValue::PlistValue(PlistValue&&) noexcept = default;
inline PlistValue& PlistValue::operator=(const PlistValue&) = default;
inline PlistValue& PlistValue::operator=(PlistValue&&) noexcept = default;
inline PlistValue::~PlistValue() = default;

// The top-level value of the document, or nothing when it is not well formed.
std::optional<PlistValue> ParsePlist(const std::string& xml);

} // namespace audiohost
