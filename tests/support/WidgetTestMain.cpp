// The entry of every widget test program: the widget application first,
// then the tests.
//
// The process's QApplication is a function-local static. Destroyed among the
// other statics at exit, after some of Qt's own, it crashes in the input
// devices' teardown and drops its font caches on the floor. So the program
// checks for leaks while the application and its caches are still alive
// (and reachable), then leaves without running static destructors. The one
// allocation Qt never hands back, fontconfig's fallback patterns, is in
// widget_lsan.supp beside this file.
#include "WidgetTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define KP_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KP_LEAK_CHECK 1
#endif
#endif
#ifdef KP_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
    widgetTestApplication();
    testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
#ifdef KP_LEAK_CHECK
    if (__lsan_do_recoverable_leak_check() != 0) {
        status = 1;
    }
#endif
    std::fflush(nullptr);
    _exit(status);
}
