#include "core/api.h"

namespace tyndle::core {

Api::Api() { register_methods(); }

void Api::register_methods() {
  // Methods are registered here in the order of the page's contract.
}

}  // namespace tyndle::core
