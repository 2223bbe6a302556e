/*
 * Scans for running applications and keeps one audio stream for each that is both selected and
 * present. A scan result hops to the main thread, where it stops the streams no longer wanted and
 * starts missing ones; their start and stop answers return the same way and are matched to an
 * entry by generation. An entry with its ring outlives its stream, because the engine may still
 * hold the ring pointer, and is freed only in stop. One mutex guards the entries, the present
 * applications and the selection; a second one keeps start and stop apart.
 */
#include "AppCaptureController.h"

#include "DispatchQueue.h"
#include "KPLog.h"
#include "UserDefaults.h"

#include <QCollator>
#include <QLocale>
#include <QVariant>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <new>

using namespace sc;

namespace {

constexpr double kRefreshSeconds = 3.0;
constexpr auto kStopWaitPerStream = std::chrono::milliseconds(3000);
// Bounds the caller's wait, not the job. One stream that never answers uses 3.0 s and leaves 0.5 s
// for the others; after that stop goes on while the job continues on the global queue.
constexpr auto kStopWaitInAll = std::chrono::milliseconds(3500);
constexpr size_t kRingHeaderBytes = 64;
// 16384 frames x 2 channels are 32768 floats, or 131072 bytes for each ring.
constexpr size_t kRingSamples =
    size_t{AppCaptureController::kRingFrames} * AppCaptureController::kCaptureChannels;

QString fromUtf8(const std::string& s) {
    return QString::fromStdString(s);
}

// The fallback text covers both a missing error and an error without a description.
std::string describe(const std::optional<NSError>& error) {
    return error && !error->localizedDescription.empty() ? error->localizedDescription
                                                         : std::string("未知错误");
}

// The window a stream of `pid` captures: its largest window on layer 0 (the
// first of equal areas), else its first window on any layer, else none.
const SCWindow* WindowForApp(const SCShareableContent& content, pid_t pid) {
    const SCWindow* best = nullptr;
    // Starts below zero so that even a window of area 0 on layer 0 is taken. With areas 0, 600 and
    // 600 the second window wins, since an equal area does not replace it. The result points into
    // the content, so it must not outlive it.
    double bestArea = -1;
    const SCWindow* anyLayer = nullptr;
    for (const SCWindow& w : content.windows) {
        if (!w.owningApplication || w.owningApplication->processID != pid) {
            continue;
        }
        if (!anyLayer) {
            anyLayer = &w;
        }
        const double area = w.frame.width * w.frame.height;
        if (w.windowLayer == 0 && area > bestArea) {
            best = &w;
            bestArea = area;
        }
    }
    return best ? best : anyLayer;
}

// What a stop waits on: the completions of the streams it stops, one after
// another, and the end of the whole job.
struct StopJob {
    // Guards the flags below. The stream list is filled before the job is handed over and not
    // changed afterwards, so it is read without the lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<SCStream>> streams;
    std::vector<bool> stopped; // per stream: its stop completion came
    bool finished = false;
};

// Stops the streams strictly one after another. The job is shared, so a completion that comes
// after its wait has ended, or after stop has returned, still finds valid memory.
void runStopJob(const std::shared_ptr<StopJob>& job) {
    {
        std::lock_guard lock(job->mutex);
        // Sized before the first stopCapture, because a completion writes to its own index.
        job->stopped.assign(job->streams.size(), false);
    }
    for (size_t i = 0; i < job->streams.size(); ++i) {
        // Each wait ends with its own stream's answer: a stream that never
        // answered must not make the next one wait out its time as well.
        job->streams[i]->stopCapture([job, i](const std::optional<NSError>&) {
            std::lock_guard lock(job->mutex);
            job->stopped[i] = true;
            job->changed.notify_all();
        });
        std::unique_lock lock(job->mutex);
        job->changed.wait_for(lock, kStopWaitPerStream, [&] { return job->stopped[i]; });
    }
    std::lock_guard lock(job->mutex);
    // Set even when some streams never answered: it means that each had its turn, not that each
    // stopped.
    job->finished = true;
    job->changed.notify_all();
}

} // namespace

// An entry is idle without a stream, starting while it has a stream and the flag is set, and
// running once the flag is cleared. The failed flag keeps scans from trying again. Entries are
// held by pointer, so the address of the ring stays the same when the map changes.
struct AppCaptureController::AppEntry {
    std::string bundleId;
    std::string name;
    pid_t pid = 0;
    std::unique_ptr<uint64_t[]> ringHeader; // 64 bytes: write and read positions
    std::unique_ptr<float[]> ringData;      // 16,384 stereo frames
    kp_ring ring{};
    std::shared_ptr<SCStream> stream;
    std::shared_ptr<AppStreamOutput> output;
    bool starting = false;
    bool failed = false;
    // Number of the latest stream of this entry; answers carrying another number are ignored.
    uint64_t generation = 0;
};

// ---- Permission -------------------------------------------------------------------

bool AppCaptureController::screenRecordingAuthorized() {
    // Being static, this asks the shared provider, not one that was passed to a controller.
    return sharedProvider()->preflightScreenCaptureAccess();
}

void AppCaptureController::requestScreenRecordingAccess(std::function<void(bool)> completion) {
    // Two hops: one brings the request to the main queue, the other brings the answer back there,
    // whichever thread the provider answers on. With an empty completion the request is still
    // made.
    DispatchQueue::main().async([completion = std::move(completion)] {
        sharedProvider()->requestScreenCaptureAccess([completion](bool granted) {
            if (completion) {
                DispatchQueue::main().async([completion, granted] { completion(granted); });
            }
        });
    });
}

// ---- Life cycle ---------------------------------------------------------------------

AppCaptureController::AppCaptureController(std::shared_ptr<UserDefaults> defaults,
                                           std::shared_ptr<CaptureProvider> provider,
                                           QString ownBundleId)
    : _defaults(defaults ? std::move(defaults) : std::make_shared<UserDefaults>()),
      _provider(provider ? std::move(provider) : sharedProvider()),
      _ownBundleId(ownBundleId.toStdString()),
      _captureQueue(std::make_shared<SerialQueue>(QString::fromLatin1(kCaptureQueueLabel))) {
    // A missing key leaves the selection empty. Values that are not strings and empty strings are
    // skipped, and the set drops duplicates.
    if (const auto stored = _defaults->arrayForKey(QString::fromLatin1(kEnabledBundleIdsKey))) {
        for (const QVariant& v : *stored) {
            if (v.typeId() == QMetaType::QString && !v.toString().isEmpty()) {
                _enabledBundleIds.insert(v.toString().toStdString());
            }
        }
    }
}

AppCaptureController::~AppCaptureController() {
    // Also fine when already stopped or never started: there are no entries then, so there is no
    // stream to wait for.
    stop();
    _refreshTimer.reset();
}

void AppCaptureController::start() {
    // Waits for a stop in progress: its entries must be freed before this
    // start can create new ones.
    std::lock_guard lifecycle(_lifecycleMutex);
    if (_running.load(std::memory_order_acquire)) {
        return;
    }
    // Must come before refresh, which returns at once while the controller is not running.
    _running.store(true, std::memory_order_release);
    refresh();
    // A weak pointer, so that the timer owned by the controller does not keep the controller
    // alive.
    std::weak_ptr<AppCaptureController> weak = weak_from_this();
    _refreshTimer = std::make_unique<RepeatingTimer>(kRefreshSeconds, [weak] {
        if (auto self = weak.lock()) {
            self->refresh();
        }
    });
    _refreshTimer->start();
}

void AppCaptureController::stop() {
    std::lock_guard lifecycle(_lifecycleMutex);
    // Cleared before the entries are locked. A scan either held the lock first, and its new
    // streams are collected below, or it gets the lock later, sees false and starts nothing.
    _running.store(false, std::memory_order_release);

    // The timer lives on the main thread. A start that follows this stop
    // owns the timer by the time the block runs, so it is left alone then.
    if (DispatchQueue::isMainThread()) {
        _refreshTimer.reset();
    } else {
        std::weak_ptr<AppCaptureController> weak = weak_from_this();
        DispatchQueue::main().async([weak] {
            if (auto self = weak.lock(); self && !self->running()) {
                self->_refreshTimer.reset();
            }
        });
    }

    auto job = std::make_shared<StopJob>();
    {
        std::lock_guard lock(_mutex);
        for (auto& [id, entry] : _entries) {
            if (entry->stream) {
                // Copied out first, because detaching drops the entry's own reference and the job
                // still has to stop the stream.
                job->streams.push_back(entry->stream);
            }
            detachStreamLocked(*entry);
        }
    }
    if (!job->streams.empty()) {
        // Runs elsewhere so that this thread can limit its wait for the whole job. The entry mutex
        // is not held meanwhile, so currentSources can still be called; it returns no sources,
        // since the entries have lost their streams.
        DispatchQueue::global().async([job] { runStopJob(job); });
        std::unique_lock lock(job->mutex);
        job->changed.wait_for(lock, kStopWaitInAll, [&] { return job->finished; });
    }
    // No sample handler may still be writing when the rings are freed.
    if (_captureQueue) {
        // The queue is serial, so an empty synchronous task returns only after the handlers queued
        // ahead of it. Handlers that come later find the ring detached. Both steps are needed
        // before the memory is released.
        _captureQueue->sync([] {});
    }
    std::lock_guard lock(_mutex);
    // Frees the rings. Pointers handed out by currentSources are invalid from here on.
    _entries.clear();
}

// ---- Scanning -------------------------------------------------------------------------

void AppCaptureController::refresh() {
    // A call during a scan is dropped, but a new selection is not lost: the running scan reads the
    // selection when its result is applied, not when it was started.
    if (!running() || _refreshing) {
        return;
    }
    _refreshing = true;
    std::weak_ptr<AppCaptureController> weak = weak_from_this();
    _provider->getShareableContent(false, true,
                                   [weak](std::shared_ptr<const SCShareableContent> content,
                                          const std::optional<NSError>& error) {
                                       // The scanning flag and the application count belong to the
                                       // main thread, so the answer is carried there whatever
                                       // thread it comes on.
                                       DispatchQueue::main().async([weak, content, error] {
                                           if (auto self = weak.lock()) {
                                               self->applyShareableContent(content, error);
                                           }
                                       });
                                   });
}

void AppCaptureController::applyShareableContent(std::shared_ptr<const SCShareableContent> content,
                                                 const std::optional<NSError>& error) {
    // Cleared before any early return; otherwise one failed scan would block all later ones.
    _refreshing = false;
    if (!running()) {
        return;
    }
    if (error || !content) {
        if (error) {
            KPLog("按 App 捕获枚举失败：%@", error->localizedDescription);
        }
        // A failed scan changes nothing: the last candidates and the running streams stay as they
        // are.
        return;
    }

    struct Candidate {
        std::string bundleId;
        std::string name;
        pid_t pid;
    };
    std::vector<Candidate> candidates;
    std::map<std::string, PresentApp> present;
    for (const SCRunningApplication& app : content->applications) {
        if (app.bundleIdentifier.empty() || app.applicationName.empty() ||
            app.bundleIdentifier == _ownBundleId) {
            continue;
        }
        const auto policy = _provider->activationPolicyForProcess(app.processID);
        // Only a known policy other than regular excludes an application; when the policy is
        // unknown it remains a candidate.
        if (policy && *policy != ActivationPolicy::regular) {
            continue;
        }
        // Two processes may share a bundle identifier. The map keeps the last one, the candidate
        // list keeps both, so if the first has no window the second is still tried for the same
        // entry.
        present[app.bundleIdentifier] =
            PresentApp{app.applicationName, kCaptureChannels, app.processID};
        candidates.push_back({app.bundleIdentifier, app.applicationName, app.processID});
    }
    // Logs only when the number changes; otherwise each scan would repeat the line every 3 s.
    if (present.size() != _lastAppCount) {
        _lastAppCount = present.size();
        KPLog("按 App 捕获：枚举到 %lu 个候选 App（显示器：%lu 个 / 窗口：%lu 个）",
              static_cast<unsigned long>(present.size()),
              static_cast<unsigned long>(content->displays.size()),
              static_cast<unsigned long>(content->windows.size()));
    }

    bool changed = false;
    {
        std::lock_guard lock(_mutex);
        // Checked again under the lock, because stop may have run on another thread since the
        // first check.
        if (!running()) {
            return;
        }
        _presentApps = std::move(present);

        // Retires entries whose application quit or was deselected. The stop is not waited for;
        // detaching the ring is what ends the writing. The entry itself stays, and clearing its
        // failed flag gives the application a fresh try when it returns.
        for (auto& [id, entry] : _entries) {
            if (_presentApps.count(id) && _enabledBundleIds.count(id)) {
                continue;
            }
            if (entry->stream) {
                entry->stream->stopCapture(nullptr);
                detachStreamLocked(*entry);
                changed = true;
                KPLog("按 App 捕获：停流（%@）", entry->name);
            }
            entry->starting = false;
            entry->failed = false;
        }

        // Streams still starting count too, so that the limit holds before their answers arrive.
        // With 15 active and three new candidates, the first one that starts takes the last place
        // and the others wait for a later scan.
        size_t active =
            static_cast<size_t>(std::count_if(_entries.begin(), _entries.end(), [](const auto& e) {
                return e.second->stream || e.second->starting;
            }));

        for (const Candidate& c : candidates) {
            if (!_enabledBundleIds.count(c.bundleId)) {
                continue;
            }
            auto it = _entries.find(c.bundleId);
            if (it == _entries.end()) {
                auto entry = std::make_unique<AppEntry>();
                entry->bundleId = c.bundleId;
                // A failed allocation yields null instead of an exception. The trailing
                // parentheses zero the memory, so both positions start at 0 and the ring is empty.
                entry->ringHeader.reset(new (std::nothrow)
                                            uint64_t[kRingHeaderBytes / sizeof(uint64_t)]());
                entry->ringData.reset(new (std::nothrow) float[kRingSamples]());
                if (!entry->ringHeader || !entry->ringData) {
                    continue; // tried again at the next scan
                }
                // Make every page resident now, so that neither the capture
                // queue nor the engine faults on first touch.
                auto* bytes = reinterpret_cast<volatile unsigned char*>(entry->ringData.get());
                // The volatile pointer keeps the compiler from removing writes that store zero
                // over zero. 131072 bytes in steps of 4096 make 32 writes.
                for (size_t b = 0; b < kRingSamples * sizeof(float); b += 4096) {
                    bytes[b] = 0;
                }
                entry->ring = kp_ring{entry->ringHeader.get(), entry->ringData.get(),
                                      kCaptureChannels, kRingFrames};
                it = _entries.emplace(c.bundleId, std::move(entry)).first;
            }
            AppEntry& entry = *it->second;
            // Updated at each scan, so an entry that is reused after the application restarted
            // gets the new process.
            entry.name = c.name;
            entry.pid = c.pid;
            if (entry.stream || entry.starting || entry.failed) {
                continue;
            }
            const SCWindow* window = WindowForApp(*content, c.pid);
            // Neither case marks the entry as failed, so the next scan tries again, for example
            // once a window has opened.
            if (!window || active >= kMaxStreams) {
                continue;
            }
            startStreamLocked(entry, c.bundleId, *window, active);
        }
    }
    if (changed) {
        notifyChanged();
    }
}

// Called with the entry mutex held. Creates the stream, attaches its audio output, records both in
// the entry and only then starts the capture. The active count rises only when the output could be
// attached.
void AppCaptureController::startStreamLocked(AppEntry& entry, const std::string& bundleId,
                                             const SCWindow& window, size_t& active) {
    KPLog("按 App 捕获：%@ 选中窗口「%@」（%.0f×%.0f）", entry.name,
          window.title.empty() ? std::string("(无标题)") : window.title, window.frame.width,
          window.frame.height);

    SCContentFilter filter{window};
    SCStreamConfiguration config;
    config.capturesAudio = true;
    // Keeps the sound this application plays itself out of the captured audio.
    config.excludesCurrentProcessAudio = true;
    config.sampleRate = kCaptureRate;
    config.channelCount = kCaptureChannels;
    config.width = 1920;
    config.height = 1080;
    config.showsCursor = false;

    auto output = std::make_shared<AppStreamOutput>(&entry.ring, kCaptureChannels);
    auto stream = _provider->makeStream(filter, config, output);
    // A stream that never answered its stop may still deliver after this
    // controller is gone: it then finds no queue and drops the buffer.
    std::weak_ptr<SerialQueue> queue = _captureQueue;
    // A missing stream is turned into an empty error, so that one branch handles both failures.
    std::optional<NSError> addError =
        stream ? stream->addStreamOutput(output, SCStreamOutputType::audio,
                                         [queue](std::function<void()> task) {
                                             if (auto q = queue.lock()) {
                                                 q->async(std::move(task));
                                             }
                                         })
               : std::optional<NSError>(NSError{});
    if (addError) {
        // The entry has no stream at this point, and the flag stops the next scans from repeating
        // the attempt every 3 s.
        entry.failed = true;
        KPLog("按 App 捕获：无法接入音频输出（%@）：%@", entry.name, describe(addError));
        return;
    }

    entry.stream = stream;
    entry.output = output;
    entry.starting = true;
    // The counter is shared by all entries and only grows. If an application's stream had number 4
    // and its next one gets 9, a late answer for 4 no longer matches.
    entry.generation = ++_lastGeneration;
    const uint64_t generation = entry.generation;
    ++active;
    std::weak_ptr<AppCaptureController> weak = weak_from_this();
    // The handlers only post to the main queue and take no lock themselves. Even if one were
    // called from inside startCapture, while the entry mutex is held, it could not deadlock.
    output->setOnStop([weak, bundleId, generation] {
        DispatchQueue::main().async([weak, bundleId, generation] {
            if (auto self = weak.lock()) {
                self->handleStreamStopped(bundleId, generation);
            }
        });
    });
    stream->startCapture([weak, bundleId, generation](const std::optional<NSError>& error) {
        DispatchQueue::main().async([weak, bundleId, generation, error] {
            if (auto self = weak.lock()) {
                self->handleStartCompletion(bundleId, generation, error);
            }
        });
    });
}

void AppCaptureController::handleStartCompletion(const std::string& bundleId, uint64_t generation,
                                                 const std::optional<NSError>& error) {
    bool started = false;
    {
        std::lock_guard lock(_mutex);
        auto it = _entries.find(bundleId);
        if (it == _entries.end() || it->second->generation != generation) {
            return;
        }
        AppEntry& entry = *it->second;
        // From here on currentSources lists the stream; until the start was confirmed it was held
        // back.
        entry.starting = false;
        if (!error) {
            started = true;
            KPLog("按 App 捕获：流已启动（%@）", entry.name);
        } else {
            // Stays set until a scan finds the application gone or deselected, or until stop frees
            // the entry, so a refused start is not repeated at each scan.
            entry.failed = true;
            detachStreamLocked(entry);
            KPLog("按 App 捕获：流启动失败（%@）：%@ (%@ %ld)", entry.name,
                  error->localizedDescription, error->domain, error->code);
        }
    }
    // Sent after the lock is released and only for a successful start, since a failed one never
    // appeared among the sources.
    if (started) {
        notifyChanged();
    }
}

void AppCaptureController::handleStreamStopped(const std::string& bundleId, uint64_t generation) {
    std::lock_guard lock(_mutex);
    auto it = _entries.find(bundleId);
    // A stream that was already replaced must not tear down its successor.
    if (it == _entries.end() || it->second->generation != generation) {
        return;
    }
    AppEntry& entry = *it->second;
    if (entry.output) {
        // The platform may still hold the output, so dropping our reference is not enough to end
        // the writing.
        entry.output->detachRing();
    }
    // The entry is not marked as failed, so a later scan can open a new stream on the same ring.
    entry.stream.reset();
    entry.output.reset();
}

// Needs the entry mutex. It does not stop the capture: a caller that wants this calls stopCapture
// or copies the stream pointer first, because the reference is dropped here. The ring memory stays
// with the entry.
void AppCaptureController::detachStreamLocked(AppEntry& entry) {
    entry.stream.reset();
    if (entry.output) {
        entry.output->detachRing();
    }
    entry.output.reset();
    entry.starting = false;
}

// ---- Queries and selection ----------------------------------------------------------------

std::vector<AppCaptureSource> AppCaptureController::currentSources() const {
    std::lock_guard lock(_mutex);
    std::vector<AppCaptureSource> sources;
    for (const auto& [id, entry] : _entries) {
        if (entry->stream && !entry->starting) {
            // The ring is passed by address, not copied; the engine reads the same positions that
            // the output writes.
            sources.push_back(AppCaptureSource{fromUtf8(id), fromUtf8(entry->name),
                                               kCaptureChannels, kCaptureRate, &entry->ring});
        }
    }
    return sources;
}

QVariantList AppCaptureController::availableApps() const {
    std::vector<QVariantList> rows;
    {
        // The rows are copied under the lock and sorted after it, so the comparison does not hold
        // up other threads.
        std::lock_guard lock(_mutex);
        for (const auto& [id, app] : _presentApps) {
            rows.push_back(
                QVariantList{fromUtf8(id), fromUtf8(app.name), QVariant::fromValue(app.channels)});
        }
    }
    // The platform's standard comparison for names a user sees: the user's
    // language, letter case ignored, digit runs by value. The C locale has no
    // collation of its own, so it stands for English there.
    QLocale locale = QLocale::system();
    if (locale.language() == QLocale::C) {
        locale = QLocale(QLocale::English);
    }
    QCollator collator(locale);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setNumericMode(true);
    // Rows arrive in identifier order and the sort is stable, so applications with equal names
    // keep that order. Numeric mode puts "App 2" before "App 10".
    std::stable_sort(rows.begin(), rows.end(), [&](const QVariantList& a, const QVariantList& b) {
        return collator.compare(a[1].toString(), b[1].toString()) < 0;
    });
    QVariantList result;
    for (auto& row : rows) {
        // Each row is wrapped as one value, which makes the result a list of lists.
        result.push_back(QVariant(row));
    }
    return result;
}

QStringList AppCaptureController::enabledBundleIds() const {
    std::lock_guard lock(_mutex);
    QStringList ids;
    for (const std::string& id : _enabledBundleIds) {
        ids.push_back(fromUtf8(id));
    }
    return ids;
}

void AppCaptureController::setEnabledBundleIds(const QStringList& bundleIds) {
    bool selectionChanged = false;
    bool streamsChanged = false;
    QStringList toSave;
    {
        std::lock_guard lock(_mutex);
        std::set<std::string> selection;
        for (const QString& id : bundleIds) {
            if (!id.isEmpty()) {
                selection.insert(id.toStdString());
            }
        }
        // Sets are compared, so order and duplicates do not count: b, a, a equals a stored
        // selection of a and b, and nothing is saved.
        if (selection != _enabledBundleIds) {
            _enabledBundleIds = std::move(selection);
            selectionChanged = true;
            for (const std::string& id : _enabledBundleIds) {
                toSave.push_back(fromUtf8(id));
            }
        }
        for (auto& [id, entry] : _entries) {
            // A stream that is still starting is stopped as well, since its pointer is set before
            // the start is confirmed.
            if (!_enabledBundleIds.count(id) && entry->stream) {
                entry->stream->stopCapture(nullptr);
                detachStreamLocked(*entry);
                streamsChanged = true;
            }
        }
    }
    if (selectionChanged) {
        // Saving and rescanning happen after the lock is released. The rescan starts streams for
        // newly selected applications, while deselected ones have already been stopped above.
        _defaults->setObject(QVariant(toSave), QString::fromLatin1(kEnabledBundleIdsKey));
        refresh();
        if (streamsChanged) {
            notifyChanged();
        }
    }
}

// ---- Change notification ------------------------------------------------------------------

std::function<void()> AppCaptureController::onAppsChanged() const {
    std::lock_guard lock(_callbackMutex);
    return _onAppsChanged;
}

void AppCaptureController::setOnAppsChanged(std::function<void()> onAppsChanged) {
    // A separate mutex, so that reading or replacing the callback does not wait for a scan that
    // holds the entry mutex.
    std::lock_guard lock(_callbackMutex);
    _onAppsChanged = std::move(onAppsChanged);
}

void AppCaptureController::notifyChanged() {
    std::weak_ptr<AppCaptureController> weak = weak_from_this();
    DispatchQueue::main().async([weak] {
        if (auto self = weak.lock()) {
            // Works on a copy taken under the lock, so the callback runs with no lock held and may
            // itself set a new callback or query the sources. An empty callback is skipped.
            if (auto callback = self->onAppsChanged()) {
                callback();
            }
        }
    });
}
