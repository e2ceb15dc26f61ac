#include "kestrova_app/monitor/live.hpp"

#include <charconv>
#include <cmath>
#include <thread>

#include "internal.hpp"
#include "kestrova_core/listen/volume_sample.hpp"
#include "kestrova_core/panic.hpp"
#include "kestrova_core/time.hpp"

namespace kestrova_app::monitor {

namespace core = kestrova_core;
namespace json = kestrova_core::json;
namespace listen = kestrova_core::listen;
namespace posture = kestrova_core::posture;

namespace {

// Clears the in-flight flag however the report thread ends.
struct InFlightGuard {
  std::atomic<bool>& flag;
  ~InFlightGuard() { flag.store(false); }
};

bool read_digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

void report_thread(json::Value body, std::uint64_t generation) {
  auto& state = detail::state();
  InFlightGuard guard{state.live_in_flight};
  auto reply = state.host.call(std::string(kLivePath), std::move(body));
  if (reply) {
    apply_live_reply(*reply, generation);
    set_online(true);
  } else {
    set_online(reply.error().status != 0);
    state.host.handle_engine_error(reply.error());
  }
}

}  // namespace

std::optional<core::TimeStamp> parse_rfc3339(std::string_view t) {
  int year, month, day, hour, minute, second;
  if (!read_digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !read_digits(t, 5, 2, month) ||
      t[7] != '-' || !read_digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') ||
      !read_digits(t, 11, 2, hour) || t[13] != ':' || !read_digits(t, 14, 2, minute) ||
      t[16] != ':' || !read_digits(t, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < t.size() && t[at] == '.') {
    std::size_t digits = 0;
    for (++at; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (t[at] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  if (at >= t.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (t[at] == 'Z' || t[at] == 'z') {
    ++at;
  } else if (t[at] == '+' || t[at] == '-') {
    int oh, om;
    if (!read_digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' ||
        !read_digits(t, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (t[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  // A leap second reads as the last second of its minute.
  const std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 +
                            minute * 60 + std::min(second, 59) - offset;
  return core::TimeStamp{secs, std::int32_t(nanos)};
}

LiveValues live_values(const SamplingState& st) {
  LiveValues v;
  v.connected = st.heard.headphones();
  v.estimate = level_estimate(st.heard);
  v.listening = v.estimate && v.connected && st.heard.running && !st.heard.muted &&
                st.heard.volume > kPlayingVolume;
  v.posture_code = posture_code(st.tracker);
  return v;
}

bool live_due(const std::optional<LastReport>& last, const LiveValues& v, const LiveDemand& demand,
              double now) {
  if (!last) return v.connected;
  if (!v.connected && !last->connected) return false;
  double interval = kSteadyInterval;
  if (v.listening != last->listening || v.connected != last->connected) {
    interval = kChangeInterval;
  } else if (v.listening && std::fabs(v.estimate->db - last->db) >= kLevelChange) {
    interval = kChangeInterval;
  } else if (v.posture_code != last->posture_code) {
    interval = kChangeInterval;
  }
  if (demand.seen && (!demand.deadline || *demand.deadline <= now)) interval = kDemandEndedInterval;
  if (now < last->sent_at) return false;
  return std::floor(now - last->sent_at) >= interval;
}

json::Value live_body(const SamplingState& st, const LiveValues& v) {
  auto& state = detail::state();
  json::Value device = json::Value::object();
  device["appState"] = state.host.page_visible() ? "foreground" : "background";
  device["connected"] = v.connected;
  json::Value body = json::Value::object();
  body["device"] = std::move(device);
  body["deviceId"] = state.host.device_id();
  if (v.posture_code) {
    json::Value p = json::Value::object();
    if (auto score = posture_score(st.tracker)) p["score"] = *score;
    p["session"] = "free";
    p["state"] = posture::state_text(*v.posture_code);
    body["posture"] = std::move(p);
  }
  body["ts"] = core::iso(state.clock.wall());
  if (v.listening) {
    const double db = v.estimate->db;
    json::Value volume = json::Value::object();
    if (st.heard.model) volume["airpodsModel"] = *st.heard.model;
    volume["dbEst"] = listen::rounded(db, 10);
    volume["dbHigh"] = listen::rounded(db + listen::kLevelBandDb, 10);
    volume["dbLow"] = listen::rounded(db - listen::kLevelBandDb, 10);
    volume["route"] = listen::route_text(st.heard.route);
    volume["source"] = "estimate";
    volume["volume"] = listen::rounded(st.heard.volume, 1000);
    body["volume"] = std::move(volume);
  }
  return json::sorted(body);
}

void apply_live_reply(const json::Value& content, std::uint64_t generation) {
  if (!content.is_object()) return;
  auto it = content.find("demand");
  if (it == content.end() || !it->is_object()) return;
  std::optional<core::TimeStamp> expires;
  auto e = it->find("expiresAt");
  if (e != it->end() && e->is_string()) expires = parse_rfc3339(e->get_ref<const std::string&>());
  auto a = it->find("active");
  const bool active = a != it->end() && a->is_boolean() && a->get<bool>();
  live_demand(active, expires, generation);
}

void send_live(SamplingState& st) {
  auto& state = detail::state();
  if (state.live_in_flight.load()) return;
  const LiveValues v = live_values(st);
  const double now = state.clock.uptime();
  if (!live_due(st.last_report, v, demand(), now)) return;
  st.last_report = LastReport{.listening = v.listening,
                              .db = v.estimate ? v.estimate->db : 0.0,
                              .connected = v.connected,
                              .posture_code = v.posture_code,
                              .sent_at = now};
  json::Value body = live_body(st, v);
  const std::uint64_t generation = demand().generation;
  state.live_in_flight.store(true);
  try {
    std::thread([body = std::move(body), generation]() mutable {
      core::guard_thread([&] { report_thread(std::move(body), generation); });
    }).detach();
  } catch (const std::system_error&) {
    core::panic("failed to spawn thread");
  }
}

}  // namespace kestrova_app::monitor
