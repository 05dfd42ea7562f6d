// Recordings made here with the ffmpeg command-line tool, cut where a crash would leave them,
// then recovered and read back with libavformat.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ostrel/recovery/recovery.hpp"

namespace ostrel::recovery {
namespace {

namespace fs = std::filesystem;

// What libavformat reads back from a file. A file that cannot be opened keeps these defaults, so
// zero packets also stands for an unreadable one.
struct Probe {
  int streams = 0;
  int packets = 0;         // of stream 0, not flagged damaged
  int64_t last_pts = 0;    // the greatest of stream 0
  double seconds_per_tick = 0;
  // In ticks of seconds_per_tick, and AV_NOPTS_VALUE when libavformat has no duration for the
  // stream.
  int64_t stream_duration = AV_NOPTS_VALUE;
  bool fragmented = false;  // the file has a movie fragment box
};

// Demuxes the whole file without decoding it, so packets are counted as stored. The tests call it
// on the cut input and on the recovered output and compare the two results.
Probe probe(const fs::path& path) {
  Probe out;
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(ctx, nullptr);
  out.streams = int(ctx->nb_streams);
  out.seconds_per_tick = av_q2d(ctx->streams[0]->time_base);
  out.stream_duration = ctx->streams[0]->duration;
  AVPacket* p = av_packet_alloc();
  while (av_read_frame(ctx, p) >= 0) {
    if (p->stream_index == 0 && !(p->flags & AV_PKT_FLAG_CORRUPT)) {
      ++out.packets;
      // Packets arrive in decoding order, so with reordered frames the last one read need not have
      // the latest time. A missing timestamp is the smallest int64_t and never wins the maximum.
      out.last_pts = std::max(out.last_pts, p->pts);
    }
    av_packet_unref(p);
  }
  av_packet_free(&p);
  avformat_close_input(&ctx);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // A plain byte search of the whole file for the box type, independent of how libavformat
  // interprets the file.
  out.fragmented = bytes.find("moof") != std::string::npos;
  return out;
}

class Recovery : public ::testing::Test {
 protected:
  // Runs once for all tests of the fixture. The process id in the directory name keeps concurrent
  // test processes apart, and dir_ must be set before the first command because the output paths
  // are built from it.
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("ostrel-recovery-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    // 4 s of screen-like video in one-second fragments, the way recordings are written.
    ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=30 -t 4 -c:v libx264 -g 30 -movflags frag_keyframe+empty_moov",
           "frag.mp4");
    // WAV written to a pipe keeps the sizes of its header unset, as an interrupted recording does.
    run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -c:a pcm_f32le -f wav - > '" +
        (*dir_ / "pipe.wav").string() + "'");
    ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=30 -t 2 -c:v libx264", "plain.mov");
    // Video and audio together, the input for the two-stream refusal.
    ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i sine -t 1 -c:v libx264 -c:a aac", "both.mp4");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  // ASSERT_EQ returns from the enclosing function on failure, so it needs one returning void. The
  // command is streamed into the failure text.
  static void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
  static void ffmpeg(const std::string& args, const std::string& name) {
    run("ffmpeg -v error -y " + args + " '" + (*dir_ / name).string() + "'");
  }
  static fs::path path(const std::string& name) { return *dir_ / name; }

  // The first `fraction` of a file's bytes, as a crash while writing leaves it.
  static fs::path cut(const std::string& from, const std::string& to, double fraction) {
    std::ifstream in(path(from), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The product is truncated to whole bytes: 0.6 of 5001 bytes keeps 3000. The fraction must not
    // exceed 1, or resize would append zero bytes.
    bytes.resize(size_t(double(bytes.size()) * fraction));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to a reader.
    std::ofstream(path(to), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return path(to);
  }

  // Puts the output beside the input with the same extension. Calls for one input therefore share
  // one output path.
  static RecoverRecordingArgs args(const fs::path& input) {
    RecoverRecordingArgs a;
    a.input_path = input;
    a.output_path = input.parent_path() / ("recovery-" + input.filename().string());
    return a;
  }

  // Valid from SetUpTestSuite to TearDownTestSuite, which deletes it; tests reach it through
  // path() and cut().
  static fs::path* dir_;
};
fs::path* Recovery::dir_ = nullptr;

TEST_F(Recovery, InterruptedRecordingsBecomeCompleteFiles) {
  struct Row {
    const char* what;
    fs::path input;
  };
  // All cuts are made while the table is built, before the first recovery. On a case-insensitive
  // file system cut.mp4 and CUT.MP4 are one file, which still works because both hold the same
  // bytes.
  const Row rows[] = {
      {"fragmented MP4 cut mid-file", cut("frag.mp4", "cut.mp4", 0.6)},
      {"the extension in capitals", cut("frag.mp4", "CUT.MP4", 0.6)},
      {"WAV with unset sizes, cut mid-file", cut("pipe.wav", "cut.wav", 0.5)},
      {"a complete MOV", path("plain.mov")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Probe before = probe(row.input);
    // Stops on an input that did not open or holds too little, and keeps the division by the
    // packet count below meaningful.
    ASSERT_GT(before.packets, 10);
    auto a = args(row.input);
    auto duration = recover_recording(a);
    ASSERT_TRUE(duration.has_value()) << duration.error().message;
    const Probe after = probe(a.output_path);
    EXPECT_EQ(after.streams, 1);
    EXPECT_EQ(after.packets, before.packets);
    EXPECT_FALSE(after.fragmented);
    EXPECT_NE(after.stream_duration, AV_NOPTS_VALUE);
    // The last packet's time plus the average spacing.
    const double last = double(before.last_pts) * before.seconds_per_tick;
    // The spacing divides by the number of packets, not by the gaps between them: 61 packets
    // ending at 2.0 s give 2.0 + 2.0 / 61, about 2.033 s.
    EXPECT_NEAR(*duration, last + last / before.packets, 1e-9);
    // Compared in seconds because input and output may use different time bases; one millisecond
    // allows for rounding between them.
    EXPECT_NEAR(double(after.last_pts) * after.seconds_per_tick, last, 1e-3);
  }
}

TEST_F(Recovery, FailuresCreateNoOutputAndLeaveNoneBehind) {
  {
    // The fixed seed yields the same bytes on every run.
    std::mt19937 rng(7);
    std::string noise(5000, '\0');
    for (auto& c : noise) c = char(rng());
    std::ofstream(path("noise.mp4"), std::ios::binary) << noise;
    std::ofstream(path("notes.txt")) << "not a recording";
  }
  struct Row {
    const char* what;
    fs::path input;
    std::string error;
  };
  const Row rows[] = {
      {"missing input", path("missing.mp4"), "Input file does not exist"},
      {"unknown extension", path("notes.txt"), "Unsupported file type"},
      {"two streams", path("both.mp4"), "Expected a single stream, found 2"},
      {"random bytes", path("noise.mp4"), "Failed to open the input: Invalid data found when processing input"},
      // Only the header of a fragmented file: no fragment, so no duration and no packet.
      {"header only", cut("frag.mp4", "head.mp4", 0.004), "No duration found for input stream"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto a = args(row.input);
    auto result = recover_recording(a);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, row.error);
    EXPECT_FALSE(fs::exists(a.output_path));
  }
}

TEST_F(Recovery, TheOutputNeverOverwritesTheInput) {
  const fs::path input = cut("frag.mp4", "self.mp4", 0.6);
  const auto size = fs::file_size(input);
  RecoverRecordingArgs a;
  a.input_path = input;
  // The extra "." makes the path differ as text while naming the same file, so comparing the
  // strings alone would miss it.
  a.output_path = input.parent_path() / "." / "self.mp4";
  auto result = recover_recording(a);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "The output path is the input file");
  EXPECT_EQ(fs::file_size(input), size);
}

TEST_F(Recovery, DamagedPackets) {
  const fs::path input = cut("frag.mp4", "damaged.mp4", 0.6);
  const int packets = probe(input).packets;
  ASSERT_GT(packets, 20);
  // Builds a hook that flags the packet with zero-based index `which`. The count lives in the
  // returned lambda, so each recovery needs a fresh mark().
  auto mark = [](int which) {
    return [which, n = 0](AVPacket& p) mutable {
      if (n++ == which) p.flags |= AV_PKT_FLAG_CORRUPT;
    };
  };
  {
    SCOPED_TRACE("the last packet damaged: copied up to it");
    auto a = args(input);
    auto result = detail::recover_recording(a, mark(packets - 1));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(probe(a.output_path).packets, packets - 1);
  }
  {
    SCOPED_TRACE("a packet in the middle damaged: an error, not a shorter recording");
    auto a = args(input);
    auto result = detail::recover_recording(a, mark(10));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message.rfind("Corrupt packet at ", 0), 0u) << result.error().message;
    // Index 10 is the eleventh packet, so 70 packets would leave 59 after it.
    EXPECT_NE(result.error().message.find("with " + std::to_string(packets - 11) + " more packets after it"),
              std::string::npos)
        << result.error().message;
    // The first case left a finished file at this same path, so the failed run must also end with
    // that one gone.
    EXPECT_FALSE(fs::exists(a.output_path));
  }
  {
    SCOPED_TRACE("no packet of the stream: an error, not a NaN duration");
    auto a = args(input);
    // The input has one stream, so index 5 makes every packet foreign to it.
    auto result = detail::recover_recording(a, [](AVPacket& p) { p.stream_index = 5; });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "No packets found");
    EXPECT_FALSE(fs::exists(a.output_path));
  }
}

TEST_F(Recovery, ProgressIsTheShareCopiedAtMostTwiceASecond) {
  const fs::path input = cut("frag.mp4", "steps.mp4", 0.6);
  const Probe before = probe(input);
  struct Row {
    const char* what;
    std::chrono::milliseconds step;  // the clock's advance per packet
    size_t values;
  };
  const Row rows[] = {
      {"a fast copy sends nothing", std::chrono::milliseconds(1), 0},
      // The clock starts before the first packet: more than 0.5 s has passed at every second one.
      {"0.3 s per packet", std::chrono::milliseconds(300), size_t(before.packets) / 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Drained only after the copy ends, so it has room for more than one value per packet.
    async::Broadcast<float> channel(size_t(before.packets) + 1);
    auto a = args(input);
    a.progress = channel.sender;
    auto t = std::chrono::steady_clock::time_point{};
    // Simulated time: every reading advances t by one step, so the expected counts rest on one
    // reading at the start and one per packet. At 1 ms, the at most 120 packets never reach half a
    // second.
    auto clock = [&] { return t += row.step; };
    auto result = detail::recover_recording(std::move(a), nullptr, clock);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    std::vector<float> values;
    while (auto v = channel.receiver.try_recv()) values.push_back(*v);
    EXPECT_EQ(values.size(), row.values);
    for (size_t i = 1; i < values.size(); ++i) EXPECT_GE(values[i], values[i - 1]);
    // The share of the stream's duration (3 s, of which about 2.4 s survived the cut).
    if (!values.empty()) {
      // With an odd packet count the last value comes one packet early, about 1/30 s of 3 s or
      // 0.011, within the tolerance.
      EXPECT_NEAR(values.back(), before.last_pts * before.seconds_per_tick / 3.0, 0.05);
    }
  }
}

TEST_F(Recovery, ProgressWithoutAReceiverDoesNotFailTheRecovery) {
  async::Broadcast<float> channel(4);
  auto a = args(cut("frag.mp4", "progress.mp4", 0.8));
  // The sender stays in the arguments while the next line moves the receiver into a block-local
  // variable, destroying it before the recovery starts.
  a.progress = channel.sender;
  { auto dropped = std::move(channel.receiver); }
  auto result = recover_recording(std::move(a));
  ASSERT_TRUE(result.has_value()) << result.error().message;
}

}  // namespace
}  // namespace ostrel::recovery
