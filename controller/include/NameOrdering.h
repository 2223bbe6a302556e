#pragma once
// The device-name ordering every device list uses: names holding kana or
// Hangul last, names holding CJK ideographs before them, every other name by
// its first byte (digit, Latin letter, anything else); within a group by the
// Latin transliteration without diacritics, case-insensitively, with digit
// runs compared by value. Any thread.

#include <string>

// 0 none, 1 CJK ideographs present, 2 kana or Hangul present.
int kp_scriptOf(const std::string& name);
// Script group 0..3.
int kp_groupOf(const std::string& name);
// Latin transliteration without diacritics; the name itself when it is not
// valid UTF-8.
std::string kp_toPinyin(const std::string& name);
// True when a sorts before b.
bool kp_lessName(const std::string& a, const std::string& b);
// The same predicate in the form a sort routine takes.
inline bool lessName(const std::string& a, const std::string& b) {
    return kp_lessName(a, b);
}
