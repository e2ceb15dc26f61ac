// The logged form of an HTTP body.
//
// The exchange log writes each request and reply body masked and cut to its first 4,096
// characters. A JSON body is masked as JSON (`mask_json`) and written compactly with sorted
// keys; anything else is read as UTF-8 (invalid bytes replaced) and masked as free text
// (`mask_text`). Only what is kept is masked and written, however large the body: a batch of
// telemetry costs about as much to log as a small reply.
//
//   logs::mask_body(R"({"code":200,"data":{"name":null}})")  →  {"code":"***","data":{"name":null}}
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova_app::logs {

// Masked bodies longer than this many characters are cut.
inline constexpr std::size_t kBodyLimitChars = 4096;

// The logged form of a body: a JSON body masked with `mask_json` and written compactly with
// sorted keys (a member named twice is kept, and masked, twice), anything else read as UTF-8
// (invalid bytes replaced) and masked with `mask_text`; cut after 4096 characters and marked
// "…[<bytes received> bytes]". The same as masking and writing the whole body and then cutting
// it, but only the part that is kept is masked: the rest of a JSON body is only checked to be
// JSON, and a text body is read no further than the masking of what is kept needs.
std::string mask_body(std::string_view body);

}  // namespace kestrova_app::logs
