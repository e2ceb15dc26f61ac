#include "kestrova_core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "kestrova_core/utf8.hpp"

namespace kestrova_core::json {
namespace {

const char* type_word(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return "a boolean";
    case Value::value_t::string: return "a string";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "an integer";
    case Value::value_t::number_float: return "a number";
    case Value::value_t::object: return "an object";
    case Value::value_t::array: return "an array";
    default: return "null";
  }
}

template <class T>
const char* expected_word() {
  if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (std::is_same_v<T, double>) return "a number";
  else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>)
    return "an integer";
  else return "a value";
}

template <class T>
std::optional<T> convert(const Value& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) return v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (v.is_number()) return v.get<double>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    return v;
  }
  return std::nullopt;
}

// Whether any of eight bytes would be escaped or checked by the writer: anything but
// printable ASCII, and the quote and the backslash. Uses the classic "has a zero byte" and
// "has a byte less than n" word tricks, which are exact about whether any byte matches.
bool any_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const auto has_zero = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  return (below_space | (word & kHighs) | has_zero(word ^ (kOnes * 0x7F)) | has_zero(word ^ (kOnes * '"')) |
          has_zero(word ^ (kOnes * '\\'))) != 0;
}

bool is_plain(std::string_view text) {
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    if (any_needs_escape(word)) return false;
  }
  // The last bytes, padded with a letter that needs nothing. An empty view may have no
  // storage at all, so nothing is copied when nothing is left.
  if (at == text.size()) return true;
  std::uint64_t word = 0x6161616161616161;
  std::memcpy(&word, text.data() + at, text.size() - at);
  return !any_needs_escape(word);
}

// Checks a text against the JSON grammar exactly as the reader does, without building values.
class Checker {
  static constexpr std::size_t kSafeWholeDigits = 300;

 public:
  Checker(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

  bool check() {
    if (text_.find('\0') != std::string_view::npos) return false;
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    if (!value()) return false;
    skip_space();
    return at_ == text_.size();
  }

 private:
  bool value() {
    // Containers are followed without recursion: `open` holds the brackets still open.
    std::string open;
    for (;;) {
      skip_space();
      if (at_ == text_.size()) return false;
      const char c = text_[at_];
      if (c == '{' || c == '[') {
        if (open.size() >= max_depth_) return false;
        ++at_;
        skip_space();
        const char close = c == '{' ? '}' : ']';
        if (at_ < text_.size() && text_[at_] == close) {
          ++at_;
        } else {
          open.push_back(c);
          if (c == '{' && !key()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: a comma and the next member or item, or the end of containers.
      for (;;) {
        if (open.empty()) return true;
        skip_space();
        if (at_ == text_.size()) return false;
        const char c = text_[at_++];
        if (c == ',') {
          if (open.back() == '{' && !key()) return false;
          break;
        }
        if (c != (open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  // A member's name and its colon.
  bool key() {
    skip_space();
    if (at_ == text_.size() || text_[at_] != '"' || !string()) return false;
    skip_space();
    return at_ < text_.size() && text_[at_++] == ':';
  }

  bool scalar() {
    const char c = text_[at_];
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (std::string_view literal : {"true", "false", "null"}) {
      if (text_.substr(at_).starts_with(literal)) {
        at_ += literal.size();
        return true;
      }
    }
    return false;
  }

  // A quoted text, from its opening quote.
  bool string() {
    ++at_;
    for (;;) {
      // Plain printable ASCII goes eight bytes at a time.
      while (at_ + 8 <= text_.size()) {
        std::uint64_t word;
        std::memcpy(&word, text_.data() + at_, 8);
        if (any_needs_escape(word)) break;
        at_ += 8;
      }
      if (at_ == text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c >= 0x80) {
        if (!utf8_character()) return false;
      } else {
        ++at_;
      }
    }
  }

  bool escape() {
    if (at_ + 1 >= text_.size()) return false;
    const char c = text_[at_ + 1];
    if (c != 'u') {
      at_ += 2;
      return std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos;
    }
    const long unit = hex4(at_ + 2);
    at_ += 6;
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    // A high surrogate needs a low one right after it.
    if (!text_.substr(at_).starts_with("\\u")) return false;
    const long low = hex4(at_ + 2);
    at_ += 6;
    return low >= 0xDC00 && low <= 0xDFFF;
  }

  long hex4(std::size_t at) const {
    if (text_.size() - std::min(at, text_.size()) < 4) return -1;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text_.data() + at, text_.data() + at + 4, value, 16);
    return error == std::errc() && end == text_.data() + at + 4 && text_[at] != '+' && text_[at] != '-' ? long(value) : -1;
  }

  // One character of two to four bytes, strictly formed.
  bool utf8_character() {
    const std::size_t length = kestrova_core::utf8_sequence_length(text_, at_);
    at_ += length;
    return length > 0;
  }

  // A number by the grammar whose value is finite once read as a double, as the reader
  // requires of numbers that are not whole or do not fit 64 bits.
  bool number() {
    const std::size_t begin = at_;
    if (text_[at_] == '-') ++at_;
    const std::size_t digits = at_;
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (!skip_digits()) {
      return false;
    }
    const std::size_t whole_digits = at_ - digits;
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!skip_digits()) return false;
    }
    bool exponent = false;
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!skip_digits()) return false;
      exponent = true;
    }
    // Without an exponent, a number of up to 300 whole digits is far from the largest double;
    // others are read as the reader reads them.
    if (!exponent && whole_digits <= kSafeWholeDigits) return true;
    const std::string number(text_.substr(begin, at_ - begin));
    return std::isfinite(std::strtod(number.c_str(), nullptr));
  }

  bool skip_digits() {
    const std::size_t begin = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > begin;
  }

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  std::string_view text_;
  std::size_t max_depth_;
  std::size_t at_ = 0;
};

// Adds a member at the end of an object even when its name is already there: the object
// type is a vector of members underneath, and only its own insertions look names up.
Value& append_member(Value& object, std::string key, Value value) {
  auto& members = static_cast<Value::object_t::Container&>(object.get_ref<Value::object_t&>());
  members.emplace_back(std::move(key), std::move(value));
  return members.back().second;
}

// Builds a value from the reader's events. Containers are built in place: a child is only
// ever added to the innermost open container, so pointers to the open ones stay valid.
class Builder {
 public:
  explicit Builder(Repeated repeated) : repeated_(repeated) {}

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(std::int64_t v) { return add(v); }
  bool number_unsigned(std::uint64_t v) { return add(v); }
  bool number_float(double v, const std::string&) { return add(v); }
  bool string(std::string& v) { return add(std::move(v)); }
  bool binary(Value::binary_t& v) { return add(std::move(v)); }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& key) {
    if (repeated_ == Repeated::refuse && !keys_.back().insert(key).second) {
      error_ = "repeated member \"" + key + "\"";
      return false;
    }
    key_ = std::move(key);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = std::string("invalid JSON: ") + e.what();
    return false;
  }

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Places a value in the innermost open container (or as the root) and returns it.
  Value& place(Value&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return root_;
    }
    Value& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return parent.back();
    }
    return append_member(parent, std::move(key_), std::move(value));
  }

  bool add(Value&& value) {
    place(std::move(value));
    return true;
  }

  bool open(Value&& container) {
    if (open_.size() >= kMaxDepth) {
      error_ = "invalid JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    const bool object = container.is_object();
    open_.push_back(&place(std::move(container)));
    if (object && repeated_ == Repeated::refuse) keys_.emplace_back();
    return true;
  }

  bool close() {
    if (open_.back()->is_object() && repeated_ == Repeated::refuse) keys_.pop_back();
    open_.pop_back();
    return true;
  }

  Repeated repeated_;
  Value root_;
  std::vector<Value*> open_;
  std::vector<std::set<std::string>> keys_;  // the names seen in each open object
  std::string key_;
  std::string error_;
};

}  // namespace

std::string dump(const Value& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

void append_string(std::string& out, std::string_view text) {
  out.append(1, '"');
  append_escaped(out, text);
  out.append(1, '"');
}

void append_escaped(std::string& out, std::string_view text) {
  if (is_plain(text)) {
    out.append(text);
    return;
  }
  const std::string quoted = dump(Value(std::string(text)));
  out.append(quoted, 1, quoted.size() - 2);
}

Value sorted(const Value& value) {
  if (value.is_array()) {
    Value out = Value::array();
    for (const auto& item : value) out.push_back(sorted(item));
    return out;
  }
  if (!value.is_object()) return value;
  using Member = Value::object_t::value_type;
  std::vector<const Member*> members;
  members.reserve(value.size());
  for (const Member& member : value.get_ref<const Value::object_t&>()) members.push_back(&member);
  // std::string compares as unsigned bytes, which is the order the rules ask for; a repeated
  // member keeps its place among its namesakes.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member* a, const Member* b) { return a->first < b->first; });
  Value out = Value::object();
  for (const Member* member : members) append_member(out, member->first, sorted(member->second));
  return out;
}

Result<Value> parse(std::string_view text, Repeated repeated) {
  // The reader takes a NUL byte for the end of the text; anything from it on would go
  // unread, so a NUL is refused here like any other trailing content.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    return fail("invalid JSON: NUL byte at byte " + std::to_string(nul + 1));
  Builder builder(repeated);
  if (!Value::sax_parse(text.begin(), text.end(), &builder)) return fail(builder.error());
  return builder.take();
}

bool is_json(std::string_view text, std::size_t max_depth) { return Checker(text, max_depth).check(); }

bool strict_equal(const Value& a, const Value& b) {
  const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
  if (a_int && b_int) {
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    const Value& u = a.is_number_unsigned() ? a : b;
    const Value& s = a.is_number_unsigned() ? b : a;
    return s.get<std::int64_t>() >= 0 &&
           u.get<std::uint64_t>() == static_cast<std::uint64_t>(s.get<std::int64_t>());
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!strict_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !strict_equal(value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

template <class T>
Result<std::optional<T>> member(const Value& object, std::string_view key) {
  if (!object.is_object()) return fail(std::string("expected an object, found ") + type_word(object));
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<T>();
  if (auto value = convert<T>(*it)) return value;
  return fail("member \"" + std::string(key) + "\": expected " + expected_word<T>() +
              ", found " + type_word(*it));
}

template <class T>
Result<T> required(const Value& object, std::string_view key) {
  auto value = member<T>(object, key);
  if (!value) return std::unexpected(std::move(value).error());
  if (!*value) return fail("member \"" + std::string(key) + "\" is missing");
  return std::move(**value);
}

Result<Value> record_members(const Value& value, std::span<const std::string_view> names,
                             std::size_t at_least) {
  if (value.is_object()) return value;
  if (!value.is_array())
    return fail(std::string("expected an object or an array, found ") + type_word(value));
  if (value.size() < at_least || value.size() > names.size())
    return fail("expected an array of " + std::to_string(at_least) + " to " +
                std::to_string(names.size()) + " elements, found " + std::to_string(value.size()));
  Value members = Value::object();
  for (std::size_t i = 0; i < value.size(); ++i) members[std::string(names[i])] = value[i];
  return members;
}

#define KESTROVA_JSON_READERS(T)                                                   \
  template Result<std::optional<T>> member<T>(const Value&, std::string_view); \
  template Result<T> required<T>(const Value&, std::string_view);
KESTROVA_JSON_READERS(bool)
KESTROVA_JSON_READERS(std::string)
KESTROVA_JSON_READERS(double)
KESTROVA_JSON_READERS(std::int64_t)
KESTROVA_JSON_READERS(std::uint64_t)
KESTROVA_JSON_READERS(Value)
#undef KESTROVA_JSON_READERS

}  // namespace kestrova_core::json
