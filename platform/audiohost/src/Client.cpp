/*
 * Client side of a line-based text protocol spoken to an audio host over a Unix socket, plus the
 * shared-memory ring that carries the samples. HostConnection sends one line and collects the
 * answer lines, while file descriptors arriving beside the text are queued until someone takes
 * them. Device descriptions are turned into words of the form key=value and back, with free text
 * percent-encoded so it cannot break the word structure. Opening a stream ties these together:
 * connect, send the request, then take the queued descriptor and map it as a ClientSegment. The
 * descriptor can only be taken after the request returns, because reading the reply is what
 * receives it.
 */
#include "kp_audiohost_client.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace audiohost {

// Gives an empty string when the variable is unset or empty, which Connect turns into an error
// instead of trying a path.
std::string HostSocketPath() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir) {
        return {};
    }
    return std::string(dir) + "/zorvane-audiohost.sock";
}

// Escapes the bytes that separate things in a line: space and control characters (newline
// included), ',' and '=', and '%' itself so decoding is unambiguous. "My DAC" becomes "My%20DAC".
// Bytes from 0x80 up pass unchanged, so UTF-8 text survives as it is.
std::string PercentEncode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and pass
    // the c <= 0x20 test.
    for (const unsigned char c : text) {
        if (c <= 0x20 || c == '%' || c == 0x7F || c == ',' || c == '=') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

std::optional<std::string> PercentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        unsigned value = 0;
        // Both hex digits must exist. For "%41" at i = 0 the test is 2 >= 3 and decoding goes on;
        // for "%4" it is 2 >= 2 and the text is rejected.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const auto r = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        // The end pointer is checked too, since from_chars stops quietly at the first bad digit:
        // "%4G" would otherwise decode as 4.
        if (r.ec != std::errc() || r.ptr != text.data() + i + 3) {
            return std::nullopt;
        }
        out += char(value);
        i += 2;
    }
    return out;
}

// Runs of spaces count as one separator, and leading or trailing spaces yield no empty words.
std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start <= line.size()) {
        const size_t space = line.find(' ', start);
        const size_t end = space == std::string::npos ? line.size() : space;
        if (end > start) {
            words.push_back(line.substr(start, end - start));
        }
        if (space == std::string::npos) {
            break;
        }
        start = space + 1;
    }
    return words;
}

namespace {

// An empty list is written as "-", which ParseDevice recognises. Fractions of a hertz are cut off
// by the cast.
std::string FormatRates(const std::vector<double>& rates) {
    std::string out;
    for (const double r : rates) {
        out += (out.empty() ? "" : ",") + std::to_string(uint64_t(r));
    }
    return out.empty() ? "-" : out;
}

// A format as rate:channels:bits:flags:formatID.
std::string FormatASBD(const AudioStreamBasicDescription& f) {
    std::ostringstream out;
    out << uint64_t(f.mSampleRate) << ':' << f.mChannelsPerFrame << ':' << f.mBitsPerChannel << ':'
        << f.mFormatFlags << ':' << f.mFormatID;
    return out.str();
}

// Succeeds only if the whole text is one number that fits T, so empty text, "48k" and overflow all
// fail. *out may still have been written on failure ("48k" stores 48), so use it only after a true
// result.
template <typename T> bool ParseNumber(const std::string& text, T* out) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Rates travel as whole hertz. Far beyond any audio rate, but a bound that
// keeps every accepted rate exact as a double and formattable again.
constexpr uint64_t kMaxRateHz = 0xFFFFFFFFu;

bool ParseRate(const std::string& text, double* out) {
    uint64_t rate = 0;
    if (!ParseNumber(text, &rate) || rate > kMaxRateHz) {
        return false;
    }
    *out = double(rate);
    return true;
}

// Exactly five numbers joined by ':', nothing before, between or after.
std::optional<AudioStreamBasicDescription> ParseASBD(const std::string& text) {
    std::vector<std::string> fields;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ':')) {
        fields.push_back(item);
    }
    double rate = 0;
    uint32_t channels = 0, bits = 0, flags = 0, id = 0;
    // getline reports no empty field after a final ':', so "48000:2:32:9:1:" also splits into five
    // and needs the separate check on the last character. The size test must come first, because
    // it keeps back() from being called on empty text.
    if (fields.size() != 5 || text.back() == ':' || !ParseRate(fields[0], &rate) ||
        !ParseNumber(fields[1], &channels) || !ParseNumber(fields[2], &bits) ||
        !ParseNumber(fields[3], &flags) || !ParseNumber(fields[4], &id)) {
        return std::nullopt;
    }
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = id;
    f.mFormatFlags = flags;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = bits;
    // The byte sizes are not sent, so they are rebuilt here: 2 channels of 32 bits give 2 * 4 = 8
    // bytes per frame, and a packet is one frame.
    f.mBytesPerFrame = f.mBytesPerPacket = channels * (bits / 8);
    f.mFramesPerPacket = 1;
    return f;
}

} // namespace

// DEVICE id=<n> uid=<enc> name=<enc> manufacturer=<enc> model=<enc> in=<ch>
//   out=<ch> rate=<hz> rates=<hz,hz> then one stream=<dir>:<id>:<format>
//   word per stream with its formats after a '|' joined by ','.
std::string FormatDevice(const DeviceInfo& d) {
    std::ostringstream out;
    out << "DEVICE id=" << d.id << " uid=" << PercentEncode(d.uid)
        << " name=" << PercentEncode(d.name) << " manufacturer=" << PercentEncode(d.manufacturer)
        << " model=" << PercentEncode(d.modelUID) << " in=" << d.inputChannels
        << " out=" << d.outputChannels << " rate=" << uint64_t(d.nominalRate)
        << " rates=" << FormatRates(d.availableRates);
    for (const StreamInfo& s : d.streams) {
        // The five parts of a stream are joined by '/', since ':' already separates the fields of
        // a format and ',' the formats of a list. ParseDevice relies on exactly this order.
        out << " stream=" << (s.input ? "in" : "out") << '/' << s.id << '/'
            << FormatASBD(s.virtualFormat) << '/' << FormatASBD(s.physicalFormat) << '/';
        std::string list;
        // Just the virtual formats are sent, without their rate ranges; ParseDevice fills in the
        // rest from them.
        for (const auto& f : s.virtualFormats) {
            if (!list.empty()) {
                list += ',';
            }
            list += FormatASBD(f.mFormat);
        }
        out << (list.empty() ? "-" : list);
    }
    return out.str();
}

// Rejects the whole line on any malformed word, but skips unknown keys, so new ones can be added
// without breaking this reader. Keys may come in any order; a missing key leaves the field as
// DeviceInfo initialises it, and a repeated one overwrites, except that rates and streams
// accumulate.
std::optional<DeviceInfo> ParseDevice(const std::string& line) {
    const std::vector<std::string> words = SplitWords(line);
    if (words.empty() || words[0] != "DEVICE") {
        return std::nullopt;
    }
    DeviceInfo d;
    for (size_t i = 1; i < words.size(); ++i) {
        const size_t eq = words[i].find('=');
        if (eq == std::string::npos) {
            return std::nullopt;
        }
        const std::string key = words[i].substr(0, eq);
        const std::string value = words[i].substr(eq + 1);
        bool ok = true;
        if (key == "id") {
            ok = ParseNumber(value, &d.id);
        } else if (key == "uid" || key == "name" || key == "manufacturer" || key == "model") {
            const auto text = PercentDecode(value);
            ok = text.has_value();
            if (ok) {
                (key == "uid"            ? d.uid
                 : key == "name"         ? d.name
                 : key == "manufacturer" ? d.manufacturer
                                         : d.modelUID) = *text;
            }
        } else if (key == "in") {
            ok = ParseNumber(value, &d.inputChannels);
        } else if (key == "out") {
            ok = ParseNumber(value, &d.outputChannels);
        } else if (key == "rate") {
            ok = ParseRate(value, &d.nominalRate);
        } else if (key == "rates") {
            std::stringstream list(value);
            std::string item;
            // A bad rate still pushes a 0, but ok stays false from then on and the device is
            // dropped below.
            while (value != "-" && std::getline(list, item, ',')) {
                double rate = 0;
                ok = ok && ParseRate(item, &rate);
                d.availableRates.push_back(rate);
            }
        } else if (key == "stream") {
            std::vector<std::string> parts;
            std::stringstream list(value);
            std::string item;
            while (std::getline(list, item, '/')) {
                parts.push_back(item);
            }
            StreamInfo s;
            ok = parts.size() == 5 && (parts[0] == "in" || parts[0] == "out") &&
                 ParseNumber(parts[1], &s.id);
            if (ok) {
                s.input = parts[0] == "in";
                const auto v = ParseASBD(parts[2]);
                const auto p = ParseASBD(parts[3]);
                ok = v && p;
                if (ok) {
                    s.virtualFormat = *v;
                    s.physicalFormat = *p;
                    // The channel count is not a part of its own in the word; it comes from the
                    // virtual format.
                    s.channels = v->mChannelsPerFrame;
                }
                std::stringstream formats(parts[4]);
                while (ok && parts[4] != "-" && std::getline(formats, item, ',')) {
                    const auto f = ParseASBD(item);
                    ok = f.has_value();
                    if (ok) {
                        // Each listed format holds a single rate, so the range starts and ends at
                        // that rate.
                        s.virtualFormats.push_back({*f, {f->mSampleRate, f->mSampleRate}});
                    }
                }
                // The line carries one format list, which serves for both kinds.
                s.physicalFormats = s.virtualFormats;
            }
            d.streams.push_back(std::move(s));
        }
        if (!ok) {
            return std::nullopt;
        }
    }
    return d;
}

// One 4096-byte page for header and positions, then the float samples: 2 channels with capacity
// 4096 need 4096 + 2 * 4096 * 4 = 36864 bytes. The cast widens the first factor so the product is
// computed in size_t, not 32 bits.
size_t ClientSegmentSize(uint32_t channels, uint32_t capacity) {
    return 4096 + size_t(channels) * capacity * sizeof(float);
}

namespace {

// The ring positions share the first page with the header, which starts at byte 0 and must
// therefore end by byte 64.
constexpr size_t kPositionsOffset = 64;
// The size is frozen and no further seals can be added. Writing stays allowed, as the ring is
// mapped writable.
constexpr unsigned kRingSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// Capacity must be a power of two: 4096 & 4095 is 0, while 3000 & 2999 is not. Zero would pass
// that bit test, hence the separate check.
bool ValidShape(uint32_t channels, uint32_t capacity) {
    return channels > 0 && channels <= kMaxChannels && capacity > 0 &&
           (capacity & (capacity - 1)) == 0;
}

} // namespace

// Makes a new ring and keeps its descriptor open in the segment, unlike Adopt. Returns null on a
// bad shape or any failed system call.
std::unique_ptr<ClientSegment> ClientSegment::Create(uint32_t channels, uint32_t capacity,
                                                     uint32_t rate) {
    if (!ValidShape(channels, capacity)) {
        return nullptr;
    }
    std::unique_ptr<ClientSegment> seg(new ClientSegment());
    seg->size_ = ClientSegmentSize(channels, capacity);
    seg->fd_ = memfd_create("zorvane-audiohost-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // The order is fixed: the file must get its size before sealing, because F_SEAL_GROW would
    // make ftruncate fail. The new memory reads as zeros, so the ring positions start at 0.
    if (seg->fd_ < 0 || ftruncate(seg->fd_, off_t(seg->size_)) != 0 ||
        fcntl(seg->fd_, F_ADD_SEALS, kRingSeals) != 0 || !seg->map(seg->fd_, channels, capacity)) {
        return nullptr; // the destructor closes the file
    }
    seg->header_->channels = channels;
    seg->header_->capacity = capacity;
    seg->header_->rate = rate;
    kp_store_u32(&seg->header_->magic, kClientSegmentMagic); // last: publishes the rest
    return seg;
}

// size_ must be set before the call. base_ is set only on success, which is how the destructor
// knows whether there is something to unmap.
bool ClientSegment::map(int fd, uint32_t channels, uint32_t capacity) {
    void* base = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        return false;
    }
    base_ = base;
    header_ = static_cast<ClientSegmentHeader*>(base);
    auto* bytes = static_cast<unsigned char*>(base);
    ring_ = {reinterpret_cast<uint64_t*>(bytes + kPositionsOffset),
             reinterpret_cast<float*>(bytes + 4096), channels, capacity};
    return true;
}

// Takes ownership of fd in every case, so the caller must not close it, even when null comes back.
// A descriptor of -1 is accepted as input and gives null, which lets TakeDescriptor's result be
// passed straight in.
std::unique_ptr<ClientSegment> ClientSegment::Adopt(int fd) {
    if (fd < 0) {
        return nullptr;
    }
    std::unique_ptr<ClientSegment> seg(new ClientSegment());
    seg->fd_ = fd; // closed below or by the destructor
    // Sealed: the size seen now is the size for good, so the mapping below
    // can never be cut short under us.
    struct stat st {};
    const int seals = fcntl(fd, F_GET_SEALS);
    // F_GET_SEALS fails on files that do not support sealing, so those are refused too. The
    // minimum of 4096 bytes ensures the header page read next really exists; touching a mapped
    // page past the end of a file raises SIGBUS.
    if (seals < 0 ||
        (unsigned(seals) & (F_SEAL_SHRINK | F_SEAL_GROW)) != (F_SEAL_SHRINK | F_SEAL_GROW) ||
        fstat(fd, &st) != 0 || st.st_size < 4096) {
        return nullptr;
    }
    // The full size depends on the shape stored in the header, so that page is first mapped alone,
    // read-only, and checked.
    void* head = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (head == MAP_FAILED) {
        return nullptr;
    }
    const auto* h = static_cast<const ClientSegmentHeader*>(head);
    // Copied out because the page is unmapped before the shape is used again for the size and the
    // real mapping.
    const uint32_t channels = h->channels, capacity = h->capacity;
    const bool valid = kp_load_u32(&h->magic) == kClientSegmentMagic &&
                       ValidShape(channels, capacity) &&
                       size_t(st.st_size) >= ClientSegmentSize(channels, capacity);
    munmap(head, 4096);
    if (!valid) {
        return nullptr;
    }
    seg->size_ = ClientSegmentSize(channels, capacity);
    if (!seg->map(fd, channels, capacity)) {
        return nullptr;
    }
    // The mapping stays valid after its descriptor is closed.
    seg->closeFile();
    return seg;
}

// Resetting fd_ makes a second call harmless, as happens when the destructor runs after Adopt.
void ClientSegment::closeFile() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

ClientSegment::~ClientSegment() {
    closeFile();
    if (base_) {
        munmap(base_, size_);
    }
}

// An empty path selects the default socket. error may be null and is written only on failure.
std::unique_ptr<HostConnection> HostConnection::Connect(std::string* error,
                                                        const std::string& path) {
    const std::string target = path.empty() ? HostSocketPath() : path;
    const auto fail = [&](const std::string& why) -> std::unique_ptr<HostConnection> {
        if (error) {
            *error = why;
        }
        return nullptr;
    };
    if (target.empty()) {
        return fail("XDG_RUNTIME_DIR is not set");
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equal length is refused as well, because the terminating zero copied below needs one byte of
    // sun_path.
    if (target.size() >= sizeof addr.sun_path) {
        return fail("socket path too long: " + target);
    }
    std::memcpy(addr.sun_path, target.c_str(), target.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail(std::string("socket: ") + std::strerror(errno));
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first, since close may overwrite errno before the message is built.
        const int e = errno;
        close(fd);
        return fail("cannot reach the audio host at " + target + ": " + std::strerror(e));
    }
    return std::unique_ptr<HostConnection>(new HostConnection(fd));
}

// Descriptors that arrived but were never taken still belong to the connection and are closed
// here.
HostConnection::~HostConnection() {
    for (const int d : descriptors_) {
        close(d);
    }
    close(fd_);
}

// Does one recvmsg: text is appended to buffer_ and passed descriptors to descriptors_, in order
// of arrival. Returns recvmsg's result, so 0 means the peer closed. The control buffer has room
// for four descriptors per call.
ssize_t HostConnection::Receive(int flags) {
    char chunk[4096];
    iovec iov{chunk, sizeof chunk};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &msg, flags | MSG_CMSG_CLOEXEC);
    // After a failed call the control buffer holds nothing valid, so n >= 0 guards the walk.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        // The payload length gives the count: 8 bytes after the header are two 4-byte descriptors.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int d = -1;
            std::memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof d);
            descriptors_.push_back(d);
        }
    }
    if (n > 0) {
        buffer_.append(chunk, size_t(n));
    }
    return n;
}

// Hands over the oldest queued descriptor, which the caller must then close, or -1 if there is
// none.
int HostConnection::TakeDescriptor() {
    if (descriptors_.empty()) {
        return -1;
    }
    const int d = descriptors_.front();
    descriptors_.erase(descriptors_.begin());
    return d;
}

// Returns the next line without its newline, or nothing on timeout, error or closure. Buffered
// lines are served before closed_ is looked at, so those received before a hang-up are not lost.
// An unfinished line stays in buffer_ for the next call. The timeout applies to each wait, not to
// the call as a whole, so a line arriving in pieces can take longer.
std::optional<std::string> HostConnection::ReadLine(int timeoutMs) {
    while (true) {
        const size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (closed_) {
            return std::nullopt;
        }
        pollfd p{fd_, POLLIN, 0};
        const int r = poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return std::nullopt;
        }
        if (Receive(0) <= 0) {
            closed_ = true;
        }
    }
}

// Checks without blocking. Anything read on the way is kept in buffer_ for ReadLine. While data is
// still pending the answer can be false after the peer has hung up; a later call, once the data is
// drained, sees the end.
bool HostConnection::Closed() {
    if (closed_) {
        return true;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
        const ssize_t n = Receive(MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            closed_ = true;
        }
    }
    return closed_;
}

// Sends one line, then reads until a line starting with OK or ERR, which is returned as the reply.
// Lines before it go to data if that is given. No result means sending failed or no reply came in
// time, and data may then be partly filled.
std::optional<std::string> HostConnection::Request(const std::string& line,
                                                   std::vector<std::string>* data, int timeoutMs) {
    const std::string out = line + "\n";
    size_t sent = 0;
    while (sent < out.size()) {
        // send may accept only part of the line, hence the loop. MSG_NOSIGNAL turns a vanished
        // peer into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        sent += size_t(n);
    }
    while (auto reply = ReadLine(timeoutMs)) {
        if (reply->rfind("OK", 0) == 0 || reply->rfind("ERR", 0) == 0) {
            return reply;
        }
        if (reply->rfind("CHANGED", 0) == 0) {
            continue; // a notice on a watching connection, not an answer
        }
        if (data) {
            data->push_back(*reply);
        }
    }
    return std::nullopt;
}

// An empty list is a success and differs from no result, which means the request failed.
std::optional<std::vector<DeviceInfo>> ListDevices(HostConnection& connection, std::string* error) {
    std::vector<std::string> lines;
    const auto reply = connection.Request("LIST", &lines);
    if (!reply || reply->rfind("OK", 0) != 0) {
        if (error) {
            *error = reply ? *reply : "no answer from the audio host";
        }
        return std::nullopt;
    }
    std::vector<DeviceInfo> devices;
    for (const std::string& line : lines) {
        // A line that does not parse is left out, so one bad entry does not hide the other
        // devices.
        if (auto d = ParseDevice(line)) {
            devices.push_back(std::move(*d));
        }
    }
    return devices;
}

// On success the returned stream owns both the connection and the mapped ring. On failure both are
// released with the local stream.
std::optional<ClientStream> OpenClientStream(const std::string& device, ClientDirection direction,
                                             std::string* error, const std::string& path) {
    ClientStream stream;
    stream.connection = HostConnection::Connect(error, path);
    if (!stream.connection) {
        return std::nullopt;
    }
    const std::string verb = direction == ClientDirection::Play ? "PLAY " : "RECORD ";
    // Encoding keeps a device text with spaces as a single word of the request.
    const auto reply = stream.connection->Request(verb + PercentEncode(device), nullptr);
    if (!reply || reply->rfind("OK ", 0) != 0) {
        if (error) {
            *error = reply ? reply->substr(reply->find(' ') + 1) : "no answer from the audio host";
        }
        return std::nullopt;
    }
    const std::vector<std::string> words = SplitWords(*reply);
    // The descriptor is adopted before the word count is checked, so it has an owner and is closed
    // even if the reply is refused.
    stream.segment = ClientSegment::Adopt(stream.connection->TakeDescriptor());
    if (words.size() < 4 || !stream.segment) {
        if (error) {
            *error = "the audio host handed over no usable ring";
        }
        return std::nullopt;
    }
    return stream;
}

} // namespace audiohost
