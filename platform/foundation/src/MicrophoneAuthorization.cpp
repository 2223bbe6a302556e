/*
 * Answers whether the microphone may be used, from an environment variable or, in the fake, from
 * grant_. The variable is read afresh for each status, with grantedByRequest_ remembering a
 * granted request. The first class answers through the global queue; the fake calls its completion
 * before returning.
 */
#include "MicrophoneAuthorization.h"

#include "DispatchQueue.h"

#include <cstdlib>
#include <cstring>

namespace {

// Accepts exactly one character from 0 to 3: "2" gives the status with value 2, while "12" or an
// unset variable gives Authorized.
MicrophoneAuthorizationStatus statusFromSetting() {
    const char* value = std::getenv("KP_MICROPHONE_AUTHORIZATION");
    if (value != nullptr && std::strlen(value) == 1 && value[0] >= '0' && value[0] <= '3') {
        return static_cast<MicrophoneAuthorizationStatus>(value[0] - '0');
    }
    return MicrophoneAuthorizationStatus::Authorized;
}

} // namespace

MicrophoneAuthorizationStatus SettingMicrophoneAuthorization::authorizationStatus() {
    const MicrophoneAuthorizationStatus status = statusFromSetting();
    // The remembered grant replaces NotDetermined only; a different status from the variable still
    // wins.
    if (status == MicrophoneAuthorizationStatus::NotDetermined && grantedByRequest_) {
        return MicrophoneAuthorizationStatus::Authorized;
    }
    return status;
}

void SettingMicrophoneAuthorization::requestAccess(std::function<void(bool)> completion) {
    const MicrophoneAuthorizationStatus status = authorizationStatus();
    bool granted = status == MicrophoneAuthorizationStatus::Authorized;
    if (status == MicrophoneAuthorizationStatus::NotDetermined) {
        grantedByRequest_ = true;
        granted = true;
    }
    if (completion) {
        DispatchQueue::global().async(
            [completion = std::move(completion), granted] { completion(granted); });
    }
}

void FakeMicrophoneAuthorization::requestAccess(std::function<void(bool)> completion) {
    ++requests_;
    status_ =
        grant_ ? MicrophoneAuthorizationStatus::Authorized : MicrophoneAuthorizationStatus::Denied;
    if (completion) {
        completion(grant_);
    }
}
