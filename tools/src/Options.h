#pragma once
// Small argument helpers shared by the tools.

#include <charconv>
#include <optional>
#include <string>

namespace kptools {

template <typename T> std::optional<T> ParseNumber(const std::string& text) {
    T value{};
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace kptools
