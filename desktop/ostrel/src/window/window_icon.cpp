/*
 * Hands out the PNG bytes linked into the program and turns encoded image bytes into packed RGBA.
 * The decoder feeds the whole input to a GdkPixbuf loader, closes it, takes the picture, ensures
 * an alpha channel and copies the pixels out. Failures come back as a message instead of a
 * picture.
 */
#include "window/window_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <memory>

namespace ostrel::window {

// Generated from resources/window_icon.png by the build.
extern const unsigned char kWindowIconPng[];
extern const std::size_t kWindowIconPngSize;

std::span<const uint8_t> window_icon_png() { return {kWindowIconPng, kWindowIconPngSize}; }

std::expected<DecodedIcon, std::string> decode_window_icon(std::span<const uint8_t> bytes) {
  std::unique_ptr<GdkPixbufLoader, decltype(&g_object_unref)> loader(gdk_pixbuf_loader_new(), g_object_unref);
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error);
  // Closing always, so that the loader finishes (or gives up on) what it was given.
  GError* close_error = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader.get(), &close_error);
  if (!written || !closed) {
    // A write error takes precedence over a close error, and its text is copied before both are
    // freed.
    GError* first = error ? error : close_error;
    std::string message = first ? first->message : "the image could not be decoded";
    if (error) g_error_free(error);
    if (close_error) g_error_free(close_error);
    return std::unexpected(std::move(message));
  }
  // Borrowed from the loader, so it is not unreferenced here and must not outlive it.
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!decoded) return std::unexpected(std::string("the image could not be decoded"));
  // Four 8-bit channels whatever the file held.
  std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> rgba(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0),
                                                             g_object_unref);
  if (!rgba) return std::unexpected(std::string("the image could not be converted to RGBA"));
  DecodedIcon icon;
  icon.width = uint32_t(gdk_pixbuf_get_width(rgba.get()));
  icon.height = uint32_t(gdk_pixbuf_get_height(rgba.get()));
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  icon.rgba.resize(std::size_t(icon.width) * icon.height * 4);
  // Source rows start stride bytes apart, possibly with padding, so each is copied alone: at width
  // 3, row 2 lands at byte 24.
  for (uint32_t y = 0; y < icon.height; ++y) {
    std::memcpy(icon.rgba.data() + std::size_t(y) * icon.width * 4, pixels + std::size_t(y) * std::size_t(stride),
                std::size_t(icon.width) * 4);
  }
  return icon;
}

}  // namespace ostrel::window
