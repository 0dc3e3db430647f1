// The WebKit settings of the host's views: what the interface's page needs
// and nothing more, so that the window costs little memory and few
// wake-ups (bench/README.md has what each saves). Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace zen {

// In main, before any thread starts (it sets the environment that WebKit's
// processes read).
void applyHostWebKitEnvironment();
// Before the context's first view is made.
void applyHostWebContextSettings(WebKitWebContext* context);
void applyHostWebViewSettings(WebKitWebView* view);

}  // namespace zen
