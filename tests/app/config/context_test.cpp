/*
 * Serves a small in-memory front end and checks which file answers a request, with which content
 * type and script policy. Each asset test builds its own Fixture, where compressed bytes become
 * the asset list and the list becomes the context that serve() reads. The last test looks at the
 * window settings of a context built from nothing.
 */
#include "kestrova_app/config/context.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using namespace kestrova_app::config;

// Compresses one asset body. size goes in as the buffer's capacity and comes back as the
// compressed length, so the resize must follow the call. The check is an EXPECT because ASSERT
// macros cannot be used in a function that returns a value.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A small front end: an entry document, a folder with its own index, a script and a
// stylesheet, and one damaged entry.
struct Fixture {
  // Members initialise in the order they are declared and later ones read earlier ones, so the
  // bytes must stay above assets, and assets, hashes and html above context.
  std::vector<std::uint8_t> index = brotli("<!doctype html><p>entry</p>");
  std::vector<std::uint8_t> docs = brotli("docs index");
  std::vector<std::uint8_t> script = brotli("console.log(1)");
  std::vector<std::uint8_t> style = brotli("p{}");
  std::vector<std::uint8_t> about = brotli("<p>about</p>");
  std::vector<std::uint8_t> broken{0x1b, 0xff, 0x00};
  // The entry document stays last, because a test below drops it with pop_back().
  std::vector<Asset> assets{{"/about.html", about},         {"/assets/index-AbCd1234.js", script},
                            {"/assets/style.css", style},   {"/broken.js", broken},
                            {"/docs/index.html", docs},     {"/index.html", index}};
  std::vector<std::string_view> hashes{"'sha256-one'", "'sha256-two'"};
  std::vector<std::string_view> about_hashes{"'sha256-inline'"};
  std::vector<HtmlScripts> html{{"/about.html", about_hashes}, {"/index.html", {}}};
  Context context = build_context({assets, hashes, html});
};

TEST(AssetServer, ResolvesPathsToAssetsWithTheEntryDocumentAsFallback) {
  Fixture f;
  // /settings names no asset and falls back to the entry document, while /about finds the file
  // with .html added, /docs finds the index in its folder, and %2E counts as a dot.
  const struct {
    const char* request;
    const char* path;
    const char* body;
  } cases[] = {
      {"/", "/index.html", "<!doctype html><p>entry</p>"},
      {"", "/index.html", "<!doctype html><p>entry</p>"},
      {"/settings", "/index.html", "<!doctype html><p>entry</p>"},
      {"/about", "/about.html", "<p>about</p>"},
      {"/about/", "/about.html", "<p>about</p>"},
      {"/docs", "/docs/index.html", "docs index"},
      {"/assets/index-AbCd1234.js", "/assets/index-AbCd1234.js", "console.log(1)"},
      {"/assets/style%2Ecss", "/assets/style.css", "p{}"},
      {"/../index.html", "/index.html", "<!doctype html><p>entry</p>"},
  };
  for (const auto& c : cases) {
    auto served = serve(f.context, c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.path) << c.request;
    EXPECT_EQ(served->body, c.body) << c.request;
  }
}

TEST(AssetServer, TypesAndPolicyFollowTheServedFile) {
  Fixture f;
  auto script = serve(f.context, "/assets/index-AbCd1234.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(script->policy);
  EXPECT_EQ(serve(f.context, "/assets/style.css")->content_type, "text/css");

  auto entry = serve(f.context, "/");
  ASSERT_TRUE(entry && entry->policy);
  EXPECT_EQ(entry->content_type, "text/html");
  // The semicolon right after the second hash shows that nothing follows the shared hashes in the
  // entry document's script-src.
  EXPECT_NE(entry->policy->find("script-src 'self' 'sha256-one' 'sha256-two';"), std::string::npos) << *entry->policy;
  EXPECT_EQ(entry->policy->find("sha256-inline"), std::string::npos);
  // Ten directives, whatever their order.
  for (const auto* directive : {"default-src 'self'", "style-src 'self' 'unsafe-inline'", "connect-src 'self'",
                                "img-src 'self' data:", "font-src 'self' data:", "object-src 'none'",
                                "base-uri 'none'", "form-action 'none'", "frame-src 'none'"})
    EXPECT_NE(entry->policy->find(directive), std::string::npos) << directive;
  // Nine separators make ten directives with no trailing semicolon: the nine looked for above and
  // script-src.
  EXPECT_EQ(std::count(entry->policy->begin(), entry->policy->end(), ';'), 9);

  auto about = serve(f.context, "/about");
  ASSERT_TRUE(about && about->policy);
  EXPECT_NE(about->policy->find("'sha256-two' 'sha256-inline'"), std::string::npos);
}

TEST(AssetServer, ADamagedAssetFailsOnlyItsOwnRequest) {
  Fixture f;
  // The path matches an asset, so bytes that fail to decode give an empty result and not the entry
  // document.
  EXPECT_FALSE(serve(f.context, "/broken.js"));
  EXPECT_TRUE(serve(f.context, "/index.html"));

  Fixture without_entry;
  without_entry.assets.pop_back();
  without_entry.context = build_context({without_entry.assets, {}, {}});
  // With no entry document there is nothing to fall back to, yet a path with its own asset still
  // resolves.
  EXPECT_FALSE(serve(without_entry.context, "/nothing"));
  EXPECT_TRUE(serve(without_entry.context, "/about"));
}

TEST(AppContext, TheWindowIsAHiddenFixedPanel) {
  const Context context = build_context({});
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.width, 400);
  EXPECT_EQ(context.window.height, 640);
  EXPECT_FALSE(context.window.visible);
  EXPECT_FALSE(context.window.resizable);
  EXPECT_FALSE(context.window.decorations);
  EXPECT_TRUE(context.window.always_on_top);
  EXPECT_TRUE(context.window.center);
#ifndef KESTROVA_DEVELOPER_TOOLS
  EXPECT_FALSE(context.developer_tools);
#endif
}

}  // namespace
