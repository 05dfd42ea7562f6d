#pragma once
// The engine's own context parameter record as the binding fills it from
// `WhisperContextParameters`. Needs the engine's header (whisper.h) on the include path.
#include <whisper.h>

#include <vector>

#include "ostrel/whisper/whisper.hpp"

namespace ostrel::whisper {

// `heads` holds the custom alignment heads the record points at; it must outlive the record.
whisper_context_params whisper_engine_context_params(const WhisperContextParameters& params,
                                                     std::vector<whisper_ahead>& heads);

}  // namespace ostrel::whisper
