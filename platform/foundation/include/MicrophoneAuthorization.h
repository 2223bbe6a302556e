#pragma once
// Microphone authorisation. There is no permission prompt on this platform:
// the status comes from the setting KP_MICROPHONE_AUTHORIZATION (0 to 3),
// authorised when unset or invalid. Tests use FakeMicrophoneAuthorization.

#include <functional>

enum class MicrophoneAuthorizationStatus : int {
    NotDetermined = 0,
    Restricted = 1,
    Denied = 2,
    Authorized = 3,
};

class MicrophoneAuthorization {
  public:
    virtual ~MicrophoneAuthorization() = default;
    virtual MicrophoneAuthorizationStatus authorizationStatus() = 0;
    // Asks for access; `completion` gets whether access is granted. It may
    // run on any thread (callers hop to the main queue themselves).
    virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
};

// The application's stand-in: the status from the setting; a request while
// not determined grants access for the rest of the process (there is nobody
// to ask); the completion runs on the global queue.
class SettingMicrophoneAuthorization final : public MicrophoneAuthorization {
  public:
    MicrophoneAuthorizationStatus authorizationStatus() override;
    void requestAccess(std::function<void(bool granted)> completion) override;

  private:
    bool grantedByRequest_ = false;
};

// A scriptable authorisation for tests: a fixed status, the answer a request
// gives (completion called at once, on the caller's thread), and a count of
// requests.
class FakeMicrophoneAuthorization final : public MicrophoneAuthorization {
  public:
    explicit FakeMicrophoneAuthorization(
        MicrophoneAuthorizationStatus status = MicrophoneAuthorizationStatus::Authorized)
        : status_(status) {}

    void setStatus(MicrophoneAuthorizationStatus status) { status_ = status; }
    // The answer of the next requests; a granting answer also sets the
    // status to Authorized, a refusal to Denied.
    void setGrantOnRequest(bool grant) { grant_ = grant; }
    int requestCount() const { return requests_; }

    MicrophoneAuthorizationStatus authorizationStatus() override { return status_; }
    void requestAccess(std::function<void(bool granted)> completion) override;

  private:
    MicrophoneAuthorizationStatus status_;
    bool grant_ = true;
    int requests_ = 0;
};
