#include "tests/integration/private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace zen::testing {

PrivateBus::PrivateBus(const std::string& helperPath,
                       const std::map<std::string, std::string>& helperEnv,
                       const std::string& sandboxRoot,
                       const std::string& output) {
  char pattern[] = "/tmp/zen-bus-XXXXXX";
  dir_ = mkdtemp(pattern);
  // Other users reach it too, as they reach the system bus it stands for.
  ::chmod(dir_.c_str(), 0755);
  const std::string services = dir_ + "/services";
  ::mkdir(services.c_str(), 0700);
  std::string sandboxDirs;
  if (!sandboxRoot.empty()) {
    const std::string services =
        sandboxRoot + "/usr/local/share/dbus-1/system-services";
    const std::string policies = sandboxRoot + "/etc/dbus-1/system.d";
    std::filesystem::create_directories(services);
    std::filesystem::create_directories(policies);
    sandboxDirs = "  <servicedir>" + services + "</servicedir>\n" +
                  "  <includedir>" + policies + "</includedir>\n";
  }
  std::ofstream(dir_ + "/bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
         "Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path="
      << dir_ << "/bus</listen>\n"
      << "  <servicedir>" << services << "</servicedir>\n"
      << sandboxDirs
      << "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
  address_ = "unix:path=" + dir_ + "/bus";
  if (!helperPath.empty()) {
    std::ofstream(services + "/com.zentrio.mac.helper.service")
        << "[D-BUS Service]\nName=com.zentrio.mac.helper\nExec=" << helperPath
        << "\n";
  }

  int ready[2];
  if (pipe(ready) != 0) throw std::runtime_error("pipe");
  daemon_ = fork();
  if (daemon_ == 0) {
    // The helper inherits the daemon's environment when it is activated.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    setenv("ZEN_HELPER_TEST_BUS", "1", 1);
    for (const auto& [key, value] : helperEnv) {
      setenv(key.c_str(), value.c_str(), 1);
    }
    dup2(ready[1], 3);
    if (!output.empty()) {
      const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
    }
    const std::string config = "--config-file=" + dir_ + "/bus.conf";
    execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork",
           "--print-address=3", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  // The daemon prints its address once it listens.
  char buffer[512];
  const ssize_t n = read(ready[0], buffer, sizeof buffer);
  close(ready[0]);
  if (n <= 0) throw std::runtime_error("dbus-daemon did not start");
}

PrivateBus::~PrivateBus() {
  const pid_t helper = ownerPid("com.zentrio.mac.helper");
  if (helper > 0) kill(helper, SIGKILL);
  if (daemon_ > 0) {
    kill(daemon_, SIGTERM);
    waitpid(daemon_, nullptr, 0);
  }
  std::vector<std::string> files = {"/bus.conf", "/bus",
                                    "/services/com.zentrio.mac.helper.service"};
  for (const auto& f : files) ::unlink((dir_ + f).c_str());
  ::rmdir((dir_ + "/services").c_str());
  ::rmdir(dir_.c_str());
}

void PrivateBus::killDaemon() {
  if (daemon_ <= 0) return;
  kill(daemon_, SIGKILL);
  waitpid(daemon_, nullptr, 0);
  daemon_ = -1;
}

pid_t PrivateBus::ownerPid(const std::string& name) const {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return -1;
  sd_bus_set_address(bus, address_.c_str());
  sd_bus_set_bus_client(bus, 1);
  pid_t pid = -1;
  if (sd_bus_start(bus) >= 0) {
    sd_bus_message* reply = nullptr;
    uint32_t value = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                           nullptr, &reply, "s", name.c_str()) >= 0 &&
        sd_bus_message_read(reply, "u", &value) >= 0) {
      pid = static_cast<pid_t>(value);
    }
    sd_bus_message_unref(reply);
  }
  sd_bus_flush_close_unref(bus);
  return pid;
}

}  // namespace zen::testing

namespace zen::testing {

std::optional<bool> PrivateBus::helperUp() const {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return std::nullopt;
  sd_bus_set_address(bus, address_.c_str());
  sd_bus_set_bus_client(bus, 1);
  std::optional<bool> up;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  if (sd_bus_start(bus) >= 0 &&
      sd_bus_message_new_method_call(
          bus, &call, "com.zentrio.mac.helper", "/com/zentrio/mac/helper",
          "com.zentrio.mac.helper.ZENHelperProtocol", "GetStatus") >= 0) {
    sd_bus_message_set_auto_start(call, 0);
    int value = 0;
    if (sd_bus_call(bus, call, 0, nullptr, &reply) >= 0 &&
        sd_bus_message_read(reply, "b", &value) >= 0) {
      up = value != 0;
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return up;
}

}  // namespace zen::testing
