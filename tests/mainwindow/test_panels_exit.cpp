// Qt keeps its list of input devices in a global that it creates on first
// use. When the first use comes after the test application (a function-local
// static) was made, the list is destroyed first at exit and the application's
// pointing device then unregisters from a list that is gone. Touching the list
// before main() makes it outlive the application.

#include <QInputDevice>

namespace {
const bool kInputDeviceListFirst = [] {
    (void)QInputDevice::devices();
    return true;
}();
} // namespace
