/*
 * Hands the URL to the desktop's default handler through GIO, discarding any error detail but
 * success.
 */
#include "platform/browser_gio.h"

#include <gio/gio.h>

namespace tyndle {

bool open_in_default_browser(const std::string& url) {
  // g_autoptr frees any error on return.
  g_autoptr(GError) error = nullptr;
  return g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error) != FALSE;
}

}  // namespace tyndle
