// The program's JSON conventions, in one place.
//
// Values are `json::Value` (nlohmann's ordered_json): objects keep the order members were
// inserted in. Records of the program are written member by member in declaration order;
// objects that are maps (views, telemetry lines, request bodies, log lines, reports) go
// through `sorted` first, which orders their keys by bytes. `dump` writes compactly, numbers
// in the shortest form that reads back exactly, non-finite numbers as null, and replaces
// invalid UTF-8 instead of failing. `parse` refuses a repeated member; readers built on
// `member` and `required` skip members they do not know.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova_core/error.hpp"

namespace kestrova_core::json {

using Value = nlohmann::ordered_json;

// Compact text of a value; never throws.
std::string dump(const Value& value);

// Appends the JSON text of a string, exactly as `dump` writes it, without building a value
// for the common printable-ASCII text (for writers of hot lines such as the log's).
void append_string(std::string& out, std::string_view text);

// Appends what `append_string` writes between the quotes. A text cut into pieces at ASCII
// bytes comes out the same piece by piece as whole.
void append_escaped(std::string& out, std::string_view text);

// A copy whose objects, at every depth, have their keys in byte order (repeated members in
// the order they had).
Value sorted(const Value& value);

// Texts nested deeper than this many arrays and objects are refused, so that nothing that
// walks a value read from outside can run out of stack.
inline constexpr std::size_t kMaxDepth = 512;

// What `parse` does with an object that names a member twice.
enum class Repeated {
  refuse,  // fail with "repeated member \"seq\""
  keep,    // keep every member in the order read; only `dump`, `sorted` and iteration see the
           // later ones (the log shows a body as it came)
};

// Reads one JSON text of exactly `text.size()` bytes. Fails on a syntax error, on trailing
// content (a NUL byte included), on nesting deeper than `kMaxDepth` and, unless told to keep
// them, on an object that names a member twice.
Result<Value> parse(std::string_view text, Repeated repeated = Repeated::refuse);

// Whether `text` is exactly one JSON text that `parse` (keeping repeated members) would read
// when nested at most `max_depth` deep, checked without building a value and so much faster:
// the grammar, strict UTF-8 in texts, surrogate pairs, no NUL byte, and no number so large
// that it reads as infinity. A leading byte order mark is skipped, as the reader does.
bool is_json(std::string_view text, std::size_t max_depth = kMaxDepth);

// Equality that tells 1, 1.0 and "1" apart; objects compare as sets of members.
bool strict_equal(const Value& a, const Value& b);

// Reads member `key` of an object as T (bool, std::string, double, std::int64_t,
// std::uint64_t or Value). An absent or null member gives nullopt; a member of another type,
// or an object that is not one, fails with a text naming the member. Integers refuse a
// fractional number; a double accepts any number.
template <class T>
Result<std::optional<T>> member(const Value& object, std::string_view key);

// As `member`, but an absent or null member fails too.
template <class T>
Result<T> required(const Value& object, std::string_view key);

// A record's members, from either of its two JSON forms: an object passes through as it is; a
// positional array [first, second, …] becomes the object that names its elements by `names`, in
// order. An array needs at least `at_least` elements and at most one per name; anything else
// fails.
Result<Value> record_members(const Value& value, std::span<const std::string_view> names,
                             std::size_t at_least);

}  // namespace kestrova_core::json
