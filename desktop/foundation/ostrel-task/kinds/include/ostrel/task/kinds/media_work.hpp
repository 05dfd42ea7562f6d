#pragma once
// Payloads of the task kinds that do media work or ask the system for permissions: their
// arguments, results and updates, generated from schema/media_work.schema
// (ostrel/tasks/gen/media_work.hpp). The kinds' bodies and constants belong to the application's
// tasks; here each kind names its three payload types, which `register_task_kind_payloads()`
// registers with the others.
//
// This header includes the store's types (the export arguments carry a whole `Project`); code
// that needs only the other kinds includes kinds.hpp, which does not.
#include <string_view>

#include "ostrel/json/read.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "ostrel/task/payload.hpp"
#include "ostrel/tasks/gen/media_work.hpp"
#include "ostrel/tasks/gen/media_work_json.hpp"

namespace ostrel::tasks {

OSTREL_TASK_NO_UPDATE(DevExportRenderTimelineTaskUpdate)
OSTREL_TASK_NO_UPDATE(CheckPermissionsTaskUpdate)
OSTREL_TASK_NO_UPDATE(RequestPermissionsTaskUpdate)

// The three payload types of one kind.
#define OSTREL_TASK_PAYLOADS(Name, Kind, A, U, R)  \
  struct Name {                                    \
    static constexpr std::string_view kind = Kind; \
    using Args = A;                                \
    using Update = U;                              \
    using Result = R;                              \
  };

OSTREL_TASK_PAYLOADS(ExportVideoTaskPayloads, "export_video", ExportVideoTaskArgs, ExportVideoTaskUpdate,
                     ExportVideoTaskResult)
OSTREL_TASK_PAYLOADS(ExportRecordingsTaskPayloads, "export_recordings", ExportRecordingsTaskArgs,
                     ExportRecordingsTaskUpdate, ExportRecordingsTaskResult)
OSTREL_TASK_PAYLOADS(DevExportRenderTimelineTaskPayloads, "dev_export_render_timeline",
                     DevExportRenderTimelineTaskArgs, DevExportRenderTimelineTaskUpdate,
                     DevExportRenderTimelineTaskResult)
OSTREL_TASK_PAYLOADS(ImportMediaTaskPayloads, "import_media", ImportMediaTaskArgs, ImportMediaTaskUpdate,
                     ImportMediaTaskResult)
OSTREL_TASK_PAYLOADS(TranscribeMediaTaskPayloads, "transcribe_media", TranscribeMediaTaskArgs,
                     TranscribeMediaTaskUpdate, TranscribeMediaTaskResult)
OSTREL_TASK_PAYLOADS(CheckPermissionsTaskPayloads, "check_permissions", CheckPermissionsTaskArgs,
                     CheckPermissionsTaskUpdate, CheckPermissionsTaskResult)
OSTREL_TASK_PAYLOADS(RequestPermissionsTaskPayloads, "request_permissions", RequestPermissionsTaskArgs,
                     RequestPermissionsTaskUpdate, RequestPermissionsTaskResult)

#undef OSTREL_TASK_PAYLOADS

}  // namespace ostrel::tasks

namespace ostrel::task {

// The model paths of a processor are checked like the paths of a record before a write.
template <>
struct PayloadCheck<tasks::TranscribeProcessor> {
  template <class... M>
  static json::Status all(const M&... members) {
    json::Status out;
    ((out ? (void)(out = PayloadCheck<M>::check(members)) : (void)0), ...);
    return out;
  }
  static json::Status check(const tasks::TranscribeProcessor& p) {
    using P = tasks::TranscribeProcessor;
    if (const auto* w = p.get_if<P::Whisper>()) return all(w->whisper_model_path, w->silero_vad_model_path);
    if (const auto* k = p.get_if<P::Parakeet>())
      return all(k->parakeet_model_decoder_path, k->parakeet_model_encoder_part_paths, k->parakeet_model_nemo_path,
                 k->parakeet_model_vocab_path, k->silero_vad_model_path);
    if (const auto* t = p.get_if<P::WhisperLargeV3Turbo>())
      return all(t->whisper_model_paths, t->silero_vad_model_path);
    return {};
  }
};

}  // namespace ostrel::task
