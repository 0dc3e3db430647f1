// A polkit authentication agent of the rig's own, standing for the person
// at the seat. It registers for the login session it runs in, writes the
// action of each prompt it gets as a line of /run/zen-rig/prompts, and
// answers as /run/zen-rig/agent-answer says: "approve" (as root, the
// administrator polkit offers), "cancel" (the dialog dismissed) or "never"
// (the dialog left open: no answer at all). Each prompt polkit takes back
// is a line of /run/zen-rig/cancels. Prints
// "registered" each time polkit knows it (again after polkitd restarted,
// as a desktop's agent does); runs until SIGTERM.
#include <signal.h>
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr char kAuthority[] = "org.freedesktop.PolicyKit1";
constexpr char kAuthorityPath[] = "/org/freedesktop/PolicyKit1/Authority";
constexpr char kAuthorityInterface[] = "org.freedesktop.PolicyKit1.Authority";
constexpr char kAgentPath[] = "/org/zentrio/RigAgent";

volatile sig_atomic_t gStop = 0;
sd_bus* gResponder = nullptr;  // a second connection, for the response

std::string answer() {
  std::ifstream in("/run/zen-rig/agent-answer");
  std::string word;
  in >> word;
  return word.empty() ? "approve" : word;
}

int onBegin(sd_bus_message* m, void*, sd_bus_error*) {
  const char* action = nullptr;
  const char* message = nullptr;
  const char* icon = nullptr;
  const char* cookie = nullptr;
  int r = sd_bus_message_read(m, "sss", &action, &message, &icon);
  if (r >= 0) r = sd_bus_message_skip(m, "a{ss}");
  if (r >= 0) r = sd_bus_message_read(m, "s", &cookie);
  if (r < 0) return r;
  std::ofstream("/run/zen-rig/prompts", std::ios::app) << action << "\n";
  if (answer() == "never") {
    // Held, never answered: the dialog stays up until polkit takes it back.
    sd_bus_message_ref(m);
    return 1;
  }
  if (answer() == "cancel") {
    return sd_bus_reply_method_errorf(
        m, "org.freedesktop.PolicyKit1.Error.Cancelled",
        "The rig dismissed the dialog.");
  }
  sd_bus_error error{};  // SD_BUS_ERROR_NULL
  r = sd_bus_call_method(gResponder, kAuthority, kAuthorityPath,
                         kAuthorityInterface, "AuthenticationAgentResponse2",
                         &error, nullptr, "us(sa{sv})", 0u, cookie, "unix-user",
                         1, "uid", "u", 0u);
  if (r < 0) {
    std::fprintf(stderr, "agent: response refused: %s\n",
                 error.message ? error.message : std::strerror(-r));
  }
  sd_bus_error_free(&error);
  return sd_bus_reply_method_return(m, "");
}

int onCancel(sd_bus_message* m, void*, sd_bus_error*) {
  const char* cookie = nullptr;
  if (sd_bus_message_read(m, "s", &cookie) >= 0) {
    std::ofstream("/run/zen-rig/cancels", std::ios::app) << cookie << "\n";
  }
  return sd_bus_reply_method_return(m, "");
}

const char* gSession = nullptr;

bool registerAgent(sd_bus* bus) {
  sd_bus_error error{};  // SD_BUS_ERROR_NULL
  const int r = sd_bus_call_method(
      bus, kAuthority, kAuthorityPath, kAuthorityInterface,
      "RegisterAuthenticationAgent", &error, nullptr, "(sa{sv})ss",
      "unix-session", 1, "session-id", "s", gSession, "C", kAgentPath);
  if (r < 0) {
    std::fprintf(stderr, "agent: not registered: %s\n",
                 error.message ? error.message : "?");
  } else {
    std::printf("registered\n");
    std::fflush(stdout);
  }
  sd_bus_error_free(&error);
  return r >= 0;
}

// A new polkitd knows no agent: register again.
int onOwnerChanged(sd_bus_message* m, void*, sd_bus_error*) {
  const char* name = nullptr;
  const char* before = nullptr;
  const char* after = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 && after &&
      after[0] != '\0' && std::strcmp(name, kAuthority) == 0) {
    registerAgent(sd_bus_message_get_bus(m));
  }
  return 0;
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("BeginAuthentication", "sssa{ss}sa(sa{sv})", "", onBegin,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CancelAuthentication", "s", "", onCancel,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: auth_agent SESSION-ID\n");
    return 2;
  }
  signal(SIGTERM, [](int) { gStop = 1; });
  gSession = argv[1];
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0 || sd_bus_open_system(&gResponder) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, kAgentPath,
                               "org.freedesktop.PolicyKit1.AuthenticationAgent",
                               kVtable, nullptr) < 0 ||
      sd_bus_match_signal(bus, nullptr, "org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameOwnerChanged", onOwnerChanged, nullptr) < 0) {
    std::fprintf(stderr, "agent: no system bus\n");
    return 1;
  }
  if (!registerAgent(bus)) return 1;
  while (!gStop) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    sd_bus_wait(bus, uint64_t{200} * 1000);
  }
  sd_bus_flush_close_unref(bus);
  sd_bus_flush_close_unref(gResponder);
  return 0;
}
