// Tests that need something a machine may lack (root, an X display, a
// locale, a program or a Python module): on a developer's machine such a
// test is skipped, with the reason; under CI it fails instead, because CTest
// counts a skip as a pass and a missing part would then go unseen.
#pragma once

#include <gtest/gtest.h>

namespace tyndle::test {

// Whether the tests run under CI: the variable CI is set to anything but an
// empty text, "0" or "false" (any letter case).
bool under_ci();

}  // namespace tyndle::test

// Leaves the current test (a test body or SetUp, as GTEST_SKIP does)
// because of `reason`, a text saying what is missing: skipped, or under CI
// a fatal failure.
#define TYNDLE_SKIP_OR_FAIL(reason)                                                                      \
  do {                                                                                                   \
    if (::tyndle::test::under_ci()) GTEST_FAIL() << (reason) << " (CI is set, so a missing part fails)"; \
    GTEST_SKIP() << (reason);                                                                            \
  } while (false)
