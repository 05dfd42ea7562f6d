#pragma once
// The CPU canvas: draws into a caller's premultiplied RGBA8 buffer with the compositor's pool.
#include <list>
#include <memory>
#include <string>
#include <optional>
#include <vector>

#include "ostrel/canvas/canvas.hpp"
#include "ostrel/canvas/text.hpp"
#include "ostrel/canvas/thread_pool.hpp"
#include "raster.hpp"

namespace ostrel::canvas {

class RasterCanvas final : public Canvas {
 public:
  explicit RasterCanvas(std::shared_ptr<ThreadPool> pool) : pool_(std::move(pool)) {}

  // Starts drawing into `pixels` (width × height, rows of `stride` bytes) with a fresh state.
  void attach(uint8_t* pixels, int width, int height, size_t stride);
  // The frame is to start transparent black: it is cleared by the first drawing that needs it
  // (or by `finish`), so that a first drawing that writes every pixel needs no clear before it.
  void clear_before_drawing();
  // Completes the frame's pixels (a clear or a replay still pending).
  void finish() { prepare_target(); }

  int width() const override { return target_.width; }
  int height() const override { return target_.height; }
  void save() override { states_.push_back(states_.back()); }
  void restore() override {
    if (states_.size() > 1) states_.pop_back();
  }
  void concat(const Matrix& m) override { states_.back().matrix = states_.back().matrix.then_before(m); }
  void clip_rect(Rect rect) override;
  Matrix matrix() const override { return states_.back().matrix; }

  void clear(Color color) override;
  std::expected<void, CanvasError> draw_shape(const Shape& shape, const Paint& paint) override;
  std::expected<void, CanvasError> draw_paragraph(const Paragraph& paragraph, Point origin) override;

  ThreadPool& pool() { return *pool_; }
  raster::ShadowCache& shadows() { return shadows_; }

 private:
  struct State {
    Matrix matrix;
    PixelRect clip;
  };
  PixelRect canvas_rect() const { return {0, 0, target_.width, target_.height}; }
  // Carries out a pending clear or replay; every drawing calls it before writing the frame.
  void prepare_target();
  // The same, left to a drop shadow composited next, which writes the pixels under its layer
  // that its opaque content does not replace.
  raster::PendingBackground take_pending();

  // What a filterless rectangle of a still picture drew onto a cleared frame: the key of the
  // drawing and the frame's bytes over the bounds it drew in.
  struct StillDraw {
    std::shared_ptr<const void> owner;
    PictureView picture;
    Matrix mapping;
    Sampling sampling = Sampling::Linear;
    float opacity = 1;
    bool anti_alias = true;
    Rect rect;
    Matrix ctm;
    PixelRect clip;
    raster::Layer drawn;
    bool same_drawing(const StillDraw& o) const;
  };
  // Replays the kept drawing onto the frame (cleared or with its clear pending), everywhere but
  // `except`.
  void replay(const StillDraw& still, bool clear_rest, PixelRect except);
  // The same over pixels [x0, x1) of row y.
  void replay_span(const StillDraw& still, bool clear_rest, int y, int x0, int x1);

  // What a paragraph drew into a text layer (its whole layout, or only its shadowed runs): the
  // key of the drawing and the layer. A caption stays the same for many frames in a row.
  struct TextDraw {
    std::shared_ptr<TextContext::Impl> context;
    TextAlign align = TextAlign::Left;
    std::string text;
    std::vector<TextStyle> styles;
    std::vector<ParagraphRun> runs;
    int width = -1;  // the layout's wrapping width, in Pango units
    bool shadowed_only = false;
    Matrix matrix;
    Point origin;
    PixelRect bounds;
    std::optional<float> stroke;
    Color stroke_color;
    raster::Layer layer;
    bool same_drawing(const TextDraw& o) const;
  };
  // The text layer of the drawing, drawn anew unless one of the last few drawings was the same.
  const raster::Layer& text_layer(const Paragraph& paragraph, bool shadowed_only, Point origin, PixelRect bounds,
                                  std::optional<float> stroke, Color stroke_color);

  std::shared_ptr<ThreadPool> pool_;
  raster::Target target_;
  std::vector<State> states_{State{}};
  raster::ShadowCache shadows_;
  bool clear_pending_ = false;
  // Every pixel of the frame is transparent black (or is to be, with the clear pending).
  bool pristine_ = false;
  std::optional<StillDraw> still_;
  // still_ is to be replayed onto the frame: a still drawn the same way again is written by the
  // next drawing, so that a layer over it does not have to be written over it.
  bool replay_pending_ = false;
  std::list<TextDraw> texts_;  // latest first
};

}  // namespace ostrel::canvas
