// The outbox against the store a developer would otherwise pick, SQLite, on the same work:
// append typical telemetry lines one by one (each numbered, the number kept on disk), then
// seal them all into batches of at most 2,000 lines or 450,000 bytes.
//
// Durability: when an append returns, the outbox has flushed its sequence number to the
// storage device (file, rename, folder) and the line survives a crash of the process. SQLite
// runs in WAL mode with synchronous=FULL, one transaction per append holding the sequence row
// and the line, so every append is flushed there too (the line included: the peer is at least
// as durable).
// KESTROVA_OUTBOX_LINES overrides the number of lines (default 100,000).
//
// Then the seal at scale: backlogs of 10,000, 100,000 and 1,000,000 pending lines (written as
// appends write them) are each sealed by a fresh process, which reports how long the seal took
// and how much its resident memory grew at the peak (VmHWM over the resident size before).
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "figure.hpp"
#include "kestrova_core/json.hpp"
#include "kestrova_core/listen/accepted.hpp"
#include "kestrova_core/outbox/outbox.hpp"
#include "kestrova_core/random.hpp"

namespace json = kestrova_core::json;
namespace outbox = kestrova_core::outbox;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Typical lines: mostly volume lines, a posture segment every tenth line.
std::vector<json::Value> typical_lines(int count) {
  std::vector<json::Value> lines;
  lines.reserve(std::size_t(count));
  for (int i = 0; i < count; ++i) {
    json::Value line = json::Value::object();
    if (i % 10 == 9) {
      line["type"] = "posture";
      line["state"] = "good";
      line["durationSec"] = 42.5;
      line["score"] = 87;
    } else {
      line["type"] = "volume";
      line["route"] = "airpods";
      line["dbEst"] = 70.0 + (i % 17) * 0.3;
      line["dbLow"] = 64.2;
      line["dbHigh"] = 78.9;
      line["volume"] = 0.5;
      line["durationSec"] = 60;
    }
    line["ts"] = "2024-05-01T10:00:00.123Z";
    lines.push_back(std::move(line));
  }
  return lines;
}

struct Figures {
  double append_per_s = 0;
  double seal_lines_per_s = 0;
};

Figures run_outbox(const fs::path& dir, const std::vector<json::Value>& lines) {
  auto box = outbox::Outbox::open(dir);
  const auto started = Clock::now();
  for (const auto& line : lines) {
    auto appended = box.append(line);
    if (!appended || !*appended) {
      std::fprintf(stderr, "outbox append failed\n");
      std::exit(1);
    }
  }
  Figures figures;
  figures.append_per_s = double(lines.size()) / seconds_since(started);
  const auto sealing = Clock::now();
  if (!box.seal()) {
    std::fprintf(stderr, "outbox seal failed\n");
    std::exit(1);
  }
  figures.seal_lines_per_s = double(lines.size()) / seconds_since(sealing);
  return figures;
}

void check(int code, sqlite3* db, const char* what) {
  if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

void exec(sqlite3* db, const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), db, sql);
  return statement;
}

void step(sqlite3* db, sqlite3_stmt* statement, const char* what) {
  check(sqlite3_step(statement), db, what);
  sqlite3_reset(statement);
}

Figures run_sqlite(const fs::path& file, const std::vector<json::Value>& lines) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db, "open");
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA synchronous=FULL");
  exec(db, "CREATE TABLE counter(id INTEGER PRIMARY KEY, seq INTEGER NOT NULL)");
  exec(db, "INSERT INTO counter VALUES(0, 0)");
  exec(db, "CREATE TABLE pending(seq INTEGER PRIMARY KEY, line TEXT NOT NULL)");
  exec(db, "CREATE TABLE batches(name TEXT PRIMARY KEY, body BLOB NOT NULL)");
  sqlite3_stmt* begin = prepare(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* commit = prepare(db, "COMMIT");
  sqlite3_stmt* number = prepare(db, "UPDATE counter SET seq = ? WHERE id = 0");
  sqlite3_stmt* insert = prepare(db, "INSERT INTO pending(seq, line) VALUES(?, ?)");

  Figures figures;
  std::int64_t seq = 0;
  const auto started = Clock::now();
  for (const auto& line : lines) {
    if (!kestrova_core::listen::accepted(line)) std::exit(1);
    json::Value numbered = line;
    numbered["seq"] = ++seq;
    const std::string text = json::dump(json::sorted(numbered));
    step(db, begin, "begin");
    sqlite3_bind_int64(number, 1, seq);
    step(db, number, "number");
    sqlite3_bind_int64(insert, 1, seq);
    sqlite3_bind_text(insert, 2, text.data(), int(text.size()), SQLITE_TRANSIENT);
    step(db, insert, "insert");
    step(db, commit, "commit");
  }
  figures.append_per_s = double(lines.size()) / seconds_since(started);

  const auto sealing = Clock::now();
  sqlite3_stmt* select = prepare(db, "SELECT line FROM pending ORDER BY seq");
  sqlite3_stmt* store = prepare(db, "INSERT INTO batches(name, body) VALUES(?, ?)");
  step(db, begin, "begin");
  std::string buffer;
  std::size_t count = 0;
  auto flush = [&] {
    if (count == 0) return;
    const std::string name = kestrova_core::uuid_v4();
    sqlite3_bind_text(store, 1, name.data(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(store, 2, buffer.data(), int(buffer.size()), SQLITE_STATIC);
    step(db, store, "store");
    buffer.clear();
    count = 0;
  };
  while (sqlite3_step(select) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
    const std::size_t length = std::size_t(sqlite3_column_bytes(select, 0));
    if (count >= outbox::kBatchMaxLines || buffer.size() + length > outbox::kBatchMaxBytes) flush();
    buffer.append(text, length);
    buffer.push_back('\n');
    ++count;
  }
  sqlite3_reset(select);
  flush();
  exec(db, "DELETE FROM pending");
  step(db, commit, "commit");
  figures.seal_lines_per_s = double(lines.size()) / seconds_since(sealing);

  for (auto* statement : {begin, commit, number, insert, select, store}) sqlite3_finalize(statement);
  sqlite3_close(db);
  return figures;
}

// A field of /proc/self/status in MB ("VmRSS", "VmHWM").
double status_mb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line[field.size()] == ':') return std::stod(line.substr(field.size() + 1)) / 1024;
  return 0;
}

// Run as "bench_outbox --seal DIR": seals the outbox in DIR and prints "<seconds> <peak MB>".
int seal_child(const char* dir) {
  const double before = status_mb("VmRSS");
  auto box = outbox::Outbox::open(dir);
  const auto started = Clock::now();
  if (!box.seal()) return 1;
  std::printf("%.6f %.3f\n", seconds_since(started), status_mb("VmHWM") - before);
  return 0;
}

// Writes `count` pending lines as appends would have written them: the typical lines over
// and over, each with its own number.
void write_pending(const fs::path& dir, int count) {
  fs::create_directories(dir);
  std::ofstream out(dir / outbox::kPendingFile, std::ios::binary);
  const auto lines = typical_lines(1000);
  for (int i = 0; i < count; ++i) {
    json::Value line = lines[std::size_t(i) % lines.size()];
    line["seq"] = i + 1;
    out << json::dump(json::sorted(line)) << '\n';
  }
}

void seal_at_scale(const fs::path& root) {
  for (const auto& [count, label] : {std::pair{10'000, "10k"}, std::pair{100'000, "100k"}, std::pair{1'000'000, "1m"}}) {
    const fs::path dir = root / ("scale-" + std::string(label));
    write_pending(dir, count);
    const std::string command = fs::read_symlink("/proc/self/exe").string() + " --seal " + dir.string();
    std::FILE* child = ::popen(command.c_str(), "r");
    double seconds = 0, peak = 0;
    if (!child || std::fscanf(child, "%lf %lf", &seconds, &peak) != 2 || ::pclose(child) != 0) {
      std::fprintf(stderr, "sealing %s lines failed\n", label);
      std::exit(1);
    }
    kestrova_bench::figure("outbox.seal_s_" + std::string(label), seconds, "s");
    kestrova_bench::figure("outbox.seal_peak_mb_" + std::string(label), peak, "MB");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--seal") == 0) return seal_child(argv[2]);
  const char* override_lines = std::getenv("KESTROVA_OUTBOX_LINES");
  const int count = override_lines ? std::atoi(override_lines) : 100000;
  const auto lines = typical_lines(count);

  std::string pattern = (fs::temp_directory_path() / "kestrova-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;

  std::printf("outbox: %d lines. Durability: every append flushes its sequence number to disk "
              "(outbox: seq file fsync, rename, folder fsync; the line is appended unflushed, "
              "safe from a process crash) / peer SQLite %s: WAL, synchronous=FULL, one "
              "transaction per append with the sequence row and the line, flushed\n",
              count, sqlite3_libversion());
  const Figures ours = run_outbox(root / "outbox", lines);
  const Figures peer = run_sqlite(root / "outbox.sqlite", lines);
  seal_at_scale(root);
  std::error_code ignored;
  fs::remove_all(root, ignored);

  kestrova_bench::figure("outbox.append_per_s", ours.append_per_s, "lines/s");
  kestrova_bench::figure("outbox.seal_lines_per_s", ours.seal_lines_per_s, "lines/s");
  kestrova_bench::figure("outbox.sqlite_append_per_s", peer.append_per_s, "lines/s");
  kestrova_bench::figure("outbox.sqlite_seal_lines_per_s", peer.seal_lines_per_s, "lines/s");
  kestrova_bench::figure("outbox.append_ratio_vs_sqlite", ours.append_per_s / peer.append_per_s, "x");
  return 0;
}
