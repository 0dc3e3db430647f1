// The share plug-in through the real host on Xvfb: a file shown in the
// file manager standing in on the session bus, a text on the X clipboard
// with its notice, and what cannot be shared refused.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/method_codec.h"
#include "tests/ui/bus_service.h"
#include "tests/ui/notification_server.h"
#include "tests/ui/ui_host.h"
#include "tests/ui/window_fixture.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodError;
using engine::MethodReply;
using testing::BridgeClient;
using ::testing::ElementsAre;
using testing::eventually;
using ::testing::HasSubstr;
using testing::WindowTest;

constexpr char kChannel[] = "dev.fluttercommunity.plus/share";

// The desktop's file manager on the test's session bus: it records the
// URIs each ShowItems asks it to show.
class FileManagerStandIn {
 public:
  explicit FileManagerStandIn(const std::string& busAddress) {
    // The unary plus turns the captureless lambda into a plain function pointer, so the object
    // reaches it through data, which is the this handed to BusService below. The null entries
    // leave property reads and writes without a handler.
    static const GDBusInterfaceVTable kTable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*,
            const gchar* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FileManagerStandIn*>(data);
          // An invocation has to be answered once on each way out of the handler, or the caller
          // waits until its own timeout; hence an error reply here and not a bare return.
          if (g_strcmp0(method, "ShowItems") != 0) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
            return;
          }
          GVariantIter* uris = nullptr;
          // The format is an array of strings and then one string; the null skips the second. The
          // iterator is allocated by this call and freed below.
          g_variant_get(parameters, "(ass)", &uris, nullptr);
          std::vector<std::string> shown;
          // "&s" lends a pointer into the message, so emplace_back makes the copy that outlives
          // it.
          const gchar* uri = nullptr;
          while (g_variant_iter_next(uris, "&s", &uri)) shown.emplace_back(uri);
          g_variant_iter_free(uris);
          {
            std::lock_guard lock(self->mutex_);
            self->shown_.push_back(std::move(shown));
          }
          // Answered only after recording: the test reads shown() straight after the host's reply,
          // without polling, so the entry must already be there.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    service_ = std::make_unique<testing::BusService>(
        busAddress, kXml, "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", &kTable, this);
  }

  // Tests poll this before they let the host look for the name; a share made earlier could find no
  // file manager.
  bool serving() const { return service_->owned(); }
  // Each ShowItems' URIs, in the order they came.
  std::vector<std::vector<std::string>> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // GDBus checks a call's arguments against this signature before the handler runs, so it must
  // agree with the "(ass)" unpacked above.
  static constexpr char kXml[] = R"xml(<node>
 <interface name="org.freedesktop.FileManager1">
  <method name="ShowItems">
   <arg type="as" direction="in"/><arg type="s" direction="in"/>
  </method>
 </interface>
</node>)xml";

  // Guards shown_, which the service's handler writes and the test thread reads.
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> shown_;
  // Last: it serves with the members above, and goes first.
  std::unique_ptr<testing::BusService> service_;
};

// The desktop portal's "open with" chooser on the test's session bus: it
// records the file each OpenFile hands it (by its descriptor) and whether
// the person is asked, then answers as the person would: `response` 0
// chose an application, 1 closed the chooser; kNeverAnswers, never.
class PortalStandIn {
 public:
  // Compared in the handler only; it returns before the signal, so this number is never sent as a
  // response.
  static constexpr uint32_t kNeverAnswers = 99;
  PortalStandIn(const std::string& busAddress, uint32_t response)
      : response_(response) {
    static const GDBusInterfaceVTable kTable = {
        +[](GDBusConnection* bus, const gchar* sender, const gchar*,
            const gchar*, const gchar*, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<PortalStandIn*>(data);
          // An "h" argument is not a descriptor but an index into the list of descriptors that
          // travels with the message; -1 stands until it is read.
          gint32 index = -1;
          GVariant* options = nullptr;
          g_variant_get(parameters, "(&sh@a{sv})", nullptr, &index, &options);
          // g_variant_lookup leaves its output alone when the key is absent, so a call without
          // "ask" counts as not asking, and one without a token gets "t".
          gboolean ask = FALSE;
          const gchar* token = "t";
          g_variant_lookup(options, "ask", "b", &ask);
          g_variant_lookup(options, "handle_token", "&s", &token);
          GUnixFDList* fds = g_dbus_message_get_unix_fd_list(
              g_dbus_method_invocation_get_message(invocation));
          // g_unix_fd_list_get returns a duplicate that belongs to the caller, which is why it is
          // closed below; it gives -1 for a bad index.
          const int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
          std::string file;
          if (fd >= 0) {
            // The call carries no path, only an open file; the link under /proc/self/fd gives the
            // path back, so it must be read before the close.
            file = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
            close(fd);
          }
          // The request path is built from the caller's unique name without its colon and with
          // dots as underscores, since an object path allows no dots: ":1.42" with token "t" ends
          // in "/1_42/t". The caller can work out the same path and listen on it beforehand.
          std::string unique = sender + 1;
          for (char& c : unique) {
            if (c == '.') c = '_';
          }
          const std::string handle =
              "/org/freedesktop/portal/desktop/request/" + unique + "/" + token;
          {
            // Recorded before the reply and the signal, so whoever has seen either can rely on
            // offered() holding this file.
            std::lock_guard lock(self->mutex_);
            self->offered_.push_back({file, ask != FALSE});
          }
          // token may point into options, so this waits until handle has been built from it.
          g_variant_unref(options);
          g_dbus_method_invocation_return_value(
              invocation, g_variant_new("(o)", handle.c_str()));
          // The caller has its handle by now but no outcome, which leaves the request pending for
          // as long as the portal lives.
          if (self->response_ == kNeverAnswers) return;
          // Sent to the caller alone, on the handle's path. The results dictionary is empty; the
          // response number carries the whole outcome.
          g_dbus_connection_emit_signal(
              bus, sender, handle.c_str(), "org.freedesktop.portal.Request",
              "Response",
              g_variant_new(
                  "(u@a{sv})", self->response_,
                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
              nullptr);
        },
        nullptr,
        nullptr,
        {}};
    service_ = std::make_unique<testing::BusService>(
        busAddress, kXml, "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Desktop", &kTable, this);
  }

  struct Offer {
    // Empty when the call brought no usable descriptor.
    std::string file;
    bool ask = false;
  };
  bool serving() const { return service_->owned(); }
  std::vector<Offer> offered() const {
    std::lock_guard lock(mutex_);
    return offered_;
  }

 private:
  static constexpr char kXml[] = R"xml(<node>
 <interface name="org.freedesktop.portal.OpenURI">
  <method name="OpenFile">
   <arg type="s" direction="in"/><arg type="h" direction="in"/>
   <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
  </method>
 </interface>
</node>)xml";

  // Set before the service starts and constant after, so the handler reads it without the lock.
  const uint32_t response_;
  mutable std::mutex mutex_;
  std::vector<Offer> offered_;
  // Last: it serves with the members above, and goes first.
  std::unique_ptr<testing::BusService> service_;
};

// Gives an empty string when GLib cannot convert the path, for instance a relative one.
std::string fileUri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

TEST_F(WindowTest, ShareShowsFilesCopiesTextAndRefusesWhatIsNoFile) {
  testing::NotificationServer notices(host_->bus().address());
  auto files = std::make_unique<FileManagerStandIn>(host_->bus().address());
  ASSERT_TRUE(eventually([&] { return notices.serving(); }));
  ASSERT_TRUE(eventually([&] { return files->serving(); }));
  startAndWaitForThePage();
  BridgeClient interface(host_->bridgeUrl());
  ASSERT_TRUE(interface.ok());

  // A name a shell would split, and a character a URI escapes.
  const std::string report = scratch_ + "/tunnel report #1.txt";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // share is sent.
  std::ofstream(report) << "up 3 days\n";
  // Paths take precedence: the text sent along does not turn this into a copy.
  EXPECT_EQ(methodCall(interface, kChannel, "share",
                       EncodableMap{{"paths", EncodableList{report}},
                                    {"mimeTypes", EncodableList{"text/plain"}},
                                    {"text", "not this"}}),
            MethodReply(EncodableValue("Show in Folder")))
      << host_->stderrText();
  EXPECT_THAT(files->shown(), ElementsAre(ElementsAre(fileUri(report))));
  // Pins the escaping itself, since the expectation above is built with the same helper: a space
  // becomes %20 and # becomes %23.
  EXPECT_THAT(fileUri(report), HasSubstr("tunnel%20report%20%231.txt"));

  // The escapes are the UTF-8 bytes of é, so the text also proves that more than ASCII survives
  // the clipboard.
  const std::string invite = "zentrio invite: 42 \xc3\xa9t\xc3\xa9";
  EXPECT_EQ(methodCall(interface, kChannel, "share",
                       EncodableMap{{"text", invite}, {"subject", "Invite"}}),
            MethodReply(EncodableValue("Copy")));
  EXPECT_TRUE(eventually([&] {
    return host_->xTool("clipboard", std::vector<std::string>{}) == invite;
  })) << host_->xTool("clipboard", std::vector<std::string>{});
  // Has to be an ASSERT: back() on an empty list below would be undefined.
  ASSERT_TRUE(eventually([&] { return !notices.notices().empty(); }))
      << host_->stderrText();
  EXPECT_EQ(notices.notices().back().summary, "Copied to the clipboard");
  EXPECT_EQ(notices.notices().back().body, "Invite");

  // Only readable regular files that exist; nothing reaches the desktop.
  fs::create_directories(scratch_ + "/folder");
  const std::string unreadable = scratch_ + "/secret.txt";
  std::ofstream(unreadable) << "x";
  fs::permissions(unreadable, fs::perms::none);
  // Root can read a file whatever its mode, so under root the unreadable file is no case for
  // refusal and stays off the list.
  const bool root = access(unreadable.c_str(), R_OK) == 0;
  std::vector<std::string> refused = {scratch_ + "/missing.txt",
                                      scratch_ + "/folder"};
  if (!root) refused.push_back(unreadable);
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    // Each bad path travels with the good report, so one bad file must refuse the whole share, and
    // the message must name the bad one.
    const MethodReply answer =
        methodCall(interface, kChannel, "share",
                   EncodableMap{{"paths", EncodableList{report, path}}});
    const auto* error = std::get_if<MethodError>(&answer);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, "error");
    EXPECT_THAT(error->message.value_or(""), HasSubstr(path));
  }
  // Still the single call from the first share: the good report was not shown on its own either.
  EXPECT_EQ(files->shown().size(), 1u);

  // Without a file manager, the portal's chooser is offered each file; the
  // person chooses, or closes it.
  files.reset();
  const std::string other = scratch_ + "/other.txt";
  std::ofstream(other) << "x";
  // With 0 both files are offered and the answer is "Open With"; with 1 closing the first chooser
  // ends the share, so only one offer is made and the answer is empty.
  for (const uint32_t response : {0u, 1u}) {
    SCOPED_TRACE(response);
    PortalStandIn portal(host_->bus().address(), response);
    ASSERT_TRUE(eventually([&] { return portal.serving(); }));
    EXPECT_EQ(methodCall(interface, kChannel, "share",
                         EncodableMap{{"paths", EncodableList{report, other}}}),
              MethodReply(EncodableValue(response == 0 ? "Open With" : "")));
    const auto offered = portal.offered();
    ASSERT_EQ(offered.size(), response == 0 ? 2u : 1u);
    EXPECT_EQ(offered[0].file, report);
    EXPECT_TRUE(offered[0].ask);
    if (response == 0) {
      EXPECT_EQ(offered[1].file, other);
    }
  }

  // A portal that leaves the bus before the person answered: the call is
  // answered all the same.
  {
    auto portal = std::make_unique<PortalStandIn>(host_->bus().address(),
                                                  PortalStandIn::kNeverAnswers);
    ASSERT_TRUE(eventually([&] { return portal->serving(); }));
    // Sent by hand because methodCall returns only with the reply, and the portal has to vanish in
    // between. The fresh id ties the later reply to this call.
    const int64_t id = ++nextId_;
    interface.send(engine::encodeFrame(
        {engine::FrameKind::kInterfaceCall, id, kChannel,
         engine::StandardMethodCodec::encodeMethodCall(
             {"share", EncodableMap{{"paths", EncodableList{report}}}})}));
    // Dropping the portal before its offer is recorded could mean the host never reached it, which
    // is the last case below and not this one.
    ASSERT_TRUE(eventually([&] { return !portal->offered().empty(); }));
    portal.reset();
    auto frame = nextReply(interface);
    ASSERT_TRUE(frame && frame->id == id);
    auto reply = engine::StandardMethodCodec::decodeEnvelope(frame->bytes);
    ASSERT_TRUE(reply.ok());
    const auto* error = std::get_if<MethodError>(&reply.value());
    ASSERT_TRUE(error);
    EXPECT_THAT(error->message.value_or(""), HasSubstr("went away"));
  }

  // Neither a file manager nor a portal: a clear error.
  const MethodReply answer =
      methodCall(interface, kChannel, "share",
                 EncodableMap{{"paths", EncodableList{report}}});
  const auto* error = std::get_if<MethodError>(&answer);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "error");
  EXPECT_THAT(error->message.value_or(""), HasSubstr("No file manager"));
}

}  // namespace
}  // namespace zen
