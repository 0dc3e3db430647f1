// ReportSender: hands one JSON document to a collection endpoint over
// HTTPS (crash reports, usage events). Main queue only; the answer comes
// on the main queue.
#pragma once

#include <string>

#include "base/once_callback.h"

namespace zen {

class ReportSender {
 public:
  virtual ~ReportSender() = default;
  // `done(true)` once the endpoint took it (a 2xx answer); false when it
  // could not be reached, refused it, or is not an https URL (http only to
  // this machine's loopback).
  virtual void send(const std::string& endpoint, const std::string& json,
                    OnceCallback<void(bool)> done) = 0;
};

}  // namespace zen
