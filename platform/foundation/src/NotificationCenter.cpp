/*
 * Delivers named notifications to registered observers on the posting thread, in order of
 * registration. Posting copies the matching entries under the lock, then calls them one by one
 * without it. Shared ownership keeps an entry alive in that copy after its removal, and its
 * removed flag tells the running post to skip it.
 */
#include "NotificationCenter.h"

#include <algorithm>

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter centre;
    return centre;
}

NotificationCenter::Token NotificationCenter::addObserver(const QString& name, QObject* context,
                                                          Observer observer) {
    auto entry = std::make_shared<Entry>();
    entry->name = name;
    // Kept apart from the pointer, because a null context can mean either "none was given" or "it
    // has been destroyed", and only the second ends the observation.
    entry->hasContext = context != nullptr;
    entry->context = context;
    entry->observer = std::move(observer);
    std::lock_guard lock(mutex_);
    entry->token = nextToken_++;
    entries_.push_back(entry);
    return entry->token;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const auto& e) { return e->token == token; });
    if (it != entries_.end()) {
        (*it)->removed = true;
        entries_.erase(it);
    }
}

void NotificationCenter::removeObserver(QObject* context) {
    if (context == nullptr) {
        return;
    }
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& e) {
        const bool match = e->hasContext && e->context.data() == context;
        if (match) {
            e->removed = true;
        }
        return match;
    });
}

void NotificationCenter::postNotificationName(const QString& name, const QVariant& object) {
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard lock(mutex_);
        // Observations whose context is gone end here.
        std::erase_if(entries_, [](const auto& e) {
            const bool gone = e->hasContext && e->context.isNull();
            if (gone) {
                e->removed = true;
            }
            return gone;
        });
        for (const auto& entry : entries_) {
            // An entry with an empty name receives notifications of any name.
            if (entry->name.isEmpty() || entry->name == name) {
                targets.push_back(entry);
            }
        }
    }
    const Notification notification{name, object};
    for (const auto& entry : targets) {
        {
            std::lock_guard lock(mutex_);
            // Checked again just before each call, since an earlier observer in this same post may
            // have removed this entry or destroyed its context.
            if (entry->removed || (entry->hasContext && entry->context.isNull())) {
                continue;
            }
        }
        // Called without the lock: an observer may post or (un)register.
        entry->observer(notification);
    }
}
