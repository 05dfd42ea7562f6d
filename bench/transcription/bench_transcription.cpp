// Real-time factor of whisper transcription on 60 s of speech, beside whisper.cpp's own
// command-line program on the same audio and model in the same run.
//
// The speech is espeak-ng reading a text with pauses, made into a 60 s 16 kHz mono WAV with
// the ffmpeg command line. The model has the dimensions of the "tiny" whisper model (384 wide,
// 4 layers each side, f16) with random weights written by the project's generator: the engine's
// cost is the real cost of those dimensions, though the words are noise.
//
// - ours: the whole pipeline of `transcribe` (decode and level the samples, WebRTC clean-up,
//   Silero speech detection, one engine run over the speech, mapping back, words), and
//   separately the model load.
// - whisper-cli: the engine's program with the same run settings (4 threads or fewer, greedy
//   best-of 1, token timestamps, English, no flash attention), model load included, over the
//   whole 60 s. Its default (flash attention on) is shown too.
// - the steps before the engine alone (sample loading with levelling and clean-up, speech
//   detection), and whisper-cli over our speech buffer (written to a WAV file): the engine's
//   share of our time on the same input, so that the pipeline's overhead shows apart from the
//   random model's decoding, whose length depends on the exact samples.
// Each is run `runs` times (argument 1, default 3); the medians are printed, with the ratio
// ours / whisper-cli (goal: at most 1.1).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "ostrel/timeline_ops/intervals/grow_segments.hpp"
#include "ostrel/transcribe/load_samples.hpp"
#include "ostrel/transcribe/whisper_transcriber.hpp"
#include "ostrel/whisper/test_model.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double bench_seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double bench_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 16 kHz mono float samples as a 16-bit PCM WAV file.
bool bench_write_wav(const std::string& path, const std::vector<float>& samples) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
  const auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
  const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
  std::fwrite("RIFF", 1, 4, f);
  u32(36 + bytes);
  std::fwrite("WAVEfmt ", 1, 8, f);
  u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  std::fwrite("data", 1, 4, f);
  u32(bytes);
  for (float v : samples) {
    const auto s16 = static_cast<int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
    std::fwrite(&s16, 2, 1, f);
  }
  return std::fclose(f) == 0;
}

bool bench_run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    return false;
  }
  return true;
}

constexpr const char* kBenchText =
    "Recording the screen is easy when the voice is clear. [[ ]] "
    "Every clip has its own track, and the editor keeps them in order. [[ ]] "
    "When the talk is over, the words appear beside the timeline, one by one. [[ ]] "
    "You can cut a pause, move a sentence, or remove a cough without touching the video. [[ ]] "
    "The transcript follows every edit, so the captions stay where they belong. [[ ]] "
    "Exports keep the audio in step with the picture, frame by frame. [[ ]] "
    "Short recordings and long lectures are handled the same way, in the background. [[ ]] "
    "Nothing leaves the computer: the speech models run on the machine itself. [[ ]] "
    "Recording the screen is easy when the voice is clear. [[ ]] "
    "Every clip has its own track, and the editor keeps them in order. [[ ]] "
    "When the talk is over, the words appear beside the timeline, one by one.";

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  log::set_max_level(log::Level::Warn);
  test_support::TempDir dir("ostrel-bench-transcription");
  const std::string speech = (dir / "speech.wav").string();
  const std::string audio = (dir / "audio.wav").string();
  const std::string model = (dir / "tiny-random.bin").string();

  // Sentences with 0.8 s pauses between them, padded or cut to exactly 60 s.
  std::string text = kBenchText;
  for (size_t at; (at = text.find("[[ ]]")) != std::string::npos;) text.replace(at, 5, "<break time=\"800ms\"/>");
  if (!bench_run("espeak-ng -m -v en -s 150 -w '" + speech + "' '" + text + "'")) return 1;
  if (!bench_run("ffmpeg -nostdin -loglevel error -y -i '" + speech +
                 "' -af 'aresample=16000,apad=whole_dur=60,atrim=0:60' -ac 1 -ar 16000 -c:a pcm_s16le '" + audio + "'")) {
    return 1;
  }
  if (!whisper::write_whisper_test_model(model, whisper::TestModelDims::tiny())) {
    std::fprintf(stderr, "cannot write %s\n", model.c_str());
    return 1;
  }

  // The steps before the engine, and our speech buffer for whisper-cli.
  std::vector<double> prepare;
  const std::string buffer_wav = (dir / "buffer.wav").string();
  double buffer_seconds = 0.0;
  {
    auto vad = vad::silero_vad_new(OSTREL_SILERO_MODEL, 0.2f);
    if (!vad) return 1;
    for (int r = 0; r < runs; ++r) {
      const auto t0 = Clock::now();
      auto samples = transcribe::load_transcription_samples(
          {.media_path = audio, .sample_rate = 16000, .adjust_gain = true, .enhance = true});
      if (!samples) return 1;
      auto found = vad::silero_vad_detect_speech(*vad, *samples);
      if (!found) return 1;
      prepare.push_back(bench_seconds_since(t0));
      std::vector<timeline_ops::Interval> stretches;
      for (const auto& seg : found->segments) stretches.push_back({seg.start, seg.end});
      std::vector<vad::SpeechSegment> widened;
      for (const auto& seg : timeline_ops::grow_segments(stretches, 500)) widened.push_back({seg.start, seg.end});
      const auto buffer = transcribe::build_speech_buffer(*samples, std::move(widened));
      buffer_seconds = static_cast<double>(buffer.samples.size()) / 16000.0;
      if (r == 0 && !bench_write_wav(buffer_wav, buffer.samples)) return 1;
    }
  }

  std::vector<double> load_times, ours, cli, cli_default, cli_buffer;
  size_t words = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    auto transcriber = transcribe::whisper_model_load({.whisper_model_paths = {model}, .silero_vad_model_path = OSTREL_SILERO_MODEL});
    if (!transcriber) {
      std::fprintf(stderr, "load: %s\n", transcriber.error().to_string().c_str());
      return 1;
    }
    const double load = bench_seconds_since(t0);
    t0 = Clock::now();
    auto result = (*transcriber)->transcribe({.language = "en", .media_path = audio});
    const double run = bench_seconds_since(t0);
    if (!result) {
      std::fprintf(stderr, "transcribe: %s\n", result.error().to_string().c_str());
      return 1;
    }
    words = result->size();
    load_times.push_back(load);
    ours.push_back(load + run);

    const std::string cli_base = std::string("'") + OSTREL_WHISPER_CLI + "' -m '" + model + "' -f '" + audio +
                                 "' -l en -bo 1 -bs 1 -ojf -of '" + (dir / "cli").string() + "' -np";
    t0 = Clock::now();
    if (!bench_run(cli_base + " -nfa >/dev/null 2>&1")) return 1;
    cli.push_back(bench_seconds_since(t0));
    t0 = Clock::now();
    if (!bench_run(cli_base + " >/dev/null 2>&1")) return 1;
    cli_default.push_back(bench_seconds_since(t0));
    t0 = Clock::now();
    if (!bench_run(std::string("'") + OSTREL_WHISPER_CLI + "' -m '" + model + "' -f '" + buffer_wav +
                   "' -l en -bo 1 -bs 1 -ojf -of '" + (dir / "cli-buffer").string() + "' -np -nfa >/dev/null 2>&1")) {
      return 1;
    }
    cli_buffer.push_back(bench_seconds_since(t0));
  }

  const double m_ours = bench_median(ours), m_load = bench_median(load_times), m_cli = bench_median(cli),
               m_cli_default = bench_median(cli_default);
  std::printf("audio: 60 s of espeak-ng speech; model: tiny dimensions, random weights; runs: %d\n", runs);
  std::printf("ours (model load + transcribe):   %7.2f s  (model load %.2f s)  real-time factor %.3f  words %zu\n", m_ours,
              m_load, m_ours / 60.0, words);
  std::printf("whisper-cli, same settings:      %7.2f s  real-time factor %.3f\n", m_cli, m_cli / 60.0);
  std::printf("whisper-cli, its defaults (flash attention): %7.2f s  real-time factor %.3f\n", m_cli_default,
              m_cli_default / 60.0);
  std::printf("steps before the engine (load, level, clean up, detect speech): %.2f s; speech buffer %.1f s\n",
              bench_median(prepare), buffer_seconds);
  std::printf("whisper-cli on our speech buffer, same settings: %7.2f s\n", bench_median(cli_buffer));
  std::printf("ratio ours / whisper-cli (same settings): %.3f (goal <= 1.1)\n", m_ours / m_cli);
  return 0;
}
