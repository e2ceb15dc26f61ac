/*
 * Drives output_snapshot() against a scripted property table instead of real audio hardware. Tests
 * start from full_device(), break or change a property, and look at the field that depends on it.
 * An unusable default device makes the whole snapshot empty; the other bad reads tried here cost
 * just their own field, through none, a fallback or a default. Values are raw bytes, so their size
 * counts as much as their content.
 */
#include "kestrova_core/listen/output.hpp"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "kestrova_core/panic.hpp"
#include "support/fake_properties.hpp"

using namespace kestrova_core::listen;
using kestrova_test::FakePropertyTable;

namespace {

constexpr ObjectId kDevice = 0x42;
const PropertyAddress kDefault{kDefaultOutputDevice, kScopeGlobal, kElementMain};
const PropertyAddress kUid{kDeviceUid, kScopeGlobal, kElementMain};
const PropertyAddress kName{kObjectName, kScopeGlobal, kElementMain};
const PropertyAddress kTransport{kTransportType, kScopeGlobal, kElementMain};
const PropertyAddress kSource{kDataSource, kScopeOutput, kElementMain};
const PropertyAddress kVirtualVolume{kVirtualMainVolume, kScopeOutput, kElementMain};
const PropertyAddress kMainVolume{kVolumeScalar, kScopeOutput, kElementMain};
// Elements 1 and 2 are the left and right channels, used when neither main volume can be read.
const PropertyAddress kLeftVolume{kVolumeScalar, kScopeOutput, 1};
const PropertyAddress kRightVolume{kVolumeScalar, kScopeOutput, 2};
const PropertyAddress kMuted{kMute, kScopeOutput, kElementMain};
const PropertyAddress kRunning{kRunningSomewhere, kScopeGlobal, kElementMain};

// A Bluetooth device with every property readable.
FakePropertyTable full_device() {
  // No data source is set here, so the transport tests add one where they need it.
  FakePropertyTable table;
  table.set_u32(kSystemObject, kDefault, kDevice);
  table.set_text(kDevice, kUid, "A4-83-E7-12-34-56:output");
  table.set_text(kDevice, kName, "AirPods Pro");
  table.set_u32(kDevice, kTransport, kTransportBluetooth);
  // The volumes differ so that a result tells which was used: 0.25 is virtual, 0.5 main, 0.625 the
  // mean of both channels.
  table.set_f32(kDevice, kVirtualVolume, 0.25f);
  table.set_f32(kDevice, kMainVolume, 0.5f);
  table.set_f32(kDevice, kLeftVolume, 0.5f);
  table.set_f32(kDevice, kRightVolume, 0.75f);
  table.set_u32(kDevice, kMuted, 1);
  table.set_u32(kDevice, kRunning, 1);
  return table;
}

}  // namespace

TEST(OutputSnapshot, ReadsEveryFieldOfTheDefaultDevice) {
  auto table = full_device();
  auto output = output_snapshot(table);
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, (Output{"A4-83-E7-12-34-56:output", "AirPods Pro", 0.25, true, true,
                             Transport::bluetooth}));
}

TEST(OutputSnapshot, NoUsableDefaultDeviceIsNone) {
  // The two byte rows begin like the valid id 0x42 but hold three and eight bytes: an id must be
  // exactly four bytes long. The last row has the right size, yet names the unknown object.
  const std::pair<const char*, std::function<void(FakePropertyTable&)>> cases[] = {
      {"absent", [](auto& t) { t.remove(kSystemObject, kDefault); }},
      {"failing", [](auto& t) { t.set_failing(kSystemObject, kDefault); }},
      {"too short", [](auto& t) { t.set_bytes(kSystemObject, kDefault, {0x42, 0, 0}); }},
      {"too long", [](auto& t) { t.set_bytes(kSystemObject, kDefault, {0x42, 0, 0, 0, 0, 0, 0, 0}); }},
      {"device 0", [](auto& t) { t.set_u32(kSystemObject, kDefault, kUnknownObject); }},
  };
  for (const auto& [label, script] : cases) {
    auto table = full_device();
    script(table);
    EXPECT_FALSE(output_snapshot(table)) << label;
  }
}

TEST(OutputSnapshot, TextsAreCleanedOrLeftOut) {
  struct Case {
    const char* label;
    std::function<void(FakePropertyTable&)> script;
    std::optional<std::string> name;
  };
  // Only bytes before the first zero count, so {0, 'x'} is empty and gives none, while 'A' 'b' 0
  // 'c' gives "Ab". In the invalid row the stray 0xFF and the unfinished 0xC3 each become U+FFFD.
  // Its expected text is split into two literals because the b would otherwise be read as another
  // digit of the escape before it.
  const Case cases[] = {
      {"absent", [](auto& t) { t.remove(kDevice, kName); }, std::nullopt},
      {"failing", [](auto& t) { t.set_failing(kDevice, kName); }, std::nullopt},
      {"empty", [](auto& t) { t.set_text(kDevice, kName, ""); }, std::nullopt},
      {"only a zero byte", [](auto& t) { t.set_bytes(kDevice, kName, {0, 'x'}); }, std::nullopt},
      {"cut at zero", [](auto& t) { t.set_bytes(kDevice, kName, {'A', 'b', 0, 'c'}); }, "Ab"},
      {"invalid UTF-8", [](auto& t) { t.set_bytes(kDevice, kName, {'A', 0xFF, 'b', 0xC3}); },
       "A\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"valid UTF-8", [](auto& t) { t.set_text(kDevice, kName, "Jos\xC3\xA9's AirPods"); },
       "Jos\xC3\xA9's AirPods"},
  };
  for (const auto& c : cases) {
    auto table = full_device();
    c.script(table);
    auto output = output_snapshot(table);
    ASSERT_TRUE(output) << c.label;
    EXPECT_EQ(output->name, c.name) << c.label;
    EXPECT_EQ(output->uid, "A4-83-E7-12-34-56:output") << c.label;
  }
  auto table = full_device();
  // The uid follows the same rule: a failed read leaves it out and keeps the snapshot.
  table.set_failing(kDevice, kUid);
  EXPECT_EQ(output_snapshot(table)->uid, std::nullopt);
}

TEST(OutputSnapshot, TransportFollowsTheCodeAndTheHeadphoneSource) {
  struct Case {
    std::optional<std::uint32_t> code;  // none: property absent
    std::optional<std::uint32_t> source;
    Transport expected;
  };
  // The data source matters for built-in output alone: the USB row carries the headphones source
  // and stays usb, and without a transport code the source is ignored too. A code of no known
  // group gives other.
  const Case cases[] = {
      {kTransportBluetooth, std::nullopt, Transport::bluetooth},
      {kTransportBluetoothLe, std::nullopt, Transport::bluetooth},
      {kTransportBuiltIn, kDataSourceHeadphones, Transport::builtin_headphones},
      {kTransportBuiltIn, four_cc("ispk"), Transport::speaker_or_display},
      {kTransportBuiltIn, std::nullopt, Transport::speaker_or_display},
      {kTransportUsb, kDataSourceHeadphones, Transport::usb},
      {kTransportHdmi, std::nullopt, Transport::speaker_or_display},
      {kTransportDisplayPort, std::nullopt, Transport::speaker_or_display},
      {four_cc("virt"), std::nullopt, Transport::other},
      {std::nullopt, kDataSourceHeadphones, Transport::other},
  };
  for (const auto& c : cases) {
    auto table = full_device();
    if (c.code)
      table.set_u32(kDevice, kTransport, *c.code);
    else
      table.remove(kDevice, kTransport);
    // Rows without a source leave the property absent, since full_device() never sets it.
    if (c.source) table.set_u32(kDevice, kSource, *c.source);
    EXPECT_EQ(output_snapshot(table)->transport, c.expected) << c.code.value_or(0);
  }

  // From here one table is changed step by step, so each check builds on the lines before it.
  auto table = full_device();
  table.set_u32(kDevice, kTransport, kTransportBuiltIn);
  // Five bytes where a code has four: the content is not considered and built-in output counts as
  // a speaker.
  table.set_bytes(kDevice, kSource, {'n', 'p', 'd', 'h', 0});
  EXPECT_EQ(output_snapshot(table)->transport, Transport::speaker_or_display) << "wrong size";
  table.set_failing(kDevice, kSource);
  EXPECT_EQ(output_snapshot(table)->transport, Transport::speaker_or_display) << "failing";
  table.set_failing(kDevice, kTransport);
  EXPECT_EQ(output_snapshot(table)->transport, Transport::other) << "transport failing";
}

TEST(OutputSnapshot, VolumeFallsBackThroughMainScalarAndChannels) {
  struct Case {
    const char* label;
    std::function<void(FakePropertyTable&)> script;
    double volume;
  };
  const auto without_virtual = [](FakePropertyTable& t) { t.remove(kDevice, kVirtualVolume); };
  // Removing the main volume alone would change nothing, because the virtual one is read first.
  const auto without_main = [=](FakePropertyTable& t) {
    without_virtual(t);
    t.remove(kDevice, kMainVolume);
  };
  // The order is virtual, main, then channels. Both channels average to (0.5 + 0.75) / 2 = 0.625,
  // one alone counts in full, and with nothing readable the volume is 1.0. Values out of range go
  // to the nearer end: 1.5 to 1.0 and -0.2 to 0.0.
  const Case cases[] = {
      {"virtual main volume", [](auto&) {}, 0.25},
      {"virtual absent", without_virtual, 0.5},
      {"virtual failing", [](auto& t) { t.set_failing(kDevice, kVirtualVolume); }, 0.5},
      {"virtual wrong size",
       [](auto& t) { t.set_bytes(kDevice, kVirtualVolume, std::vector<std::uint8_t>(8, 0)); }, 0.5},
      {"both channels", without_main, 0.625},
      {"main wrong size then channels",
       [=](auto& t) {
         without_virtual(t);
         t.set_bytes(kDevice, kMainVolume, {0, 0});
       },
       0.625},
      {"left only",
       [=](auto& t) {
         without_main(t);
         t.set_failing(kDevice, kRightVolume);
       },
       0.5},
      {"right only",
       [=](auto& t) {
         without_main(t);
         t.set_bytes(kDevice, kLeftVolume, {1});
       },
       0.75},
      {"nothing readable",
       [=](auto& t) {
         without_main(t);
         t.remove(kDevice, kLeftVolume);
         t.set_failing(kDevice, kRightVolume);
       },
       1.0},
      {"above 1 is clamped", [](auto& t) { t.set_f32(kDevice, kVirtualVolume, 1.5f); }, 1.0},
      {"below 0 is clamped", [](auto& t) { t.set_f32(kDevice, kVirtualVolume, -0.2f); }, 0.0},
  };
  for (const auto& c : cases) {
    auto table = full_device();
    c.script(table);
    // Exact comparison works because 0.25, 0.5, 0.625 and 0.75 have exact binary forms, so
    // widening from float changes nothing. A new row with 0.1f would not equal 0.1.
    EXPECT_EQ(output_snapshot(table)->volume, c.volume) << c.label;
  }
}

TEST(OutputSnapshot, MuteAndRunningNeedAFourByteOne) {
  struct Case {
    const char* label;
    std::function<void(FakePropertyTable&, const PropertyAddress&)> script;
    bool expected;
  };
  // A four-byte 1 is the one value that means true; 2 does not, and a property that cannot be read
  // counts as false.
  const Case cases[] = {
      {"one", [](auto& t, auto& a) { t.set_u32(kDevice, a, 1); }, true},
      {"zero", [](auto& t, auto& a) { t.set_u32(kDevice, a, 0); }, false},
      {"two", [](auto& t, auto& a) { t.set_u32(kDevice, a, 2); }, false},
      {"absent", [](auto& t, auto& a) { t.remove(kDevice, a); }, false},
      {"failing", [](auto& t, auto& a) { t.set_failing(kDevice, a); }, false},
      {"one byte", [](auto& t, auto& a) { t.set_bytes(kDevice, a, {1}); }, false},
  };
  for (const auto& c : cases) {
    auto table = full_device();
    // full_device() sets both properties to 1, so a false result comes from the script.
    c.script(table, kMuted);
    c.script(table, kRunning);
    auto output = output_snapshot(table);
    EXPECT_EQ(output->muted, c.expected) << c.label;
    EXPECT_EQ(output->running, c.expected) << c.label;
  }
}

TEST(OutputSnapshot, ReadsThroughTheInstalledTable) {
  // This refers to the table output_properties() serves. Assigning replaces its contents and keeps
  // its address, which the pointer checks below rely on.
  auto& installed = kestrova_test::installed_fake_properties();
  installed = full_device();
  EXPECT_EQ(&output_properties(), &installed);
  EXPECT_EQ(output_snapshot()->name, "AirPods Pro");
  FakePropertyTable other;
  // The slot is already taken, so a second table is refused and the first stays in use.
  EXPECT_FALSE(install_output_properties(other));
  EXPECT_EQ(&output_properties(), &installed);
}
