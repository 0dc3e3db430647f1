#include "linux/web_view_settings.h"

#include <glib.h>

namespace zen {

void applyHostWebKitEnvironment() {
  // WebKit's memory-pressure monitor reads the system's memory every 1 to
  // 5 s from login to logout, in this process, and the web process keeps a
  // handler of its own. What they could free here is some of the web
  // process's 25 MiB of anonymous memory; the rest is the libraries' pages,
  // which the kernel reclaims by itself. A person's own setting wins.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
}

void applyHostWebContextSettings(WebKitWebContext* context) {
  // One local page, loaded once: no back-forward cache, small memory caches.
  webkit_web_context_set_cache_model(context,
                                     WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

void applyHostWebViewSettings(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // The interface is a document, not a game: painted on the CPU, the web
  // process keeps no GPU painting buffers (40 MiB with a software GL).
  webkit_settings_set_hardware_acceleration_policy(
      settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
}

}  // namespace zen
