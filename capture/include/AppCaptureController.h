#pragma once
// Per-application capture: discovers the running applications that can be
// captured, keeps the user's selection of bundle identifiers, and runs one
// capture stream per selected, present application (at most 16), each
// writing stereo float at 48000 Hz into a ring of its own that the engine
// reads as a source.
//
// Threads: the methods marked "main" run on the main thread (the event
// loop); currentSources, availableApps, enabledBundleIds, running and
// notifyChanged may be called from any thread; stop runs on the main thread
// or on the engine controller's start queue.

#include "AppStreamOutput.h"
#include "kp_screencapture.h"
#include "kp_transport.h"

#include <QString>
#include <QStringList>
#include <QVariantList>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class SerialQueue;
class RepeatingTimer;
class UserDefaults;

// One captured application as the engine controller sees it. `ring` belongs
// to the capture controller and stays valid until its stop, even after the
// application quit or was deselected.
struct AppCaptureSource {
    QString bundleId;
    QString name;
    uint32_t channels = 2;
    uint32_t sampleRate = 48000;
    kp_ring* ring = nullptr;
};

class AppCaptureController : public std::enable_shared_from_this<AppCaptureController> {
  public:
    static constexpr uint32_t kCaptureRate = 48000;
    static constexpr uint32_t kCaptureChannels = 2;
    static constexpr const char* kEnabledBundleIdsKey = "AppCaptureEnabledBundleIds";
    static constexpr const char* kCaptureQueueLabel = "com.zorvane.kelpaminter.appcapture";
    static constexpr const char* kOwnBundleId = "com.zorvane.kelpaminter";
    static constexpr size_t kMaxStreams = 16;
    static constexpr uint32_t kRingFrames = 16384;

    // Any thread: the screen-recording preflight (never prompts).
    static bool screenRecordingAuthorized();
    // Any thread: asks on the main queue (may prompt) and calls the
    // completion there with the answer.
    static void requestScreenRecordingAccess(std::function<void(bool)> completion);

    // init (main). Reads the selection from `defaults`. Create it through
    // std::make_shared: closures hold the controller weakly. `provider` is
    // the installed one unless given; `ownBundleId` is the application's own
    // identifier, never a candidate.
    explicit AppCaptureController(std::shared_ptr<UserDefaults> defaults,
                                  std::shared_ptr<sc::CaptureProvider> provider = nullptr,
                                  QString ownBundleId = QString::fromLatin1(kOwnBundleId));
    // Stops first when still running.
    ~AppCaptureController();
    AppCaptureController(const AppCaptureController&) = delete;
    AppCaptureController& operator=(const AppCaptureController&) = delete;

    bool running() const { return _running.load(std::memory_order_acquire); }
    // Main: scans at once and every 3 s until stop.
    void start();
    // Main or the engine controller's start queue: stops every stream
    // (waiting at most 3.0 s for each and 3.5 s in all), drains the capture
    // queue and frees every ring. Detach the engine's sources first.
    void stop();
    // Main: starts one scan unless one is in flight.
    void refresh();

    // Any thread: one source per running stream, in bundle-identifier order.
    std::vector<AppCaptureSource> currentSources() const;
    // Any thread: [bundle identifier, name, channel count] of each candidate
    // of the last scan, sorted by name.
    QVariantList availableApps() const;
    // Any thread: the selection, in byte-wise order.
    QStringList enabledBundleIds() const;
    // Main: replaces the selection; saves it, rescans and stops the streams
    // of applications no longer selected.
    void setEnabledBundleIds(const QStringList& bundleIds);

    // Main: called on the main thread after a stream started or stopped.
    std::function<void()> onAppsChanged() const;
    void setOnAppsChanged(std::function<void()> onAppsChanged);
    // Any thread: calls onAppsChanged on the main queue.
    void notifyChanged();

  private:
    struct AppEntry;
    struct PresentApp {
        std::string name;
        uint32_t channels = 2;
        pid_t pid = 0;
    };

    void applyShareableContent(std::shared_ptr<const sc::SCShareableContent> content,
                               const std::optional<sc::NSError>& error);
    void startStreamLocked(AppEntry& entry, const std::string& bundleId, const sc::SCWindow& window,
                           size_t& active);
    void handleStartCompletion(const std::string& bundleId, uint64_t generation,
                               const std::optional<sc::NSError>& error);
    void handleStreamStopped(const std::string& bundleId, uint64_t generation);
    static void detachStreamLocked(AppEntry& entry);

    const std::shared_ptr<UserDefaults> _defaults;
    const std::shared_ptr<sc::CaptureProvider> _provider;
    const std::string _ownBundleId;

    mutable std::mutex _mutex; // guards the containers below and every entry
    std::map<std::string, std::unique_ptr<AppEntry>> _entries;
    std::map<std::string, PresentApp> _presentApps;
    std::set<std::string> _enabledBundleIds;
    // Never reset, so that no completion of an earlier entry can match a
    // later one, not even across stop.
    uint64_t _lastGeneration = 0;

    // start and stop exclude each other: a start waits until a stop in
    // progress has freed its entries.
    std::mutex _lifecycleMutex;

    std::unique_ptr<RepeatingTimer> _refreshTimer; // main thread
    std::shared_ptr<SerialQueue> _captureQueue;    // held weakly by the streams
    std::atomic<bool> _running{false};
    bool _refreshing = false;   // main thread
    uint64_t _lastAppCount = 0; // main thread

    mutable std::mutex _callbackMutex;
    std::function<void()> _onAppsChanged;
};
