/*
 * Builds and reads the texts that tie the program to its launchd agent: the property list, the
 * answer of `print-disabled`, and the shell command that hands a running copy over to the agent.
 * The functions only work on the text and paths they are given; running commands and writing files
 * is left to the callers.
 */
#include "kestrova_core/login/agent.hpp"

#include <fmt/format.h>

#include "kestrova_core/os/bundle.hpp"
#include "utf8.hpp"

namespace kestrova_core::login {

static_assert(kAgentLabel.substr(0, os::kBundleIdentifier.size()) == os::kBundleIdentifier &&
                  kAgentLabel.substr(os::kBundleIdentifier.size()) == ".login",
              "the agent label is the bundle identifier followed by \".login\"");

namespace {

// The hand-over command waits this long before starting the agent, and again before
// bringing it forward.
constexpr int kHandOverStepSeconds = 1;

constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// "&" first, so the entities written for "<" and ">" are not escaped again.
std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Each word is quoted on its own, so the shell splits only at the spaces added here.
std::string quoted_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += shell_quote(word);
  }
  return out;
}

}  // namespace

// Looks at every component of the path, so the bundle may sit at any depth above the executable.
bool in_app_bundle(const std::filesystem::path& executable) {
  for (const auto& part : executable) {
    if (os::is_app_name(part.native())) return true;
  }
  return false;
}

std::string agent_definition(const std::filesystem::path& executable) {
  // The bytes are made valid UTF-8 before escaping, since the property list declares that
  // encoding.
  const std::string program = xml_text(detail::replace_invalid_utf8(executable.native()));
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key><string>{}</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array><string>{}</string><string>{}</string></array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n"
      "  <key>ThrottleInterval</key><integer>{}</integer>\n"
      "  <key>ProcessType</key><string>Interactive</string>\n"
      "  <key>LimitLoadToSessionType</key><string>Aqua</string>\n"
      "</dict>\n"
      "</plist>\n",
      kAgentLabel, program, kHiddenArgument, kRestartPauseSeconds);
}

bool disabled_in(std::string_view print_disabled_output) {
  // The quotes and arrow are part of the match, so a longer label that merely starts with this one
  // is not taken for it.
  const std::string prefix = fmt::format("\"{}\" =>", kAgentLabel);
  std::string_view rest_of_output = print_disabled_output;
  while (!rest_of_output.empty()) {
    const auto end = rest_of_output.find('\n');
    std::string_view line = rest_of_output.substr(0, end);
    rest_of_output = end == std::string_view::npos ? std::string_view{} : rest_of_output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (!line.starts_with(prefix)) continue;
    const auto value = trim(line.substr(prefix.size()));
    // Both spellings of a disabled job count; any other value lets the search go on to later
    // lines.
    if (value == "true" || value == "disabled") return true;
  }
  return false;
}

// A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
// added, and reopened: it's becomes 'it'\''s'. Empty text becomes '', which still counts as one
// argument.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// The command has the shape "sleep 1; kickstart && sleep 1 && opener || executable flag". The
// shell groups && and || from the left, so a failure of either the kickstart or the opener starts
// the executable directly. The flag makes `hand_over` return early in that copy, which prevents an
// endless chain of hand-overs.
std::string hand_over_command(const std::vector<std::string>& kickstart,
                              const std::vector<std::string>& opener,
                              const std::filesystem::path& executable) {
  // Without an opener its wait goes too, and the fallback then depends on the kickstart alone.
  const std::string open_part =
      opener.empty() ? "" : fmt::format("&& sleep {} && {}", kHandOverStepSeconds, quoted_words(opener));
  // The path goes in as bytes: a shell takes any byte inside single quotes, and a path
  // rewritten into valid UTF-8 would name a file that does not exist.
  return fmt::format("sleep {}; {} {} || {} {}", kHandOverStepSeconds, quoted_words(kickstart),
                     open_part, shell_quote(executable.native()), kNoHandOverArgument);
}

}  // namespace kestrova_core::login
