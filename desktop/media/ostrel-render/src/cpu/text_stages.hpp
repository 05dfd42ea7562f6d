#pragma once
// The stages of the CPU back end that lay out text: grouping the caption sentence into lines,
// drawing the caption group of the moment, and the diagnostics overlay.
#include <mutex>

#include "ostrel/canvas/canvas.hpp"
#include "ostrel/render/cpu_captions.hpp"
#include "ostrel/render/pipeline.hpp"

namespace ostrel::render {

class CpuTextStages {
 public:
  RenderResult<void> calculate_captions_render_groups(const PipelineContext& context, FrameContext& frame);
  RenderResult<void> render_captions(const PipelineContext& context, FrameContext& frame, canvas::Canvas& canvas);
  RenderResult<void> render_diagnostics(const PipelineContext& context, FrameContext& frame, canvas::Canvas& canvas);

 private:
  // One renderer at a time uses a back end; the lock keeps the fonts and caches whole if two do.
  std::mutex mutex_;
  ParagraphCache captions_{16};
  ParagraphCache diagnostics_{2};
};

}  // namespace ostrel::render
