/*
 * Checks how the device's model, name and system version are gathered from files under a given
 * root folder, so that a temporary folder can play the part of the file system. read_device_facts
 * tries several sources for a fact in order, and shell_value strips the shell quoting that some of
 * those files use.
 */
#include "kestrova_platform/os/facts.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace os = kestrova_platform::os;
using kestrova_test::write_file;

TEST(LinuxDeviceFacts, ReadsTheFirmwareTheMachineInfoAndOsRelease) {
  kestrova_test::TempDir root;
  write_file(root / "sys/class/dmi/id/product_name", "ThinkPad X1\n");
  write_file(root / "etc/machine-info", "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Studio's \\\"big\\\" iMac\"\n");
  write_file(root / "etc/hostname", "studio\n");
  write_file(root / "etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  EXPECT_EQ(os::read_device_facts(root.path(), "kernel"),
            (kestrova_core::os::DeviceFacts{"ThinkPad X1", "Studio's \"big\" iMac", "12"}));
}

TEST(LinuxDeviceFacts, FallsBackInOrderAndLeavesUnknownFactsEmpty) {
  kestrova_test::TempDir root;
  // Under an empty root the passed kernel name is the last resort for the device name; the other
  // two facts stay empty.
  EXPECT_EQ(os::read_device_facts(root.path(), "kernel"), (kestrova_core::os::DeviceFacts{"", "kernel", ""}));

  write_file(root / "sys/class/dmi/id/product_name", "To Be Filled By O.E.M.\n");
  // The length 23 takes in the NUL after the 22 visible characters, which must not end up in the
  // model. The placeholder product name above is passed over for this one, and the empty
  // PRETTY_HOSTNAME below for /etc/hostname.
  write_file(root / "sys/firmware/devicetree/base/model", std::string("Raspberry Pi 4 Model B\0", 23));
  write_file(root / "etc/machine-info", "PRETTY_HOSTNAME=\n");
  write_file(root / "etc/hostname", "studio\n");
  write_file(root / "usr/lib/os-release", "VERSION_ID='24.04'\n");
  EXPECT_EQ(os::read_device_facts(root.path(), "kernel"),
            (kestrova_core::os::DeviceFacts{"Raspberry Pi 4 Model B", "studio", "24.04"}));

  // A rolling release without VERSION_ID in /etc/os-release has no version at all.
  write_file(root / "etc/os-release", "NAME=Arch\nID=arch\n");
  EXPECT_EQ(os::read_device_facts(root.path(), "kernel").os_version, "");
}

TEST(LinuxDeviceFacts, ShellValuesLoseTheirQuotesAndEscapes) {
  EXPECT_EQ(os::shell_value("plain"), "plain");
  EXPECT_EQ(os::shell_value("\"a b\""), "a b");
  // Inside single quotes a backslash is an ordinary character; unquoted or in double quotes it
  // escapes the next one.
  EXPECT_EQ(os::shell_value("'a \\ b'"), "a \\ b");
  EXPECT_EQ(os::shell_value("a\\ b"), "a b");
  EXPECT_EQ(os::shell_value("\"x\\\\y\""), "x\\y");
}
