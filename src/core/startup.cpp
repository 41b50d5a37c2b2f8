/*
 * Start-up entry point; startup_main ignores its arguments and returns 0.
 */
#include "core/startup.h"

namespace tyndle::core {

int startup_main(int, char**) { return 0; }

}  // namespace tyndle::core
