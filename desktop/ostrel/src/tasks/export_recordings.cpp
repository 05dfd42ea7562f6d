/*
 * Writes the recordings used in a project's scene timelines into a new folder, one muxed file per
 * group. The run first chooses and creates the folder, then plans the groups, then muxes them one
 * after another on the blocking pool while a detached coroutine forwards progress. The first
 * failure or a cancellation ends the run; the file being written is removed, and those of earlier
 * groups stay. Planning, naming and choosing the folder are separate functions that write nothing
 * themselves.
 */
#include "tasks/export_recordings.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <system_error>

#include "ostrel/async/blocking.hpp"
#include "ostrel/async/broadcast.hpp"
#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/folders/folders.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/project_queries.hpp"

namespace ostrel::app::tasks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordingsTarget = kExportRecordingsTarget;
// How many progress values the channel holds for a slow forwarder before it reports a lag.
constexpr size_t kProgressCapacity = 16;
constexpr int kRandomAttempts = 100;

using RecordingsOutcome = std::expected<ExportRecordingsTask::Result, task::TaskError>;
using store::MediaTrack;

bool has_track(const store::Media& media, MediaTrack track) {
  return std::find(media.tracks.begin(), media.tracks.end(), track) != media.tracks.end();
}

// Borrowed pointers into the project, valid only while it lives unchanged. plan_take copies what a
// group needs out of them.
struct ClipView {
  const store::Clip* clip = nullptr;
  const store::Media* media = nullptr;
  const store::ProjectSource* source = nullptr;
};

// The clip with its media and project source; an incomplete chain matches nothing.
std::optional<ClipView> view_of(const store::Project& project, const store::Clip& clip) {
  auto media = project.medias.find(clip.media);
  // A missing media, a media without a source or an unknown source drops the clip from the export
  // without an error.
  if (media == project.medias.end() || !media->second.project_source) return std::nullopt;
  auto source = project.sources.find(*media->second.project_source);
  if (source == project.sources.end()) return std::nullopt;
  return ClipView{&clip, &media->second, &source->second};
}

// Appends the groups of one take. With merging, one video and one audio clip are joined first,
// then each remaining clip gets its own group. A take with a camera, a microphone and a screen
// clip gives two groups: camera with microphone, and the screen alone. Without merging it gives
// three.
void plan_take(const store::Project& project, const store::Take& take, bool merge, size_t scene_index,
               size_t take_index, std::vector<RecordingsGroup>& out) {
  std::vector<ClipView> clips;
  for (const auto& [id, clip] : take.clips)
    if (auto view = view_of(project, clip)) clips.push_back(*view);
  std::set<std::string> used;
  // Returns the first match in the order of the take's clips, so with two cameras the earlier one
  // is merged and the other is exported alone.
  const auto first = [&](auto&& matches) -> const ClipView* {
    for (const auto& c : clips)
      if (matches(c)) return &c;
    return nullptr;
  };
  if (merge) {
    const ClipView* video =
        first([](const ClipView& c) { return c.source->kind.is<capture_support::SourceKind::Camera>(); });
    // A camera is preferred; any clip with a video track, such as a screen, serves only when there
    // is none. The audio below is chosen the same way, with the microphone first.
    if (!video) video = first([](const ClipView& c) { return has_track(*c.media, MediaTrack::Video); });
    const ClipView* audio =
        first([](const ClipView& c) { return c.source->kind.is<capture_support::SourceKind::Microphone>(); });
    if (!audio) audio = first([](const ClipView& c) { return has_track(*c.media, MediaTrack::Audio); });
    // Both sides need a file location. If either is lacking nothing is marked as used, and the
    // loop below exports whatever clips have a location one by one.
    if (video && audio && video->media->location && audio->media->location) {
      RecordingsGroup group;
      group.sources = {video->source->name, audio->source->name};
      group.audio = muxer::MuxInput{*audio->media->location, audio->clip->start_offset};
      group.video = muxer::MuxInput{*video->media->location, video->clip->start_offset};
      group.scene_index = scene_index;
      group.take_index = take_index;
      out.push_back(std::move(group));
      used.insert(video->clip->id);
      used.insert(audio->clip->id);
    }
  }
  for (const auto& c : clips) {
    // Skips the clips already merged, which would otherwise be exported twice, and those without a
    // file.
    if (used.contains(c.clip->id) || !c.media->location) continue;
    RecordingsGroup group;
    group.sources = {c.source->name};
    const muxer::MuxInput input{*c.media->location, c.clip->start_offset};
    // A media with both tracks is passed as both inputs and stays one file.
    if (has_track(*c.media, MediaTrack::Audio)) group.audio = input;
    if (has_track(*c.media, MediaTrack::Video)) group.video = input;
    group.scene_index = scene_index;
    group.take_index = take_index;
    out.push_back(std::move(group));
    used.insert(c.clip->id);
  }
}

std::string local_time_text() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  // The text takes 19 characters and has no colons or slashes, so it can be part of a folder name.
  char text[64];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
  return std::string(text, n);
}

// Links are not followed, so a dangling link counts as taken. A lookup that fails, as for a
// missing path, counts as free.
bool path_is_taken(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  return !ec;
}

// Forwards one group's muxing progress as a fraction of the whole export. A forwarder that fell
// behind goes on with the newest values; it ends when the muxer drops its sender.
asio::awaitable<void> forward_progress(std::shared_ptr<task::TaskUpdateSink> sink, double base, double count,
                                       async::BroadcastReceiver<float> progress) {
  // The base is the share of the groups already done. In the second of 4 groups the base is 0.25,
  // so a muxer value of 0.5 is sent as 0.25 + 0.5 / 4 = 0.375.
  for (;;) {
    auto value = co_await progress.recv();
    if (!value) {
      if (value.error().kind == async::RecvError::Kind::Lagged) continue;
      co_return;
    }
    ::ostrel::tasks::ExportRecordingsTaskUpdate update(
        ::ostrel::tasks::ExportRecordingsTaskUpdate::Progress{base + double(*value) / count});
    task::SharedTaskUpdate shared = task::make_task_update(std::move(update));
    co_await sink->send(std::move(shared));
  }
}

// Waits for a muxing job that the export no longer waits for, then removes what it wrote.
asio::awaitable<void> remove_after(async::JoinHandle<sample::MediaResult<void>> job, fs::path path) {
  (void)co_await job.join();
  // Nobody waits for this coroutine, so a failed removal is ignored instead of thrown.
  std::error_code ec;
  fs::remove(path, ec);
}

asio::awaitable<sample::MediaResult<void>> run_mux(MuxRecordings mux, muxer::MuxRecordingsArgs args) {
  // The lambda is mutable because it moves its captured arguments into the muxer; it can therefore
  // run only once.
  auto job = [mux = std::move(mux), args = std::move(args)]() mutable { return mux(std::move(args)); };
  auto done = co_await async::spawn_blocking(std::move(job));
  // A failure of the pool job is turned into a media error, so the caller handles it like an error
  // of the muxer.
  if (!done) co_return sample::MediaResult<void>(sample::media_fail(done.error().text()));
  co_return std::move(*done);
}

}  // namespace

// Scenes go in project order and takes by start time. Both indexes count the skipped entries too,
// so a file's number tells the position in the project and not in the export.
std::vector<RecordingsGroup> plan_recordings_groups(const store::Project& project, bool merge_audio_and_video) {
  std::vector<RecordingsGroup> out;
  const auto scenes = store::project_scenes_ordered(project);
  for (size_t scene_index = 0; scene_index < scenes.size(); ++scene_index) {
    const store::Scene& scene = *scenes[scene_index];
    // The ids of takes that a video or audio segment of this scene's timeline refers to; other
    // takes are not exported.
    std::set<std::string> used;
    for (const auto& [id, segment] : scene.timeline.segments) {
      if (const auto* v = segment.kind.get_if<store::SceneTimelineSegmentKind::VideoClip>()) used.insert(v->take_id);
      if (const auto* a = segment.kind.get_if<store::SceneTimelineSegmentKind::AudioClip>()) used.insert(a->take_id);
    }
    std::vector<const store::Take*> takes;
    for (const auto& [id, take] : scene.takes) takes.push_back(&take);
    // Takes with equal start times keep the order of the scene's map.
    std::stable_sort(takes.begin(), takes.end(), [](const store::Take* a, const store::Take* b) {
      // The total order of doubles: -0 before +0, NaN at the ends by sign.
      auto key = [](double v) {
        int64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        // Maps a double to an integer that sorts the same way when read as unsigned. Non-negative
        // numbers get the top bit set and land in the upper half; negative ones are inverted,
        // which reverses their order in the lower half. The leading digits become 3FFF for -2.0,
        // 400F for -1.0 and BFF0 for 1.0. A plain comparison of doubles would break the ordering
        // the sort requires as soon as a NaN appears.
        return bits < 0 ? ~bits : bits | std::numeric_limits<int64_t>::min();
      };
      // The comparison must be unsigned: as signed numbers the keys with the top bit set would
      // come first.
      return uint64_t(key(a->started_at)) < uint64_t(key(b->started_at));
    });
    for (size_t take_index = 0; take_index < takes.size(); ++take_index) {
      // If only the first and third of three takes are used, their files are numbered T1 and T3.
      if (used.contains(takes[take_index]->id))
        plan_take(project, *takes[take_index], merge_audio_and_video, scene_index, take_index, out);
    }
  }
  return out;
}

// Indexes are counted from 1 in the name. Scene 0, take 2 with the sources "Camera" and "Mic" and
// a video input gives "S1_T3_Camera_Mic.mp4".
std::string recordings_group_file_name(const RecordingsGroup& group) {
  std::string name = "S" + std::to_string(group.scene_index + 1) + "_T" + std::to_string(group.take_index + 1) + "_";
  for (size_t i = 0; i < group.sources.size(); ++i) {
    if (i > 0) name += "_";
    name += folders::sanitize_file_name_underscore(group.sources[i]);
  }
  // A group with video is an mp4 whether or not it has audio; without video it is a wav.
  return name + (group.video ? ".mp4" : ".wav");
}

std::expected<fs::path, std::string> choose_recordings_export_dir(const fs::path& output_dir,
                                                                  const std::string& project_name,
                                                                  const std::string& now_text,
                                                                  const std::function<int()>& random) {
  // A name of removed characters only leaves an empty base: its first candidate is the output
  // folder itself, which exists, so the folder is "_" and the time.
  const std::string base = folders::sanitize_file_name_underscore_or_empty(project_name);
  // Tries the plain name, then the name with the time, then names with random numbers. The folder
  // is only chosen here; the caller creates it.
  if (fs::path candidate = output_dir / base; !path_is_taken(candidate)) return candidate;
  if (fs::path candidate = output_dir / (base + "_" + folders::sanitize_file_name_underscore(now_text));
      !path_is_taken(candidate))
    return candidate;
  // Random numbers may repeat, and a repeated one uses up an attempt.
  for (int i = 0; i < kRandomAttempts; ++i) {
    if (fs::path candidate = output_dir / (base + "_" + std::to_string(random())); !path_is_taken(candidate))
      return candidate;
  }
  return std::unexpected(std::string("failed to find unique dir"));
}

asio::awaitable<RecordingsOutcome> export_recordings_run(TaskRunContext context, ExportRecordingsTask::Args args,
                                                         MuxRecordings mux) {
  log::info(kRecordingsTarget, "Exporting recordings for project {}", args.project.name);
  std::mt19937 engine(std::random_device{}());
  std::uniform_int_distribution<int> numbers(1, 9999);
  auto dir = choose_recordings_export_dir(fs::path(args.output_dir.text), args.project.name, local_time_text(),
                                          [&] { return numbers(engine); });
  if (!dir) co_return std::unexpected(task::TaskError::other(dir.error()));
  std::error_code ec;
  // Creating also makes missing parent folders. It sets ec anew, so what the check left there does
  // not count as a failure.
  if (!fs::is_directory(*dir, ec)) {
    fs::create_directories(*dir, ec);
    if (ec) co_return std::unexpected(task::TaskError::other(ec.message()));
  }
  log::info(kRecordingsTarget, "Exporting recordings to {}", dir->string());

  // With no groups the loop below does not run, and the task succeeds with an empty folder.
  const auto groups = plan_recordings_groups(args.project, args.options.merge_audio_and_video.value_or(false));
  // Two groups of one take whose sources have the same cleaned names would write one file:
  // the later ones get a number.
  std::map<std::string, int> seen;
  auto executor = co_await asio::this_coro::executor;
  async::CancellationToken cancel = context.cancellation;
  const size_t n = groups.size();
  for (size_t i = 0; i < n; ++i) {
    const RecordingsGroup& group = groups[i];
    log::info(kRecordingsTarget, "Exporting group {} of {}", i + 1, n);
    std::string name = recordings_group_file_name(group);
    // The second "S1_T1_Mic.wav" becomes "S1_T1_Mic_2.wav". The last dot is the one of the
    // extension, because the file name ends with it.
    if (int count = ++seen[name]; count > 1) {
      const auto dot = name.rfind('.');
      name = name.substr(0, dot) + "_" + std::to_string(count) + name.substr(dot);
    }
    const fs::path output = *dir / name;
    async::Broadcast<float> progress(kProgressCapacity);
    // Started before the muxer so that the receiver is already being read when values arrive. It
    // is detached, and ends by itself once the sender is gone.
    async::spawn_detached(
        executor, forward_progress(context.sink, double(i) / double(n), double(n), std::move(progress.receiver)));
    muxer::MuxRecordingsArgs mux_args;
    mux_args.output_path = output;
    mux_args.audio = group.audio;
    mux_args.video = group.video;
    // The sender moves into the job's arguments, which ties the forwarder's life to the job and
    // not to this loop.
    mux_args.progress = std::move(progress.sender);
    // Hardware is passed only when the group has video and the request names it; all else,
    // audio-only groups included, gets HardwareLegacy.
    mux_args.preferred_video_encoder = group.video && args.preferred_video_encoder == store::VideoEncoderKind::Hardware
                                           ? encode::VideoEncoderKind::Hardware
                                           : encode::VideoEncoderKind::HardwareLegacy;
    // Each group gets its own copy of mux, since run_mux moves it into the job. Spawning gives a
    // handle that can outlive this coroutine after a cancellation.
    auto job = async::spawn(executor, run_mux(mux, std::move(mux_args)));
    auto event = co_await async::select_random(job, cancel);
    // Index 1 is the cancellation token, the second argument of the select; index 0 is the
    // finished job.
    if (event.index() == 1) {
      log::info(kRecordingsTarget, "Received cancel signal, terminating export recordings task...");
      // The muxer cannot be stopped half-way: its file is removed once it has finished.
      async::spawn_detached(executor, remove_after(std::move(job), output));
      co_return std::unexpected(task::TaskError::cancelled());
    }
    auto& joined = std::get<0>(event);
    // Two layers can fail: the spawned coroutine itself, and below it the muxing it returned.
    // Either way the partial file is removed, and a failed removal is ignored so that the first
    // error is the one reported.
    if (!joined) {
      fs::remove(output, ec);
      co_return std::unexpected(task::TaskError::other(joined.error().text()));
    }
    if (!*joined) {
      fs::remove(output, ec);
      co_return std::unexpected(task::TaskError::other(joined->error().message));
    }
  }
  co_return ExportRecordingsTask::Result{task::TaskPath{dir->string()}};
}

task::TaskRun<ExportRecordingsTask> export_recordings_task_run() {
  TaskBody<ExportRecordingsTask> body = [](TaskRunContext context, ExportRecordingsTask::Args args) {
    return export_recordings_run(std::move(context), std::move(args));
  };
  return cancellable_task_run<ExportRecordingsTask>(std::move(body));
}

}  // namespace ostrel::app::tasks
