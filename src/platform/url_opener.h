// UrlOpener: hands a URL to the application the user chose for its kind
// (the browser for web links, the mail program for mailto:). Main thread.
#pragma once

#include <string>

namespace zen {

class UrlOpener {
 public:
  enum class Verdict {
    kInvalid,    // not an absolute URL
    kNoHandler,  // no application takes its scheme
    kHandled,
  };

  virtual ~UrlOpener() = default;
  virtual Verdict check(const std::string& url) const = 0;
  // True when the application that takes it was started with it.
  virtual bool open(const std::string& url) = 0;
};

}  // namespace zen
