/*
 * Posts a JSON body without blocking, through one libsoup session, and tells a callback whether
 * the answer had a 2xx status. Endpoints other than https or http on the local host get false
 * without a request. A send under way holds a weak handle on the sender, which lets a late
 * completion drop its callback.
 */
#include "linux/soup_report_sender.h"

#include <libsoup/soup.h>

#include <string_view>

namespace zen {

namespace {

constexpr unsigned kTimeoutSeconds = 30;

struct Pending {
  std::weak_ptr<bool> senderAlive;
  OnceCallback<void(bool)> done;
};

void onSent(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the Pending that send() allocated, so it is freed on every path.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  auto* session = SOUP_SESSION(source);
  GError* error = nullptr;
  GBytes* body = soup_session_send_and_read_finish(session, result, &error);
  SoupMessage* message = soup_session_get_async_result_message(session, result);
  // Without an answer from the server the status is 0, which the range test below reports as
  // false.
  const unsigned status = message ? soup_message_get_status(message) : 0;
  if (body) g_bytes_unref(body);
  if (error) g_error_free(error);
  // After the sender went, the send was cancelled and no one waits for it.
  if (!pending->senderAlive.expired()) {
    std::move(pending->done)(status >= 200 && status < 300);
  }
}

}  // namespace

SoupReportSender::SoupReportSender()
    : session_(soup_session_new_with_options(
          "timeout", kTimeoutSeconds, "user-agent", "zentrio", nullptr)) {}

SoupReportSender::~SoupReportSender() {
  // Sends still under way end with their callbacks unrun: the owner is
  // going, and so is whatever they would answer.
  alive_.reset();
  soup_session_abort(session_);
  g_object_unref(session_);
}

bool SoupReportSender::mayPostTo(const std::string& endpoint) {
  GUri* uri = g_uri_parse(endpoint.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const std::string_view scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const std::string_view hostName = host ? host : "";
  const bool ok =
      !hostName.empty() && g_uri_get_userinfo(uri) == nullptr &&
      (scheme == "https" ||
       (scheme == "http" && (hostName == "127.0.0.1" || hostName == "::1" ||
                             hostName == "localhost")));
  g_uri_unref(uri);
  return ok;
}

void SoupReportSender::send(const std::string& endpoint,
                            const std::string& json,
                            OnceCallback<void(bool)> done) {
  SoupMessage* message = mayPostTo(endpoint)
                             ? soup_message_new("POST", endpoint.c_str())
                             : nullptr;
  if (!message) {
    // This runs `done` before send() returns, unlike the later outcomes, so callers must be ready
    // for both.
    std::move(done)(false);
    return;
  }
  // A redirect would carry the body to a place never checked.
  soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
  GBytes* body = g_bytes_new(json.data(), json.size());
  soup_message_set_request_body_from_bytes(message, "application/json", body);
  g_bytes_unref(body);
  soup_session_send_and_read_async(session_, message, G_PRIORITY_DEFAULT,
                                   nullptr, &onSent,
                                   new Pending{alive_, std::move(done)});
  g_object_unref(message);
}

}  // namespace zen
