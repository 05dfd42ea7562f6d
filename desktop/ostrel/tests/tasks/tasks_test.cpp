// The application's task kinds on real files made here with the ffmpeg command-line tool, real
// fonts, a private X server, and the executable itself as the task-worker child.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

// killed_take.hpp passes environ to posix_spawnp without declaring it itself, so the declaration
// stands at global scope above that include.
extern char** environ;

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "ostrel/async/runtime.hpp"
#include "ostrel/ipc/manager.hpp"
#include "ostrel/task/executor/in_process_worker.hpp"
#include "process/main/runtime/actors/import/import_actor.hpp"
#include "service/handle/handle.hpp"
#include "tasks/import_media.hpp"
#include "killed_take.hpp"
#include "tasks/list_fonts.hpp"
#include "tasks/process_worker.hpp"
#include "tasks/recover_media.hpp"
#include "tasks/registry.hpp"
#include "tasks/source_thumbnail.hpp"
#include "tasks/transcribe_media.hpp"
#include "ostrel/capture/screen.hpp"
#include "ostrel/test_support/picture_files.hpp"
#include "ostrel/whisper/test_model.hpp"
#include "xvfb.hpp"

namespace ostrel::app::tasks {
namespace {

namespace fs = std::filesystem;
namespace k = ::ostrel::tasks;

// Keeps every update it is sent, in order of arrival. A task sends from the runtime's threads
// while the test's thread reads, so both methods take the mutex. Tests may read the list directly
// once nothing else holds the sink.
class KeptUpdates final : public task::TaskUpdateSink {
 public:
  asio::awaitable<void> send(task::SharedTaskUpdate update) override {
    // There is no co_await while the lock is held, so the coroutine cannot be suspended with the
    // mutex taken or resume on another thread to release it.
    std::lock_guard lock(mutex);
    kept.push_back(std::move(update));
    co_return;
  }
  // Picks the import's updates out of whatever was kept and skips those of other types, so the
  // same sink can serve a test that runs several kinds. The copy is built under the lock, and the
  // caller can compare it without holding anything.
  std::vector<float> import_percentages() {
    std::lock_guard lock(mutex);
    std::vector<float> out;
    for (const auto& u : kept)
      if (const auto* v = u->as_any().get<k::ImportMediaTaskUpdate>()) out.push_back(v->get_if<k::ImportMediaTaskUpdate::Progress>()->percentage);
    return out;
  }
  std::mutex mutex;
  std::vector<task::SharedTaskUpdate> kept;
};

// The suite makes its media files once in one private directory, and each test gets a runtime of
// its own. Outputs land in the same directory, so a new test must choose target names that no
// source file or other test uses; the prefixes "imported-" and "never-" serve that.
class TasksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As in the executable: the payloads are registered before the first is read.
    (void)task_kinds();
    // The process id in the name keeps two runs of the binary at the same time out of each other's
    // files.
    dir_ = new fs::path(fs::temp_directory_path() / ("ostrel-tasks-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    // One second of 160x120 video at 30 frames a second with a 440 Hz tone. The tests build on
    // these numbers: durations near 1.0, a thumbnail of 400 x 300 and about 200 waveform bytes
    // would all change with them.
    const std::string av = "-f lavfi -i testsrc2=size=160x120:rate=30 -f lavfi -i sine=frequency=440 -t 1 -c:v libx264 -c:a aac";
    ffmpeg(av, "clip.mp4");
    ffmpeg(av, "clip.MOV");
    ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=30 -t 1 -c:v libx264", "video.mp4");
    // Pure silence: the import test expects the loudness floor of -200 and a peak of 0 from it,
    // and the transcription test expects no speech.
    ffmpeg("-f lavfi -i anullsrc=sample_rate=48000 -t 1 -c:a aac", "silent.mp4");
    ffmpeg("-f lavfi -i testsrc2=size=64x48 -frames:v 1", "picture.png");
    ffmpeg("-f lavfi -i testsrc2=size=64x48 -frames:v 1", "picture.JPG");
    // This one has an accepted extension and content that is no media, so only a look inside can
    // refuse it. The next two are refused for their names, and one byte is content enough for
    // them.
    std::ofstream(*dir_ / "garbage.mp4") << "this is not a recording";
    std::ofstream(*dir_ / "clip.mkv") << "x";
    std::ofstream(*dir_ / "noextension") << "x";
    // A directory whose name passes the extension check, so that only the test for a regular file
    // can turn it away.
    fs::create_directories(*dir_ / "folder.mp4");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    auto created = async::Runtime::create({.worker_threads = 2});
    ASSERT_TRUE(created);
    runtime = std::move(*created);
  }
  // Runs after the test body's locals are gone. An operation that outlives its run() call and
  // refers to such locals must therefore be waited for in the body itself; this shutdown comes too
  // late for it.
  void TearDown() override { runtime->shutdown(std::chrono::seconds(10)); }

  // The arguments reach the shell unquoted so that they split into options, while the output path
  // is put in single quotes and so must not hold one. A failed assertion leaves only this helper:
  // the failure is recorded and the caller goes on.
  static void ffmpeg(const std::string& args, const std::string& name) {
    const std::string command = "ffmpeg -v error -y " + args + " '" + (*dir_ / name).string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static fs::path file(const std::string& name) { return *dir_ / name; }

  // Blocks the test's thread until the operation has ended on the runtime, then hands back its
  // result. Sinks and requests held by the caller therefore stay alive for the whole run.
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime->block_on(std::move(task));
  }
  // Runs a request of `kind` through the table of kinds, as a task worker does.
  template <class A>
  task::TaskOutcome run_kind(std::string kind, A args, std::shared_ptr<task::TaskUpdateSink> sink = nullptr) {
    auto request = std::make_shared<task::TaskRequest>();
    request->id = 1;
    request->kind = kind;
    request->args = task::make_task_args(std::move(args));
    const auto* runner = task_kinds()->find(kind);
    // An ASSERT needs a function that returns void, so an unknown kind is recorded as a failure
    // and an error is returned in place of an outcome.
    if (!runner) {
      ADD_FAILURE() << "no kind " << kind;
      return std::unexpected(task::TaskError::crashed());
    }
    // A test that does not look at updates passes no sink; the task still gets one to send to, and
    // what it sends is dropped.
    if (!sink) sink = std::make_shared<task::NullTaskUpdateSink>();
    return run((*runner)(request, sink));
  }
  // Goes from the outcome to the shared result, then through its type-erased view to R. The
  // outcome must have succeeded and must hold an R, so check it first. The reference points into
  // the result, so keep the outcome in a variable for as long as the reference is used.
  template <class R>
  static const R& as(const task::TaskOutcome& outcome) {
    return *(*outcome)->as_any().get<R>();
  }

  // Null until SetUpTestSuite has run. It is static because that function and the ffmpeg helper
  // are static too, and because the files are shared by the tests of the suite.
  static fs::path* dir_;
  std::unique_ptr<async::Runtime> runtime;
};
fs::path* TasksTest::dir_ = nullptr;

// A file that cannot be opened gives an empty string, just as an empty file does, so a comparison
// of two files says something only when the source is known to have content.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

k::ImportMediaTaskArgs import_args(const fs::path& from, const fs::path& to) {
  k::ImportMediaTaskArgs args;
  args.project_id = "p";
  args.file_path.text = from.string();
  args.target_path.text = to.string();
  return args;
}

TEST_F(TasksTest, TheTableKnowsEveryKindButTheExports) {
  // The three export entries are left out of this list; the next test looks them up in the same
  // table.
  for (const char* kind : {"check_permissions", "request_permissions", "compute_waveform", "compute_thumbnail",
                           "recover_media", "source_thumbnail", "transcribe_media", "read_disk_stats", "import_media",
                           "fetch_media_metadata", "list_fonts"})
    EXPECT_TRUE(task_kinds()->contains(kind)) << kind;
  // One letter short, empty, and different only in case: a kind is found by its exact name.
  for (const char* kind : {"list_font", "", "List_fonts"}) EXPECT_FALSE(task_kinds()->contains(kind)) << kind;
  // Arguments of another kind are refused before the body runs.
  auto refused = run_kind("list_fonts", k::ReadDiskStatsTaskArgs{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), task::TaskError::other("Invalid task arguments for task 'list_fonts'"));
  // A file tag is text: an invalid byte of the path becomes U+FFFD.
  k::FetchMediaMetadataTaskArgs meta{"p", {"/m/a\xff.mp4"}, 0};
  EXPECT_EQ(meta.tags().at("fetch_media_metadata"), "/m/a\xEF\xBF\xBD.mp4");
}

// Every kind has one start entry; an entry hands out an operation that holds its request and
// sink and does nothing until it is driven, and each call gives an operation of its own.
TEST_F(TasksTest, EveryKindsEntryStartsNothingUntilItsOperationIsDriven) {
  for (const char* kind : {"export_video", "check_permissions", "request_permissions", "compute_waveform",
                           "compute_thumbnail", "recover_media", "export_recordings", "source_thumbnail",
                           "transcribe_media", "dev_export_render_timeline", "read_disk_stats", "import_media",
                           "fetch_media_metadata", "list_fonts"}) {
    SCOPED_TRACE(kind);
    const auto* entry = task_kinds()->find(kind);
    ASSERT_NE(entry, nullptr);
    auto request = std::make_shared<task::TaskRequest>();
    request->id = 7;
    request->kind = kind;  // no arguments: a driven operation refuses them before its body
    auto sink = std::make_shared<KeptUpdates>();
    {
      auto first = (*entry)(request, sink);
      auto second = (*entry)(request, sink);
      // One reference here and one in each of the two operations make three. The count falls to
      // two when the first has run and its frame is gone, and to one when the second is dropped
      // without having run. A higher count at either point would mean that something still holds
      // the request or the sink.
      EXPECT_EQ(request.use_count(), 3);
      EXPECT_EQ(sink.use_count(), 3);
      // Driving the first leaves the second as it was.
      auto outcome = run(std::move(first));
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), task::TaskError::other("Invalid task arguments for task '" + std::string(kind) + "'"));
      EXPECT_EQ(request.use_count(), 2);
    }
    // The operation that was never driven released both when it was dropped, and sent nothing.
    EXPECT_EQ(request.use_count(), 1);
    EXPECT_EQ(sink.use_count(), 1);
    // The list is read without the mutex: no operation is left that could still send.
    EXPECT_TRUE(sink->kept.empty());
  }
}

// The short name of a processor in the transcription's log lines: the variant alone.
TEST(TranscribeProcessorName, TheVariantWithoutItsPaths) {
  // Parakeet stands here twice, once with its values in an array by position and once as an object
  // with named fields. Both must parse to the same variant, and empty paths are no obstacle, since
  // only the variant's name is wanted.
  const std::pair<const char*, const char*> rows[] = {
      {R"({"Whisper":{"whisper_model_path":"/m/w.bin","silero_vad_model_path":"/m/v.onnx"}})", "Whisper"},
      {R"({"Parakeet":["/m/d.onnx",["/m/e1.onnx","/m/e2.onnx"],"/m/n.nemo","/m/v.txt","/m/v.onnx"]})", "Parakeet"},
      {R"({"Parakeet":{"parakeet_model_decoder_path":"","parakeet_model_encoder_part_paths":[],"parakeet_model_nemo_path":"","parakeet_model_vocab_path":"","silero_vad_model_path":""}})",
       "Parakeet"},
      {R"({"WhisperLargeV3Turbo":{"whisper_model_paths":[],"silero_vad_model_path":"/m/v.onnx"}})", "WhisperLargeV3Turbo"},
  };
  for (const auto& [json_text, name] : rows) {
    auto processor = json::from_text<k::TranscribeProcessor>(json_text);
    ASSERT_TRUE(processor) << json_text << ": " << processor.error().message;
    EXPECT_EQ(processor_name(*processor), name) << json_text;
  }
}

// The import's probe record in its log line: the record's name, then its three fields in order,
// each in the store's debug form.
TEST(ImportMediaMetadataText, NamesTheRecordAndItsFieldsInOrder) {
  using store::MediaTrack;
  // The first row is a record left at its defaults. Whole numbers keep their decimal, as in 2.0
  // and -200.0, an empty optional prints None and a filled one is wrapped in Some( ). The
  // fractions 23.5, 0.5 and 12.25 are exact in binary, so their text has no rounding in it.
  const std::pair<MediaMetadata, const char*> rows[] = {
      {{}, "MediaMetadata { tracks: [], duration: None, audio_stats: None }"},
      {{{MediaTrack::Video, MediaTrack::Audio}, 2.0, store::MediaAudioStats{-23.5, 0.5, -200.0, std::nullopt}},
       "MediaMetadata { tracks: [Video, Audio], duration: Some(2.0), audio_stats: Some(MediaAudioStats { "
       "overall_lufs_db: -23.5, max_peak: 0.5, max_lufs_db: -200.0, snr_db: None }) }"},
      {{{MediaTrack::Image}, std::nullopt, store::MediaAudioStats{-1.0, 1.0, -1.0, 12.25}},
       "MediaMetadata { tracks: [Image], duration: None, audio_stats: Some(MediaAudioStats { "
       "overall_lufs_db: -1.0, max_peak: 1.0, max_lufs_db: -1.0, snr_db: Some(12.25) }) }"},
  };
  for (const auto& [metadata, text] : rows) EXPECT_EQ(media_metadata_debug(metadata), text);
}

TEST_F(TasksTest, ImportCopiesAcceptedMediaWithTheirMetadata) {
  using store::MediaTrack;
  // What is expected of one accepted file: whether it has a duration (then near one second),
  // whether it has audio statistics, and whether these are those of silence. A silent row must set
  // stats as well, because its values are read from them.
  struct Row {
    std::string name;
    std::vector<MediaTrack> tracks;
    bool duration, stats, silent;
  };
  const std::vector<Row> rows = {
      {"clip.mp4", {MediaTrack::Video, MediaTrack::Audio}, true, true, false},
      {"clip.MOV", {MediaTrack::Video, MediaTrack::Audio}, true, true, false},
      {"video.mp4", {MediaTrack::Video}, true, false, false},
      {"silent.mp4", {MediaTrack::Audio}, true, true, true},
      {"picture.png", {MediaTrack::Image}, false, false, false},
      {"picture.JPG", {MediaTrack::Image}, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path target = file("imported-" + row.name);
    // An older file already lies at the target. The comparison of bytes below fails if the copy is
    // appended to it, or if the import leaves it as it was.
    std::ofstream(target) << "an older file of that name, longer than nothing";
    auto sink = std::make_shared<KeptUpdates>();
    // Nothing moves this clock on, which fixes the number of progress reports. With a real clock a
    // slow copy would add further ticks, and the exact list compared below would vary from run to
    // run.
    async::VirtualClock clock;
    // Called directly and not through the table of kinds, because only this entry takes a clock.
    // The outcome therefore holds the import's own result type and needs no as<>.
    auto outcome = run(import_media_run_with_clock(import_args(file(row.name), target), sink, clock));
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->imported_path.text, target.string());
    EXPECT_EQ(outcome->tracks, row.tracks);
    EXPECT_EQ(outcome->duration.has_value(), row.duration);
    if (row.duration) {
      EXPECT_NEAR(*outcome->duration, 1.0, 0.1);
    }
    // This has to be an ASSERT: the branches below dereference the statistics, so a mismatch must
    // end the test here.
    ASSERT_EQ(outcome->audio_stats.has_value(), row.stats);
    if (row.silent) {
      EXPECT_EQ(outcome->audio_stats->overall_lufs_db, -200.0);
      EXPECT_EQ(outcome->audio_stats->max_lufs_db, -200.0);
      EXPECT_EQ(outcome->audio_stats->max_peak, 0.0);
    } else if (row.stats) {
      // A loose bound is enough to tell the tone from the floor of -200, and it does not tie the
      // test to the encoder's exact level.
      EXPECT_GT(outcome->audio_stats->overall_lufs_db, -30.0);
    }
    EXPECT_EQ(read_all(target), read_all(file(row.name))) << "the copy is byte for byte and replaces the old file";
    // The clock stands still: the first tick, due at once, reports the copy's start.
    EXPECT_EQ(sink->import_percentages(), (std::vector<float>{0, 10, 20, 20}));
  }
  // The copy fills the span from 20 to 100, which fits 20 + 80 * copied / total: half of the bytes
  // gives 20 + 40 = 60. A total of zero counts as finished, so nothing is divided by it. More
  // bytes than the total are not capped: 20 + 80 * 1.5 = 140.
  EXPECT_EQ(import_copy_percentage(50, 100), 60.0f);
  EXPECT_EQ(import_copy_percentage(0, 0), 100.0f);
  EXPECT_EQ(import_copy_percentage(150, 100), 140.0f);
}

TEST_F(TasksTest, ImportRefusesWhatItCannotTakeBeforeCopying) {
  struct Row {
    std::string name, error;
  };
  // The first two names have an accepted extension, so only what is on the disk can refuse them.
  // The last two are regular files that exist, so only the name can.
  const std::vector<Row> rows = {
      {"missing.mp4", "File does not exist"},
      {"folder.mp4", "File is not a regular file"},
      {"clip.mkv", "Invalid file format Some(\"mkv\")"},
      {"noextension", "Invalid file format None"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path target = file("never-" + row.name);
    auto outcome = run_kind("import_media", import_args(file(row.name), target));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), task::TaskError::other(row.error));
    // The refusal must come before the target is opened, or an empty file would be left behind.
    EXPECT_FALSE(fs::exists(target));
  }
  for (const char* ext : {"webm", "wav", "gif", "MKV"}) {
    std::string lower = ext;
    // The message shows the extension in lower case however the file spells it, so "MKV" is
    // reported as Some("mkv").
    for (auto& c : lower) c = char(std::tolower(c));
    EXPECT_EQ(accepted_import_extension(std::string("/x/a.") + ext).error(), "Invalid file format Some(\"" + lower + "\")");
  }
  // Accepted by its name but not a recording: the probe's error, and nothing copied.
  auto garbage = run_kind("import_media", import_args(file("garbage.mp4"), file("never-garbage.mp4")));
  ASSERT_FALSE(garbage);
  // The wording comes from the probe, so the test holds only to the error's kind and to there
  // being a text at all.
  EXPECT_EQ(garbage.error().kind, task::TaskError::Kind::Other);
  EXPECT_FALSE(garbage.error().message.empty());
  EXPECT_FALSE(fs::exists(file("never-garbage.mp4")));
}

// The file as bytes, and back.
std::vector<uint8_t> bytes_of(const fs::path& path) {
  const std::string text = read_all(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}
void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  // The stream is a temporary and closes at the end of the statement, so the file is complete on
  // the disk when the function returns.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A copy of `from` whose movie header (version 0) declares `timescale` and `duration`: the
// declaration alone, the tracks and their samples stay as they are.
void with_movie_header(const fs::path& from, const fs::path& to, uint32_t timescale, uint32_t duration) {
  auto bytes = bytes_of(from);
  const std::string text(bytes.begin(), bytes.end());
  // `at` is where the box's type begins. After its four bytes come the version and flags at +4,
  // the creation time at +8, the modification time at +12, the timescale at +16 and the duration
  // at +20.
  const size_t at = text.find("mvhd");
  ASSERT_NE(at, std::string::npos);
  // In version 1 the times and the duration take 64 bits, which moves the fields, and the offsets
  // below would overwrite the wrong ones. When this assertion fails, the target is not written.
  ASSERT_EQ(bytes[at + 4], 0) << "version 0";
  for (int i = 0; i < 4; ++i) {
    // Both fields are big-endian, highest byte first: 3'600'000 is 0x0036EE80 and is written as 00
    // 36 EE 80.
    bytes[at + 16 + size_t(i)] = uint8_t(timescale >> (24 - 8 * i));
    bytes[at + 20 + size_t(i)] = uint8_t(duration >> (24 - 8 * i));
  }
  write_bytes(to, bytes);
}

// Files that pass the extension check but are not what they say, or declare what they do not
// hold: a recording is imported only when its first frame or samples decode, for the span its
// packets cover; a picture only when the renderer can draw it.
TEST_F(TasksTest, ImportTakesWhatDecodesForTheSpanItHolds) {
  namespace pf = ::ostrel::test_support::picture_files;
  // A true PNG signature under a recording's name, followed by filler that is no picture data. The
  // filler is computed, not random, so each run meets the same bytes; the remainder by 251 keeps
  // each value within one byte.
  std::vector<uint8_t> png_then_garbage = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (int i = 0; i < 4096; ++i) png_then_garbage.push_back(uint8_t(i * 7919 % 251));
  write_bytes(file("png-then-garbage.mp4"), png_then_garbage);
  // Four headers that contradict the one second of packets behind them: 4294967295 units of a
  // whole second, a timescale of zero that cannot be divided by, no length at all, and 3'600'000 /
  // 1000 = 3600 seconds. The rows below expect about 1.0 for all four.
  with_movie_header(file("video.mp4"), file("timescale-one.mp4"), 1, 0xFFFFFFFFu);
  with_movie_header(file("video.mp4"), file("timescale-zero.mp4"), 0, 2000);
  with_movie_header(file("video.mp4"), file("no-duration.mp4"), 1000, 0);
  with_movie_header(file("video.mp4"), file("too-long.mp4"), 1000, 3'600'000);
  const auto red = [](uint32_t, uint32_t) { return pf::Rgb{255, 0, 0}; };
  // A PNG under a JPEG's name is expected to import: for a picture the content counts, as long as
  // the name passes the extension check.
  pf::write_rgb_png(file("png-named.jpg"), 64, 48, red);
  // Only the limit on a side is passed here: 70000 is above 65535, while 70000 * 2 = 140000 pixels
  // are far below the limit on the whole.
  pf::write_rgb_png(file("too-wide.png"), 70000, 2, red);
  // The option -f gif is needed because ffmpeg would otherwise choose the format from the .png
  // ending and write a real PNG.
  ffmpeg("-f lavfi -i testsrc2=size=64x48 -frames:v 1 -f gif", "gif-named.png");

  using store::MediaTrack;
  struct Row {
    std::string name;
    std::vector<MediaTrack> tracks;  // none: refused
    std::optional<double> duration;
    std::string error;  // the refusal's start
  };
  const std::vector<Row> rows = {
      {"png-then-garbage.mp4", {}, {}, "No video frame or audio samples decode: "},
      {"timescale-one.mp4", {MediaTrack::Video}, 1.0, ""},
      {"timescale-zero.mp4", {MediaTrack::Video}, 1.0, ""},
      {"no-duration.mp4", {MediaTrack::Video}, 1.0, ""},
      {"too-long.mp4", {MediaTrack::Video}, 1.0, ""},
      {"png-named.jpg", {MediaTrack::Image}, {}, ""},
      {"too-wide.png", {}, {},
       "Image dimensions 70000x2 are not supported: a picture may have at most 65535 pixels a side and 150000000 "
       "pixels in all"},
      {"gif-named.png", {}, {}, "Unsupported picture format GIF: pictures are imported as JPEG, PNG, WebP or TIFF"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path target = file("imported-" + row.name);
    auto outcome = run_kind("import_media", import_args(file(row.name), target));
    if (row.tracks.empty()) {
      // Recorded with ADD_FAILURE and followed by continue, because an ASSERT would leave the test
      // and the rows after this one would go unchecked. The duration that was accepted is printed,
      // with -1 standing for none.
      if (outcome) {
        ADD_FAILURE() << "imported, for " << as<k::ImportMediaTaskResult>(outcome).duration.value_or(-1) << " s";
        continue;
      }
      EXPECT_EQ(outcome.error().kind, task::TaskError::Kind::Other);
      // Only the start is compared, since a decoder's own words may follow the prefix.
      EXPECT_TRUE(outcome.error().message.starts_with(row.error)) << outcome.error().message;
      EXPECT_FALSE(fs::exists(target));
      continue;
    }
    if (!outcome) {
      ADD_FAILURE() << outcome.error().display();
      continue;
    }
    const auto& result = as<k::ImportMediaTaskResult>(outcome);
    EXPECT_EQ(result.tracks, row.tracks);
    ASSERT_EQ(result.duration.has_value(), row.duration.has_value());
    if (row.duration) {
      EXPECT_NEAR(*result.duration, *row.duration, 0.1);
    }
    EXPECT_EQ(read_all(target), read_all(file(row.name)));
  }
}

// A phone photo taken sideways is stored turned and records how to show it: its size is the
// shown one; the stored size stays the original.
TEST_F(TasksTest, APhotosSizeIsTheOneItIsShownAt) {
  namespace pf = ::ostrel::test_support::picture_files;
  const auto grey = [](uint32_t, uint32_t) { return pf::Rgb{128, 128, 128}; };
  struct Row {
    int orientation;
    std::pair<uint32_t, uint32_t> transformed;
  };
  // Orientation 3 is a half turn and keeps 48 x 64. Orientations 6 and 8 are quarter turns and 5
  // is a mirrored one, so their sides change places and the shown size is 64 x 48. With 0 the
  // stored size is expected unchanged.
  for (const Row& row : {Row{0, {48, 64}}, Row{3, {48, 64}}, Row{6, {64, 48}}, Row{8, {64, 48}}, Row{5, {64, 48}}}) {
    SCOPED_TRACE(row.orientation);
    const fs::path photo = file("photo" + std::to_string(row.orientation) + ".jpg");
    pf::write_jpeg(photo, 48, 64, grey, {.orientation = row.orientation});
    auto meta = run_kind("fetch_media_metadata", k::FetchMediaMetadataTaskArgs{"p", {photo.string()}, 0});
    ASSERT_TRUE(meta) << meta.error().display();
    const auto& size = as<k::FetchMediaMetadataTaskResult>(meta).metadata.size;
    ASSERT_TRUE(size);
    EXPECT_EQ(size->original, std::make_pair(48u, 64u));
    EXPECT_EQ(size->transformed, row.transformed);
  }
}

TEST_F(TasksTest, MetadataThumbnailAndWaveformOfRealFiles) {
  auto meta = run_kind("fetch_media_metadata", k::FetchMediaMetadataTaskArgs{"p", {file("clip.mp4").string()}, 0.5});
  ASSERT_TRUE(meta) << meta.error().display();
  const auto& m = as<k::FetchMediaMetadataTaskResult>(meta).metadata;
  EXPECT_TRUE(m.has_video);
  EXPECT_TRUE(m.has_audio);
  EXPECT_NEAR(m.duration, 1.0, 0.1);
  ASSERT_TRUE(m.size);
  EXPECT_EQ(m.size->original, std::make_pair(160u, 120u));
  EXPECT_EQ(m.size->transformed, std::make_pair(160u, 120u));
  auto audio = run_kind("fetch_media_metadata", k::FetchMediaMetadataTaskArgs{"p", {file("silent.mp4").string()}, 0});
  ASSERT_TRUE(audio);
  EXPECT_FALSE(as<k::FetchMediaMetadataTaskResult>(audio).metadata.has_video);
  // A recording with sound alone has no size at all, not one of 0 x 0.
  EXPECT_FALSE(as<k::FetchMediaMetadataTaskResult>(audio).metadata.size);

  k::ComputeThumbnailTaskArgs thumb;
  thumb.project_id = "p";
  thumb.path.text = file("clip.mp4").string();
  thumb.time = 0.5;
  auto shot = run_kind("compute_thumbnail", thumb);
  ASSERT_TRUE(shot) << shot.error().display();
  const auto& t = as<k::ComputeThumbnailTaskResult>(shot).thumbnail;
  // The smaller of 400 / 160 = 2.5 and 400 / 120 = 3.33 decides, so the picture is enlarged to 400
  // x 300 and keeps its shape.
  EXPECT_EQ(std::make_pair(t.width, t.height), std::make_pair(400u, 300u)) << "fitted into the default 400 x 400";
  ASSERT_GT(t.bytes.size(), 2u);
  // FF D8 is the marker every JPEG starts with. The size is asserted just above, so these two
  // reads stay inside the vector.
  EXPECT_EQ(t.bytes[0], 0xFF);
  EXPECT_EQ(t.bytes[1], 0xD8);
  // Only the width is narrowed and the height keeps its default: the scale becomes 80 / 160 = 0.5,
  // which gives 80 x 60.
  thumb.max_width = 80;
  auto small = run_kind("compute_thumbnail", thumb);
  ASSERT_TRUE(small);
  EXPECT_EQ(as<k::ComputeThumbnailTaskResult>(small).thumbnail.width, 80u);
  EXPECT_EQ(as<k::ComputeThumbnailTaskResult>(small).thumbnail.height, 60u);

  auto wave = run_kind("compute_waveform", k::ComputeWaveformTaskArgs{"p", {file("clip.mp4").string()}, 100.0f});
  ASSERT_TRUE(wave) << wave.error().display();
  const auto& bytes = as<k::ComputeWaveformTaskResult>(wave).waveform;
  // 100 points a second for one second at two bytes each make 200. The tolerance of 8 bytes is
  // four points, or 0.04 seconds, for a sound track that is not exactly one second long.
  EXPECT_NEAR(double(bytes.size()), 200.0, 8.0) << "two bytes per point, 100 points a second";
  EXPECT_TRUE(std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b > 200; })) << "peak-normalised tone";

  for (const char* kind : {"fetch_media_metadata", "compute_waveform"}) {
    // run_kind is a template on the type of the arguments, so each kind needs a call of its own
    // here, even though both calls give the same type of outcome.
    auto missing = std::string(kind) == "compute_waveform"
                       ? run_kind(kind, k::ComputeWaveformTaskArgs{"p", {file("gone.mp4").string()}, 10.0f})
                       : run_kind(kind, k::FetchMediaMetadataTaskArgs{"p", {file("gone.mp4").string()}, 0});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, task::TaskError::Kind::Other) << kind;
  }
}

using ::ostrel::app::testing::moof_count;

// What the first stream of a file holds: the number of its packets, and the time in seconds at
// which its last frame is to be shown.
struct Decoded {
  int packets = 0;
  double seconds = 0;
};
// Reads the packets without decoding them, which is enough to count frames and find the last time.
// A file that cannot be opened gives zeros, and the check for 24 packets then fails;
// avformat_open_input has freed the context by then, so there is nothing to close.
Decoded decode_packets(const fs::path& path) {
  Decoded out;
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(ctx, nullptr);
  AVPacket* p = av_packet_alloc();
  int64_t last = 0;
  while (av_read_frame(ctx, p) >= 0) {
    if (p->stream_index == 0) {
      ++out.packets;
      // Packets come in decoding order, in which the times need not rise, so the highest is kept
      // and not the last one read. A packet without a time carries the most negative value and
      // changes nothing.
      last = std::max(last, p->pts);
    }
    // Releases the packet's data before the next read fills the same packet again; the packet
    // itself is freed once, after the loop.
    av_packet_unref(p);
  }
  // This is the start of the last frame, not its end, so at 30 frames a second it falls about 0.03
  // seconds short of the full length: 24 frames give 23 / 30 = 0.77 and not 0.8. The tolerance of
  // 0.1 in the test covers that. The time base belongs to the context and must be read before it
  // is closed.
  out.seconds = double(last) * av_q2d(ctx->streams[0]->time_base);
  av_packet_free(&p);
  avformat_close_input(&ctx);
  return out;
}

TEST_F(TasksTest, RecoveryOfATakeKilledMidRecording) {
  // A recording written in fragments of 8 frames, in real time, killed once three whole fragments
  // have reached the disk (the fourth has begun).
  const fs::path take = file("camera.mp4");
  ASSERT_TRUE(::ostrel::app::testing::record_killed_take(take, 3));

  auto sink = std::make_shared<KeptUpdates>();
  k::RecoverMediaTaskArgs args{"p", {take.string()}};
  auto outcome = run_kind("recover_media", args, sink);
  ASSERT_TRUE(outcome) << outcome.error().display();
  // The path is the take's own, since the recovered file has taken its place. The duration
  // reported by the task is thus compared with what the file now holds.
  const Decoded decoded = decode_packets(take);
  EXPECT_GE(decoded.packets, 24) << "at least the three whole fragments seen before the kill";
  EXPECT_NEAR(as<k::RecoverMediaTaskResult>(outcome).duration, decoded.seconds, 0.1);
  EXPECT_EQ(moof_count(take), 0u) << "the recovered file is a complete, plain file";
  // The names recovery_output_path and recovery_backup_path give for this take. A successful
  // recovery must leave neither the working file nor the old recording next to it.
  EXPECT_FALSE(fs::exists(file("recovery-camera.mp4")));
  EXPECT_FALSE(fs::exists(file("camera.ostrel-old")));
}

TEST_F(TasksTest, AFailedRecoveryKeepsTheOriginalUntouched) {
  const fs::path damaged = file("take.mp4");
  std::ofstream(damaged) << "no media in here";
  auto outcome = run_kind("recover_media", k::RecoverMediaTaskArgs{"p", {damaged.string()}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, task::TaskError::Kind::Other);
  EXPECT_EQ(read_all(damaged), "no media in here");
  EXPECT_FALSE(fs::exists(file("recovery-take.mp4")));
  EXPECT_FALSE(fs::exists(file("take.ostrel-old")));
  // The backup's ending takes the place of the extension, or is added when there is none. The
  // working file keeps its extension and gets a prefix instead.
  EXPECT_EQ(recovery_backup_path("/d/take"), fs::path("/d/take.ostrel-old"));
  EXPECT_EQ(recovery_backup_path("/d/camera.mp4"), fs::path("/d/camera.ostrel-old"));
  EXPECT_EQ(recovery_output_path("/d/camera.mp4"), fs::path("/d/recovery-camera.mp4"));
  // A path that ends in ".." names no file from which a working name could be made, and it is
  // refused with that reason.
  auto nameless = run_kind("recover_media", k::RecoverMediaTaskArgs{"p", {(*dir_ / "x" / "..").string()}});
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error(), task::TaskError::other("Failed to get input file name"));
}

TEST_F(TasksTest, PermissionsAndDiskStatistics) {
  for (bool system_sound : {false, true}) {
    auto checked = run_kind("check_permissions", k::CheckPermissionsTaskArgs{system_sound});
    ASSERT_TRUE(checked);
    const auto& r = as<k::CheckPermissionsTaskResult>(checked);
    EXPECT_EQ(r.accessibility, store::PermissionStatus::Granted);
    // With the flag off, the status comes back as Deferred and not as Granted, although nothing on
    // the machine has changed between the two runs.
    EXPECT_EQ(r.system_sound, system_sound ? store::PermissionStatus::Granted : store::PermissionStatus::Deferred);
  }
  using Kind = k::RequestPermissionsTaskArgs::Kind;
  for (Kind kind : {Kind::Accessibility, Kind::SystemSound}) {
    k::RequestPermissionsTaskArgs args;
    args.kind = kind;
    auto asked = run_kind("request_permissions", args);
    ASSERT_TRUE(asked);
    EXPECT_TRUE(as<k::RequestPermissionsTaskResult>(asked).granted);
  }

  // A directory and a file inside it lie on the same file system, so their totals must be equal.
  // The free space is not compared between the two, since it may change from one reading to the
  // next.
  auto two = run_kind("read_disk_stats", k::ReadDiskStatsTaskArgs{{{dir_->string()}, {(*dir_ / "clip.mp4").string()}}});
  ASSERT_TRUE(two) << two.error().display();
  const auto& entries = as<k::DiskStats>(two).entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path.text, dir_->string());
  EXPECT_EQ(entries[1].path.text, (*dir_ / "clip.mp4").string());
  EXPECT_EQ(entries[0].total_bytes, entries[1].total_bytes);
  EXPECT_GT(entries[0].total_bytes, 0u);
  EXPECT_LE(entries[0].free_bytes, entries[0].total_bytes);
  // One path that cannot be read fails the whole request; the good one before it is not returned
  // as a partial list.
  auto failed = run_kind("read_disk_stats", k::ReadDiskStatsTaskArgs{{{dir_->string()}, {"/no/such/place"}}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Failed to get disk space information: ")) << failed.error().message;
  // An empty list of paths is a success, not an error.
  EXPECT_TRUE(run_kind("read_disk_stats", k::ReadDiskStatsTaskArgs{}).has_value());
}

TEST_F(TasksTest, FontsAreSortedWithoutCaseAndTheInstalledOnesListed) {
  struct Row {
    std::vector<std::string> in, out;
  };
  // Names that differ only in case are one font, and the first spelling stays: "arial" before
  // "Arial". Empty names and invalid UTF-8 are dropped. The order ignores case but is no
  // dictionary order: "Ärger" comes after "Zoo", as its first letter lies beyond ASCII.
  const std::vector<Row> rows = {
      {{"arial", "Arial", "Bahnschrift"}, {"arial", "Bahnschrift"}},
      {{"Zeta", "alpha"}, {"alpha", "Zeta"}},
      {{"", "B", "bad\xff", "a"}, {"a", "B"}},
      {{"Ärger", "Zoo", "abc"}, {"abc", "Zoo", "Ärger"}},
  };
  for (const auto& row : rows) EXPECT_EQ(font_list_from_families(row.in), row.out);

  auto listed = run_kind("list_fonts", k::ListFontsTaskArgs{});
  ASSERT_TRUE(listed);
  const auto& fonts = as<k::ListFontsTaskResult>(listed).fonts;
  ASSERT_FALSE(fonts.empty()) << "fontconfig knows the installed fonts";
  const auto families = system_font_families();
  for (const auto& font : fonts) EXPECT_NE(std::find(families.begin(), families.end(), font), families.end()) << font;
  // Putting a finished list through the same function must change nothing, which checks the order,
  // the duplicates and the dropped names without knowing which fonts are installed.
  EXPECT_EQ(font_list_from_families(fonts), fonts) << "the list is already in its final order";
}

// Decodes the whole picture and not just its header, so data that breaks off is noticed too. Each
// failure gives 0 x 0, which no expected size equals. The number of channels is written only once
// the header has been read, so the caller sets it beforehand.
std::pair<uint32_t, uint32_t> png_size_and_channels(const std::vector<uint8_t>& bytes, int* channels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {0, 0};
  *channels = PNG_IMAGE_PIXEL_CHANNELS(image.format);
  // The format from the header is left as it is, so the pixels are decoded as they are stored and
  // the channel count is the file's own, not that of a conversion asked for here.
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {0, 0};
  return {image.width, image.height};
}

TEST_F(TasksTest, SourceThumbnailOfADisplayDecodesAsAnRgbPng) {
  // Has to come first: the sources listed next are to be those of this private server.
  OSTREL_START_XVFB(xserver);
  auto screens = capture::list_screen_sources();
  ASSERT_TRUE(screens);
  std::string display;
  for (const auto& s : *screens)
    if (s->kind() == capture::NativeSourceKind::Display) display = s->id();
  ASSERT_FALSE(display.empty());
  auto shot = run_kind("source_thumbnail", k::SourceThumbnailTaskArgs{display});
  ASSERT_TRUE(shot) << shot.error().display();
  int channels = 0;
  EXPECT_EQ(png_size_and_channels(as<k::SourceThumbnailTaskResult>(shot).data, &channels),
            std::make_pair(960u, 540u));
  EXPECT_EQ(channels, 3);
  struct Row {
    std::string id, error;
  };
  // The two refusals differ: the first id matches no source, while the second is found, as its
  // error shows, but is not a screen.
  for (const auto& row : std::vector<Row>{{"no-such-source", "Source not found"},
                                          {"global://", "Source is not a NativeScreenSource"}}) {
    auto refused = run_kind("source_thumbnail", k::SourceThumbnailTaskArgs{row.id});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), task::TaskError::other(row.error));
  }
  // Pixels: BGRA and RGBA become RGB, rows taken at their stride; other formats are refused.
  const std::vector<uint8_t> plane = {1, 2, 3, 4, 9, 9, 9, 9, 5, 6, 7, 8, 9, 9, 9, 9};
  // One pixel wide and two rows high at a stride of 8: the rows start at bytes 0 and 8, and the 9s
  // between them are padding that must not turn up in the result. The pixel 1, 2, 3, 4 in BGRA
  // becomes 3, 2, 1; its fourth byte, the alpha, is dropped.
  EXPECT_EQ(*screenshot_to_rgb(sample::VideoPixelFormat::BGRA, plane, 8, 1, 2), (std::vector<uint8_t>{3, 2, 1, 7, 6, 5}));
  EXPECT_EQ(*screenshot_to_rgb(sample::VideoPixelFormat::RGBA, plane, 8, 1, 2), (std::vector<uint8_t>{1, 2, 3, 5, 6, 7}));
  EXPECT_EQ(screenshot_to_rgb(sample::VideoPixelFormat::NV12, plane, 8, 1, 2).error(), "Unsupported format: NV12");
}

TEST_F(TasksTest, TranscriptionChoosesOneProcessor) {
  using P = k::TranscribeProcessor;
  // The paths are made up: choosing a processor must not need the model files.
  const P whisper{P::Whisper{{"/m/w.bin"}, {"/m/vad.onnx"}}};
  const P turbo{P::WhisperLargeV3Turbo{{{"/m/t.0"}}, {"/m/vad.onnx"}}};
  const P parakeet{P::Parakeet{{"/m/d"}, {}, {"/m/n"}, {"/m/v"}, {"/m/vad.onnx"}}};
  struct Row {
    std::vector<P> processors;
    std::string language;
    size_t chosen;
    std::string line;
  };
  // For "de" Parakeet is taken although Whisper stands first in the list, and for "da" the turbo
  // model goes before plain Whisper. "fr" stays with Whisper when it is there; where neither
  // processor claims the language, the first in the list is the fallback.
  const std::vector<Row> rows = {
      {{whisper, parakeet}, "de", 1, "Inferred language de is supported by Parakeet, using Parakeet processor"},
      {{whisper, turbo}, "da", 1,
       "Inferred language da is supported by WhisperLargeV3Turbo, using WhisperLargeV3Turbo processor"},
      {{whisper, turbo}, "fr", 0, "Inferred language fr is supported by Whisper, using Whisper processor"},
      {{turbo, parakeet}, "fr", 0,
       "No suitable processor found for inferred language fr, using fallback processor (WhisperLargeV3Turbo)"},
  };
  for (const auto& row : rows) {
    const auto choice = choose_processor(row.processors, row.language);
    EXPECT_EQ(choice.index, row.chosen) << row.line;
    EXPECT_EQ(choice.log_line, row.line);
  }
  std::vector<std::pair<std::string, float>> detected;
  // All eleven have the same probability, so a language's rank is its place in this list, and "fr"
  // is eleventh.
  for (const char* code : {"en", "de", "es", "it", "nl", "pt", "ru", "sv", "pl", "ja", "fr"}) detected.emplace_back(code, 0.1f);
  EXPECT_EQ(pick_inferred_language(detected, {"fr"}), std::nullopt) << "ranked 11th";
  // The order of detection decides, not that of the wanted languages: "de" is second and "ja"
  // tenth, so "de" wins although it is named last.
  EXPECT_EQ(pick_inferred_language(detected, {"fr", "ja", "de"}), std::optional<std::string>("de"));

  // The second model path leads nowhere, yet the error is about the empty list of processors,
  // which is therefore checked before that model is needed.
  auto none = run_kind("transcribe_media", k::TranscribeMediaTaskArgs{"p", {file("clip.mp4").string()}, {}, {"/m/tiny"}, {"en"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), task::TaskError::other("No transcription processors provided"));
  auto unloadable =
      run_kind("transcribe_media", k::TranscribeMediaTaskArgs{"p", {file("clip.mp4").string()}, {whisper}, {"/m/tiny"}, {"en"}});
  ASSERT_FALSE(unloadable);
  EXPECT_TRUE(unloadable.error().message.starts_with("Failed to create Whisper transcriber: ")) << unloadable.error().message;
}

TEST_F(TasksTest, TranscriptionRunsTheOneProcessorOnARealModel) {
  // A whisper model with random weights and the real voice detector over a silent recording:
  // no speech is found, and the result still holds its one (empty) segment.
  ASSERT_TRUE(whisper::write_whisper_test_model(file("model.bin"), whisper::TestModelDims::tiny()));
  using P = k::TranscribeProcessor;
  // Random weights would give words nobody could foresee; silence keeps them out of the result and
  // makes it fixed. The same small model file fills both model arguments.
  k::TranscribeMediaTaskArgs args{"p", {file("silent.mp4").string()},
                                  {P{P::Whisper{{file("model.bin").string()}, {OSTREL_SILERO_MODEL}}}},
                                  {file("model.bin").string()}, {"en"}};
  auto outcome = run_kind("transcribe_media", args);
  ASSERT_TRUE(outcome) << outcome.error().display();
  const auto& transcription = as<k::TranscribeMediaTaskResult>(outcome).transcription;
  EXPECT_EQ(transcription.engine, std::optional<std::string>("Whisper"));
  ASSERT_EQ(transcription.segments.size(), 1u);
  EXPECT_TRUE(transcription.segments[0].tokens.empty());
  // A media file that cannot be read: the transcriber's failure under the step's own text.
  args.media_path.text = file("garbage.mp4").string();
  auto unreadable = run_kind("transcribe_media", args);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("Failed to process: ")) << unreadable.error().message;
}

// Passes the import task's percentages on, as the task actor does for a running import.
class ProgressToChannel final : public task::TaskUpdateSink {
 public:
  explicit ProgressToChannel(async::Sender<float> to) : to_(std::move(to)) {}
  asio::awaitable<void> send(task::SharedTaskUpdate update) override {
    if (const auto* v = update->as_any().get<k::ImportMediaTaskUpdate>())
      (void)to_.try_send(v->get_if<k::ImportMediaTaskUpdate::Progress>()->percentage);
    co_return;
  }

 private:
  async::Sender<float> to_;
};

TEST_F(TasksTest, TheImportActorRunsItsTaskAndCreatesTheMedium) {
  const fs::path medias = *dir_ / "project" / "medias";
  fs::create_directories(medias);
  // The commands are read only after the import has returned, so the channel has to hold them
  // until then.
  async::Channel<store::GenericCommand> commands(8);
  std::vector<std::string> events;
  std::mutex seen_mutex;
  std::vector<float> seen;
  auto handle = actors::import_::build_import_actor({}, {}, commands.sender);
  handle.analytics = [&](std::string name) { events.push_back(std::move(name)); };
  // The captured path lives in the lambda object and not in the coroutine's frame. The handle
  // keeps that object and outlives each run, so the path is still there when the coroutine reads
  // it.
  handle.medias_directory = [medias](std::string) -> asio::awaitable<std::expected<fs::path, ContextError>> {
    co_return medias;
  };
  std::vector<std::string> kinds;
  // Takes the place of the task actor: it runs the body from the table in this process and turns
  // its outcome into what the import actor expects. Kind and priority are noted first, so a failed
  // run leaves its entry too.
  handle.run_task = [&kinds](task::SharedTaskRequest request, async::Sender<float> progress)
      -> asio::awaitable<std::expected<actors::import_::ImportedMedia, task::Error>> {
    kinds.push_back(request->kind + " " + std::string(task::task_priority_name(request->priority)));
    auto outcome = co_await (*task_kinds()->find(request->kind))(request, std::make_shared<ProgressToChannel>(progress));
    if (!outcome) co_return std::unexpected(task::Error::of(outcome.error()));
    const auto& r = *(*outcome)->as_any().get<k::ImportMediaTaskResult>();
    co_return actors::import_::ImportedMedia{r.tracks, r.duration, r.audio_stats};
  };
  // Set when the follower has let its callback go, that is when it has ended.
  struct Released {
    std::promise<void> promise;
    ~Released() { promise.set_value(); }
  };
  auto released = std::make_shared<Released>();
  // Taken while `released` still points at the promise; the next statement moves that pointer into
  // the callback.
  auto follower_ended = released->promise.get_future();
  // The pointer is moved in, so only the callback and its copies hold it. A copy kept in this
  // function would hold back the promise until the end of the test, and the wait further down
  // would never return.
  actors::import_::ImportProgress on_progress = [&, released = std::move(released)](task::TaskRequestId id, float p)
      -> asio::awaitable<std::expected<void, ContextError>> {
    EXPECT_EQ(id, 1u);
    std::lock_guard lock(seen_mutex);
    seen.push_back(p);
    co_return std::expected<void, ContextError>{};
  };
  auto media = run(actors::import_::run_media_import(handle, file("clip.MOV"), "p", std::move(on_progress)));
  ASSERT_TRUE(media) << media.error().text();
  EXPECT_EQ(kinds, std::vector<std::string>{"import_media High"});
  EXPECT_EQ(media->tracks, (std::vector<store::MediaTrack>{store::MediaTrack::Video, store::MediaTrack::Audio}));
  ASSERT_TRUE(media->location);
  EXPECT_TRUE(media->location->starts_with(medias.string() + "/"));
  EXPECT_TRUE(media->location->ends_with(".MOV")) << "the extension keeps its case";
  EXPECT_EQ(read_all(*media->location), read_all(file("clip.MOV")));
  // The medium is announced by a command to the store, and the one it carries must equal the one
  // returned, location included.
  auto command = commands.receiver.try_recv();
  ASSERT_TRUE(command);
  const auto* created = command->kind.get_if<store::cmd::MediaCreate>();
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->media, *media);
  EXPECT_EQ(events, (std::vector<std::string>{"media.import.started", "media.import.succeeded"}));

  // A refused file: the task's own words, the failure counted, no medium.
  events.clear();
  // A null callback is accepted: this run has nobody following its progress.
  auto refused = run(actors::import_::run_media_import(handle, file("clip.mkv"), "p", nullptr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Invalid file format Some(\"mkv\")");
  EXPECT_EQ(events, (std::vector<std::string>{"media.import.started", "media.import.failed"}));
  EXPECT_FALSE(commands.receiver.try_recv());
  // The follower may still be running after the import has returned, and its callback writes to
  // `seen` by reference. Waiting here makes the list complete and keeps the callback from touching
  // locals that are gone.
  follower_ended.wait();
  std::lock_guard lock(seen_mutex);
  // Only the first four values are compared. The import runs on a real clock here, so the number
  // of ticks during the copy is not fixed.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(std::vector<float>(seen.begin(), seen.begin() + 4), (std::vector<float>{0, 0, 10, 20}))
      << "the follower's own 0, then the task's updates in order";
}

// Cancels its task when the copy has begun, from inside the task's own progress.
class CancelAtCopy final : public task::TaskUpdateSink {
 public:
  // An import reports 0, 10 and 20 before its copy and 20 again at the copy's first tick, so the
  // fourth update is the first from inside the copy. The comparison is for equality, so the
  // cancellation is asked for once however many updates follow.
  asio::awaitable<void> send(task::SharedTaskUpdate update) override {
    const auto* v = update->as_any().get<k::ImportMediaTaskUpdate>();
    if (v && ++count == 4) {
      // Held weakly: the worker holds this sink.
      if (auto held = worker.lock()) co_await held->cancel_request(1);
    }
  }
  int count = 0;
  std::weak_ptr<task::ScopedWorker> worker;
};

TEST_F(TasksTest, ACancelledImportEndsCancelledDuringTheCopy) {
  // Large enough for several chunks.
  const fs::path big = file("big.mp4");
  fs::copy_file(file("clip.mp4"), big, fs::copy_options::overwrite_existing);
  // Adds 8 << 20 = 8388608 zero bytes behind the clip. What the probe needs lies unchanged in
  // front of them, so the file is still accepted, and the copy is long enough to be stopped
  // partway.
  std::ofstream(big, std::ios::app | std::ios::binary) << std::string(8 << 20, '\0');
  auto sink = std::make_shared<CancelAtCopy>();
  // The cast only removes the const and makes no copy: a change through this pointer would reach
  // the table that the other tests use.
  auto kinds = std::const_pointer_cast<task::TaskKindRegistry>(task_kinds());
  auto request = std::make_shared<task::TaskRequest>();
  request->id = 1;
  request->kind = "import_media";
  request->args = task::make_task_args(import_args(big, file("big-copy.mp4")));
  auto worker = std::make_shared<task::InProcessWorker>(runtime->executor(), task::TaskTags{}, kinds, sink, async::Clock());
  // Set before the run starts, as the sink would otherwise find no worker at the fourth update and
  // the import would run to its end.
  sink->worker = worker;
  auto outcome = run(worker->run(request));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_cancelled());
  // file_size throws when there is no file, so this line also requires that the copy had begun.
  EXPECT_LT(fs::file_size(file("big-copy.mp4")), fs::file_size(big)) << "the partial copy is left to the caller";
}

// The executable itself as the task-worker child: its table of kinds serves real requests.
TEST_F(TasksTest, TheTaskWorkerChildOfTheExecutableRunsTheKinds) {
  ::signal(SIGPIPE, SIG_IGN);
  async::CancellationToken stop;
  auto made = run(ipc::ipc_manager_new(runtime->executor(), stop, ipc::IpcAddressKind::file((*dir_ / "main.sock").string())));
  ASSERT_TRUE(made) << made.error().message;
  auto sink = std::make_shared<KeptUpdates>();
  service::SpawnOptions options;
  options.executable = OSTREL_EXECUTABLE;
  // Room for every update of the test: the channel is read after the runs.
  async::Channel<TaskUpdateItem> updates(1024);
  ProcessTaskWorkerSpawner factory(*made, updates.sender, options);
  // Builds the requests by hand with an id and a hash of their own (h1, h2, h3) and hands them out
  // as const, as the workers take them.
  const auto request = [](task::TaskRequestId id, std::string kind, std::unique_ptr<const task::TaskArgs> args) {
    auto r = std::make_shared<task::TaskRequest>();
    r->id = id;
    r->kind = std::move(kind);
    r->args = std::move(args);
    r->hash = "h" + std::to_string(id);
    return task::SharedTaskRequest(r);
  };
  auto fonts = request(1, "list_fonts", task::make_task_args(k::ListFontsTaskArgs{}));
  auto worker = run(factory.create_worker(fonts));
  ASSERT_TRUE(worker) << worker.error().message;
  auto listed = run((*worker)->run(fonts));
  ASSERT_TRUE(listed) << listed.error().display();
  // The pointer is checked here, unlike in as<>: the result has come from another process and must
  // have been rebuilt as its own type on this side.
  const auto* result = (*listed)->as_any().get<k::ListFontsTaskResult>();
  ASSERT_NE(result, nullptr);
  EXPECT_FALSE(result->fonts.empty());

  // The second request goes to the same child, which must be able to serve more than the one it
  // was started for.
  auto import = request(2, "import_media", task::make_task_args(import_args(file("clip.mp4"), file("child.mp4"))));
  auto imported = run((*worker)->run(import));
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_EQ(read_all(file("child.mp4")), read_all(file("clip.mp4")));
  while (auto item = updates.receiver.try_recv()) run(sink->send(std::move(item->second)));
  const auto percentages = sink->import_percentages();
  // The child works with a real clock, so only the values before the copy are fixed; at least one
  // more must come from the copy itself.
  ASSERT_GE(percentages.size(), 4u);
  EXPECT_EQ(std::vector<float>(percentages.begin(), percentages.begin() + 3), (std::vector<float>{0, 10, 20}));

  auto refused = run((*worker)->run(request(3, "import_media", task::make_task_args(import_args(file("clip.mkv"), file("x"))))));
  ASSERT_FALSE(refused);
  // The refusal must cross the process boundary unchanged and equal the error that the same file
  // gives in this process.
  EXPECT_EQ(refused.error(), task::TaskError::other("Invalid file format Some(\"mkv\")"));
  // The factory's interface gives a general worker, and handle() is wanted from the concrete one.
  // The cast is not checked at run time and holds only as long as this factory makes
  // ProcessTaskWorker objects.
  auto* process = static_cast<ProcessTaskWorker*>(worker->get());
  // The child is ended first, while the manager it talks to is still running; only then does the
  // token stop the rest.
  run(service::service_terminate(process->handle(), std::chrono::seconds(10)));
  stop.cancel();
}

}  // namespace
}  // namespace ostrel::app::tasks
