#include "helper/install_self.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "helper/embedded_files.h"
#include "linux/quiet_spawn.h"
#include "linux/sd_bus_ptr.h"
#include "linux/secure_files.h"
#include "platform/frozen_names.h"

namespace {

using zen::files::Opened;
using zen::files::UniqueFd;

struct Placed {
  const char* folder;  // relative to the root
  const char* name;
  mode_t mode;
};

constexpr Placed kProgram{"usr/local/libexec/zentrio", "com.zentrio.mac.helper",
                          0755};
constexpr Placed kService{"usr/local/share/dbus-1/system-services",
                          "com.zentrio.mac.helper.service", 0644};
constexpr Placed kPolicy{"etc/dbus-1/system.d", "com.zentrio.mac.helper.conf",
                         0644};
constexpr Placed kActions{"usr/share/polkit-1/actions",
                          "com.zentrio.helper.policy", 0644};

// The package's own helper: where it is, the package manager installs,
// replaces and removes the helper, and a second one beside it would stand
// in its way on the bus (the bus prefers /usr/local's activation file).
constexpr char kPackagedProgram[] =
    "usr/libexec/zentrio/com.zentrio.mac.helper";

// Never 126 or 127: pkexec reports a dismissed or refused authorization
// with those, and the host must tell them from a failed copy.
constexpr int kFailed = 1;

int fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return kFailed;
}

// Asks the bus to read the new activation file and policy, then asks a
// helper still running the old program to end, so the next call starts
// the new one. None running is fine.
std::optional<std::string> reloadBus() {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_system(&raw);
  zen::BusPtr bus(raw);
  zen::BusError error;
  if (r >= 0) {
    r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ReloadConfig", error.get(), nullptr, "");
  }
  if (r < 0) {
    return std::string("The system bus could not reload: ") +
           error.message("the system bus is not reachable") + ".";
  }
  sd_bus_message* exitRaw = nullptr;
  if (sd_bus_message_new_method_call(
          bus.get(), &exitRaw, zen::frozen::kHelperBusName,
          zen::frozen::kHelperObjectPath, zen::frozen::kHelperInterface,
          "ExitHelper") >= 0) {
    zen::BusMessagePtr exit(exitRaw);
    sd_bus_message_set_auto_start(exit.get(), 0);
    sd_bus_call(bus.get(), exit.get(), 5ull * 1000 * 1000, nullptr, nullptr);
  }
  return std::nullopt;
}

// Whether `path` belongs to a package of the real system, as dpkg-query
// says: only its "no path found" (status 1) means none, and without dpkg no
// package has it. A query that cannot run, is killed or fails otherwise
// (a database it cannot read) tells nothing: the reason, and nothing is
// written.
struct Ownership {
  bool owned = false;
  std::optional<std::string> unknown;
};

Ownership packageOwnership(const std::string& path) {
  constexpr char kDpkgQuery[] = "/usr/bin/dpkg-query";
  if (access(kDpkgQuery, X_OK) != 0) return {};
  pid_t pid = -1;
  const int r = zen::spawnQuiet(
      {kDpkgQuery, "--search", path},
      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}, -1, &pid);
  if (r != 0) {
    return {false,
            std::string("dpkg-query could not be run: ") + std::strerror(r)};
  }
  int status = 0;
  pid_t waited = 0;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited != pid) return {false, "dpkg-query could not be waited for"};
  if (WIFSIGNALED(status)) {
    return {false, "dpkg-query was killed by signal " +
                       std::to_string(WTERMSIG(status))};
  }
  switch (WIFEXITED(status) ? WEXITSTATUS(status) : -1) {
    case 0:
      return {true, std::nullopt};
    case 1:
      return {};
    default:
      return {false, "dpkg-query failed with status " +
                         std::to_string(WEXITSTATUS(status))};
  }
}

}  // namespace

int installSelf(const char* rootArgument) {
  umask(022);
  const std::string root = rootArgument;
  if (root.empty() || root[0] != '/') return fail("The root must be absolute.");
  // Under pkexec the caller chose the arguments: a root-run install only
  // ever writes into the real system.
  if (geteuid() == 0 && std::getenv("PKEXEC_UID") && root != "/") {
    return fail("A privileged installation only installs into /.");
  }
  // The running image itself, not a path looked up again: what is copied is
  // what pkexec ran.
  UniqueFd self(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!self.valid()) return fail("The helper cannot open its own program.");
  Opened rootFolder = zen::files::openTrusted(root, geteuid(), true);
  if (!rootFolder.ok()) {
    return fail("The helper cannot be installed under " + root + ": " +
                rootFolder.error);
  }
  const std::string base = root == "/" ? "" : root;
  const std::string program =
      base + "/" + kProgram.folder + "/" + kProgram.name;
  const std::string service =
      "[D-BUS Service]\nName=com.zentrio.mac.helper\nExec=" + program +
      "\nUser=root\n";
  const struct {
    const Placed& where;
    zen::files::Writer write;
  } files[] = {
      {kProgram, zen::files::copyWriter(self.get())},
      {kService, zen::files::bytesWriter(service)},
      {kPolicy, zen::files::bytesWriter(zen::helper::kBusPolicy)},
      {kActions, zen::files::bytesWriter(zen::helper::kPolkitActions)},
  };
  struct stat packaged {};
  if (fstatat(rootFolder.fd.get(), kPackagedProgram, &packaged,
              AT_SYMLINK_NOFOLLOW) == 0) {
    return fail(std::string("The package's helper is installed at /") +
                kPackagedProgram + ": the package manager replaces it.");
  }
  // A file of an installed package is never written over.
  if (root == "/") {
    for (const auto& file : files) {
      const std::string path =
          "/" + std::string(file.where.folder) + "/" + file.where.name;
      const Ownership ownership = packageOwnership(path);
      if (ownership.unknown) {
        return fail("Whether " + path +
                    " belongs to an installed package cannot be told: " +
                    *ownership.unknown + ".");
      }
      if (ownership.owned) {
        return fail(path + " belongs to an installed package.");
      }
    }
  }
  // Every folder is checked before anything is written: a refused one
  // leaves no half installation behind.
  std::vector<UniqueFd> folders;
  for (const auto& file : files) {
    Opened folder = zen::files::makeTrustedFolders(
        rootFolder.fd.get(), file.where.folder, geteuid());
    if (!folder.ok()) {
      return fail("The helper cannot be installed: " + folder.error);
    }
    folders.push_back(std::move(folder.fd));
  }
  for (size_t i = 0; i < std::size(files); ++i) {
    const Placed& where = files[i].where;
    if (auto error = zen::files::replaceFileAt(folders[i].get(), where.name,
                                               where.mode, files[i].write)) {
      return fail("/" + std::string(where.folder) + "/" + where.name +
                  " could not be written: " + *error);
    }
  }
  if (auto error = reloadBus()) return fail(*error);
  return 0;
}
