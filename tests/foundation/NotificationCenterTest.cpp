/*
 * Drives local NotificationCenter objects through the order, filtering and lifetime of their
 * observers. The tests post by name and compare a shared record, a string list or a counter, right
 * after the post returns. That comparison needs no event loop, so it holds only while delivery is
 * synchronous.
 */
#include "NotificationCenter.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(NotificationCenterTest, PostsReachMatchingObserversSynchronouslyInOrder) {
    NotificationCenter centre;
    QStringList seen;
    centre.addObserver(ZorvaneLanguageChangedNotification, nullptr, [&](const Notification& n) {
        seen << QStringLiteral("lang:") + n.object.toString();
    });
    centre.addObserver(ZorvanePresetsChangedNotification, nullptr,
                       [&](const Notification& n) { seen << n.name; });
    // Added with a null name, this observer hears both posts below. It was added last, so its
    // entry comes after that of the observer for the posted name.
    centre.addObserver(QString(), nullptr, [&](const Notification&) { seen << u"any"_qs; });

    centre.postNotificationName(ZorvaneLanguageChangedNotification, QStringLiteral("en"));
    EXPECT_EQ(seen, (QStringList{u"lang:en"_qs, u"any"_qs})); // delivered before post returns
    seen.clear();
    centre.postNotificationName(ZorvanePresetsChangedNotification);
    EXPECT_EQ(seen,
              (QStringList{QString::fromLatin1(ZorvanePresetsChangedNotification), u"any"_qs}));
}

TEST(NotificationCenterTest, RemovedAndContextlessObserversAreNotCalled) {
    NotificationCenter centre;
    int calls = 0;
    const auto token = centre.addObserver(ZorvaneDevicesChangedNotification, nullptr,
                                          [&](const Notification&) { ++calls; });
    auto context = std::make_unique<QObject>();
    centre.addObserver(ZorvaneDevicesChangedNotification, context.get(),
                       [&](const Notification&) { calls += 10; });
    centre.postNotificationName(ZorvaneDevicesChangedNotification);
    // One call to each observer gives 1 + 10 = 11. The different weights show which observer ran
    // if the sum is wrong.
    EXPECT_EQ(calls, 11);

    centre.removeObserver(token);
    context.reset(); // the observation ends with its context
    centre.postNotificationName(ZorvaneDevicesChangedNotification);
    EXPECT_EQ(calls, 11);
}

TEST(NotificationCenterTest, ObserversMayRemoveOthersAndPostDuringAPost) {
    NotificationCenter centre;
    QStringList seen;
    // Declared before the first observer because that lambda captures it by reference; the real
    // token is stored before the post reads it.
    NotificationCenter::Token second = 0;
    centre.addObserver(ZorvaneAppearanceChangedNotification, nullptr, [&](const Notification&) {
        seen << u"first"_qs;
        centre.removeObserver(second);
        centre.postNotificationName(ZorvaneDevicesChangedNotification);
    });
    second = centre.addObserver(ZorvaneAppearanceChangedNotification, nullptr,
                                [&](const Notification&) { seen << u"second"_qs; });
    centre.addObserver(ZorvaneDevicesChangedNotification, nullptr,
                       [&](const Notification&) { seen << u"devices"_qs; });
    centre.postNotificationName(ZorvaneAppearanceChangedNotification);
    // "second" is missing because the first observer removed it during the same post. "devices" is
    // there because the nested post was delivered before the outer one ended.
    EXPECT_EQ(seen, (QStringList{u"first"_qs, u"devices"_qs}));
}

TEST(NotificationCenterTest, TheDefaultCentreIsOneObject) {
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}

} // namespace
