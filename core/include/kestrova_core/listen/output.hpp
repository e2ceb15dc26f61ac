// The system's default audio output, read once per monitor pass.
//
// The platform's audio layer is a property table: objects (the system object and devices) carry
// properties named by a four-character selector, a scope and an element, and a property either
// exists or not and reads as raw bytes. `output_snapshot` asks the table for the default output
// device and reads its identifier, name, transport, headphone data source, volume (with its
// fallbacks), mute and running state into an `Output` record, checking the size of every value.
//
//   if (auto output = listen::output_snapshot()) { ... output->volume ... }
//
// The start-up code installs the platform's table once with `install_output_properties`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrova_core::listen {

using ObjectId = std::uint32_t;

// A four-character code as one 32-bit number, first character in the high byte.
constexpr std::uint32_t four_cc(const char (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// The object that answers which device is the default output.
constexpr ObjectId kSystemObject = 1;
// No object: a default-output answer of 0 means there is no device.
constexpr ObjectId kUnknownObject = 0;

// Selectors.
constexpr std::uint32_t kDefaultOutputDevice = four_cc("dOut");
constexpr std::uint32_t kDeviceUid = four_cc("uid ");
constexpr std::uint32_t kObjectName = four_cc("lnam");
constexpr std::uint32_t kTransportType = four_cc("tran");
constexpr std::uint32_t kDataSource = four_cc("ssrc");
constexpr std::uint32_t kVirtualMainVolume = four_cc("vmvc");
constexpr std::uint32_t kVolumeScalar = four_cc("volm");
constexpr std::uint32_t kMute = four_cc("mute");
constexpr std::uint32_t kRunningSomewhere = four_cc("gone");

// Scopes.
constexpr std::uint32_t kScopeGlobal = four_cc("glob");
constexpr std::uint32_t kScopeOutput = four_cc("outp");

// Elements: the main element, then numbered channels from 1.
constexpr std::uint32_t kElementMain = 0;

// Transport codes.
constexpr std::uint32_t kTransportBluetooth = four_cc("blue");
constexpr std::uint32_t kTransportBluetoothLe = four_cc("blea");
constexpr std::uint32_t kTransportBuiltIn = four_cc("bltn");
constexpr std::uint32_t kTransportUsb = four_cc("usb ");
constexpr std::uint32_t kTransportHdmi = four_cc("hdmi");
constexpr std::uint32_t kTransportDisplayPort = four_cc("dprt");

// The data source of a built-in output with headphones plugged in.
constexpr std::uint32_t kDataSourceHeadphones = four_cc("hdpn");

struct PropertyAddress {
  std::uint32_t selector = 0;
  std::uint32_t scope = kScopeGlobal;
  std::uint32_t element = kElementMain;

  friend bool operator==(const PropertyAddress&, const PropertyAddress&) = default;
};

// The platform's audio property table. Numbers read as their native 4-byte representation
// (identifiers and codes as 32-bit unsigned integers, volumes as 32-bit floats); texts read as
// their bytes, without a terminator.
class PropertyTable {
 public:
  virtual ~PropertyTable() = default;
  // Whether the object has the property.
  virtual bool has(ObjectId object, const PropertyAddress& address) = 0;
  // The property's bytes; nullopt when the read fails.
  virtual std::optional<std::vector<std::uint8_t>> read(ObjectId object,
                                                        const PropertyAddress& address) = 0;
};

// Installs the process-wide table once, during start-up; later calls are ignored and answer
// false. The table must live for the rest of the process.
bool install_output_properties(PropertyTable& table);

// The installed table. Using it before `install_output_properties` stops the thread with a
// panic.
PropertyTable& output_properties();

// How the device is attached.
enum class Transport : std::uint8_t {
  bluetooth = 0,
  builtin_headphones = 1,  // the built-in output with headphones plugged in
  usb = 2,
  speaker_or_display = 3,  // the built-in speaker, HDMI or DisplayPort
  other = 4,
};

struct Output {
  std::optional<std::string> uid;   // may hold the device's Bluetooth address
  std::optional<std::string> name;  // shown to users
  double volume = 0;                // 0…1
  bool muted = false;
  bool running = false;  // some process plays through the device
  Transport transport = Transport::other;

  friend bool operator==(const Output&, const Output&) = default;
};

// The default output device as an `Output`; nullopt when there is none.
std::optional<Output> output_snapshot(PropertyTable& table);
// The same through the installed table.
std::optional<Output> output_snapshot();

// A text property's bytes as text: cut at the first zero byte, invalid UTF-8 sequences replaced
// by U+FFFD; nullopt when nothing is left.
std::optional<std::string> cfstring_text(std::span<const std::uint8_t> bytes);

}  // namespace kestrova_core::listen
