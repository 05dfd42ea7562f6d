#pragma once
// The CPU drawing back end of the renderer, over the compositor of ostrel::canvas.
//
//   RendererOptions options;
//   options.backend = make_cpu_render_backend({.threads = 4});
//   auto renderer = Renderer::create(std::move(options));
//
// Its surface draws each frame straight into a frame buffer (a slot of the renderer's shared pool
// when it has one; the first frame is copied once, before the surface knows the pool). Still pictures are image
// files and the built-in cursor artwork, decoded by the canvas. The drawing stages draw the
// background (solid colour, diagonal gradient, wallpaper fitted to cover), the layers (their
// picture mapped from the animated source rectangle to the animated content rectangle, rounded
// or squircle corners, opacity, mirror, drop shadow, motion blur when a layer moved, the screen
// blur region, sharpening in the screen pass) and the cursor sprite (tilted about its top-left
// corner, shadow, motion blur). The captions and the diagnostics overlay are not drawn yet: a
// frame that has one fails with "... is not available".
#include <memory>

#include "ostrel/render/renderer.hpp"

namespace ostrel::render {

struct CpuBackendOptions {
  // Compositor threads per surface, the caller's included; 0 = one per core.
  int threads = 1;
  // Only the fonts this fontconfig file lists (tests pin their fonts so); none = the system's.
  std::optional<std::filesystem::path> fontconfig_file;
};

std::shared_ptr<RenderBackend> make_cpu_render_backend(CpuBackendOptions options = {});

}  // namespace ostrel::render
