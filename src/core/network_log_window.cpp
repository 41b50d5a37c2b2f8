// Stand-in until the window layer provides the Network Log window: a program
// built from this file has no window toolkit to open it with.
#include <stdexcept>

#include "core/network_log.h"

namespace tyndle::core {

void open_window(const MethodTable&) { throw std::runtime_error("no window toolkit in this program"); }

}  // namespace tyndle::core
