/*
 * Checks how microphone permission is reported and requested, both by the implementation driven by
 * an environment variable and by the scripted fake. The variable is process-wide, so the tests
 * that set it also unset it at the end. The first kind's answers are awaited by turning the event
 * loop, the fake's is read straight after the request.
 */
#include "MicrophoneAuthorization.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

namespace {

TEST(MicrophoneAuthorizationTest, StatusComesFromTheSettingDefaultAuthorised) {
    // One object serves all the cases, so it has to read the variable afresh on each call.
    SettingMicrophoneAuthorization authorization;
    struct Case {
        const char* setting;
        MicrophoneAuthorizationStatus expected;
    };
    // Numbers 0 to 3 select a status; an unset variable, an out-of-range 7 and the word "denied"
    // all give Authorized.
    const Case cases[] = {
        {nullptr, MicrophoneAuthorizationStatus::Authorized},
        {"0", MicrophoneAuthorizationStatus::NotDetermined},
        {"1", MicrophoneAuthorizationStatus::Restricted},
        {"2", MicrophoneAuthorizationStatus::Denied},
        {"3", MicrophoneAuthorizationStatus::Authorized},
        {"7", MicrophoneAuthorizationStatus::Authorized},
        {"denied", MicrophoneAuthorizationStatus::Authorized},
    };
    for (const Case& c : cases) {
        if (c.setting) {
            setenv("KP_MICROPHONE_AUTHORIZATION", c.setting, 1);
        } else {
            unsetenv("KP_MICROPHONE_AUTHORIZATION");
        }
        // The null case is replaced by an empty text, as a null pointer must not be streamed as a
        // string.
        EXPECT_EQ(authorization.authorizationStatus(), c.expected) << (c.setting ? c.setting : "");
    }
    unsetenv("KP_MICROPHONE_AUTHORIZATION");
}

TEST(MicrophoneAuthorizationTest, ARequestWhileUndeterminedGrantsAndADenialStays) {
    setenv("KP_MICROPHONE_AUTHORIZATION", "0", 1);
    SettingMicrophoneAuthorization authorization;
    // Starts at -1 for "no answer yet", so a refusal (0) can be told from a callback that has not
    // run.
    std::atomic<int> answer{-1};
    authorization.requestAccess([&](bool granted) { answer = granted ? 1 : 0; });
    QElapsedTimer clock;
    clock.start();
    while (answer < 0 && clock.elapsed() < 10000) {
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(answer, 1);
    // The test has not touched the variable since setting it to "0"; the new status comes from the
    // granted request.
    EXPECT_EQ(authorization.authorizationStatus(), MicrophoneAuthorizationStatus::Authorized);

    setenv("KP_MICROPHONE_AUTHORIZATION", "2", 1);
    // A second object, so that the grant given to the first cannot influence this one.
    SettingMicrophoneAuthorization denied;
    answer = -1;
    denied.requestAccess([&](bool granted) { answer = granted ? 1 : 0; });
    clock.restart();
    while (answer < 0 && clock.elapsed() < 10000) {
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(answer, 0);
    unsetenv("KP_MICROPHONE_AUTHORIZATION");
}

TEST(MicrophoneAuthorizationTest, FakeAnswersAsScripted) {
    FakeMicrophoneAuthorization fake(MicrophoneAuthorizationStatus::NotDetermined);
    fake.setGrantOnRequest(false);
    // Starts as true, so the false below proves that the callback ran before requestAccess
    // returned.
    bool granted = true;
    fake.requestAccess([&](bool g) { granted = g; });
    EXPECT_FALSE(granted);
    EXPECT_EQ(fake.requestCount(), 1);
    // The refusal also moves the fake's status on from NotDetermined.
    EXPECT_EQ(fake.authorizationStatus(), MicrophoneAuthorizationStatus::Denied);
}

} // namespace
