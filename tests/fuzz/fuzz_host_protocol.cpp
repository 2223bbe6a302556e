// The audio host's line protocol, as both ends parse it: each input line is
// split into words and percent-decoded the way the daemon reads a request,
// and read as a DEVICE answer the way a client does. What parses must
// survive a round trip through its encoder.

#include "kp_audiohost_client.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void request(const std::string& line) {
    for (const std::string& word : audiohost::SplitWords(line)) {
        const auto decoded = audiohost::PercentDecode(word);
        if (decoded && audiohost::PercentDecode(audiohost::PercentEncode(*decoded)) != *decoded) {
            __builtin_trap();
        }
    }
}

void answer(const std::string& line) {
    const auto device = audiohost::ParseDevice(line);
    if (!device) {
        return;
    }
    // Once formatted, a device reads back to the same line.
    const std::string formatted = audiohost::FormatDevice(*device);
    const auto again = audiohost::ParseDevice(formatted);
    if (!again || audiohost::FormatDevice(*again) != formatted) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const size_t end = input.find('\n');
        std::string line(input.substr(0, end));
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        request(line);
        answer(line);
    }
    return 0;
}
