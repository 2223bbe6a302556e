#pragma once
// The Foundation string format ("%@", "%d", "%ld", "%lu", "%llu", "%u",
// "%.1f", "%%", ...) over typed arguments.
//
// Every argument is data: its text is copied into the result as it stands
// and never read as a format, so outside text (device names, file names,
// server answers) is safe in any argument. Only the format itself is parsed;
// a directive that is not understood ("%n", "%p", a lone "%") is copied out
// literally and takes no argument. Numbers are rendered by the C library's
// printf in the C locale, so they round exactly as printf rounds them.
//
// Thread-safe; allocates.

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <QVariant>

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// One argument of a formatted string: a signed or unsigned integer, a
// floating-point number or a text (a null text prints as "(null)").
class FormatArg {
  public:
    enum class Kind { Signed, Unsigned, Double, Text };

    template <std::signed_integral T>
    FormatArg(T value) : kind_(Kind::Signed), signed_(static_cast<int64_t>(value)) {}
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) FormatArg(T value)
        : kind_(Kind::Unsigned), unsigned_(static_cast<uint64_t>(value)) {}
    FormatArg(bool value) : kind_(Kind::Signed), signed_(value ? 1 : 0) {}
    template <std::floating_point T>
    FormatArg(T value) : kind_(Kind::Double), double_(static_cast<double>(value)) {}
    FormatArg(const QString& text) : kind_(Kind::Text), text_(text) {}
    FormatArg(QStringView text)
        : kind_(Kind::Text), text_(text.isNull() ? QString("") : text.toString()) {}
    FormatArg(QLatin1StringView text) : kind_(Kind::Text), text_(QString(text)) {}
    FormatArg(const QByteArray& utf8) : kind_(Kind::Text), text_(QString::fromUtf8(utf8)) {}
    // A number held in a variant stays a number; anything else is its text
    // (an invalid variant prints as "(null)").
    FormatArg(const QVariant& value);
    FormatArg(const char* utf8);
    FormatArg(std::string_view utf8);
    FormatArg(const std::string& utf8) : FormatArg(std::string_view(utf8)) {}
    FormatArg(std::nullptr_t) : kind_(Kind::Text) {}

    Kind kind() const { return kind_; }
    int64_t signedValue() const;
    uint64_t unsignedValue() const;
    double doubleValue() const;
    // The argument as "%@" shows it: texts as they are, numbers in decimal.
    QString description() const;

  private:
    Kind kind_;
    int64_t signed_ = 0;
    uint64_t unsigned_ = 0;
    double double_ = 0.0;
    QString text_; // null for a null text
};

// Formats `format` with `args`; arguments beyond those the format takes are
// ignored, and a directive without an argument prints nothing.
QString StringWithFormatArgs(const QString& format, std::span<const FormatArg> args);

template <typename... Args> QString StringWithFormat(const QString& format, const Args&... args) {
    const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
    return StringWithFormatArgs(format, list);
}

// The format as NUL-terminated UTF-8, as the log call takes it.
template <typename... Args> QString StringWithFormat(const char* format, const Args&... args) {
    return StringWithFormat(QString::fromUtf8(format), args...);
}
