/*
 * Answers the agent's service calls from a script and logs them in sent_. call and register_device
 * need a paired session and request does not; past that check all three go through reply_for. pair
 * and release change the session themselves or return their scripted error. One mutex guards
 * script, log and session.
 */
#include "support/fake_service.hpp"

namespace kestrova_test {

namespace json = kestrova_core::json;
using kestrova_app::engine::EngineError;

void FakeService::answer(std::string path, Reply reply) {
  std::lock_guard guard(lock_);
  // A reply is not used up: it answers each later request for the path until another replaces it.
  replies_.insert_or_assign(std::move(path), std::move(reply));
}

void FakeService::answer_error(std::string path, std::uint16_t status, std::string key) {
  // Takes no lock here, because answer locks the same non-recursive mutex.
  answer(std::move(path), std::unexpected(EngineError(status, std::move(key), "", "", 0)));
}

void FakeService::before(std::string path, std::function<void()> hook) {
  std::lock_guard guard(lock_);
  hooks_.insert_or_assign(std::move(path), std::move(hook));
}

void FakeService::sign_in(json::Value user) {
  std::lock_guard guard(lock_);
  paired_ = true;
  user_ = std::move(user);
}

void FakeService::pair_as(json::Value user) {
  std::lock_guard guard(lock_);
  pair_user_ = std::move(user);
  // The later of pair_as and pair_fails decides; the session itself changes only when pair runs.
  pair_error_.reset();
}

void FakeService::pair_fails(EngineError error) {
  std::lock_guard guard(lock_);
  pair_error_ = std::move(error);
}

void FakeService::release_fails(EngineError error) {
  std::lock_guard guard(lock_);
  // Nothing clears this error, so once set, each later release fails.
  release_error_ = std::move(error);
}

std::vector<FakeService::Sent> FakeService::sent() const {
  std::lock_guard guard(lock_);
  return sent_;
}

std::vector<std::string> FakeService::paths() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> out;
  for (const auto& s : sent_) out.push_back(s.path);
  return out;
}

int FakeService::count(std::string_view path) const {
  std::lock_guard guard(lock_);
  int n = 0;
  for (const auto& s : sent_) n += s.path == path;
  return n;
}

void FakeService::clear_sent() {
  std::lock_guard guard(lock_);
  sent_.clear();
}

std::string FakeService::locale_zone() const {
  std::lock_guard guard(lock_);
  return zone_;
}

bool FakeService::paired() {
  std::lock_guard guard(lock_);
  return paired_;
}

json::Value FakeService::user() {
  std::lock_guard guard(lock_);
  return paired_ ? user_ : json::Value(nullptr);
}

void FakeService::set_user(json::Value record) {
  std::lock_guard guard(lock_);
  // A record that arrives after the session ended is dropped, so it cannot bring a user back.
  if (paired_) user_ = std::move(record);
}

std::string FakeService::language() {
  std::lock_guard guard(lock_);
  return language_;
}

void FakeService::set_locale(std::string language, std::string time_zone) {
  std::lock_guard guard(lock_);
  language_ = std::move(language);
  zone_ = std::move(time_zone);
}

FakeService::Reply FakeService::reply_for(std::string_view path, const json::Value& body) {
  std::function<void()> hook;
  {
    std::lock_guard guard(lock_);
    // Logged before the hook runs, so the hook already finds this request in sent().
    sent_.push_back({std::string(path), body});
    if (auto it = hooks_.find(path); it != hooks_.end()) hook = it->second;
  }
  // Runs on a copy and without the lock, so a hook may call back into this object, for example
  // answer or forget_session, without deadlock. The reply is looked up afterwards, so one the hook
  // sets for this path answers this very request.
  if (hook) hook();
  std::lock_guard guard(lock_);
  auto it = replies_.find(path);
  return it == replies_.end() ? Reply(json::Value::object()) : it->second;
}

FakeService::Reply FakeService::call(std::string_view path, const json::Value& body) {
  // paired() releases the lock before the guard below takes it. The session is checked only here:
  // if the path's hook ends it, this call still gets its scripted reply. An unpaired call is
  // logged but runs no hook.
  if (!paired()) {
    std::lock_guard guard(lock_);
    sent_.push_back({std::string(path), body});
    return std::unexpected(EngineError(401, "auth.session.ended", "", "", 0));
  }
  return reply_for(path, body);
}

FakeService::Reply FakeService::request(std::string_view path, const json::Value& body) {
  return reply_for(path, body);
}

FakeService::Done FakeService::pair(std::string_view code, std::string_view captcha_token) {
  std::lock_guard guard(lock_);
  sent_.push_back({"/pairing/public/1.0/redeem",
                   json::Value{{"captcha", std::string(captcha_token)}, {"code", std::string(code)}}});
  // The attempt is already logged, and a failure leaves any existing session as it was.
  if (pair_error_) return std::unexpected(*pair_error_);
  paired_ = true;
  user_ = pair_user_;
  return {};
}

FakeService::Done FakeService::release() {
  std::lock_guard guard(lock_);
  sent_.push_back({"/device/public/1.0/release", json::Value::object()});
  // A failed release keeps the device paired with its user.
  if (release_error_) return std::unexpected(*release_error_);
  paired_ = false;
  user_ = nullptr;
  return {};
}

// Unlike release, this logs nothing and cannot fail.
void FakeService::forget_session() {
  std::lock_guard guard(lock_);
  paired_ = false;
  user_ = nullptr;
}

FakeService::Reply FakeService::register_device(const std::optional<std::string>& airpods_model) {
  json::Value body = json::Value::object();
  // Without a model the key is left out, not sent as null.
  if (airpods_model) body["airpodsModel"] = *airpods_model;
  if (!paired()) {
    std::lock_guard guard(lock_);
    sent_.push_back({"/device/public/1.0/register", body});
    return std::unexpected(EngineError(401, "auth.session.ended", "", "", 0));
  }
  return reply_for("/device/public/1.0/register", body);
}

}  // namespace kestrova_test
