// Recovery of an interrupted 60 s screen recording (1920 x 1080, 30 fps H.264 in one-second
// fragments, cut where a crash would leave it) against a plain copy of the same file: recovery
// copies packet by packet through libavformat, so a plain copy is its floor.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ostrel/recovery/recovery.hpp"
#include "report.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace {

namespace fs = std::filesystem;

// Shared by the whole run: prepare() fills these three, both benchmarks read g_input and g_size,
// and print_summary() deletes the folder.
fs::path g_dir;
fs::path g_input;
uintmax_t g_size = 0;

bool prepare() {
  av_log_set_level(AV_LOG_ERROR);
  // The process id keeps two runs at the same time out of each other's folder.
  g_dir = fs::temp_directory_path() / ("ostrel-bench-recovery-" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  const fs::path full = g_dir / "full.mp4";
  // At 30 fps, -g 30 puts a keyframe at least once a second and frag_keyframe starts a fragment at
  // each; empty_moov writes the header up front, so a file cut short still has it.
  const std::string command =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 61 -c:v libx264 -preset ultrafast -g 30 "
      "-movflags frag_keyframe+empty_moov '" + full.string() + "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "could not make the recording with ffmpeg\n");
    return false;
  }
  // Cut inside the last second, as a crash while writing leaves the file.
  g_input = g_dir / "screen.mp4";
  std::ifstream in(full, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // 61 s / 122 is half a second's share of the bytes: a 61,000,000-byte file loses 500,000, which
  // ends it about halfway through the last fragment.
  bytes.resize(bytes.size() - bytes.size() / 122);
  // The temporary stream closes at the end of this statement, so the size read next counts every
  // byte written.
  std::ofstream(g_input, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  g_size = fs::file_size(g_input);
  std::printf("recording: %.1f MB\n", double(g_size) / 1e6);
  return true;
}

void BM_RecoverRecording(benchmark::State& state) {
  const fs::path output = g_dir / "recovery-screen.mp4";
  double duration = 0;
  for (auto _ : state) {
    // Built anew each time round because the call below moves from it.
    ostrel::recovery::RecoverRecordingArgs args;
    args.input_path = g_input;
    args.output_path = output;
    auto result = ostrel::recovery::recover_recording(std::move(args));
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    duration = *result;
    // Deleting the output is kept off the clock, and each pass starts with no file there.
    state.PauseTiming();
    fs::remove(output);
    state.ResumeTiming();
  }
  state.counters["recording_s"] = duration;
  // Both benchmarks count the input's size, which makes their throughputs comparable.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_size));
}

void BM_PlainFileCopy(benchmark::State& state) {
  const fs::path output = g_dir / "copy-screen.mp4";
  for (auto _ : state) {
    fs::copy_file(g_input, output, fs::copy_options::overwrite_existing);
    state.PauseTiming();
    fs::remove(output);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_size));
}

BENCHMARK(BM_RecoverRecording)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainFileCopy)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void print_summary(const ostrel::bench::BestRunsReporter& reporter) {
  const double recover = reporter.seconds_of("BM_RecoverRecording");
  const double copy = reporter.seconds_of("BM_PlainFileCopy");
  // Both times must be positive, or the ratio could divide by zero; 0.3 s against 0.1 s prints
  // 3.00x.
  if (recover > 0 && copy > 0)
    std::printf("recovery of 60 s: %.1f ms, plain copy: %.1f ms, recovery / copy = %.2fx\n", recover * 1e3, copy * 1e3,
                recover / copy);
  // Runs even when no ratio was printed.
  fs::remove_all(g_dir);
}

}  // namespace

int main(int argc, char** argv) {
  return ostrel::bench::run_with_summary(argc, argv, ostrel::bench::BestRunsReporter::Naming::Function, prepare,
                                         print_summary);
}
