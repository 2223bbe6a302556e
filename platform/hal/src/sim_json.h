#pragma once
// A small JSON reader for the simulated-device configuration: values,
// arrays and objects with keys in file order. Strict RFC 8259 syntax.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kp::hal::json {

struct Value {
    enum class Type { null, boolean, number, string, array, object };
    Type type = Type::null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<Value> array;
    std::vector<std::pair<std::string, Value>> object;

    // Declared here and defaulted below, where Value is complete: clang
    // refuses to instantiate the members' destructors (a pair holding an
    // incomplete Value) inside the class.
    Value() = default;
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    const Value* find(std::string_view key) const;
};

inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// Parses one document; on failure returns nullopt with "line L, column C:
// reason" in *error.
std::optional<Value> parse(std::string_view text, std::string* error);

} // namespace kp::hal::json
