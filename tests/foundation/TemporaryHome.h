#pragma once
// Points HOME and every XDG folder (and the plug-ins and resource folders)
// at a fresh temporary folder for the life of the object, so that no test
// touches the user's own files.

#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

class TemporaryHome {
  public:
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;
    ~TemporaryHome() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
    }
    TemporaryHome() {
        for (const char* name :
             {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
              "XDG_RUNTIME_DIR", "KP_HAL_PLUGIN_DIR", "KP_RESOURCE_DIR"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        EXPECT_TRUE(dir_.isValid());
        set("HOME", path("home"));
        set("XDG_DATA_HOME", path("home/.local/share"));
        set("XDG_CONFIG_HOME", path("home/.config"));
        set("XDG_STATE_HOME", path("home/.local/state"));
        set("XDG_CACHE_HOME", path("home/.cache"));
        set("XDG_RUNTIME_DIR", path("runtime"));
        set("KP_HAL_PLUGIN_DIR", path("plugins"));
        set("KP_RESOURCE_DIR", path("resources"));
        QDir().mkpath(path("home"));
        QDir().mkpath(path("runtime"));
        QDir().mkpath(path("resources"));
    }

    // A path inside the temporary folder.
    QString path(const QString& relative) const { return dir_.path() + u'/' + relative; }
    QString root() const { return dir_.path(); }

  private:
    static void set(const char* name, const QString& value) {
        setenv(name, value.toLocal8Bit().constData(), 1);
    }
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
    QTemporaryDir dir_;
};
