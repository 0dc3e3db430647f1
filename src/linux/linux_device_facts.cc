#include "linux/linux_device_facts.h"

#include <glib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace zen {
namespace {

std::string trimmed(std::string text) {
  const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(),
             text.end());
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
  return text;
}

// The value of a shell-style assignment: one quoted or bare word, with
// backslash escapes undone; none when its quotes do not close.
std::optional<std::string> unquote(const std::string& raw) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        out += c;
      }
    } else if (c == '\\' && i + 1 < raw.size()) {
      out += raw[++i];
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else {
        out += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      out += c;
    }
  }
  if (quote != 0) return std::nullopt;
  return out;
}

// "12", "22.04" or "3.18.4" as up to three numbers; what is not a number
// counts as 0.
void versionComponents(const std::string& version, DeviceDescription& d) {
  int64_t parts[3] = {0, 0, 0};
  std::istringstream in(version);
  std::string part;
  for (int i = 0; i < 3 && std::getline(in, part, '.'); ++i) {
    char* end = nullptr;
    const long long value = std::strtoll(part.c_str(), &end, 10);
    if (end != part.c_str() && value >= 0) parts[i] = value;
  }
  d.majorVersion = parts[0];
  d.minorVersion = parts[1];
  d.patchVersion = parts[2];
}

// "Lenovo" and "ThinkPad X1" make "Lenovo ThinkPad X1"; a name that already
// starts with its maker is kept as it is.
std::string withMaker(const std::string& maker, const std::string& name) {
  if (name.empty()) return maker;
  if (maker.empty() || name.rfind(maker, 0) == 0) return name;
  return maker + " " + name;
}

}  // namespace

LinuxDeviceFacts::LinuxDeviceFacts(std::string root) : root_(std::move(root)) {}

std::string LinuxDeviceFacts::read(const std::string& path) const {
  std::ifstream in(root_ + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::map<std::string, std::string> LinuxDeviceFacts::parseAssignments(
    const std::string& text) {
  std::map<std::string, std::string> entries;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = trimmed(line);
    if (line.empty() || line[0] == '#') continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    const std::string key = line.substr(0, equals);
    if (!std::all_of(key.begin(), key.end(), [](unsigned char c) {
          return std::isalnum(c) || c == '_';
        })) {
      continue;
    }
    if (auto value = unquote(line.substr(equals + 1))) entries[key] = *value;
  }
  return entries;
}

std::string LinuxDeviceFacts::applicationSpecificId(
    const std::string& machineId, const std::string& applicationId) {
  auto bytesOf =
      [](const std::string& hex) -> std::optional<std::vector<guint8>> {
    if (hex.size() != 32) return std::nullopt;
    std::vector<guint8> bytes(16);
    for (size_t i = 0; i < 16; ++i) {
      const int high = g_ascii_xdigit_value(hex[2 * i]);
      const int low = g_ascii_xdigit_value(hex[2 * i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      bytes[i] = static_cast<guint8>(high * 16 + low);
    }
    return bytes;
  };
  const auto key = bytesOf(machineId);
  const auto message = bytesOf(applicationId);
  if (!key || !message) return {};
  // HMAC-SHA256 keyed with the machine id over the application's id, its
  // first 16 bytes marked as a version-4 UUID.
  gchar* digest =
      g_compute_hmac_for_data(G_CHECKSUM_SHA256, key->data(), key->size(),
                              message->data(), message->size());
  auto id = *bytesOf(std::string(digest, 32));
  g_free(digest);
  id[6] = static_cast<guint8>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<guint8>((id[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-"
                "%02X%02X%02X%02X%02X%02X",
                id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8],
                id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
  return text;
}

DeviceDescription LinuxDeviceFacts::describe() const {
  DeviceDescription d;
  utsname names{};
  if (uname(&names) == 0) {
    d.systemName = names.sysname;
    d.arch = names.machine;
    d.kernelVersion =
        std::string(names.release) + " " + std::string(names.version);
  }
  // The name the user gave the machine, else its host name.
  d.computerName =
      parseAssignments(read("/etc/machine-info"))["PRETTY_HOSTNAME"];
  if (d.computerName.empty()) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) d.computerName = host;
  }
  auto release = parseAssignments(read("/etc/os-release"));
  if (release.empty()) release = parseAssignments(read("/usr/lib/os-release"));
  d.osRelease =
      release.count("PRETTY_NAME") ? release["PRETTY_NAME"] : release["NAME"];
  if (d.osRelease.empty()) d.osRelease = "Linux";
  versionComponents(release["VERSION_ID"], d);
  const std::string vendor = trimmed(read("/sys/class/dmi/id/sys_vendor"));
  const std::string product = trimmed(read("/sys/class/dmi/id/product_name"));
  // Some makers put the marketing name in the version ("ThinkPad X1 Carbon
  // Gen 9" beside "20XW0055GE"): the name for people prefers it.
  const std::string version =
      trimmed(read("/sys/class/dmi/id/product_version"));
  const bool versionIsAName =
      std::any_of(version.begin(), version.end(),
                  [](unsigned char c) { return std::isspace(c); });
  d.modelIdentifier = product;
  d.modelName = withMaker(vendor, versionIsAName ? version : product);
  if (d.modelIdentifier.empty()) {
    // Boards without DMI (most ARM machines) name themselves in the device
    // tree; its text ends with a NUL.
    std::string model = read("/sys/firmware/devicetree/base/model");
    model = trimmed(model.substr(0, model.find('\0')));
    d.modelIdentifier = model;
    d.modelName = model;
  }
  d.activeCPUs = std::max(0L, sysconf(_SC_NPROCESSORS_ONLN));
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) {
    d.memorySize = static_cast<int64_t>(pages) * pageSize;
  }
  const std::string khz =
      trimmed(read("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"));
  d.cpuFrequency = std::strtoll(khz.c_str(), nullptr, 10) * 1000;
  const std::string id =
      applicationSpecificId(trimmed(read("/etc/machine-id")), kApplicationId);
  if (!id.empty()) d.deviceId = id;
  return d;
}

}  // namespace zen
