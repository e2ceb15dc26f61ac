/*
 * Takes a snapshot of the default audio output: its names, transport, volume, and whether it is
 * muted or running. The values are read through a PropertyTable, which is installed once for the
 * process during setup or passed in directly. A property that is missing or has the wrong size
 * does not fail the snapshot; it falls back to a default or stays empty. Only the lack of a
 * default device gives no snapshot.
 */
#include "kestrova_core/listen/output.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <unicode/utf8.h>

#include "kestrova_core/panic.hpp"

namespace kestrova_core::listen {
namespace {

// Channels tried, in this order, when the device has no volume of its main element.
constexpr std::uint32_t kFallbackChannels[] = {1, 2};
// The volume of a device whose volume cannot be read at all.
constexpr double kUnreadableVolume = 1.0;
// A 4-byte value that reads as "true".
constexpr std::uint32_t kTrue = 1;

// Not owned: the installed table must live as long as output_properties() is used.
std::atomic<PropertyTable*> installed{nullptr};

// The property's 4-byte value, when the object has it and it reads exactly 4 bytes.
std::optional<std::uint32_t> read_u32(PropertyTable& table, ObjectId object,
                                      const PropertyAddress& address) {
  if (!table.has(object, address)) return std::nullopt;
  auto bytes = table.read(object, address);
  if (!bytes || bytes->size() != sizeof(std::uint32_t)) return std::nullopt;
  std::uint32_t value;
  std::memcpy(&value, bytes->data(), sizeof value);
  return value;
}

std::optional<float> read_f32(PropertyTable& table, ObjectId object, const PropertyAddress& address) {
  auto raw = read_u32(table, object, address);
  if (!raw) return std::nullopt;
  float value;
  // The four bytes are the float's own bits, so they are copied, not converted as a number.
  std::memcpy(&value, &*raw, sizeof value);
  return value;
}

std::optional<std::string> read_text(PropertyTable& table, ObjectId object, std::uint32_t selector) {
  auto bytes = table.read(object, {selector, kScopeGlobal, kElementMain});
  if (!bytes) return std::nullopt;
  return cfstring_text(*bytes);
}

Transport transport_of(std::uint32_t code, bool headphones_plugged) {
  switch (code) {
    case kTransportBluetooth:
    case kTransportBluetoothLe: return Transport::bluetooth;
    // Built-in speakers and the headphone jack share one transport code; only the data source
    // tells them apart.
    case kTransportBuiltIn:
      return headphones_plugged ? Transport::builtin_headphones : Transport::speaker_or_display;
    case kTransportUsb: return Transport::usb;
    case kTransportHdmi:
    case kTransportDisplayPort: return Transport::speaker_or_display;
    default: return Transport::other;
  }
}

// Tries the virtual main volume, then the main element's scalar, then the mean of the fallback
// channels. Range is not checked here; output_snapshot clamps the result.
double read_volume(PropertyTable& table, ObjectId device) {
  if (auto main = read_f32(table, device, {kVirtualMainVolume, kScopeOutput, kElementMain}))
    return *main;
  if (auto scalar = read_f32(table, device, {kVolumeScalar, kScopeOutput, kElementMain}))
    return *scalar;
  // Summed as 32-bit floats, as the device reports them.
  float sum = 0;
  int count = 0;
  for (std::uint32_t channel : kFallbackChannels) {
    if (auto value = read_f32(table, device, {kVolumeScalar, kScopeOutput, channel})) {
      sum += *value;
      ++count;
    }
  }
  // Only channels that answered count: 0.4 and 0.6 average to 0.5, and 0.4 alone stays 0.4. With
  // none, the device is taken to be at full volume.
  return count > 0 ? double(sum / float(count)) : kUnreadableVolume;
}

}  // namespace

// The first table wins. A later call returns false and leaves it in place, and the atomic exchange
// keeps this true when threads race.
bool install_output_properties(PropertyTable& table) {
  PropertyTable* expected = nullptr;
  return installed.compare_exchange_strong(expected, &table);
}

PropertyTable& output_properties() {
  PropertyTable* current = installed.load();
  if (!current) panic("listen::install_output_properties runs in setup");
  return *current;
}

// Reads up to the first zero byte, or to the end if there is none, and replaces malformed UTF-8
// with U+FFFD: the bytes 41 FF 42 00 43 give "A", U+FFFD, "B". Empty text counts as no text.
std::optional<std::string> cfstring_text(std::span<const std::uint8_t> bytes) {
  const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  const auto* data = bytes.data();
  const auto length = static_cast<std::int32_t>(end - bytes.begin());
  std::string text;
  text.reserve(std::size_t(length));
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    // Moves `i` past the character and sets `c` negative for a malformed sequence, so the loop
    // advances on bad input too.
    U8_NEXT(data, i, length, c);
    if (c < 0)
      text += "\xEF\xBF\xBD";
    else
      text.append(reinterpret_cast<const char*>(data + start), std::size_t(i - start));
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<Output> output_snapshot(PropertyTable& table) {
  auto device = read_u32(table, kSystemObject, {kDefaultOutputDevice, kScopeGlobal, kElementMain});
  // The system can answer with the unknown object, which means there is no device to read.
  if (!device || *device == kUnknownObject) return std::nullopt;

  Output output;
  output.uid = read_text(table, *device, kDeviceUid);
  output.name = read_text(table, *device, kObjectName);

  const std::uint32_t code =
      read_u32(table, *device, {kTransportType, kScopeGlobal, kElementMain}).value_or(0);
  // An empty optional never equals a value, so an unreadable data source means no headphones. The
  // mute and running checks below rely on the same rule.
  const bool headphones =
      read_u32(table, *device, {kDataSource, kScopeOutput, kElementMain}) == kDataSourceHeadphones;
  output.transport = transport_of(code, headphones);

  // A device that reports 1.2 is stored as 1.0.
  output.volume = std::clamp(read_volume(table, *device), 0.0, 1.0);
  output.muted = read_u32(table, *device, {kMute, kScopeOutput, kElementMain}) == kTrue;
  output.running =
      read_u32(table, *device, {kRunningSomewhere, kScopeGlobal, kElementMain}) == kTrue;
  return output;
}

// Panics unless a table was installed first.
std::optional<Output> output_snapshot() { return output_snapshot(output_properties()); }

}  // namespace kestrova_core::listen
