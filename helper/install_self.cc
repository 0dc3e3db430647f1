#include "helper/install_self.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr char kProgram[] = "/usr/local/libexec/zentrio/com.zentrio.mac.helper";
constexpr char kService[] =
    "/usr/local/share/dbus-1/system-services/com.zentrio.mac.helper.service";
constexpr char kPolicy[] = "/etc/dbus-1/system.d/com.zentrio.mac.helper.conf";

constexpr char kPolicyText[] =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration "
    "1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <policy user=\"root\">\n"
    "    <allow own=\"com.zentrio.mac.helper\"/>\n"
    "  </policy>\n"
    "  <policy context=\"default\">\n"
    "    <allow send_destination=\"com.zentrio.mac.helper\"\n"
    "           send_interface=\"com.zentrio.mac.helper.ZENHelperProtocol\"/>\n"
    "    <allow send_destination=\"com.zentrio.mac.helper\"\n"
    "           send_interface=\"org.freedesktop.DBus.Introspectable\"/>\n"
    "  </policy>\n"
    "</busconfig>\n";

int fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

// Writes `text` to `path` whole or not at all: a temporary file, then rename.
bool writeAtomically(const fs::path& path, const std::string& text,
                     fs::perms mode) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path temporary = path.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return false;
  }
  fs::permissions(temporary, mode, ec);
  if (ec) return false;
  fs::rename(temporary, path, ec);
  return !ec;
}

}  // namespace

int installSelf(const char* rootArgument) {
  const std::string root = rootArgument;
  if (root.empty() || root[0] != '/') return fail("The root must be absolute.");
  // Under pkexec the caller chose the arguments: a root-run install only
  // ever writes into the real system.
  if (geteuid() == 0 && std::getenv("PKEXEC_UID") && root != "/") {
    return fail("A privileged installation only installs into /.");
  }
  const std::string base = root == "/" ? "" : root;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("The helper cannot find its own program.");

  std::ifstream in(self, std::ios::binary);
  const std::string program((std::istreambuf_iterator<char>(in)),
                            std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return fail("The helper cannot read its own program.");
  const fs::perms executable = fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec;
  const fs::perms readable = fs::perms::owner_read | fs::perms::owner_write |
                             fs::perms::group_read | fs::perms::others_read;
  const std::string installed = base + kProgram;
  if (!writeAtomically(installed, program, executable)) {
    return fail("The helper could not be copied to " + installed + ".");
  }
  const std::string service =
      "[D-BUS Service]\nName=com.zentrio.mac.helper\n"
      "Exec=" +
      installed + "\nUser=root\n";
  if (!writeAtomically(base + kService, service, readable)) {
    return fail("The helper's activation file could not be written.");
  }
  if (!writeAtomically(base + kPolicy, kPolicyText, readable)) {
    return fail("The helper's bus policy could not be written.");
  }

  sd_bus* bus = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_open_system(&bus);
  if (r >= 0) {
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ReloadConfig", &error,
                           nullptr, "");
  }
  const std::string reason =
      error.message ? error.message : "the system bus is not reachable";
  sd_bus_error_free(&error);
  if (r >= 0) {
    // A helper still running the old program ends, so that the next call
    // starts the new one. None running is fine.
    sd_bus_message* exit = nullptr;
    if (sd_bus_message_new_method_call(
            bus, &exit, "com.zentrio.mac.helper", "/com/zentrio/mac/helper",
            "com.zentrio.mac.helper.ZENHelperProtocol", "ExitHelper") >= 0) {
      sd_bus_message_set_auto_start(exit, 0);
      sd_bus_call(bus, exit, 5ull * 1000 * 1000, nullptr, nullptr);
    }
    sd_bus_message_unref(exit);
  }
  sd_bus_flush_close_unref(bus);
  if (r < 0) return fail("The system bus could not reload: " + reason + ".");
  return 0;
}
