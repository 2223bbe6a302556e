// The bundle Info.plist reader: any bytes in a plug-in folder's bundle.
// Whatever it reads back must be a tree it can also search.

#include "Plist.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

size_t visit(const audiohost::PlistValue& value) {
    size_t count = 1;
    for (const auto& [key, child] : value.dict) {
        if (value.find(key) == nullptr) {
            __builtin_trap(); // a key listed in the dictionary must be found
        }
        count += visit(child);
    }
    for (const auto& child : value.array) {
        count += visit(child);
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string xml(reinterpret_cast<const char*>(data), size);
    if (const auto plist = audiohost::ParsePlist(xml)) {
        visit(*plist);
    }
    return 0;
}
