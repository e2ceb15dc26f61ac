// kestrova-asset-pack: packs the page's build output into the C++ source of the asset table.
//
//   kestrova-asset-pack <dist folder> <output.cpp>
//       every file below the folder, by path in byte order, as one brotli stream (quality 11),
//       the SHA-256 hash source of every script module and of every inline script of each
//       HTML document; the source defines kestrova_app::config::embedded_assets().
//   kestrova-asset-pack --bytes <function> <file> <output.cpp>
//       one file's bytes, uncompressed, behind `std::span<const std::uint8_t> <function>()`.
//
// The output depends only on the files' paths and bytes, so two builds of the same page give
// the same source byte for byte.
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrova_core/text.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kQuality = 11;
constexpr int kBytesPerLine = 24;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string base64(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 2) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  } else if (rest == 1) {
    const std::uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  }
  return out;
}

// The policy's hash-source form: 'sha256-<Base64 of the digest>'.
std::string hash_source(std::string_view bytes) { return "'sha256-" + base64(kestrova_core::sha256(bytes)) + "'"; }

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The contents of every <script> element without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> scripts;
  const std::string folded = lower(html);
  std::size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    const std::size_t tag_end = folded.find('>', at);
    if (tag_end == std::string::npos) break;
    const std::size_t close = folded.find("</script", tag_end);
    if (close == std::string::npos) break;
    const std::string tag = folded.substr(at, tag_end - at);
    const bool external = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                          tag.find("\nsrc=") != std::string::npos;
    if (!external) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close;
  }
  return scripts;
}

std::string compress(const std::string& bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 1024);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(kQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data())) {
    std::fprintf(stderr, "kestrova-asset-pack: brotli failed\n");
    std::exit(1);
  }
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

void write_array(std::ostream& out, const std::string& name, const std::string& bytes) {
  out << "constexpr std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % kBytesPerLine == 0) out << "\n   ";
    out << ' ' << unsigned(static_cast<unsigned char>(bytes[i])) << ',';
  }
  out << "\n};\n";
}

// A C++ string literal of `text`, every byte outside printable ASCII escaped.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

bool write_if_changed(const fs::path& path, const std::string& text) {
  if (fs::exists(path) && read_all(path) == text) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return bool(out);
}

int pack_folder(const fs::path& dist, const fs::path& output) {
  if (!fs::is_directory(dist)) {
    std::fprintf(stderr, "kestrova-asset-pack: %s is not a folder\n", dist.c_str());
    return 1;
  }
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dist))
    if (entry.is_regular_file()) paths.push_back("/" + fs::relative(entry.path(), dist).generic_string());
  std::sort(paths.begin(), paths.end());

  std::ostringstream out;
  out << "// Generated by kestrova-asset-pack from the page's build output. Do not edit.\n"
         "#include <cstdint>\n#include <string_view>\n\n#include \"kestrova_app/config/context.hpp\"\n\n"
         "namespace kestrova_app::config {\nnamespace {\n\n";
  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> html_hashes;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string bytes = read_all(dist / paths[i].substr(1));
    write_array(out, "kAsset" + std::to_string(i), compress(bytes));
    if (paths[i].ends_with(".js") || paths[i].ends_with(".mjs")) script_hashes.push_back(hash_source(bytes));
    if (paths[i].ends_with(".html")) {
      std::vector<std::string> hashes;
      for (const auto& script : inline_scripts(bytes)) hashes.push_back(hash_source(script));
      html_hashes.emplace_back(paths[i], std::move(hashes));
    }
  }
  out << "\nconstexpr Asset kAssets[] = {\n";
  for (std::size_t i = 0; i < paths.size(); ++i)
    out << "    {" << literal(paths[i]) << ", kAsset" << i << "},\n";
  out << "};\n\n";
  out << "constexpr std::string_view kScriptHashes[] = {\n";
  for (const auto& hash : script_hashes) out << "    " << literal(hash) << ",\n";
  out << "    \"\",\n};\n\n";
  for (std::size_t i = 0; i < html_hashes.size(); ++i) {
    out << "constexpr std::string_view kHtmlHashes" << i << "[] = {\n";
    for (const auto& hash : html_hashes[i].second) out << "    " << literal(hash) << ",\n";
    out << "    \"\",\n};\n";
  }
  out << "\nconstexpr HtmlScripts kHtmlScripts[] = {\n";
  for (std::size_t i = 0; i < html_hashes.size(); ++i)
    out << "    {" << literal(html_hashes[i].first) << ", {kHtmlHashes" << i << ", " << html_hashes[i].second.size()
        << "}},\n";
  out << "    {\"\", {}},\n};\n\n}  // namespace\n\n";
  // Each list ends with an empty entry so that none is a zero-length array; the spans leave it out.
  out << "const AssetTable& embedded_assets() {\n"
         "  static const AssetTable table{kAssets, {kScriptHashes, "
      << script_hashes.size() << "}, {kHtmlScripts, " << html_hashes.size()
      << "}};\n  return table;\n}\n\n}  // namespace kestrova_app::config\n";
  return write_if_changed(output, out.str()) ? 0 : 1;
}

int pack_bytes(const std::string& function, const fs::path& input, const fs::path& output) {
  if (!fs::is_regular_file(input)) {
    std::fprintf(stderr, "kestrova-asset-pack: %s is not a file\n", input.c_str());
    return 1;
  }
  std::ostringstream out;
  out << "// Generated by kestrova-asset-pack from " << input.filename().string()
      << ". Do not edit.\n#include <cstdint>\n#include <span>\n\nnamespace {\n\n";
  const std::string bytes = read_all(input);
  write_array(out, "kBytes", bytes);
  out << "\n}  // namespace\n\nstd::span<const std::uint8_t> " << function << "() { return kBytes; }\n";
  return write_if_changed(output, out.str()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--bytes") return pack_bytes(argv[2], argv[3], argv[4]);
  if (argc == 3) return pack_folder(argv[1], argv[2]);
  std::fprintf(stderr,
               "usage: kestrova-asset-pack <dist folder> <output.cpp>\n"
               "       kestrova-asset-pack --bytes <function> <file> <output.cpp>\n");
  return 2;
}
