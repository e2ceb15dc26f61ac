// The logged form of a body as the rules define it, the plain way: the whole body masked and
// written, then cut. `mask_body` masks only what it keeps and must give the same.
#pragma once

#include <string>
#include <string_view>

#include "kestrova_app/diag/text.hpp"
#include "kestrova_app/logs/body.hpp"
#include "kestrova_app/logs/mask.hpp"
#include "kestrova_core/json.hpp"
#include "kestrova_core/utf8.hpp"

namespace kestrova_test {

inline std::string masked_whole(std::string_view body) {
  namespace json = kestrova_core::json;
  namespace logs = kestrova_app::logs;
  std::string text;
  if (auto parsed = json::parse(body, json::Repeated::keep)) {
    logs::mask_json(*parsed);
    text = json::dump(json::sorted(*parsed));
  } else {
    text = logs::mask_text(kestrova_core::replace_invalid_utf8(body));
  }
  if (kestrova_app::diag::count_chars(text) <= logs::kBodyLimitChars) return text;
  return kestrova_app::diag::truncate_chars(text, logs::kBodyLimitChars) + "\u2026[" + std::to_string(body.size()) +
         " bytes]";
}

}  // namespace kestrova_test
