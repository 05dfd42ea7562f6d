#pragma once
// The first six stages of every frame: they read the render timeline at the frame's time, fetch
// frames from the video sources and fill the frame's layers (with layers of the previous frame
// standing in for missing ones and departing ones for 0.5 s), cursor, background and caption
// sentence.
#include <asio/awaitable.hpp>

#include <string_view>

#include "ostrel/render/frame.hpp"

namespace ostrel::render {

inline constexpr double kLayerHoldSeconds = 0.5;

// One track's layer at the frame's time: none (with a warning) when the track has no segment
// there or its frame cannot be read; an error when its source cannot be made.
asio::awaitable<RenderResult<std::optional<RenderLayer>>> load_layer(const PipelineContext& context,
                                                                     const FrameContext& frame, std::string_view id);

asio::awaitable<RenderResult<void>> load_layers(const PipelineContext& context, FrameContext& frame);
RenderResult<void> preserve_missing_layers(const PipelineContext& context, FrameContext& frame);
RenderResult<void> load_exiting_layers(const PipelineContext& context, FrameContext& frame);
asio::awaitable<RenderResult<void>> load_cursor(const PipelineContext& context, FrameContext& frame);
asio::awaitable<RenderResult<void>> load_backgrounds(const PipelineContext& context, FrameContext& frame);
RenderResult<void> load_captions(const PipelineContext& context, FrameContext& frame);

// The picture of a cursor style and shape: the pointing hand for Hand, the I-beam for Text, the
// arrow otherwise.
CursorImage cursor_image_for(CursorStyle style, std::optional<cursor::CursorShape> shape);

}  // namespace ostrel::render
