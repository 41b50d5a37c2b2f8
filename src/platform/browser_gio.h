// The system browser through GIO: the handler that the desktop registers for
// the URL's scheme (x-scheme-handler/https for a web page) is started with
// the URL as one argument; no shell ever sees it.
// Thread-safety: any thread.
#pragma once

#include <string>

namespace tyndle {

// Starts the default handler for `url` and returns without waiting for it.
// False when GIO finds no handler or cannot start it; never throws.
bool open_in_default_browser(const std::string& url);

}  // namespace tyndle
