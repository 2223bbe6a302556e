// The simulated devices' built-in set and their configuration file.

#include "kp_hal_sim.h"
#include "sim_json.h"

#include <cmath>
#include <set>

namespace kp::hal {

namespace {

// Takes the channel count once and puts it in both the stream and its physical format, so the two
// cannot disagree.
StreamDescription stream(AudioObjectPropertyScope scope, UInt32 channels, Float64 rate, UInt32 bits,
                         bool isFloat) {
    return {scope, channels, makePhysicalFormat(rate, channels, bits, isFloat)};
}

} // namespace

// Built directly rather than through ConfigReader, so none of its checks run here: unique uids and
// values in range have to be kept by hand when an entry is changed or added.
std::vector<SimDeviceConfig> builtInSimulatedDevices() {
    std::vector<SimDeviceConfig> set(3);

    // The vector is sized before references into it are taken. Growing it with push_back later
    // could reallocate and leave these references dangling.
    DeviceDescription& out = set[0].description;
    out.uid = "kp-sim-stereo-output";
    out.name = "Simulated Stereo Output";
    out.manufacturer = "Zorvane Simulated Audio";
    out.nominalRate = 48000;
    out.bufferFrames = 512;
    // The rate is written again here and must match nominalRate above; for configured devices
    // ConfigReader derives the format from nominalRate instead.
    out.streams = {stream(kAudioObjectPropertyScopeOutput, 2, 48000, 24, false)};
    out.outputLatency = 24;
    out.outputSafetyOffset = 16;

    DeviceDescription& mic = set[1].description;
    mic.uid = "kp-sim-mono-input";
    mic.name = "Simulated Microphone";
    mic.manufacturer = "Zorvane Simulated Audio";
    mic.nominalRate = 48000;
    mic.bufferFrames = 512;
    mic.streams = {stream(kAudioObjectPropertyScopeInput, 1, 48000, 16, false)};
    mic.inputLatency = 32;
    mic.inputSafetyOffset = 16;
    set[1].input = {SimInput::Signal::tone, 440.0, 0.05, {}}; // about -26 dBFS

    DeviceDescription& ifc = set[2].description;
    ifc.uid = "kp-sim-interface-8";
    ifc.name = "Simulated 8-Channel Interface";
    ifc.manufacturer = "Zorvane Simulated Audio";
    ifc.nominalRate = 44100;
    ifc.bufferFrames = 256;
    ifc.streams = {stream(kAudioObjectPropertyScopeInput, 8, 44100, 32, true),
                   stream(kAudioObjectPropertyScopeOutput, 8, 44100, 32, true)};
    ifc.inputLatency = 64;
    ifc.outputLatency = 64;
    ifc.inputSafetyOffset = 8;
    ifc.outputSafetyOffset = 8;
    set[2].ppm = 3.0;
    return set;
}

namespace {

using json::Value;

// Turns a parsed JSON tree into device configurations and stops at the first problem. Helpers
// return false after recording a message, and callers just pass the false upwards. Use one
// instance per read, because where_ starts empty and is not cleared.
class ConfigReader {
  public:
    ConfigReader(std::string baseDir, std::string* error)
        : base_(std::move(baseDir)), error_(error) {}

    // All or nothing: one bad device discards the whole list. An empty "devices" array is valid
    // and gives an empty vector, which differs from nullopt.
    std::optional<std::vector<SimDeviceConfig>> read(const Value& root) {
        if (root.type != Value::Type::object)
            return fail("the top level must be an object");
        // Unknown keys are errors at each level, so a misspelled setting is reported instead of
        // silently leaving a default in place.
        for (const auto& [key, v] : root.object)
            if (key != "devices")
                return fail("unknown key \"" + key + "\" at the top level");
        const Value* devices = root.find("devices");
        if (!devices || devices->type != Value::Type::array)
            return fail("\"devices\" must be an array");
        std::vector<SimDeviceConfig> out;
        std::set<std::string> uids;
        for (size_t i = 0; i < devices->array.size(); ++i) {
            // Counted from 1 for the reader of the message. Assigning afresh also drops the uid
            // that device() appended for the previous entry.
            where_ = "device " + std::to_string(i + 1);
            SimDeviceConfig c;
            if (!device(devices->array[i], c))
                return std::nullopt;
            // The set keeps its own copy of the uid, so moving c into the result afterwards does
            // not disturb later comparisons.
            if (!uids.insert(c.description.uid).second)
                return fail("uid \"" + c.description.uid + "\" is used twice");
            out.push_back(std::move(c));
        }
        return out;
    }

  private:
    // Returning nullopt_t lets read() write "return fail(...)" directly. The message is dropped if
    // the caller passed no error string.
    std::nullopt_t fail(const std::string& reason) {
        if (error_)
            *error_ = where_.empty() ? reason : where_ + ": " + reason;
        return std::nullopt;
    }
    bool failed(const std::string& reason) {
        fail(reason);
        return false;
    }

    // A missing optional key leaves out untouched, which is how defaults survive. A key that is
    // present with another type fails even when optional, while an empty string is refused only
    // for required keys.
    bool text(const Value& obj, const char* key, std::string& out, bool required) {
        const Value* v = obj.find(key);
        if (!v)
            return !required || failed(std::string("\"") + key + "\" is missing");
        if (v->type != Value::Type::string || (required && v->string.empty()))
            return failed(std::string("\"") + key + "\" must be a non-empty string");
        out = v->string;
        return true;
    }

    // Both bounds are inclusive and are checked only when the key is present. NaN would slip
    // through these comparisons, so the check relies on the JSON parser refusing non-finite
    // numbers.
    bool number(const Value& obj, const char* key, double& out, double lo, double hi,
                bool required) {
        const Value* v = obj.find(key);
        if (!v)
            return !required || failed(std::string("\"") + key + "\" is missing");
        if (v->type != Value::Type::number || v->number < lo || v->number > hi)
            return failed(std::string("\"") + key + "\" must be a number from " +
                          std::to_string(lo) + " to " + std::to_string(hi));
        out = v->number;
        return true;
    }

    // Seeds d with the current value, so an absent key writes the default back unchanged; a double
    // holds any UInt32 exactly. The bounds must stay within the UInt32 range for the final cast to
    // be valid.
    bool whole(const Value& obj, const char* key, UInt32& out, double lo, double hi) {
        double d = out;
        if (!number(obj, key, d, lo, hi, false))
            return false;
        if (d != std::floor(d))
            return failed(std::string("\"") + key + "\" must be a whole number");
        out = UInt32(d);
        return true;
    }

    // A new setting must be added to the caller's key list as well as read, or files using it are
    // rejected.
    bool onlyKeys(const Value& obj, std::initializer_list<const char*> keys) {
        for (const auto& [key, v] : obj.object) {
            bool known = false;
            for (const char* k : keys)
                known = known || key == k;
            if (!known)
                return failed("unknown key \"" + key + "\"");
        }
        return true;
    }

    // An empty path stays empty so that "no file" remains recognisable. With base "/cfg", "a.wav"
    // becomes "/cfg/a.wav", while "/tmp/a.wav" is kept as it is.
    std::string resolve(const std::string& path) const {
        if (path.empty() || path[0] == '/' || base_.empty())
            return path;
        return base_ + "/" + path;
    }

    // Order matters: the uid is read first so later messages can name the device, and the sample
    // rate before either side, since side() uses it for stream formats and the tone's frequency
    // limit.
    bool device(const Value& v, SimDeviceConfig& c) {
        if (v.type != Value::Type::object)
            return failed("must be an object");
        if (!onlyKeys(v, {"uid", "name", "manufacturer", "sampleRate", "bufferFrames", "ppm",
                          "bitDepth", "float", "clockDevice", "input", "output"}))
            return false;
        DeviceDescription& d = c.description;
        if (!text(v, "uid", d.uid, true) || !text(v, "name", d.name, true) ||
            !text(v, "manufacturer", d.manufacturer, false) ||
            !text(v, "clockDevice", d.clockDeviceUID, false))
            return false;
        // From here on messages read like: device 2 ("mic-a"): "sampleRate" is missing.
        where_ += " (\"" + d.uid + "\")";
        if (!number(v, "sampleRate", d.nominalRate, 1000, 768000, true) ||
            !whole(v, "bufferFrames", d.bufferFrames, 16, 8192) ||
            !number(v, "ppm", c.ppm, -10000, 10000, false))
            return false;
        UInt32 bits = 32;
        if (!whole(v, "bitDepth", bits, 16, 32))
            return false;
        // The range check above still admits values such as 20, so the three accepted depths are
        // tested separately.
        if (bits != 16 && bits != 24 && bits != 32)
            return failed("\"bitDepth\" must be 16, 24 or 32");
        // Float is the default only when "bitDepth" is absent. An explicit 32 means integer
        // samples unless "float" is true.
        bool isFloat = bits == 32 && !v.find("bitDepth");
        if (const Value* f = v.find("float")) {
            if (f->type != Value::Type::boolean || (f->boolean && bits != 32))
                return failed("\"float\" must be true or false, and true only with 32 bits");
            isFloat = f->boolean;
        }
        // Both sides are optional, and input streams are placed before output streams in
        // d.streams.
        if (const Value* in = v.find("input"))
            if (!side(*in, kAudioObjectPropertyScopeInput, bits, isFloat, c))
                return false;
        if (const Value* out = v.find("output"))
            if (!side(*out, kAudioObjectPropertyScopeOutput, bits, isFloat, c))
                return false;
        return true;
    }

    bool side(const Value& v, AudioObjectPropertyScope scope, UInt32 bits, bool isFloat,
              SimDeviceConfig& c) {
        const bool input = scope == kAudioObjectPropertyScopeInput;
        const std::string name = input ? "\"input\"" : "\"output\"";
        if (v.type != Value::Type::object)
            return failed(name + " must be an object");
        // The signal keys belong to inputs only, so "signal" under "output" is reported as an
        // unknown key.
        if (input ? !onlyKeys(v, {"channels", "latency", "safetyOffset", "signal", "frequency",
                                  "level", "file"})
                  : !onlyKeys(v, {"channels", "latency", "safetyOffset", "file"}))
            return false;
        DeviceDescription& d = c.description;
        std::vector<UInt32> channels;
        const Value* ch = v.find("channels");
        if (!ch)
            return failed(name + ": \"channels\" is missing");
        // Wraps a single count in a one-element vector so the loop below handles 2 and [2, 1]
        // alike. For an array it holds an unused placeholder.
        const std::vector<Value> one{ch->type == Value::Type::array ? Value{} : *ch};
        for (const Value& n : ch->type == Value::Type::array ? ch->array : one) {
            if (n.type != Value::Type::number || n.number < 1 || n.number > 256 ||
                n.number != std::floor(n.number))
                return failed(name + ": channel counts must be whole numbers from 1 to 256");
            channels.push_back(UInt32(n.number));
        }
        // One stream per entry: [2, 1] gives a stereo stream and then a mono one. Nothing is
        // appended until every count has passed.
        for (UInt32 n : channels)
            d.streams.push_back({scope, n, makePhysicalFormat(d.nominalRate, n, bits, isFloat)});
        if (!whole(v, "latency", input ? d.inputLatency : d.outputLatency, 0, 1e6) ||
            !whole(v, "safetyOffset", input ? d.inputSafetyOffset : d.outputSafetyOffset, 0, 1e6))
            return false;
        std::string file;
        if (!text(v, "file", file, false))
            return false;
        if (!input) {
            c.outputPath = resolve(file);
            return true;
        }
        // The default depends on "file": naming a file is enough to play it, and without one the
        // input is silent. An explicit "signal" overrides this, so "tone" with a file ignores the
        // file.
        std::string signal = file.empty() ? "silence" : "file";
        if (!text(v, "signal", signal, false))
            return false;
        if (signal == "silence") {
            c.input.signal = SimInput::Signal::silence;
        } else if (signal == "tone") {
            c.input.signal = SimInput::Signal::tone;
            // The upper limit is half the sample rate, for example 24000 at 48000, since a higher
            // tone would alias.
            if (!number(v, "frequency", c.input.frequency, 1, d.nominalRate / 2, false) ||
                !number(v, "level", c.input.level, 0, 1, false))
                return false;
        } else if (signal == "file") {
            if (file.empty())
                return failed("\"input\": \"signal\" \"file\" needs a \"file\"");
            c.input.signal = SimInput::Signal::file;
            c.input.path = resolve(file);
        } else {
            return failed("\"input\": \"signal\" must be \"silence\", \"tone\" or \"file\"");
        }
        return true;
    }

    std::string base_;
    // Not owned and may be null; it must outlive the reader.
    std::string* error_;
    std::string where_;
};

} // namespace

// Errors come from two stages: syntax errors carry a line and column, content errors usually name
// the device. On success the error string is not written.
std::optional<std::vector<SimDeviceConfig>>
parseSimulatedDeviceConfig(std::string_view text, const std::string& baseDir, std::string* error) {
    auto root = json::parse(text, error);
    if (!root)
        return std::nullopt;
    return ConfigReader(baseDir, error).read(*root);
}

} // namespace kp::hal
