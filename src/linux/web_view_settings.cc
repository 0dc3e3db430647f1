#include "linux/web_view_settings.h"

#include <glib.h>

#include <cstring>

namespace zen {
namespace {

void enableFeature(WebKitSettings* settings, const char* identifier) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::strcmp(webkit_feature_get_identifier(feature), identifier) == 0) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
  }
  webkit_feature_list_unref(features);
}

}  // namespace

void applyHostWebKitEnvironment() {
  // WebKit's memory-pressure monitor reads the system's memory every 1 to
  // 5 s from login to logout, in this process, and the web process checks
  // its own; what they could free here is a few MiB of the page's caches
  // (the rest is the libraries' pages, which the kernel reclaims itself).
  // A person's own setting wins.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
}

void applyHostWebContextSettings(WebKitWebContext* context) {
  // One local page, loaded once: no back-forward cache, small memory caches.
  webkit_web_context_set_cache_model(context,
                                     WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

void applyHostWebViewSettings(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // The interface is a document, not a game: painted on the CPU, it spares
  // each process a GL driver (with a software one, LLVM) of its own.
  webkit_settings_set_hardware_acceleration_policy(
      settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  // A hidden page's timers are throttled already (WebKit's default); the
  // window stays hidden for hours, so the throttle grows while it does.
  enableFeature(settings, "HiddenPageDOMTimerThrottlingAutoIncreases");
}

}  // namespace zen
