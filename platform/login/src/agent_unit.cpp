/*
 * Turns a launch agent's property list into the text of a systemd user unit, in two independent
 * steps. Reading is a small forward scanner: string views over the text are shortened from the
 * front as tags match, and values are unescaped on the way out. Writing first checks the label,
 * the program and the definition path, then escapes arguments and path by the rules of the place
 * they stand in. The reader accepts any label and an empty argument array, so the writer's checks
 * decide what can become a unit. Both steps refuse by returning nullopt.
 */
#include "kestrova_platform/login/agent_unit.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "kestrova_core/login/agent.hpp"

namespace kestrova_platform::login {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

void skip_blanks(std::string_view& text) {
  const auto first = text.find_first_not_of(kBlanks);
  // An all-blank text gives npos, so the view is emptied by its own size instead.
  text.remove_prefix(first == std::string_view::npos ? text.size() : first);
}

// Consumes `expected` only on a match. Leading blanks go even on a mismatch, so the caller can try
// another tag at the same spot, as the argument loop does with "</array>" and then "<string>".
bool take(std::string_view& text, std::string_view expected) {
  skip_blanks(text);
  if (!text.starts_with(expected)) return false;
  text.remove_prefix(expected.size());
  return true;
}

// Expects a code point that character_reference has accepted; the range is not checked again.
// Example: 0xE9 takes the two-byte form, 0xC0 | 3 = 0xC3 and then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A character reference's code point: "#38", "#x26".
std::optional<std::uint32_t> character_reference(std::string_view name) {
  if (!name.starts_with('#') || name.size() < 2) return std::nullopt;
  const bool hex = name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  // Eight digits at most keep the sum within 32 bits: hex ends at 0xFFFFFFFF, decimal at 99999999.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t code = 0;
  for (char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    // "#x26" runs 2, then 2 * 16 + 6 = 38, which is "&".
    code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
  }
  // Zero, the surrogate range and values past the last code point are refused here, because
  // append_utf8 would encode them without complaint.
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return code;
}

// Decodes in one pass and never rescans its output, so "&amp;lt;" becomes the text "&lt;" and not
// "<". An unknown name or an "&" without a later ";" refuses the whole value.
std::optional<std::string> unescape(std::string_view raw) {
  std::string out;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    out.append(raw.substr(0, amp));
    if (amp == std::string_view::npos) break;
    raw.remove_prefix(amp + 1);
    const auto semicolon = raw.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    const std::string_view name = raw.substr(0, semicolon);
    raw.remove_prefix(semicolon + 1);
    if (name == "amp") {
      out += '&';
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (const auto code = character_reference(name)) {
      append_utf8(out, *code);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::string> take_string(std::string_view& text) {
  if (!take(text, "<string>")) return std::nullopt;
  // The value starts right behind the tag, without skipping blanks, so spaces at either end of an
  // argument survive.
  const auto end = text.find("</string>");
  if (end == std::string_view::npos) return std::nullopt;
  auto value = unescape(text.substr(0, end));
  text.remove_prefix(end + std::string_view("</string>").size());
  return value;
}

// The text right after "<key>name</key>", or nullopt when the key is not there.
std::optional<std::string_view> after_key(std::string_view text, std::string_view name) {
  const std::string key = fmt::format("<key>{}</key>", name);
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  return text.substr(at + key.size());
}

bool has_control_character(std::string_view text) {
  // Unsigned, because the bytes of non-ASCII UTF-8 can be negative as plain char and would then
  // count as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// For values outside a command line, where systemd still expands "%" specifiers:
// "/home/u/50%.plist" becomes "/home/u/50%%.plist".
std::string percent_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// One word of a command line in double quotes. "%" is doubled for the specifier expansion
// of every word; "$" is doubled for the variable expansion of arguments only, because the
// manager executes the first word's path as written.
std::string exec_word(std::string_view word, bool is_program) {
  // The quotes keep blanks inside one word and let an empty argument survive as "". As an
  // argument, $A 5% becomes "$$A 5%%"; as the program it becomes "$A 5%%".
  std::string out = "\"";
  for (unsigned char c : word) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$' && !is_program) {
      out += "$$";
    } else if (c < 0x20 || c == 0x7F) {
      // A raw newline would end the ExecStart line, so it is written as \x0a and the manager turns
      // it back.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::optional<AgentUnit> read_agent_definition(std::string_view plist_text,
                                               const std::filesystem::path& definition) {
  AgentUnit unit;
  unit.definition = definition;
  // Each key is searched from the start of the whole text, so the two may come in either order.
  auto label = after_key(plist_text, "Label");
  if (!label) return std::nullopt;
  auto label_value = take_string(*label);
  if (!label_value) return std::nullopt;
  unit.label = std::move(*label_value);

  auto arguments = after_key(plist_text, "ProgramArguments");
  if (!arguments || !take(*arguments, "<array>")) return std::nullopt;
  // Every round either consumes one string or returns, so a missing "</array>" ends in nullopt and
  // not in an endless loop.
  while (!take(*arguments, "</array>")) {
    auto argument = take_string(*arguments);
    if (!argument) return std::nullopt;
    unit.program_arguments.push_back(std::move(*argument));
  }
  return unit;
}

// Slashes, blanks and "%" are kept out too. That is why the label can serve as a file name and
// stand unescaped in the unit's Environment line; allowing more characters here means escaping it
// there.
bool valid_label(std::string_view label) {
  if (label.empty() || label.starts_with('.') || label.starts_with('-')) return false;
  for (char c : label) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// A set-up that fails at every start is restarted at most this many times in this many
// seconds; systemd's own limits (5 in 10 s) are never reached with a 5 s pause, so without
// these it would loop for ever.
constexpr int kStartLimitSeconds = 300;
constexpr int kStartLimitBurst = 5;

std::optional<std::string> unit_text(const AgentUnit& unit) {
  if (!valid_label(unit.label)) return std::nullopt;
  if (unit.program_arguments.empty() || !unit.program_arguments.front().starts_with('/')) return std::nullopt;
  // The condition's path stands bare at the end of its line: a control character, a
  // trailing blank or a trailing backslash (a line continuation) would change the unit.
  const std::string& definition = unit.definition.native();
  if (!unit.definition.is_absolute() || has_control_character(definition) || definition.ends_with(' ') ||
      definition.ends_with('\\')) {
    return std::nullopt;
  }
  std::string command;
  for (std::size_t i = 0; i < unit.program_arguments.size(); ++i) {
    if (i > 0) command += ' ';
    command += exec_word(unit.program_arguments[i], i == 0);
  }
  // The arguments fill the braces strictly in order, so a new line with a placeholder needs its
  // argument at the same position in the list.
  return fmt::format(
      "# Written by Kestrova from its launch agent definition; switching launch at login rewrites it.\n"
      "[Unit]\n"
      "Description=Kestrova\n"
      "ConditionPathExists={}\n"
      "After=graphical-session.target\n"
      "PartOf=graphical-session.target\n"
      "StartLimitIntervalSec={}\n"
      "StartLimitBurst={}\n"
      "\n"
      "[Service]\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "RestartSec={}\n"
      "Environment=XPC_SERVICE_NAME={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=graphical-session.target\n",
      percent_escaped(definition), kStartLimitSeconds, kStartLimitBurst, command,
      kestrova_core::login::kRestartPauseSeconds, unit.label);
}

}  // namespace kestrova_platform::login
