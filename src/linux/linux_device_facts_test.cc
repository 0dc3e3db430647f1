#include "linux/linux_device_facts.h"

#include <gtest/gtest.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace zen {
namespace {

namespace fs = std::filesystem;

TEST(LinuxDeviceFactsTest, AssignmentsAsTheShellReadsThem) {
  const auto entries = LinuxDeviceFacts::parseAssignments(
      "# a comment\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "NAME='single quoted'\n"
      "ID=debian\n"
      "  VERSION_ID=\"12\"  \n"
      "ESCAPED=\"say \\\"hi\\\" \\$HOME\"\n"
      "UNCLOSED=\"no end\n"
      "=no key\n"
      "BAD KEY=x\n"
      "no assignment\n"
      "EMPTY=\n");
  const std::map<std::string, std::string> expected = {
      {"PRETTY_NAME", "Debian GNU/Linux 12 (bookworm)"},
      {"NAME", "single quoted"},
      {"ID", "debian"},
      {"VERSION_ID", "12"},
      {"ESCAPED", "say \"hi\" $HOME"},
      {"EMPTY", ""},
  };
  EXPECT_EQ(entries, expected);
}

TEST(LinuxDeviceFactsTest, TheDeviceIdIsSystemdsApplicationSpecificId) {
  const std::string app = LinuxDeviceFacts::kApplicationId;
  const std::string machine = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  const std::string id = LinuxDeviceFacts::applicationSpecificId(machine, app);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4') << "a version-4 UUID: " << id;
  EXPECT_NE(id, LinuxDeviceFacts::applicationSpecificId(
                    machine, "00000000000000000000000000000001"))
      << "another application gets another id";
  for (const char* notAnId :
       {"", "3d1219c7", "3d1219c7c4c5404aaa1f6d2a48adfdzz",
        "3d1219c7c4c5404aaa1f6d2a48adfda4ff"}) {
    EXPECT_EQ(LinuxDeviceFacts::applicationSpecificId(notAnId, app), "")
        << notAnId;
  }

  // On this machine, the same id systemd derives for the application.
  sd_id128_t appId{};
  ASSERT_EQ(sd_id128_from_string(app.c_str(), &appId), 0);
  sd_id128_t expected{};
  if (sd_id128_get_machine_app_specific(appId, &expected) < 0) {
    GTEST_SKIP() << "this machine has no machine id";
  }
  std::ifstream file("/etc/machine-id");
  std::string own;
  file >> own;
  char text[SD_ID128_UUID_STRING_MAX];
  std::string uuid = sd_id128_to_uuid_string(expected, text);
  for (char& c : uuid) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(LinuxDeviceFacts::applicationSpecificId(own, app), uuid);
}

class DeviceFactsRootTest : public ::testing::Test {
 protected:
  DeviceFactsRootTest() {
    char pattern[] = "/tmp/zen-device-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  ~DeviceFactsRootTest() override { fs::remove_all(root_); }

  void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(root_ + path).parent_path());
    std::ofstream(root_ + path) << text;
  }

  DeviceDescription describe() const {
    return LinuxDeviceFacts(root_).describe();
  }

  std::string root_;
};

TEST_F(DeviceFactsRootTest, FromTheFilesOfTheMachine) {
  put("/etc/os-release",
      "NAME=\"Ubuntu\"\nPRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\n"
      "VERSION_ID=\"22.04\"\n");
  put("/etc/machine-info", "PRETTY_HOSTNAME=\"Ada's laptop\"\n");
  put("/etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  put("/sys/class/dmi/id/sys_vendor", "LENOVO\n");
  put("/sys/class/dmi/id/product_name", "20XW0055GE\n");
  put("/sys/class/dmi/id/product_version", "ThinkPad X1 Carbon Gen 9\n");
  put("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "4700000\n");
  const DeviceDescription d = describe();
  EXPECT_EQ(d.osRelease, "Ubuntu 22.04.3 LTS");
  EXPECT_EQ(d.majorVersion, 22);
  EXPECT_EQ(d.minorVersion, 4);
  EXPECT_EQ(d.patchVersion, 0);
  EXPECT_EQ(d.computerName, "Ada's laptop");
  EXPECT_EQ(d.modelIdentifier, "20XW0055GE");
  EXPECT_EQ(d.modelName, "LENOVO ThinkPad X1 Carbon Gen 9");
  EXPECT_EQ(d.cpuFrequency, int64_t{4'700'000'000});
  EXPECT_EQ(d.deviceId, LinuxDeviceFacts::applicationSpecificId(
                            "3d1219c7c4c5404aaa1f6d2a48adfda4",
                            LinuxDeviceFacts::kApplicationId));
  EXPECT_NE(d.deviceId->find('-'), std::string::npos);
  // The kernel's own facts, whatever the root.
  EXPECT_EQ(d.systemName, "Linux");
  EXPECT_FALSE(d.arch.empty());
  EXPECT_GT(d.activeCPUs, 0);
  EXPECT_GT(d.memorySize, 0);
}

TEST_F(DeviceFactsRootTest, ModelNamesFromDmiOrTheDeviceTree) {
  const struct {
    const char* name;
    std::map<std::string, std::string> files;
    const char* identifier;
    const char* modelName;
  } cases[] = {
      {"the product's name when its version is not a name",
       {{"sys_vendor", "Dell Inc."},
        {"product_name", "XPS 13 9310"},
        {"product_version", "1.0"}},
       "XPS 13 9310",
       "Dell Inc. XPS 13 9310"},
      {"a name that already starts with its maker",
       {{"sys_vendor", "QEMU"},
        {"product_name", "QEMU Standard PC (Q35 + ICH9, 2009)"}},
       "QEMU Standard PC (Q35 + ICH9, 2009)",
       "QEMU Standard PC (Q35 + ICH9, 2009)"},
      {"no DMI: the device tree's model",
       {},
       "Raspberry Pi 4 Model B",
       "Raspberry Pi 4 Model B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/sys");
    for (const auto& [file, text] : c.files) {
      put("/sys/class/dmi/id/" + file, text + "\n");
    }
    if (c.files.empty()) {
      put("/sys/firmware/devicetree/base/model",
          std::string("Raspberry Pi 4 Model B") + '\0');
    }
    const DeviceDescription d = describe();
    EXPECT_EQ(d.modelIdentifier, c.identifier);
    EXPECT_EQ(d.modelName, c.modelName);
  }
}

TEST_F(DeviceFactsRootTest, AMachineThatSaysLittle) {
  // No os-release, machine-info, machine-id, DMI or frequency.
  const DeviceDescription d = describe();
  EXPECT_EQ(d.osRelease, "Linux");
  EXPECT_EQ(d.majorVersion, 0);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(d.computerName, host);
  EXPECT_EQ(d.modelIdentifier, "");
  EXPECT_EQ(d.cpuFrequency, 0);
  EXPECT_EQ(d.deviceId, std::nullopt);

  // The release under /usr/lib when /etc has none.
  put("/usr/lib/os-release", "NAME=Fedora\nVERSION_ID=39\n");
  EXPECT_EQ(describe().osRelease, "Fedora");
  EXPECT_EQ(describe().majorVersion, 39);
}

}  // namespace
}  // namespace zen
