// What kind of output the sound goes to, and the texts that name it.
//
// `classify` turns an output's transport and name into a route (AirPods, other headphones,
// other Bluetooth audio, speaker, other) and, for AirPods, a model name; an `Output` together
// with its classification is a `Heard` record, which the monitor keeps for the current output
// and which names the route in headphone events.
//
//   auto [route, model] = listen::classify(output.transport, output.name.value_or(""));
//   listen::Heard heard{output, model, route};
//   if (heard.headphones()) outbox.append(..., heard.event_data());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova_core/json.hpp"
#include "kestrova_core/listen/output.hpp"

namespace kestrova_core::listen {

enum class Route : std::uint8_t { airpods = 0, headphones = 1, bluetooth = 2, speaker = 3, other = 4 };

// "airpods", "headphones", "bluetooth", "speaker", "other"; no route is "other" too.
std::string_view route_text(std::optional<Route> route);

// An output and its classification.
struct Heard : Output {
  std::optional<std::string> model;  // the AirPods family name
  std::optional<Route> route;

  // Whether the route is AirPods, other headphones or Bluetooth audio.
  bool headphones() const;
  // The data of a headphones on/off event: {"model"?, "route"}, keys in byte order. `model` is
  // the AirPods model of the name, only for an AirPods route that names one.
  json::Value event_data() const;

  friend bool operator==(const Heard&, const Heard&) = default;
};

struct AirPodsName {
  std::string family;
  std::string model;

  friend bool operator==(const AirPodsName&, const AirPodsName&) = default;
};

// The AirPods family and model a device name stands for; nullopt for names that do not contain
// "airpods" (in any case) or name no known model.
std::optional<AirPodsName> airpods(std::string_view name);

// The route of an output, and for AirPods their family name ("AirPods" when unknown).
std::pair<Route, std::optional<std::string>> classify(Transport transport, std::string_view name);

// Whether `pattern` occurs in `text`, byte for byte.
bool contains(std::string_view pattern, std::string_view text);

// The text in lower case (full Unicode lower-casing, no locale); invalid UTF-8 is replaced.
std::string lower(std::string_view text);

// The pieces of a name between the characters that are not letters or digits, in order.
std::vector<std::string> name_words(std::string_view name);

}  // namespace kestrova_core::listen
