// Throughput of the generated JSON codecs of the store types on one large synthetic project:
// 200 scenes holding 5,000 timeline segments of every kind, 1,000 media (a fifth of them with a
// transcript), with takes, clips, project sources and wallpapers. Measured: writing compact text,
// reading it back, reading it through a value tree (as page messages arrive), converting to a
// tree, and converting to a tree and printing it.
//
// Beside the project, a table of 289 page messages, one `GenericCommand` of every command kind
// with the generated sample payload of that kind, scoped to a project: read from text, and from
// value trees parsed beforehand (the page path hands the reader a tree), in commands per second.
//
// The store snapshot that the pages and the playback service receive, with one open project of
// 10,000 timeline segments (the same builder, 50 segments a scene): written as compact text, as
// a value tree, and as a tree printed (the form that is sent); beside it, our parse of that
// printed text, the store read back from it, simdjson's DOM parse of the same text (the physical
// reference for reading it) and nlohmann-json's parse and dump of it.
//
// The patch records of a session of edits on that project, 10,000 numbered records (segment
// moves, segments inserted into a scene timeline, project playback and selection changes): the
// list written as a tree and printed, as the "StorePatch" event carries it, and read back from
// that text, directly and through a value tree, in records per second.
//
// An export request as the task framework carries it: `ExportVideoTaskArgs` holding the whole
// project above, written as its tagged envelope (a value tree, printed) and read back from that
// text through the registry of arguments, as a task worker does; and the arguments alone as
// compact text, written and read. Each beside the project's own figures (goal: within 1.1x).
//
// After the runs a summary prints the sizes and MB/s (10^6 bytes of the project's compact text
// per second, for every benchmark, so the figures compare; the snapshot and the patch records
// against their own printed texts).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "ostrel/json/read.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/gen/json_patches.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store/gen/names.hpp"
#include "ostrel/task/kinds/media_work.hpp"
#include "ostrel/task/task.hpp"
#define OSTREL_STORE_SAMPLES_IMPLEMENTATION
#include "ostrel/store/gen/json_samples.hpp"
#include "reference_parsers.hpp"
#include "report.hpp"
#include "rng.hpp"

namespace json = ostrel::json;
namespace store = ostrel::store;

namespace {

constexpr int kScenes = 200;
constexpr int kSegments = 5000;
constexpr int kMedias = 1000;
constexpr int kSnapshotSegments = 10000;
constexpr int kPatchRecords = 10000;

// The project is the same on every machine and every run.
struct Rng : bench::Rng {
  using bench::Rng::Rng;
  double time() { return double(below(36000000)) / 1000.0; }  // milliseconds up to ten hours
};

std::string id(const char* prefix, int n) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s-%08x-%04d", prefix, unsigned(n * 2654435761u), n);
  return buf;
}

const char* const kWords[] = {"so", "today", "we", "look", "at", "the", "new", "timeline", "and", "how",
                              "captions", "follow", "the", "speaker", "caf\xc3\xa9", "\"quoted\"", "line\nbreak"};

std::string sentence(Rng& rng, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += kWords[rng.below(std::size(kWords))];
  }
  return out;
}

store::LayoutSource layout_source(Rng& rng) {
  return {rng.chance(50) ? std::optional(store::VideoContentKind::Camera) : std::nullopt, int32_t(rng.below(4))};
}

store::SceneTimelineSegmentKind segment_kind(Rng& rng, const std::string& scene, const store::Scene& s) {
  const auto& take = s.takes.begin()->second;
  const auto& clip = take.clips.begin()->second;
  switch (rng.below(5)) {
    case 0: {
      store::SceneTimelineSegmentKind::VideoClip v;
      v.scene_id = scene;
      v.take_id = take.id;
      v.clip_id = clip.id;
      v.clip_start = rng.time();
      if (rng.chance(30)) v.collapse_group_id = id("group", int(rng.below(100)));
      v.content_kind = rng.chance(50) ? store::VideoContentKind::Camera : store::VideoContentKind::Screen;
      v.mirrored = rng.chance(20);
      if (rng.chance(25)) v.crop = store::CropRect{rng.unit(), rng.unit(), rng.unit(), rng.unit()};
      if (rng.chance(30)) v.speed = 1.0 + rng.below(8) * 0.25;
      return v;
    }
    case 1: {
      store::SceneTimelineSegmentKind::AudioClip a;
      a.scene_id = scene;
      a.take_id = take.id;
      a.clip_id = clip.id;
      a.clip_start = rng.time();
      a.volume_filter = rng.unit();
      if (rng.chance(50)) a.noise_cancelling_filter = rng.unit();
      a.noise_cancelling_mode = store::NoiseCancellingMode::Quality;
      a.content_kind = store::AudioContentKind::Microphone;
      a.voice_enhancement_filter = rng.chance(50);
      return a;
    }
    case 2: {
      store::LayoutKind::Corner corner{layout_source(rng), layout_source(rng), store::LayoutCornerShape::Squircle,
                                       store::LayoutFitBehavior::Cover};
      return store::SceneTimelineSegmentKind::Layout{store::LayoutKind{corner}};
    }
    case 3: {
      store::ScreenZoom zoom{1.5 + rng.unit(), store::ScreenZoomFocusPoint{store::ScreenZoomFocusPoint::Position{
                                                   rng.unit(), rng.unit()}}};
      return store::SceneTimelineSegmentKind::ScreenZoom{zoom};
    }
    default: {
      store::ScreenBlur blur{rng.unit(), rng.unit(), rng.unit(), rng.unit(), store::ScreenBlurKind::Grainy};
      return store::SceneTimelineSegmentKind::ScreenBlur{blur};
    }
  }
}

store::Project build_project(int segments_in_all = kSegments) {
  Rng rng(20240611);
  store::Project p;
  p.id = id("project", 1);
  p.name = "Benchmark project \xe2\x80\x94 200 scenes";
  p.render_target = store::RenderTarget{"youtube", 1920, 1080};
  p.active_scene = id("scene", 0);
  p.timeline.cursor_size_factor = 1.25;
  p.timeline.captions = store::CaptionsStyle{};
  p.timeline.captions->text_size = 48;
  p.timeline.captions->text_color = store::RgbaColor{255, 255, 255, 255};
  for (int i = 0; i < 4; ++i) {
    store::ProjectSource src;
    src.id = id("source", i);
    src.seq = store::LSeq{std::string(1, char('O' + i))};
    src.name = "Source " + std::to_string(i);
    src.kind = i == 0 ? store::SourceKind{store::SourceKind::Screen{false}} : store::SourceKind{store::SourceKind::Camera{}};
    src.enabled = true;
    src.preferred_source_affinities = {"built-in", "usb"};
    p.sources.emplace(src.id, std::move(src));
  }
  for (int i = 0; i < 12; ++i) {
    store::Wallpaper w{id("wallpaper", i), "/wallpapers/thumb-" + std::to_string(i) + ".jpg", std::nullopt};
    p.wallpapers.emplace(w.id, std::move(w));
  }
  for (int i = 0; i < kMedias; ++i) {
    store::Media m;
    m.id = id("media", i);
    m.tracks = {store::MediaTrack::Video, store::MediaTrack::Audio};
    m.status = store::MediaStatus{store::MediaStatus::Ready{}};
    m.source = id("source", i % 4);
    m.duration = rng.time();
    m.location = "/projects/benchmark/media/" + m.id + ".mov";
    if (rng.chance(50)) m.cursor_tracking_location = "/projects/benchmark/media/" + m.id + ".cursor";
    m.audio_stats = store::MediaAudioStats{-23.0 + rng.unit(), rng.unit(), -14.0, rng.chance(50) ? std::optional(40.0) : std::nullopt};
    if (i % 5 == 0) {
      store::Transcription t;
      t.engine = "whisper";
      for (int s = 0; s < 4; ++s) {
        store::TranscriptionSegment seg;
        for (int k = 0; k < 12; ++k)
          seg.tokens.push_back(store::TranscriptionToken{kWords[rng.below(std::size(kWords))], k * 0.4, k * 0.4 + 0.35});
        t.segments.push_back(std::move(seg));
      }
      m.transcription_status = store::TranscriptionStatus{store::TranscriptionStatus::Success{std::move(t)}};
    }
    p.medias.emplace(m.id, std::move(m));
  }
  int segment = 0;
  for (int i = 0; i < kScenes; ++i) {
    store::Scene s;
    s.id = id("scene", i);
    s.seq = store::LSeq{"O" + std::to_string(1000 + i)};
    s.name = sentence(rng, 3);
    s.last_script_update = 1.7e9 + i;
    for (int t = 0; t < 2; ++t) {
      store::Take take;
      take.id = id("take", i * 2 + t);
      take.started_at = 1.7e9 + rng.time();
      take.ended_at = take.started_at + 60;
      for (int c = 0; c < 3; ++c) {
        store::Clip clip{id("clip", (i * 2 + t) * 3 + c), id("media", int(rng.below(kMedias))), store::MediaTrack::Video,
                         rng.time(), rng.chance(50) ? std::optional(rng.time()) : std::nullopt};
        take.clips.emplace(clip.id, std::move(clip));
      }
      s.takes.emplace(take.id, std::move(take));
    }
    const int segments = segments_in_all / kScenes;
    for (int k = 0; k < segments; ++k, ++segment) {
      store::SceneTimelineSegment seg;
      seg.id = id("segment", segment);
      seg.start = k * 2.5;
      seg.duration = 2.5;
      seg.kind = segment_kind(rng, s.id, s);
      seg.edited = rng.chance(10);
      if (rng.chance(20)) seg.group = id("group", int(rng.below(50)));
      seg.order = k;
      seg.created_at = 1.7e9 + segment;
      s.timeline.segments.emplace(seg.id, std::move(seg));
    }
    p.scenes.emplace(s.id, std::move(s));
  }
  return p;
}

struct Fixture {
  store::Project project = build_project();
  std::string text = json::to_text(project);
  json::Value tree = json::to_tree(project);
  std::string printed = json::print(tree);
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// One page message per command kind, in the order of the kinds.
struct Commands {
  std::vector<std::string> texts;
  std::vector<json::Value> trees;
  size_t bytes = 0;
};

const Commands& commands() {
  static const Commands c = [] {
    Commands out;
    for (size_t i = 0; i < store::command_kind_count; ++i) {
      store::samples::Sampler sampler{.full = true, .depth = 1};
      store::GenericCommand command;
      store::samples::fill_variant(sampler, command.kind, i);
      command.scope = store::Scope{store::ProjectScope{id("project", 1)}};
      command.interaction = uint32_t(i);
      out.texts.push_back(json::to_text(command));
      out.bytes += out.texts.back().size();
      out.trees.push_back(*json::parse(out.texts.back()));
    }
    return out;
  }();
  return c;
}

// The store as the snapshot carries it: the default root with the large project open.
struct Snapshot {
  store::Store store;
  std::string text;     // compact text, keys in declared order
  std::string printed;  // the value tree printed, keys sorted: the text that is sent
  nlohmann::json ref;
  simdjson::padded_string padded;
};

const Snapshot& snapshot() {
  static const Snapshot s = [] {
    Snapshot out;
    out.store.root = store::store_new();
    out.store.patch_sequence = 123456;
    store::Project project = build_project(kSnapshotSegments);
    const std::string project_id = project.id;
    out.store.root.projects.emplace(project_id, std::move(project));
    out.store.root.app.active_screen = store::ActiveScreen{store::ActiveScreen::Project{project_id}};
    out.text = json::to_text(out.store);
    out.printed = json::print(json::to_tree(out.store));
    out.ref = nlohmann::json::parse(out.printed);
    out.padded = simdjson::padded_string(out.printed);
    return out;
  }();
  return s;
}

// Numbered patch records of edits on the snapshot's project, in the order a session makes them:
// mostly segment moves, every tenth a segment inserted into its scene timeline, every
// fiftieth a project change (playback time and the timeline selection).
struct PatchRecords {
  std::vector<store::GenericPatchRecord> records;
  std::string printed;
};

const PatchRecords& patch_records() {
  static const PatchRecords r = [] {
    PatchRecords out;
    const store::Project& project = snapshot().store.root.projects.begin()->second;
    std::vector<std::pair<std::string, const store::SceneTimelineSegment*>> segments;
    for (const auto& [scene_id, scene] : project.scenes)
      for (const auto& [segment_id, segment] : scene.timeline.segments) segments.emplace_back(scene_id, &segment);
    Rng rng(77);
    for (int i = 0; i < kPatchRecords; ++i) {
      const auto& [scene_id, segment] = segments[size_t(i) % segments.size()];
      store::GenericPatch patch;
      if (i % 50 == 49) {
        store::ProjectPatch p;
        p.playback = project.playback;
        p.playback->time = rng.time();
        p.timeline_selection_lappend.push_back(store::TimelineSelection{
            store::TimelineSelection::Segment{scene_id, segment->id}});
        p.active_scene = std::optional<std::string>(scene_id);
        patch = {store::PatchKind(std::move(p)), store::Scope{store::ProjectScope{project.id}}};
      } else if (i % 10 == 9) {
        store::SceneTimelinePatch p;
        store::SceneTimelineSegment copy = *segment;
        copy.id = id("inserted", i);
        copy.start += 0.5;
        p.segments_minsert.emplace(copy.id, std::move(copy));
        patch = {store::PatchKind(std::move(p)), store::Scope{store::SceneTimelineScope{project.id, scene_id}}};
      } else {
        store::SceneTimelineSegmentPatch p;
        p.start = segment->start + rng.unit();
        p.duration = segment->duration;
        if (rng.chance(20)) p.group = std::optional<std::string>();
        patch = {store::PatchKind(std::move(p)),
                 store::Scope{store::SceneTimelineSegmentScope{project.id, scene_id, segment->id}}};
      }
      out.records.push_back({uint32_t(i + 1), std::make_shared<const store::GenericPatch>(std::move(patch))});
    }
    out.printed = json::print(json::to_tree(out.records));
    return out;
  }();
  return r;
}

bool check_fixture() {
  const Fixture& f = fixture();
  auto back = json::from_text<store::Project>(f.text);
  if (!back) {
    std::fprintf(stderr, "reading the project's text failed: %s\n", back.error().text().c_str());
    return false;
  }
  if (!(*back == f.project)) {
    std::fprintf(stderr, "the project read back from its text differs\n");
    return false;
  }
  auto from_printed = json::from_text<store::Project>(f.printed);
  if (!from_printed || !(*from_printed == f.project)) {
    std::fprintf(stderr, "the project read back from its printed tree differs\n");
    return false;
  }
  for (const std::string& text : commands().texts) {
    auto command = json::from_text<store::GenericCommand>(text);
    if (!command || json::to_text(*command) != text) {
      std::fprintf(stderr, "a command does not read back: %s\n", text.c_str());
      return false;
    }
  }
  const Snapshot& snap = snapshot();
  for (const std::string* text : {&snap.text, &snap.printed}) {
    auto store_back = json::from_text<store::Store>(*text);
    if (!store_back || json::to_text(*store_back) != snap.text) {
      std::fprintf(stderr, "the snapshot does not read back\n");
      return false;
    }
  }
  if (nlohmann::json::parse(snap.text) != snap.ref) {
    std::fprintf(stderr, "nlohmann reads the two snapshot texts differently\n");
    return false;
  }
  simdjson::dom::parser parser;
  simdjson::dom::element el;
  if (auto err = parser.parse(snap.padded).get(el)) {
    std::fprintf(stderr, "simdjson: %s\n", simdjson::error_message(err));
    return false;
  }
  const PatchRecords& pr = patch_records();
  auto records_back = json::from_text<std::vector<store::GenericPatchRecord>>(pr.printed);
  if (!records_back || json::print(json::to_tree(*records_back)) != pr.printed) {
    std::fprintf(stderr, "the patch records do not read back\n");
    return false;
  }
  return true;
}

// The loops shared by the project and the snapshot, each counting `bytes` per iteration.
template <class T>
void write_text_loop(benchmark::State& state, const T& value, size_t bytes) {
  for (auto _ : state) {
    std::string out = json::to_text(value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

template <class T>
void to_tree_loop(benchmark::State& state, const T& value, size_t bytes) {
  for (auto _ : state) {
    json::Value tree = json::to_tree(value);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

template <class T>
void to_tree_and_print_loop(benchmark::State& state, const T& value, size_t bytes) {
  for (auto _ : state) {
    std::string out = json::print(json::to_tree(value));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// Reads `text` as T, directly or through a value tree parsed first.
template <class T, bool kViaTree = false>
void read_loop(benchmark::State& state, const std::string& text, size_t bytes) {
  for (auto _ : state) {
    json::Result<T> value = [&] {
      if constexpr (kViaTree) {
        auto tree = json::parse(text);
        if (!tree) return json::Result<T>(std::unexpected(std::move(tree.error())));
        return json::from_tree<T>(std::move(*tree));
      } else {
        return json::from_text<T>(text);
      }
    }();
    if (!value) {
      state.SkipWithError(value.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_WriteText(benchmark::State& state) {
  write_text_loop(state, fixture().project, fixture().text.size());
}

void BM_ReadText(benchmark::State& state) {
  read_loop<store::Project>(state, fixture().text, fixture().text.size());
}

// Text parsed into a tree, then the project read from the tree.
void BM_ReadTextViaTree(benchmark::State& state) {
  read_loop<store::Project, true>(state, fixture().text, fixture().text.size());
}

void BM_ToTree(benchmark::State& state) { to_tree_loop(state, fixture().project, fixture().text.size()); }

void BM_ToTreeAndPrint(benchmark::State& state) {
  to_tree_and_print_loop(state, fixture().project, fixture().text.size());
}

// The export request of the fixture's project.
struct ExportRequest {
  ostrel::tasks::ExportVideoTaskArgs args;
  std::string text;     // the arguments alone, compact
  std::string printed;  // the tagged envelope, printed
};

const ExportRequest& export_request() {
  static const ExportRequest r = [] {
    ostrel::tasks::register_task_kind_payloads();
    ExportRequest out;
    out.args = {fixture().project, {"/exports/out.mp4"}, store::VideoEncoderKind::Hardware, 1.0, 60,
                store::ExportVideoRange{store::ExportVideoRange::Scene{fixture().project.active_scene.value_or("")}}};
    out.text = json::to_text(out.args);
    auto tree = ostrel::task::task_args_to_tree(*ostrel::task::make_task_args(out.args));
    if (tree) out.printed = json::print(*tree);
    return out;
  }();
  return r;
}

void BM_ExportArgsWriteText(benchmark::State& state) {
  write_text_loop(state, export_request().args, fixture().text.size());
}

void BM_ExportArgsReadText(benchmark::State& state) {
  read_loop<ostrel::tasks::ExportVideoTaskArgs>(state, export_request().text, fixture().text.size());
}

// The envelope: the boxed arguments to a tree, printed.
void BM_ExportRequestWrite(benchmark::State& state) {
  const auto boxed = ostrel::task::make_task_args(export_request().args);
  for (auto _ : state) {
    auto tree = ostrel::task::task_args_to_tree(*boxed);
    std::string out = json::print(*tree);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fixture().text.size()));
}

// The envelope's text parsed into a tree and read through the registry.
void BM_ExportRequestRead(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = json::parse(export_request().printed);
    auto args = ostrel::task::read_task_args(std::move(*tree));
    if (!args) {
      state.SkipWithError(args.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(args);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fixture().text.size()));
}

void BM_CommandsFromText(benchmark::State& state) {
  const Commands& c = commands();
  for (auto _ : state) {
    for (const std::string& text : c.texts) {
      auto command = json::from_text<store::GenericCommand>(text);
      benchmark::DoNotOptimize(command);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(c.texts.size()));
}

// The reader consumes its tree, so each iteration reads fresh copies, made outside the timing.
void BM_CommandsFromTree(benchmark::State& state) {
  const Commands& c = commands();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<json::Value> trees = c.trees;
    state.ResumeTiming();
    for (json::Value& tree : trees) {
      auto command = json::from_tree<store::GenericCommand>(std::move(tree));
      benchmark::DoNotOptimize(command);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(c.trees.size()));
}

size_t snapshot_bytes() { return snapshot().printed.size(); }

void BM_SnapshotWriteText(benchmark::State& state) {
  write_text_loop(state, snapshot().store, snapshot_bytes());
}

void BM_SnapshotToTree(benchmark::State& state) { to_tree_loop(state, snapshot().store, snapshot_bytes()); }

void BM_SnapshotToTreeAndPrint(benchmark::State& state) {
  to_tree_and_print_loop(state, snapshot().store, snapshot_bytes());
}

void BM_SnapshotParseTree(benchmark::State& state) {
  const std::string& text = snapshot().printed;
  for (auto _ : state) {
    auto tree = json::parse(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(snapshot_bytes()));
}

void BM_SnapshotReadStore(benchmark::State& state) {
  read_loop<store::Store>(state, snapshot().printed, snapshot_bytes());
}

void BM_SnapshotSimdjsonParse(benchmark::State& state) {
  ostrel::bench::simdjson_parse_loop(state, snapshot().padded);
}

void BM_SnapshotNlohmannParse(benchmark::State& state) {
  ostrel::bench::nlohmann_parse_loop(state, snapshot().printed);
}

void BM_SnapshotNlohmannDump(benchmark::State& state) {
  ostrel::bench::nlohmann_dump_loop(state, snapshot().ref);
}

void BM_PatchRecordsWrite(benchmark::State& state) {
  to_tree_and_print_loop(state, patch_records().records, patch_records().printed.size());
  state.SetItemsProcessed(int64_t(state.iterations()) * kPatchRecords);
}

void BM_PatchRecordsRead(benchmark::State& state) {
  read_loop<std::vector<store::GenericPatchRecord>>(state, patch_records().printed, patch_records().printed.size());
  state.SetItemsProcessed(int64_t(state.iterations()) * kPatchRecords);
}

void BM_PatchRecordsReadViaTree(benchmark::State& state) {
  read_loop<std::vector<store::GenericPatchRecord>, true>(state, patch_records().printed,
                                                          patch_records().printed.size());
  state.SetItemsProcessed(int64_t(state.iterations()) * kPatchRecords);
}

BENCHMARK(BM_WriteText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTextViaTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToTreeAndPrint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportArgsWriteText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportArgsReadText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportRequestWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportRequestRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandsFromText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandsFromTree)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotWriteText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotToTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotToTreeAndPrint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotParseTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotReadStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotSimdjsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotNlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotNlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchRecordsWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchRecordsRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatchRecordsReadViaTree)->Unit(benchmark::kMillisecond);

// The project, its text sizes and the best run of each benchmark, with the text's MB/s.
void print_summary(const ostrel::bench::BestRunsReporter& reporter) {
  const Fixture& f = fixture();
  size_t segments = 0;
  for (const auto& [sid, s] : f.project.scenes) segments += s.timeline.segments.size();
  std::printf("\nProject: %zu scenes, %zu timeline segments, %zu media\n", f.project.scenes.size(), segments,
              f.project.medias.size());
  std::printf("Compact text %zu bytes (%.2f MB); printed tree %zu bytes\n", f.text.size(), double(f.text.size()) / 1e6,
              f.printed.size());
  std::printf("%-22s %12s %10s\n", "benchmark", "ms/iter", "MB/s");
  for (const auto& [name, e] : reporter.best()) {
    if (name.starts_with("BM_Commands") || name.starts_with("BM_Snapshot") || name.starts_with("BM_PatchRecords") ||
        name.starts_with("BM_Export"))
      continue;
    std::printf("%-22s %12.3f %10.1f\n", name.c_str(), e.seconds * 1e3, double(f.text.size()) / 1e6 / e.seconds);
  }
  const ExportRequest& er = export_request();
  std::printf("\nExport request: the project in ExportVideoTaskArgs; arguments %zu bytes, envelope printed %zu bytes\n",
              er.text.size(), er.printed.size());
  std::printf("%-24s %12s %22s %8s\n", "benchmark", "ms/iter", "project alone", "ratio");
  for (const auto& [mine, bare] : {std::pair{"BM_ExportArgsWriteText", "BM_WriteText"},
                                   {"BM_ExportArgsReadText", "BM_ReadText"},
                                   {"BM_ExportRequestWrite", "BM_ToTreeAndPrint"},
                                   {"BM_ExportRequestRead", "BM_ReadTextViaTree"}}) {
    const double a = reporter.seconds_of(mine), b = reporter.seconds_of(bare);
    if (a > 0 && b > 0) std::printf("%-24s %12.3f %10.3f %-11s %8.3f\n", mine, a * 1e3, b * 1e3, bare + 3, a / b);
  }
  const Commands& c = commands();
  std::printf("\nCommand table: %zu page messages, %zu bytes of text\n", c.texts.size(), c.bytes);
  std::printf("%-22s %12s %14s\n", "benchmark", "us/table", "commands/s");
  for (const char* name : {"BM_CommandsFromText", "BM_CommandsFromTree"}) {
    const double seconds = reporter.seconds_of(name);
    if (seconds > 0)
      std::printf("%-22s %12.1f %14.0f\n", name, seconds * 1e6, double(c.texts.size()) / seconds);
  }
  const Snapshot& snap = snapshot();
  std::printf("\nSnapshot: the default store with the project of %d segments open; compact text %zu bytes, "
              "printed tree %zu bytes (%.2f MB)\n",
              kSnapshotSegments, snap.text.size(), snap.printed.size(), double(snap.printed.size()) / 1e6);
  std::printf("%-26s %12s %10s %16s\n", "benchmark", "ms/iter", "MB/s", "x simdjson parse");
  const double simd = reporter.seconds_of("BM_SnapshotSimdjsonParse");
  for (const auto& [name, e] : reporter.best()) {
    if (!name.starts_with("BM_Snapshot")) continue;
    std::printf("%-26s %12.3f %10.1f %16.2f\n", name.c_str(), e.seconds * 1e3,
                double(snap.printed.size()) / 1e6 / e.seconds, simd > 0 ? e.seconds / simd : 0.0);
  }
  const PatchRecords& pr = patch_records();
  std::printf("\nPatch records: %d records, printed %zu bytes\n", kPatchRecords, pr.printed.size());
  std::printf("%-26s %12s %14s %10s\n", "benchmark", "ms/list", "records/s", "MB/s");
  for (const char* name : {"BM_PatchRecordsWrite", "BM_PatchRecordsRead", "BM_PatchRecordsReadViaTree"}) {
    const double seconds = reporter.seconds_of(name);
    if (seconds > 0)
      std::printf("%-26s %12.3f %14.0f %10.1f\n", name, seconds * 1e3, double(kPatchRecords) / seconds,
                  double(pr.printed.size()) / 1e6 / seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return ostrel::bench::run_with_summary(argc, argv, ostrel::bench::BestRunsReporter::Naming::Function,
                                         check_fixture, print_summary);
}
