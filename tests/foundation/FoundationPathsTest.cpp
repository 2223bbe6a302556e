/*
 * Checks the folders derived from environment variables, first with those of a temporary home and
 * then with some unset or invalid. Both rounds run in one process, so the lookups have to read the
 * environment at each call.
 */
#include "FoundationPaths.h"
#include "TemporaryHome.h"

#include <gtest/gtest.h>

namespace {

TEST(FoundationPathsTest, FoldersFollowTheEnvironmentAtEachCall) {
    TemporaryHome home;
    EXPECT_EQ(FoundationPaths::supportDirectory(),
              home.path("home/.local/share/Zorvane Kelpaminter"));
    EXPECT_EQ(FoundationPaths::diagnosticReportsDirectory(),
              home.path("home/.local/state/Zorvane Kelpaminter/DiagnosticReports"));
    EXPECT_EQ(FoundationPaths::launchAgentsDirectory(), home.path("home/.config/autostart"));
    EXPECT_EQ(FoundationPaths::halPluginDirectory(), home.path("plugins"));
    EXPECT_EQ(FoundationPaths::applicationResourceDirectory(), home.path("resources"));
    EXPECT_EQ(FoundationPaths::stringByExpandingTildeInPath(QStringLiteral("~/x")),
              home.path("home/x"));

    // Unset or relative XDG values fall back to the home folder's defaults.
    unsetenv("XDG_DATA_HOME");
    // The XDG rules require absolute paths, so a relative value is ignored and the default under
    // the home folder is used.
    setenv("XDG_STATE_HOME", "relative/state", 1);
    unsetenv("KP_HAL_PLUGIN_DIR");
    EXPECT_EQ(FoundationPaths::supportDirectory(),
              home.path("home/.local/share/Zorvane Kelpaminter"));
    EXPECT_EQ(FoundationPaths::stateDirectory(), home.path("home/.local/state"));
    // An answer remembered from the first round would still be the "plugins" folder.
    EXPECT_EQ(FoundationPaths::halPluginDirectory(), FoundationPaths::defaultHalPluginDirectory());
}

} // namespace
