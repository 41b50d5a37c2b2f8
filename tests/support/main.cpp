// The main of the test programs that need no window: GoogleTest's own, plus
// the notices of what the machine lacks (support/machine_notices.h).
#include <gtest/gtest.h>

#include "support/machine_notices.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tyndle::test::add_machine_notices();
  return RUN_ALL_TESTS();
}
