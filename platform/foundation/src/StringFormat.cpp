/*
 * Builds text from a printf-style format and a list of typed arguments. FormatArg holds a signed,
 * unsigned or double number or a text, and converts it when a directive asks. StringWithFormatArgs
 * scans the format from left to right, collects each directive into a Directive and passes it with
 * the next argument to render. Numbers then go through snprintf, while text and characters are
 * padded here. Because arguments carry their kind, a directive that doesn't match its argument
 * converts the value instead of misreading memory.
 */
#include "StringFormat.h"

#include <QLocale>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <locale.h>
#include <vector>

// A null pointer leaves text_ null, which description() shows as "(null)".
FormatArg::FormatArg(const char* utf8) : kind_(Kind::Text) {
    if (utf8 != nullptr) {
        text_ = QString::fromUtf8(utf8);
    }
}

FormatArg::FormatArg(std::string_view utf8)
    : kind_(Kind::Text),
      text_(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()))) {
    if (text_.isNull()) {
        text_ = QString(""); // an empty view is an empty text, not a null one
    }
}

// Booleans count as signed numbers, so true prints as 1. An invalid variant keeps a null text and
// prints as "(null)", whereas a valid one whose string form is null prints as nothing.
FormatArg::FormatArg(const QVariant& value) : kind_(Kind::Text) {
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
        kind_ = Kind::Signed;
        signed_ = value.toLongLong();
        return;
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
        kind_ = Kind::Unsigned;
        unsigned_ = value.toULongLong();
        return;
    case QMetaType::Double:
    case QMetaType::Float:
        kind_ = Kind::Double;
        double_ = value.toDouble();
        return;
    default:
        if (value.isValid()) {
            text_ = value.toString();
            if (text_.isNull()) {
                text_ = QString("");
            }
        }
    }
}

// Doubles lose their fraction (-2.7 gives -2) and are limited to the target range first, because
// casting a double outside it is undefined. Text gives 0.
int64_t FormatArg::signedValue() const {
    switch (kind_) {
    case Kind::Signed:
        return signed_;
    case Kind::Unsigned:
        return static_cast<int64_t>(unsigned_);
    case Kind::Double:
        if (!std::isfinite(double_)) {
            return 0;
        }
        // The literal is 2^63. INT64_MAX itself has no exact double, so the comparison must
        // include equality.
        if (double_ >= 9.2233720368547758e18) {
            return INT64_MAX;
        }
        if (double_ <= -9.2233720368547758e18) {
            return INT64_MIN;
        }
        return static_cast<int64_t>(double_);
    case Kind::Text:
        break;
    }
    return 0;
}

// A negative signed value wraps (-1 becomes UINT64_MAX), but a negative double becomes 0.
uint64_t FormatArg::unsignedValue() const {
    switch (kind_) {
    case Kind::Signed:
        return static_cast<uint64_t>(signed_);
    case Kind::Unsigned:
        return unsigned_;
    case Kind::Double:
        if (!std::isfinite(double_) || double_ <= 0) {
            return 0;
        }
        if (double_ >= 1.8446744073709552e19) {
            return UINT64_MAX;
        }
        return static_cast<uint64_t>(double_);
    case Kind::Text:
        break;
    }
    return 0;
}

double FormatArg::doubleValue() const {
    switch (kind_) {
    case Kind::Signed:
        return static_cast<double>(signed_);
    case Kind::Unsigned:
        return static_cast<double>(unsigned_);
    case Kind::Double:
        return double_;
    case Kind::Text:
        break;
    }
    return 0.0;
}

QString FormatArg::description() const {
    switch (kind_) {
    case Kind::Signed:
        return QString::number(signed_);
    case Kind::Unsigned:
        return QString::number(unsigned_);
    case Kind::Double:
        // Uses the fewest digits that read back as the same double, so 0.1 prints as "0.1".
        return QString::number(double_, 'g', QLocale::FloatingPointShortest);
    case Kind::Text:
        break;
    }
    return text_.isNull() ? QStringLiteral("(null)") : text_;
}

namespace {

// Width and precision beyond this are clamped: a format is our own text, but a
// huge field would only waste memory.
constexpr int kMaxField = 4096;

struct Directive {
    QString flags;
    int width = -1;     // -1: none
    int precision = -1; // -1: none
    QString length;     // "", "h", "hh", "l", "ll", "q", "z", "t", "j", "L"
    QChar conversion;
};

bool isFlag(QChar c) {
    return c == u'-' || c == u'+' || c == u' ' || c == u'0' || c == u'#';
}

// Renders one number with the C library in the C locale, whatever locale the
// process runs in: the Foundation formats always use a point.
template <typename T> QString printNumber(const Directive& d, const char* lengthPrefix, T value) {
    // Rebuilds a directive for snprintf: flag 0, width 6, prefix "ll" and conversion d give
    // "%06lld", which prints 42 as "000042". The caller must pair the prefix and conversion with
    // the type of value, as snprintf can't check them.
    std::string directive = "%";
    directive += d.flags.toStdString();
    if (d.width >= 0) {
        directive += std::to_string(d.width);
    }
    if (d.precision >= 0) {
        directive += '.';
        directive += std::to_string(d.precision);
    }
    directive += lengthPrefix;
    directive += static_cast<char>(d.conversion.unicode());

    // Created once and kept for the life of the process. uselocale switches only the calling
    // thread, so other threads keep their locale, and the previous one must be put back before
    // returning.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const locale_t previous = cLocale != nullptr ? uselocale(cLocale) : nullptr;
    // The largest double has 309 digits before the point under %f, which the fixed 330 covers;
    // width and precision add their own room.
    std::vector<char> buffer(64 + static_cast<size_t>(std::max(d.width, 0)) +
                             static_cast<size_t>(std::max(d.precision, 0)) + 330);
    const int n = std::snprintf(buffer.data(), buffer.size(), directive.c_str(), value);
    if (previous != nullptr) {
        uselocale(previous);
    }
    if (n < 0) {
        return {};
    }
    // snprintf returns the length it wanted to write, which may exceed the buffer, so the count is
    // limited to what is really there.
    return QString::fromLatin1(buffer.data(), std::min<qsizetype>(n, qsizetype(buffer.size() - 1)));
}

// Precision cuts first, then width pads with spaces: "%-6.3s" turns "abcdef" into "abc" and three
// spaces. Both count UTF-16 units, and the 0 flag has no effect here.
QString padText(const Directive& d, QString text) {
    if (d.precision >= 0 && text.size() > d.precision) {
        qsizetype cut = d.precision;
        if (cut > 0 && text.at(cut - 1).isHighSurrogate()) {
            --cut; // never split a character
        }
        text.truncate(cut);
    }
    if (d.width > text.size()) {
        const QString fill(d.width - text.size(), u' ');
        text = d.flags.contains(u'-') ? text + fill : fill + text;
    }
    return text;
}

// Unsigned conversions without a long modifier see the low 32 (or 16, 8)
// bits, as printf does with an int argument.
uint64_t narrowUnsigned(const Directive& d, uint64_t value) {
    // With an argument of -1, "%x" prints ffffffff and "%hhx" prints ff.
    if (d.length.isEmpty()) {
        return value & 0xFFFFFFFFu;
    }
    if (d.length == u"h") {
        return value & 0xFFFFu;
    }
    if (d.length == u"hh") {
        return value & 0xFFu;
    }
    return value;
}

// The order of the tests matters: text conversions accept any argument, and text arguments must be
// dealt with before the numeric branches, where they would turn into 0.
QString render(const Directive& d, const FormatArg& arg) {
    const QChar c = d.conversion;
    if (c == u'@' || c == u's' || c == u'S') {
        return padText(d, arg.description());
    }
    if (arg.kind() == FormatArg::Kind::Text) {
        // Text in a numeric place is shown as text, never parsed; a numeric
        // precision means nothing for it.
        Directive widthOnly = d;
        widthOnly.precision = -1;
        return padText(widthOnly, arg.description());
    }
    if (c == u'd' || c == u'i') {
        // The value is already 64 bits wide, so "ll" replaces the length given in the format. "%d"
        // therefore prints 5000000000 in full.
        return printNumber(d, "ll", static_cast<long long>(arg.signedValue()));
    }
    if (c == u'u' || c == u'x' || c == u'X' || c == u'o') {
        return printNumber(d, "ll",
                           static_cast<unsigned long long>(narrowUnsigned(d, arg.unsignedValue())));
    }
    if (c == u'c' || c == u'C') {
        // The mask keeps 21 bits, enough for the highest code point, U+10FFFF.
        const auto code = static_cast<char32_t>(arg.unsignedValue() & 0x1FFFFF);
        return padText(d, QString::fromUcs4(&code, 1));
    }
    // The prefix is empty because the value is a plain double; passing on an L from the format
    // would make snprintf read a long double.
    return printNumber(d, "", arg.doubleValue()); // f F e E g G a A
}

bool isConversion(QChar c) {
    static const QString known = QStringLiteral("@sSdiuxXocCfFeEgGaA");
    return known.contains(c);
}

bool isLengthChar(QChar c) {
    return c == u'h' || c == u'l' || c == u'q' || c == u'z' || c == u't' || c == u'j' || c == u'L';
}

// Reads a decimal field (or "*" from the arguments) at `i`.
int readField(const QString& format, qsizetype& i, std::span<const FormatArg> args, size_t& nextArg,
              bool& fromArgument) {
    fromArgument = false;
    if (i < format.size() && format.at(i) == u'*') {
        ++i;
        fromArgument = true;
        if (nextArg >= args.size()) {
            return -1;
        }
        // Limited while still 64 bits wide, so that the cast to int can't change the value.
        return static_cast<int>(
            std::clamp<int64_t>(args[nextArg++].signedValue(), -kMaxField, kMaxField));
    }
    int value = -1;
    // isDigit() also accepts digits of other scripts, for which subtracting '0' would give
    // nonsense; the second test keeps to ASCII.
    while (i < format.size() && format.at(i).isDigit() && format.at(i).unicode() < 128) {
        // Limiting at each step keeps the product below 41000, so a long run of digits can't
        // overflow: "99999" ends as 4096.
        value = std::min(kMaxField, (value < 0 ? 0 : value) * 10 + (format.at(i).unicode() - '0'));
        ++i;
    }
    return value;
}

} // namespace

// Arguments are taken strictly in order, with a starred width and precision before the value, so
// "%*.*f" uses three. Surplus arguments are ignored.
QString StringWithFormatArgs(const QString& format, std::span<const FormatArg> args) {
    QString out;
    out.reserve(format.size() + 16);
    size_t nextArg = 0;
    qsizetype i = 0;
    while (i < format.size()) {
        const QChar c = format.at(i);
        if (c != u'%') {
            out += c;
            ++i;
            continue;
        }
        const qsizetype start = i++;
        if (i < format.size() && format.at(i) == u'%') {
            out += u'%';
            ++i;
            continue;
        }
        Directive d;
        while (i < format.size() && isFlag(format.at(i))) {
            // Dropping repeats keeps the flags to five characters at most.
            if (!d.flags.contains(format.at(i))) {
                d.flags += format.at(i);
            }
            ++i;
        }
        bool widthFromArgument = false;
        d.width = readField(format, i, args, nextArg, widthFromArgument);
        // A negative starred width means left alignment: -8 becomes the flag '-' with width 8.
        if (widthFromArgument && d.width < 0) {
            d.flags += u'-';
            d.width = -d.width;
        }
        if (i < format.size() && format.at(i) == u'.') {
            ++i;
            bool precisionFromArgument = false;
            d.precision = readField(format, i, args, nextArg, precisionFromArgument);
            // A negative precision from an argument stays negative, which later tests treat as no
            // precision.
            if (d.precision < 0 && !precisionFromArgument) {
                d.precision = 0; // "%.f" means precision 0
            }
        }
        // Two characters at most, so "%lld" is known, but "%llld" is copied out unchanged.
        while (i < format.size() && isLengthChar(format.at(i)) && d.length.size() < 2) {
            d.length += format.at(i);
            ++i;
        }
        if (i >= format.size() || !isConversion(format.at(i))) {
            // Not a directive we know: copy it out as it stands, take nothing.
            const qsizetype end = i < format.size() ? i + 1 : i;
            out += QStringView(format).mid(start, end - start);
            i = end;
            continue;
        }
        d.conversion = format.at(i++);
        // Once the arguments run out, a known directive yields no text.
        if (nextArg < args.size()) {
            out += render(d, args[nextArg++]);
        }
    }
    return out;
}
