// Cleaning the texts of diagnostic reports, and reading backtraces into frames.
//
// Everything a report carries (error texts, panic messages, the page's exceptions, frame
// names) passes `clean_frame` first, a cleaner much stronger than the log's masking: it
// removes long tokens and authorisation values ("***"), e-mail addresses ("<email>"), the
// home folder ("~") and the user name ("<user>"), quoted text, paths, key=value pairs and the
// words after key words ("<redacted>"), and leaves one line with single spaces.
// `parse_backtrace` turns a backtrace text into at most 50 frames, outermost caller first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestrova_core/json.hpp"

namespace kestrova_app::diag {

// Reports keep this many frames of a backtrace.
inline constexpr std::size_t kMaxFrames = 50;

// The six cleaning stages, in order. Exposed one by one so each can be checked alone.
std::string mask_long_tokens(std::string_view text);
std::string mask_emails(std::string_view text);
std::string replace_home(std::string_view text);
std::string replace_user(std::string_view text);
std::string redact_quotes(std::string_view text);
std::string redact_words(std::string_view text);

// All six stages; invalid UTF-8 is replaced first.
std::string clean_frame(std::string_view text);

// Whether a line opens a frame: after leading white space, the text before the first ": "
// is an unsigned 32-bit decimal number (a leading "+" allowed).
bool is_frame_header(std::string_view line);

// Each line, trimmed, as a frame holding only its cleaned `function`.
std::vector<kestrova_core::json::Value> clean_frames(const std::vector<std::string_view>& lines);

// The frames of a backtrace text, each {function, in_app[, filename, lineno]}, at most 50,
// the outermost caller first. A text without numbered frame lines (a stack from the page)
// gives one frame per line.
std::vector<kestrova_core::json::Value> parse_backtrace(std::string_view text);

}  // namespace kestrova_app::diag
