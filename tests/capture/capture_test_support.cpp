/*
 * Prepares the shared application and the log mark before each test.
 */
#include "capture_test_support.h"

void CaptureTestBase::SetUp() {
    testApplication();
    markLog();
}
