// Cost per character of the two text cleaners on long, hostile texts: the log's masking
// (`logs::mask_text`, `logs::mask_body`) and the report cleaner (`diag::clean_frame`, and a
// whole error report around a long layer).
//
// Every input is one short piece repeated. Each is run at n and 2n characters: "growth" is the
// time per character at 2n divided by the time per character at n, about 1 for work that
// grows linearly with the text and about 2 for work that grows with its square.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "figure.hpp"
#include "kestrova_app/diag/frames.hpp"
#include "kestrova_app/diag/report.hpp"
#include "kestrova_app/logs/body.hpp"
#include "kestrova_app/logs/mask.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPieces = 20'000;
constexpr int kTrials = 9;

struct Input {
  const char* name;
  std::string piece;
};

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

double ns_per_byte(const std::function<void(const std::string&)>& work, const std::string& text) {
  const auto start = Clock::now();
  work(text);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(text.size());
}

// The two sizes take turns, so that a change in the machine's load touches both alike; the
// best trial of each counts.
void measure(const char* cleaner, const std::function<void(const std::string&)>& work,
             const std::vector<Input>& inputs) {
  for (const auto& input : inputs) {
    const std::string single_text = repeat(input.piece, kPieces);
    const std::string twice_text = repeat(input.piece, 2 * kPieces);
    std::vector<double> single, twice;
    for (int t = 0; t < kTrials; ++t) {
      single.push_back(ns_per_byte(work, single_text));
      twice.push_back(ns_per_byte(work, twice_text));
    }
    const double best_single = *std::min_element(single.begin(), single.end());
    const double best_twice = *std::min_element(twice.begin(), twice.end());
    const std::string name = std::string("text.") + cleaner + "." + input.name;
    kestrova_bench::figure(name + "_ns_per_byte", best_twice, "ns");
    kestrova_bench::figure(name + "_growth", best_twice / best_single, "x");
  }
}

}  // namespace

int main() {
  // Large blocks stay with the process between runs: on a virtual machine, fresh pages cost
  // more than the cleaning itself and would swamp the figures.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  ::setenv("HOME", "/home/ann", 1);
  ::setenv("USER", "ann", 1);

  const std::vector<Input> report_inputs = {
      {"prose", "the service said no to this request "},
      {"unpaired_quotes", "\xE2\x80\x98"},
      {"mixed_quotes", "\xE2\x80\x98\"'\xE2\x80\x9C x "},
      {"addresses", "mail ann.b@example.com or @ or a@b "},
      {"paths_and_tokens", "/home/ann/x token abcdefghijklmnopqrstuvwxyz0123456789 "},
  };
  measure("clean_frame", [](const std::string& text) { (void)kestrova_app::diag::clean_frame(text); },
          report_inputs);
  measure("error_report",
          [](const std::string& text) {
            (void)kestrova_app::diag::build_error_report(kestrova_core::Error(text).context("command failed"),
                                                         false, "shell");
          },
          {{"unpaired_quotes", "\xE2\x80\x98"}});

  const std::vector<Input> log_inputs = {
      {"prose", "upload finished with 3 batches "},
      {"key_words", "token = abc password: x Authorization: Basic dXNlcjpodW50ZXIy "},
      {"quoted_keys", "{\"password\": \"h\", \"n\": [1, \"x\"]} "},
      {"unpaired_quotes", "\"a\":"},
      {"colons", "\" : : "},
  };
  measure("mask_text", [](const std::string& text) { (void)kestrova_app::logs::mask_text(text); }, log_inputs);
  measure("mask_body", [](const std::string& text) { (void)kestrova_app::logs::mask_body(text); },
          {{"nested", "["}, {"json_members", "{\"password\":\"x\",\"password\":[1]},"}});
  return 0;
}
