#include "linux/gio_url_opener.h"

#include <gio/gio.h>

#include <string>

#include "platform/log.h"

namespace zen {

UrlOpener::Verdict GioUrlOpener::check(const std::string& url) const {
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    return Verdict::kInvalid;
  }
  gchar* scheme = g_uri_parse_scheme(url.c_str());
  GAppInfo* handler =
      scheme ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
  g_free(scheme);
  if (!handler) return Verdict::kNoHandler;
  g_object_unref(handler);
  return Verdict::kHandled;
}

bool GioUrlOpener::open(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    return true;
  }
  // The scheme and the error's code only: the rest of a link, and GIO's
  // message, which may quote it, can carry a token or a private path.
  gchar* scheme = g_uri_parse_scheme(url.c_str());
  log_.systemLog(std::string("[url] could not open a ") +
                 (scheme ? scheme : "(no scheme)") + " link: " +
                 (error ? g_quark_to_string(error->domain) + std::string(" ") +
                              std::to_string(error->code)
                        : std::string("?")));
  g_free(scheme);
  g_clear_error(&error);
  return false;
}

}  // namespace zen
