#include "kestrova_platform/audio/pulse.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <pulse/volume.h>

#include "kestrova_core/log.hpp"

namespace kestrova_platform::audio {
namespace {

namespace listen = kestrova_core::listen;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "kestrova_platform::audio";
constexpr const char* kClientName = "Kestrova";
// The longest the program waits for the server to connect or to answer one question.
constexpr auto kExchangeTimeout = std::chrono::seconds(1);
// After a connection attempt failed, the next one waits this long, twice as long after each
// further failure up to the longest pause: without a sound server the monitor's reads each
// second would otherwise set up a whole client (configuration files, a shared memory pool, a
// socket) every time, only to fail again. A server that starts later is found within a minute.
constexpr auto kReconnectPause = std::chrono::seconds(10);
constexpr auto kLongestReconnectPause = std::chrono::seconds(60);
// The name the server resolves to its default sink.
constexpr const char* kDefaultSink = "@DEFAULT_SINK@";
// Properties that carry a Bluetooth device's address: PipeWire's, then PulseAudio's.
constexpr const char* kAddressProperties[] = {"api.bluez5.address", "device.string"};

const char* property(const pa_proplist* list, const char* key) {
  const char* value = pa_proplist_gets(list, key);
  return value ? value : "";
}

PortKind port_kind(const pa_sink_port_info& port) {
  if (port.type == PA_DEVICE_PORT_TYPE_HEADPHONES || port.type == PA_DEVICE_PORT_TYPE_HEADSET)
    return PortKind::headphones;
  if (port.type == PA_DEVICE_PORT_TYPE_HDMI) return PortKind::hdmi;
  const std::string_view name = port.name ? port.name : "";
  if (name.find("headphone") != std::string_view::npos) return PortKind::headphones;
  if (name.find("hdmi") != std::string_view::npos) return PortKind::hdmi;
  return PortKind::other;
}

Sink sink_of(const pa_sink_info& info) {
  Sink sink;
  sink.index = info.index;
  sink.name = info.name ? info.name : "";
  sink.description = info.description ? info.description : "";
  sink.bus = property(info.proplist, "device.bus");
  for (const char* key : kAddressProperties)
    if (const char* value = pa_proplist_gets(info.proplist, key)) sink.addresses.emplace_back(value);
  if (info.active_port) {
    sink.port = info.active_port->name ? info.active_port->name : "";
    sink.port_kind = port_kind(*info.active_port);
  }
  for (std::uint8_t i = 0; i < info.volume.channels; ++i)
    sink.channel_volumes.push_back(double(info.volume.values[i]) / double(PA_VOLUME_NORM));
  sink.muted = info.mute != 0;
  sink.running = info.state == PA_SINK_RUNNING;
  return sink;
}

struct SinkQuery {
  bool done = false;
  std::optional<Sink> sink;
};

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* query = static_cast<SinkQuery*>(userdata);
  if (info) query->sink = sink_of(*info);
  if (eol != 0) query->done = true;
}

}  // namespace

// One libpulse context on a main loop that runs only inside our calls, on the caller's thread.
struct PulseProperties::Connection {
  std::mutex lock;
  std::optional<std::string> server;
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  bool warned = false;
  // When the last connection attempt failed: no new attempt before then.
  std::optional<Clock::time_point> next_attempt;
  // The pause after the next failed attempt.
  Clock::duration pause = kReconnectPause;
  // A property asked with `has` and the sink fetched to answer it: the `read` of that same
  // property that normally follows is answered from it, so that the pair costs one exchange.
  struct Asked {
    listen::ObjectId object;
    listen::PropertyAddress address;
    std::optional<Sink> sink;
  };
  std::optional<Asked> asked;

  ~Connection() { disconnect(); }

  void disconnect() {
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    if (loop) {
      pa_mainloop_free(loop);
      loop = nullptr;
    }
  }

  // Runs the main loop until `done` holds; false when the time limit passes or the loop fails.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kExchangeTimeout;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      if (pa_mainloop_prepare(loop, int(left.count())) < 0 || pa_mainloop_poll(loop) < 0 ||
          pa_mainloop_dispatch(loop) < 0)
        return false;
    }
    return true;
  }

  void fail(const char* what) {
    if (!warned) {
      KLOG_WARN(kTarget, "audio server unavailable", {"step", what},
                {"error", context ? pa_strerror(pa_context_errno(context)) : "no context"});
      warned = true;
    }
    disconnect();
  }

  // A connection that was up and is lost is made again at once (the server restarted); one
  // that could not be made is tried again only after `pause`.
  bool connected() {
    if (context && pa_context_get_state(context) == PA_CONTEXT_READY) return true;
    disconnect();
    if (next_attempt && Clock::now() < *next_attempt) return false;
    next_attempt = Clock::now() + pause;
    pause = std::min<Clock::duration>(2 * pause, kLongestReconnectPause);
    loop = pa_mainloop_new();
    if (!loop) return false;
    context = pa_context_new(pa_mainloop_get_api(loop), kClientName);
    if (!context) {
      fail("creating a client");
      return false;
    }
    if (pa_context_connect(context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
      fail("connecting");
      return false;
    }
    const bool settled = run_until([&] {
      const auto state = pa_context_get_state(context);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!settled || pa_context_get_state(context) != PA_CONTEXT_READY) {
      fail("connecting");
      return false;
    }
    next_attempt.reset();
    pause = kReconnectPause;
    warned = false;
    return true;
  }

  // One sink, by index or, without one, the default sink.
  std::optional<Sink> sink(std::optional<std::uint32_t> index) {
    if (!connected()) return std::nullopt;
    SinkQuery query;
    pa_operation* operation =
        index ? pa_context_get_sink_info_by_index(context, *index, on_sink, &query)
              : pa_context_get_sink_info_by_name(context, kDefaultSink, on_sink, &query);
    if (!operation) {
      fail("asking for a sink");
      return std::nullopt;
    }
    const bool answered = run_until(
        [&] { return query.done || pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    if (!answered) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (!answered || !query.done) {
      fail("asking for a sink");
      return std::nullopt;
    }
    return std::move(query.sink);
  }

  std::optional<std::vector<std::uint8_t>> property(listen::ObjectId object,
                                                    const listen::PropertyAddress& address) {
    if (object == listen::kSystemObject) {
      if (address != listen::PropertyAddress{listen::kDefaultOutputDevice, listen::kScopeGlobal,
                                             listen::kElementMain})
        return std::nullopt;
      auto found = sink(std::nullopt);
      if (!found) return std::nullopt;
      const listen::ObjectId device = found->index + kFirstSinkObject;
      std::vector<std::uint8_t> bytes(sizeof device);
      std::memcpy(bytes.data(), &device, sizeof device);
      return bytes;
    }
    if (object < kFirstSinkObject) return std::nullopt;
    auto found = sink(object - kFirstSinkObject);
    if (!found) return std::nullopt;
    return sink_property(*found, address);
  }
};

PulseProperties::PulseProperties(std::optional<std::string> server)
    : connection_(std::make_unique<Connection>()) {
  connection_->server = std::move(server);
}

PulseProperties::~PulseProperties() = default;

bool PulseProperties::has(listen::ObjectId object, const listen::PropertyAddress& address) {
  std::lock_guard guard(connection_->lock);
  connection_->asked.reset();
  if (object == listen::kSystemObject)
    return address == listen::PropertyAddress{listen::kDefaultOutputDevice, listen::kScopeGlobal,
                                              listen::kElementMain};
  if (object < kFirstSinkObject) return false;
  auto sink = connection_->sink(object - kFirstSinkObject);
  const bool found = sink && sink_property(*sink, address).has_value();
  connection_->asked = Connection::Asked{object, address, std::move(sink)};
  return found;
}

std::optional<std::vector<std::uint8_t>> PulseProperties::read(listen::ObjectId object,
                                                               const listen::PropertyAddress& address) {
  std::lock_guard guard(connection_->lock);
  auto asked = std::exchange(connection_->asked, std::nullopt);
  if (asked && asked->object == object && asked->address == address) {
    if (!asked->sink) return std::nullopt;
    return sink_property(*asked->sink, address);
  }
  return connection_->property(object, address);
}

}  // namespace kestrova_platform::audio
