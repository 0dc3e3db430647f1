// GioUrlOpener: URLs opened with the user's default application for their
// scheme, as GIO finds it (mimeapps.list, the desktop files' handlers).
// Main thread.
#pragma once

#include "platform/url_opener.h"

namespace zen {

class Log;

class GioUrlOpener final : public UrlOpener {
 public:
  explicit GioUrlOpener(Log& log) : log_(log) {}

  Verdict check(const std::string& url) const override;
  bool open(const std::string& url) override;

 private:
  Log& log_;
};

}  // namespace zen
