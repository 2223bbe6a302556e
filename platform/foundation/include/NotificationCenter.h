#pragma once
// The in-process notification hub. A post calls every matching observer at
// once, on the posting thread, before postNotificationName returns.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Posted when the set of presets or the presets folder changed.
inline constexpr char ZorvanePresetsChangedNotification[] = "ZorvanePresetsChangedNotification";
// Posted after the engine's device set changed or the engine started.
inline constexpr char ZorvaneDevicesChangedNotification[] = "ZorvaneDevicesChangedNotification";
// Posted after the appearance setting changed.
inline constexpr char ZorvaneAppearanceChangedNotification[] =
    "ZorvaneAppearanceChangedNotification";
// Posted after the interface language changed; object: the new language code.
inline constexpr char ZorvaneLanguageChangedNotification[] = "ZorvaneLanguageChangedNotification";

struct Notification {
    QString name;
    QVariant object; // invalid for nil
};

class NotificationCenter {
  public:
    using Observer = std::function<void(const Notification&)>;
    using Token = uint64_t; // 0 is never a valid token

    // The process-wide centre every subsystem posts on.
    static NotificationCenter& defaultCenter();

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Calls `observer` for every post of `name` (every post when `name` is
    // empty). With a context, the observer ends by itself when the context
    // is destroyed. Any thread.
    Token addObserver(const QString& name, QObject* context, Observer observer);
    // Ends an observation; it is not called by posts that start afterwards.
    // An unknown token is ignored. Any thread.
    void removeObserver(Token token);
    // Ends every observation tied to `context`.
    void removeObserver(QObject* context);
    // Delivers synchronously to the observers registered when the post
    // starts, in registration order. Observers may add or remove observers
    // and post again. Any thread (observers then run on that thread).
    void postNotificationName(const QString& name, const QVariant& object = QVariant());

  private:
    struct Entry {
        Token token = 0;
        QString name;
        bool hasContext = false;
        QPointer<QObject> context;
        Observer observer;
        bool removed = false; // guarded by mutex_
    };
    std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    Token nextToken_ = 1;
};
