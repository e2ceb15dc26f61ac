/*
 * Runs a Python program as a child process and turns method calls into HTTP requests on its
 * control port. The constructor spawns it with redirected streams and blocks until its ready line
 * supplies the addresses that later calls use. Scripting and querying then go through control,
 * which opens a new connection for each call, so calls share no connection state. The child is
 * told to end by closing the input pipe, which is held open until stop.
 */
#include "support/service_double.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kestrova_test {
namespace {

using Clock = std::chrono::steady_clock;

// The double's start is a second of processor time (Python, aiohttp, a new CA); on a machine
// loaded five times over it took ten seconds, and the other tests start theirs beside it.
constexpr auto kReadyTimeout = std::chrono::seconds(180);
constexpr auto kExitTimeout = std::chrono::seconds(10);
// A control call may itself wait (for requests, for socket messages); the socket waits longer.
constexpr auto kControlSlack = std::chrono::seconds(30);
constexpr std::string_view kPython = "/usr/bin/python3";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("service double: " + what); }

// Clamped at zero because poll takes a negative timeout as no limit at all. Fractions are cut off:
// 1.9 ms left gives 1.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The percent-encoding of a query value.
std::string query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up are valid for isalnum and shift to a table index of 0 to
  // 15. A space (0x20) becomes %20; a slash stays as it is.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// One HTTP/1.0 exchange with the control port on loopback; answers status and body.
std::pair<int, std::string> exchange(std::uint16_t port, std::string_view method,
                                     std::string_view target, const std::string& body,
                                     Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    fail(std::string("control port: ") + std::strerror(errno));

  // HTTP/1.0 without keep-alive has the server close the connection after its reply, so the read
  // loop below takes end of stream as the end of the body and parses no lengths or chunks.
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.0\r\n" +
                        "Host: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string_view left = request;
  while (!left.empty()) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the peer into an error instead of a signal that would end the test process.
    const ssize_t sent = send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) fail(std::string("control send: ") + std::strerror(errno));
    left.remove_prefix(static_cast<std::size_t>(sent));
  }

  std::string reply;
  char buffer[16384];
  while (true) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) fail("control call " + std::string(target) + " timed out");
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(std::string("control receive: ") + std::strerror(errno));
    if (got == 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  // The first blank line splits head from body, and the status follows the first space: in
  // "HTTP/1.0 200 OK" atoi starts at "200 OK" and gives 200. A space found only after the blank
  // line would belong to the body.
  const auto head_end = reply.find("\r\n\r\n");
  const auto space = reply.find(' ');
  if (head_end == std::string::npos || space == std::string::npos || space > head_end)
    fail("control reply without a head: " + reply.substr(0, 200));
  return {std::atoi(reply.c_str() + space + 1), reply.substr(head_end + 4)};
}

std::vector<ReceivedRequest> read_requests(const Value& reply) {
  std::vector<ReceivedRequest> out;
  for (const auto& item : reply.at("requests")) {
    ReceivedRequest request;
    request.method = item.at("method").get<std::string>();
    request.path = item.at("path").get<std::string>();
    request.query = item.at("query").get<std::string>();
    for (const auto& pair : item.at("headers"))
      request.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    request.body = item.at("body").get<std::string>();
    request.reply = item.at("reply");
    out.push_back(std::move(request));
  }
  return out;
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Sizes are compared first because std::equal reads as many characters of name as key has, and
    // would run past a shorter name.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return value;
  }
  return std::nullopt;
}

Value ReceivedRequest::json() const {
  auto parsed = kestrova_core::json::parse(body);
  return parsed ? *parsed : Value();
}

ServiceDouble::ServiceDouble() : ServiceDouble(Options{}) {}

ServiceDouble::ServiceDouble(const Options& options) {
  // The double's standard error goes to a file that has no name from the start, so that
  // nothing is left behind even when the test process is killed.
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-double-log-XXXXXX").string();
  log_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (log_ < 0) fail("cannot make a log file");
  unlink(pattern.c_str());

  int input[2];
  int output[2];
  if (pipe2(input, O_CLOEXEC) != 0) abandon("pipe");
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    abandon("pipe");
  }
  // Without -u Python buffers standard output to a pipe, and the ready line could sit in the child
  // while the constructor waits.
  std::vector<std::string> args = {std::string(kPython), "-u",
                                   (source_dir() / "tests/service/double.py").string()};
  if (options.envelope_style) {
    args.push_back("--envelope");
    args.push_back("envelope");
  }
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  // These pointers lead into the strings of args, so args must be complete here and stay unchanged
  // until posix_spawn returns.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The originals are close-on-exec but the copies dup2 makes are not, so the child gets just the
  // three streams. Were it to inherit input[1] too, closing input_ in stop would never give it end
  // of input.
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log_, STDERR_FILENO);
  const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies. Keeping output[1] open here would hide the child's death, since
  // read reports end of file only once no writer is left.
  close(input[0]);
  close(output[1]);
  // Stored before the error check, so that stop, called through abandon, closes them.
  input_ = input[1];
  output_ = output[0];
  if (error != 0) {
    // posix_spawn leaves the pid unspecified on failure, and stop must not wait for or signal some
    // other process.
    pid_ = -1;
    abandon(std::string("cannot start: ") + std::strerror(error));
  }

  // The ready line: one JSON object on the first line of standard output.
  std::string line;
  const auto deadline = Clock::now() + kReadyTimeout;
  while (line.find('\n') == std::string::npos) {
    pollfd waiting{output_, POLLIN, 0};
    const int ready = poll(&waiting, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    char buffer[4096];
    const ssize_t got = ready > 0 ? read(output_, buffer, sizeof buffer) : 0;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const std::string why = ready == 0 ? "no ready line within 60 s" : "ended before it was ready";
      abandon(why);
    }
    line.append(buffer, static_cast<std::size_t>(got));
  }
  // A read can bring bytes beyond the first newline; only the text before it is parsed and the
  // rest is dropped.
  auto parsed = kestrova_core::json::parse(line.substr(0, line.find('\n')));
  if (!parsed || !parsed->is_object() || parsed->value("event", "") != "ready") {
    abandon("unreadable ready line: " + line);
  }
  ready_ = *parsed;
  base_url_ = ready_.at("base").get<std::string>();
  ca_file_ = ready_.at("ca").get<std::string>();
  websocket_url_ = ready_.at("websocket").get<std::string>();
  control_url_ = ready_.at("control").get<std::string>();
  // Searching from the end skips the colon after the scheme: a URL ending in ":8123" gives 8123.
  control_port_ = static_cast<std::uint16_t>(
      std::stoi(control_url_.substr(control_url_.rfind(':') + 1)));
}

ServiceDouble::~ServiceDouble() {
  stop();
  close(log_);
}

// A throwing constructor gets no destructor call, so this does that work itself. The log must be
// read before its descriptor is closed.
void ServiceDouble::abandon(const std::string& why) {
  stop();  // the double has ended now, so its log is complete
  const std::string text = log();
  close(log_);
  fail(why + "\n" + text);
}

// Can run again without harm, as each member goes back to -1 once released. The input is closed
// before the wait, since that is the child's signal to end, and the output after it, so that a
// child still printing as it shuts down does not meet a broken pipe.
void ServiceDouble::stop() {
  if (input_ >= 0) close(input_);
  input_ = -1;
  // Without its input the double ends by itself; a stuck one is terminated.
  if (pid_ > 0 && wait_for_exit(pid_, kExitTimeout) == -1) end_process(pid_, kExitTimeout);
  pid_ = -1;
  if (output_ >= 0) close(output_);
  output_ = -1;
}

std::string ServiceDouble::log() const {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    // The child's standard error shares this descriptor's file offset; pread leaves it alone,
    // where lseek and read would move the place the child writes to next.
    const ssize_t got = pread(log_, buffer, sizeof buffer, at);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  return text;
}

std::uint16_t ServiceDouble::fault_port(std::string_view mode) const {
  const auto& ports = ready_.at("faults");
  const auto found = ports.find(std::string(mode));
  if (found == ports.end()) fail("no fault port " + std::string(mode));
  return found->get<std::uint16_t>();
}

std::string ServiceDouble::fault_url(std::string_view mode) const {
  return "https://127.0.0.1:" + std::to_string(fault_port(mode));
}

Value ServiceDouble::control(std::string_view method, std::string_view path,
                             const Value& body) const {
  const std::string text = method == "GET" ? std::string() : kestrova_core::json::dump(body);
  auto limit = kControlSlack;
  // Waiting calls carry their own bound in the query; leave room for it.
  if (path.find("timeout=") != std::string_view::npos) limit += std::chrono::seconds(120);
  const auto [status, reply] = exchange(control_port_, method, path, text, limit);
  auto parsed = kestrova_core::json::parse(reply);
  if (status != 200 || !parsed)
    fail(std::string(method) + " " + std::string(path) + " answered " + std::to_string(status) +
         ": " + reply);
  return *parsed;
}

// Both members are written into the caller's copy, replacing a path or times that the fault
// already holds.
void ServiceDouble::script(std::string_view path, Value fault, int times) const {
  fault["path"] = std::string(path);
  fault["times"] = times;
  control("POST", "/faults", fault);
}

void ServiceDouble::clear_faults() const { control("POST", "/faults/clear"); }

void ServiceDouble::release_held() const { control("POST", "/faults/release"); }

std::vector<ReceivedRequest> ServiceDouble::requests(std::size_t since, std::string_view path) const {
  std::string target = "/requests?since=" + std::to_string(since);
  if (!path.empty()) target += "&path=" + query_value(path);
  return read_requests(control("GET", target));
}

std::vector<ReceivedRequest> ServiceDouble::wait_for_requests(std::size_t count,
                                                              std::string_view path,
                                                              std::chrono::seconds limit) const {
  std::string target = "/requests?wait=" + std::to_string(count) +
                       "&timeout=" + std::to_string(limit.count());
  if (!path.empty()) target += "&path=" + query_value(path);
  auto seen = read_requests(control("GET", target));
  // The reply can list requests that are still unanswered, with a null reply, and these do not
  // count: for a count of 2, three requests with one unanswered pass, while two with one
  // unanswered throw.
  std::size_t answered = 0;
  for (const auto& request : seen) answered += request.reply.is_null() ? 0 : 1;
  if (answered < count)
    fail("waited for " + std::to_string(count) + " requests, " + std::to_string(answered) +
         " answered");
  return seen;
}

void ServiceDouble::clear_requests() const { control("POST", "/requests/clear"); }

Value ServiceDouble::actions() const { return control("GET", "/actions").at("actions"); }

Value ServiceDouble::state() const { return control("GET", "/state"); }

std::vector<std::string> ServiceDouble::secrets() const {
  const Value reply = control("GET", "/secrets");
  std::vector<std::string> out;
  // The reply groups values by kind; the kinds are dropped and the values joined in one flat list,
  // without removing duplicates.
  for (const auto& [kind, values] : reply.items())
    for (const auto& value : values) out.push_back(value.get<std::string>());
  return out;
}

std::string ServiceDouble::pairing_code(const Value& request) const {
  return control("POST", "/codes", request).at("code").get<std::string>();
}

void ServiceDouble::advance_clock(std::chrono::seconds by) const {
  control("POST", "/clock", Value{{"advance", by.count()}});
}

void ServiceDouble::configure(const Value& settings) const { control("POST", "/config", settings); }

void ServiceDouble::push(const Value& message) const {
  control("POST", "/ws/send", Value{{"message", message}});
}

void ServiceDouble::push_text(std::string_view text) const {
  // Travels as a JSON string, so the text itself need not be valid JSON, unlike what push sends.
  control("POST", "/ws/send", Value{{"text", std::string(text)}});
}

void ServiceDouble::close_sockets(std::optional<int> code) const {
  Value body = Value::object();
  if (code) body["code"] = *code;
  control("POST", "/ws/close", body);
}

void ServiceDouble::reset_sockets() const { control("POST", "/ws/close", Value{{"abort", true}}); }

void ServiceDouble::ping_sockets() const { control("POST", "/ws/ping"); }

Value ServiceDouble::socket_messages(std::size_t count, std::size_t opened,
                                     std::chrono::seconds limit) const {
  const Value reply = control("GET", "/ws?wait=" + std::to_string(count) + "&opened=" +
                                         std::to_string(opened) +
                                         "&timeout=" + std::to_string(limit.count()));
  // Both numbers are checked again on the reply: with count 3 and opened 1, two messages on one
  // connection throw.
  if (reply.at("received").size() < count || reply.at("opened").get<std::size_t>() < opened)
    fail("socket messages did not arrive: " + kestrova_core::json::dump(reply));
  return reply.at("received");
}

}  // namespace kestrova_test
