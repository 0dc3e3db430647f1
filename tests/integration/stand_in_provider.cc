// A stand-in for the user's provider that misbehaves as the file "mode"
// beside it says: "silent" listens and never greets, "garbage" greets with
// a broken frame, "stubborn" says it is up and never reads again,
// "hangs-up" says it is up and closes its end once the file "go" is beside
// it (then makes "closed"), "older" greets with another wire version as up
// and ends on a stop ("older-waiting" the same, as waiting for a start),
// "stranger" listens as another user (run as root), "exits" fails before it
// detaches, "dies" takes one host and ends without a word, "stopping" greets
// as stopping and ends, "ending" greets as up, says it is stopping without
// reading and ends (as a provider does that another host's "off" reached
// first); these three leave "died", and with a file "real" beside it naming a
// provider, each is that provider once "died" is there. It takes the
// provider's arguments and
// ends when its socket goes, or after a minute. With
// `--client PATH` it is a client instead: it connects to PATH and prints
// "greeted" when anything comes back within a second, "refused" otherwise.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "packet_tunnel/provider_wire.h"

namespace {

namespace wire = zen::provider_wire;

void sendAll(int fd, const std::vector<uint8_t>& bytes) {
  (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

}  // namespace

int client(const char* path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  uint8_t byte = 0;
  pollfd ready{fd, POLLIN, 0};
  const bool greeted =
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      poll(&ready, 1, 1000) == 1 && recv(fd, &byte, 1, 0) == 1;
  std::puts(greeted ? "greeted" : "refused");
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--client") == 0) {
    return client(argv[2]);
  }
  std::string folder, name;
  bool detach = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--detach") detach = true;
    if (flag == "--folder" && i + 1 < argc) folder = argv[i + 1];
    if (flag == "--name" && i + 1 < argc) name = argv[i + 1];
  }
  std::string mode;
  const std::string self = argv[0];
  std::ifstream(self.substr(0, self.rfind('/')) + "/mode") >> mode;
  if (mode == "exits") return 3;
  const std::string here = self.substr(0, self.rfind('/'));
  std::string real;
  std::ifstream(here + "/real") >> real;
  if (!real.empty() && access((here + "/died").c_str(), F_OK) == 0) {
    argv[0] = real.data();
    execv(argv[0], argv);
    return 1;
  }
  if (detach) {
    setsid();
    if (fork() != 0) _exit(0);
  }
  const std::string path = folder + "/" + name;
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Found under its name only once it listens, as the provider is.
  const std::string own = folder + "/." + name + ".stand-in";
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", own.c_str());
  unlink(own.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
      0) {
    return 1;
  }
  // Credentials (the effective user's) are taken when it listens.
  const bool stranger = mode == "stranger";
  if (stranger && (chmod(own.c_str(), 0777) != 0 || seteuid(65534) != 0)) {
    return 1;
  }
  if (listen(listener, 4) != 0 || (stranger && seteuid(0) != 0) ||
      rename(own.c_str(), path.c_str()) != 0) {
    return 1;
  }
  struct stat bound {};
  stat(path.c_str(), &bound);
  for (int tick = 0; tick < 600; ++tick) {
    struct stat now {};
    if (stat(path.c_str(), &now) != 0 || now.st_ino != bound.st_ino) break;
    pollfd ready{listener, POLLIN, 0};
    if (poll(&ready, 1, 100) != 1) continue;
    const int host = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (host < 0) continue;
    if (mode == "garbage") sendAll(host, {0, 0, 0, 0});
    if (mode == "dies" || mode == "stopping" || mode == "ending") {
      if (mode == "stopping")
        sendAll(host, wire::encodeHello(wire::kVersion, 5));
      if (mode == "ending") {
        sendAll(host, wire::encodeHello(wire::kVersion, 3));
        sendAll(host, wire::encodeStatus(5));
      }
      std::ofstream(here + "/died").close();
      unlink(path.c_str());
      return 0;
    }
    if (mode == "stubborn" || mode == "stranger" || mode == "hangs-up") {
      sendAll(host, wire::encodeHello(wire::kVersion, 3));
    }
    if (mode == "hangs-up") {
      while (access((here + "/go").c_str(), F_OK) != 0) usleep(10000);
      close(host);
      std::ofstream(here + "/closed").close();
    }
    if (mode == "older" || mode == "older-waiting") {
      sendAll(host,
              wire::encodeHello(wire::kVersion + 7, mode == "older" ? 3 : 1));
      wire::FrameReader reader;
      uint8_t buffer[4096];
      for (ssize_t n; (n = recv(host, buffer, sizeof buffer, 0)) > 0;) {
        reader.append(std::span(buffer, static_cast<size_t>(n)));
        while (auto frame = reader.next()) {
          if (frame->kind == wire::Kind::kStop) {
            unlink(path.c_str());
            return 0;
          }
        }
      }
    }
    // Kept open, never read again.
  }
  return 0;
}
