#include "packet_tunnel/nm_connection_reader.h"

#include <cstring>

#include "packet_tunnel/nm_plugin_interface.h"

namespace zen::nm_vpn {
namespace {

// The variant at the read position, when it holds a{ss}; skipped otherwise.
int readStringMap(sd_bus_message* m, std::map<std::string, std::string>* out) {
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, nullptr, &contents);
  if (r < 0) return r;
  if (!contents || std::strcmp(contents, "a{ss}") != 0) {
    return sd_bus_message_skip(m, "v");
  }
  r = sd_bus_message_enter_container(m, 'v', "a{ss}");
  if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{ss}");
  const char* key = nullptr;
  const char* value = nullptr;
  while (r >= 0 && (r = sd_bus_message_read(m, "{ss}", &key, &value)) > 0) {
    (*out)[key] = value;
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r >= 0) r = sd_bus_message_exit_container(m);
  return r;
}

// The vpn setting's items (a{sv}) at the read position.
int readSetting(sd_bus_message* m, VpnSetting* setting) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    r = sd_bus_message_read(m, "s", &key);
    if (r < 0) break;
    if (std::strcmp(key, kVpnData) == 0) {
      r = readStringMap(m, &setting->data);
    } else if (std::strcmp(key, kVpnSecrets) == 0) {
      r = readStringMap(m, &setting->secrets);
    } else {
      r = sd_bus_message_skip(m, "v");
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  return r;
}

// The connection setting's items (a{sv}) at the read position: its
// permissions, when they are an array of strings.
int readPermissions(sd_bus_message* m, std::vector<std::string>* permissions) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    r = sd_bus_message_read(m, "s", &key);
    if (r < 0) break;
    const char* contents = nullptr;
    if (std::strcmp(key, kConnectionPermissions) == 0 &&
        sd_bus_message_peek_type(m, nullptr, &contents) >= 0 && contents &&
        std::strcmp(contents, "as") == 0) {
      r = sd_bus_message_enter_container(m, 'v', "as");
      if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "s");
      const char* entry = nullptr;
      while (r >= 0 && (r = sd_bus_message_read(m, "s", &entry)) > 0) {
        permissions->emplace_back(entry);
      }
      if (r >= 0) r = sd_bus_message_exit_container(m);
      if (r >= 0) r = sd_bus_message_exit_container(m);
    } else {
      r = sd_bus_message_skip(m, "v");
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  return r;
}

}  // namespace

int readVpnSetting(sd_bus_message* message, std::optional<VpnSetting>* setting,
                   std::vector<std::string>* permissions) {
  setting->reset();
  if (permissions) permissions->clear();
  int r = sd_bus_message_enter_container(message, 'a', "{sa{sv}}");
  while (r >= 0 &&
         (r = sd_bus_message_enter_container(message, 'e', "sa{sv}")) > 0) {
    const char* name = nullptr;
    r = sd_bus_message_read(message, "s", &name);
    if (r < 0) break;
    if (std::strcmp(name, kVpnSetting) == 0) {
      r = readSetting(message, &setting->emplace());
    } else if (permissions && std::strcmp(name, kConnectionSetting) == 0) {
      r = readPermissions(message, permissions);
    } else {
      r = sd_bus_message_skip(message, "a{sv}");
    }
    if (r >= 0) r = sd_bus_message_exit_container(message);
  }
  if (r >= 0) r = sd_bus_message_exit_container(message);
  return r < 0 ? r : 0;
}

}  // namespace zen::nm_vpn
