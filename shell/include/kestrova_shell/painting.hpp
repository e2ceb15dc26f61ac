// How WebKit paints the program's pages, chosen once at start for the computer it runs on.
//
// With a GPU, WebKit's own choices stand: pages are composited through OpenGL on the GPU.
// Without one (no render node: most virtual machines, some servers with a remote desktop)
// OpenGL would run on the CPU through Mesa's software rasterizer, which costs far more time
// and memory than painting on the CPU directly; the pages are then painted on the CPU and never
// composited. WebKitGTK cannot show a page that starts a view transition without compositing,
// so such views also go without view transitions (the panel's page checks for them and changes
// screens without its crossfade).
//
//   const auto painting = choose_painting();     // in main, before any thread starts
//   paint_view(webkit_web_view_get_settings(panel), painting);
//   paint_view(webkit_web_view_get_settings(child), painting_of(panel_settings));
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>

namespace kestrova_shell {

// Where the kernel lists the GPUs a program can render with.
inline constexpr const char* kRenderNodeFolder = "/dev/dri";

// How the pages are painted.
struct Painting {
  // Composited through OpenGL (WebKit's default); otherwise painted on the CPU, uncomposited.
  bool composited = true;
};

// Whether `folder` lists a GPU render node ("renderD128"…), which programs render through.
bool has_render_node(const std::filesystem::path& folder = kRenderNodeFolder);

// Chooses how pages are painted and prepares the process's environment for it, which the web
// processes inherit; call before any thread starts. Without a render node in `render_nodes`
// (or when the user turned WebKit's compositing or its DMA-BUF renderer off) the choice is CPU painting without
// compositing, and this process (not its web processes) then never loads OpenGL. A value the user set for one of WebKit's, GTK's or OpenGL's
// switches is kept.
Painting choose_painting(const std::filesystem::path& render_nodes = kRenderNodeFolder);

// Gives a web view's settings the painting chosen; call before the view loads a page. An
// uncomposited view also has its view transitions off. Nothing changes for a composited one.
void paint_view(WebKitSettings* settings, const Painting& painting);

// The painting a view's settings were given, so that views made later paint alike.
Painting painting_of(WebKitSettings* settings);

}  // namespace kestrova_shell
