/*
 * Checks the text forms the audio host exchanges and reads: percent-escaped strings, the one-line
 * description of a device, and property-list XML. The tests pass good input through the parsers
 * and compare the fields that come back, then feed malformed input that must yield an empty result
 * instead of a partly filled one. They share no state, so their order does not matter.
 */
#include "../../platform/audiohost/src/Plist.h"
#include "kp_audiohost_client.h"

#include <gtest/gtest.h>

namespace {

using namespace audiohost;

TEST(Protocol, PercentEncodingRoundTripsAndRefusesMalformedEscapes) {
    // The last text is built with an explicit length of 6, since a plain literal would end at its
    // embedded zero byte.
    for (const std::string& text :
         std::vector<std::string>{"", "plain", "Zorvane Virtual Soundcard 2ch A", "a%b=c,d\n\t",
                                  "虚拟声卡 2", std::string("nul\0in", 6)}) {
        const std::string encoded = PercentEncode(text);
        // Spaces separate the fields of a line, as the DEVICE samples below show, so an encoded
        // value must not contain a raw one.
        EXPECT_EQ(encoded.find(' '), std::string::npos);
        EXPECT_EQ(encoded.find('\n'), std::string::npos);
        EXPECT_EQ(PercentDecode(encoded), text);
    }
    for (const char* bad : {"%", "%4", "%zz", "a%G1"}) {
        EXPECT_FALSE(PercentDecode(bad)) << bad;
    }
}

TEST(Protocol, DeviceLinesRoundTrip) {
    DeviceInfo d;
    d.id = 44;
    d.name = "Zorvane Virtual Soundcard 2ch A";
    d.uid = "ZorvaneVirtualSoundcard-2chA";
    d.manufacturer = "Zorvane";
    // The value contains the character that separates a key from its value, so it comes back whole
    // only if the formatter and the parser agree on how to treat it.
    d.modelUID = "m=1";
    d.inputChannels = d.outputChannels = 2;
    d.nominalRate = 96000;
    d.availableRates = {44100, 48000, 96000};
    StreamInfo s;
    s.id = 45;
    s.channels = 2;
    // Two channels of 32-bit samples make 2 * 4 = 8 bytes a frame, and with one frame to a packet
    // the packet is 8 bytes too.
    s.virtualFormat = {96000, kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0};
    s.physicalFormat = s.virtualFormat;
    s.virtualFormats = {{s.virtualFormat, {96000, 96000}}};
    // This copy is stored before input is set, so of the two streams only the second is known to
    // be an input.
    d.streams = {s};
    s.input = true;
    d.streams.push_back(s);

    const auto back = ParseDevice(FormatDevice(d));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, d.name);
    EXPECT_EQ(back->uid, d.uid);
    EXPECT_EQ(back->modelUID, d.modelUID);
    EXPECT_EQ(back->nominalRate, 96000.0);
    EXPECT_EQ(back->availableRates, d.availableRates);
    ASSERT_EQ(back->streams.size(), 2u);
    EXPECT_TRUE(back->streams[1].input);
    EXPECT_EQ(back->streams[0].virtualFormat, s.virtualFormat);
    EXPECT_EQ(back->streams[0].virtualFormats.size(), 1u);

    for (const char* bad :
         {"DEVICE id=x", "DEVICE name=%zz", "CLIENT id=1", "DEVICE stream=sideways/1/a/b/c",
          // Rates no double can hold exactly, or beyond what can be formatted again.
          "DEVICE rate=18446744073709551615", "DEVICE rates=48000,99999999999999999999",
          "DEVICE stream=in/4/499999999999999999999999998000:2:32:9:1/48000:2:32:9:1/-",
          // A format is exactly five numbers.
          "DEVICE stream=in/4/48000:2:32:9:1x/48000:2:32:9:1/-",
          "DEVICE stream=in/4/48000:2:32:9/48000:2:32:9:1/-",
          "DEVICE stream=in/4/48000:2:32:9:1:/48000:2:32:9:1/-",
          "DEVICE stream=in/4/48000:-2:32:9:1/48000:2:32:9:1/-"}) {
        EXPECT_FALSE(ParseDevice(bad)) << bad;
    }
}

TEST(Plist, ReadsTheFactoryTables) {
    const auto p = ParsePlist(R"(<?xml version="1.0"?>
<!DOCTYPE plist>
<plist version="1.0"><dict>
  <!-- a comment -->
  <key>CFBundleExecutable</key><string>A &amp; B</string>
  <key>Flag</key><true/>
  <key>CFPlugInTypes</key><dict><key>T</key><array><string>F1</string><string>F2</string></array></dict>
  <key>Empty</key><dict/>
</dict></plist>)");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->find("CFBundleExecutable")->text, "A & B");
    ASSERT_TRUE(p->find("CFPlugInTypes"));
    EXPECT_EQ(p->find("CFPlugInTypes")->find("T")->array.size(), 2u);
    // An empty dict still counts as found, unlike a key that is absent.
    EXPECT_TRUE(p->find("Empty"));
    EXPECT_FALSE(p->find("Missing"));

    for (const char* bad :
         {"", "<plist><dict><key>a</key>", "<plist><dict><string>x</string></dict></plist>",
          "<plist><dict><key>a</key><string>unterminated</dict></plist>"}) {
        EXPECT_FALSE(ParsePlist(bad)) << bad;
    }
    std::string deep = "<plist>";
    for (int i = 0; i < 100; ++i) {
        deep += "<array>";
    }
    EXPECT_FALSE(ParsePlist(deep));
}

} // namespace
