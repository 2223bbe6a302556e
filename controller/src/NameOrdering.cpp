/*
 * Orders names first by a coarse group (leading digit, leading ASCII letter, Han characters,
 * everything else) and then by their Latin transliteration, with numbers compared by value.
 * kp_lessName is the comparison to sort with: it asks kp_groupOf, which relies on kp_scriptOf, and
 * transliterates only when both names share a group. A name that is not valid UTF-8, or any name
 * when ICU offers no transliterator, is compared as it stands. The transliterator is the only
 * state kept between calls, one per thread.
 */
#include "NameOrdering.h"

#include <QString>

#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <memory>

// Returns 2 for kana or Hangul, 1 for Han and 0 for neither. Kana or Hangul decides at once, while
// Han is only remembered, because a Japanese name may hold both.
int kp_scriptOf(const std::string& name) {
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const size_t n = name.size();
    bool cjk = false;
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        size_t len = 0;
        uint32_t cp = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07;
        } else {
            ++i; // stray continuation byte or 0xF8..0xFF
            continue;
        }
        // A sequence cut off at the end of the name stops the scan; decoding it would read past
        // the buffer.
        if (i + len > n) {
            break;
        }
        // Each continuation byte adds six bits: E4 B8 AD starts as 4, becomes 0x138 and ends as
        // 0x4E2D, a Han character.
        for (size_t k = 1; k < len; ++k) {
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        i += len;
        if ((cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0xAC00 && cp <= 0xD7AF)) {
            return 2;
        }
        if ((cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF)) {
            cjk = true;
        }
    }
    return cjk ? 1 : 0;
}

// The script is judged over the whole name before its first byte, so a name that starts with a
// Latin letter but contains Han still falls in group 2.
int kp_groupOf(const std::string& name) {
    const int script = kp_scriptOf(name);
    if (script == 2) {
        return 3;
    }
    if (script == 1) {
        return 2;
    }
    // Must come before name[0] is examined; empty names go to the last group.
    if (name.empty()) {
        return 3;
    }
    const unsigned char c = static_cast<unsigned char>(name[0]);
    if (c >= '0' && c <= '9') {
        return 0;
    }
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
        return 1;
    }
    return 3;
}

namespace {

// ICU transliterators are not safe for concurrent use: one per thread.
icu::Transliterator* latinTransliterator() {
    // Built on a thread's first call and then kept. A failed creation is kept too, as null, and is
    // not tried again.
    thread_local std::unique_ptr<icu::Transliterator> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> t(icu::Transliterator::createInstance(
            "Any-Latin; NFD; [:Nonspacing Mark:] Remove; NFC", UTRANS_FORWARD, status));
        if (U_FAILURE(status)) {
            t.reset();
        }
        return t;
    }();
    return instance.get();
}

// Malformed bytes decode to the replacement character, which encodes differently, so the round
// trip no longer matches.
bool validUtf8(const std::string& s) {
    const QByteArray bytes = QByteArray::fromRawData(s.data(), qsizetype(s.size()));
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

bool isDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

// Case-insensitive comparison with digit runs compared by value, code unit
// by code unit and without a locale.
int compareNumericCaseless(const QString& a, const QString& b) {
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            qsizetype ie = i, je = j;
            while (ie < a.size() && isDigit(a[ie])) {
                ++ie;
            }
            while (je < b.size() && isDigit(b[je])) {
                ++je;
            }
            qsizetype is = i, js = j;
            // Stops before the last digit, so "000" still leaves one "0" to compare.
            while (is < ie - 1 && a[is] == u'0') {
                ++is;
            }
            while (js < je - 1 && b[js] == u'0') {
                ++js;
            }
            // Without leading zeros the longer run is the larger number, so 10 follows 9. No
            // integer is built, so long runs cannot overflow.
            if (ie - is != je - js) {
                return ie - is < je - js ? -1 : 1;
            }
            for (qsizetype k = 0; k < ie - is; ++k) {
                if (a[is + k] != b[js + k]) {
                    return a[is + k] < b[js + k] ? -1 : 1;
                }
            }
            i = ie;
            j = je;
            continue;
        }
        const QChar ca = a[i].toCaseFolded();
        const QChar cb = b[j].toCaseFolded();
        if (ca != cb) {
            return ca.unicode() < cb.unicode() ? -1 : 1;
        }
        ++i;
        ++j;
    }
    if (i < a.size()) {
        return 1;
    }
    if (j < b.size()) {
        return -1;
    }
    return 0;
}

} // namespace

std::string kp_toPinyin(const std::string& name) {
    if (!validUtf8(name)) {
        return name;
    }
    icu::Transliterator* t = latinTransliterator();
    if (!t) {
        return name;
    }
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
    t->transliterate(text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Names such as "Mic 1" and "mic 01" compare as equal, so neither is less and a sort may leave
// them in either order.
bool kp_lessName(const std::string& a, const std::string& b) {
    const int ga = kp_groupOf(a);
    const int gb = kp_groupOf(b);
    if (ga != gb) {
        return ga < gb;
    }
    const QString ta = QString::fromStdString(kp_toPinyin(a));
    const QString tb = QString::fromStdString(kp_toPinyin(b));
    return compareNumericCaseless(ta, tb) < 0;
}
