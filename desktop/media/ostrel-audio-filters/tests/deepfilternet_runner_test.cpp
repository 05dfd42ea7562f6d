// The DeepFilterNet frame step with scripted networks (stage choice, delays, quiet skipping,
// attenuation limit, deep filter and post-filter numbers), and the whole pipeline on archives the
// test generates (python3-onnx, random weights, the real networks' layer structure).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "fake_source.hpp"
#include "ostrel/audio_filters/deepfilternet_runner.hpp"
#include "ostrel/audio_filters/noise_cancelling.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/test_support/temp_dir.hpp"

namespace ostrel::audio_filters {
namespace {

// The sizes are small but keep nb_erb divisible by 4, which the scripted encoder's output shapes
// rely on. The conv_lookahead of 1 is the extra hop of delay that the tests below expect.
constexpr const char* kSmallConfig =
    "[deepfilternet]\nconv_ch = 8\nconv_lookahead = 1\n\n[df]\nsr = 48000\nhop_size = 480\nfft_size = 960\n"
    "min_nb_erb_freqs = 2\nnb_erb = 8\nnb_df = 16\ndf_order = 3\ndf_lookahead = 1\nnorm_tau = 1\n\n"
    "[train]\nmodel = deepfilternet3\n";

// Both results are dereferenced unchecked, so kSmallConfig must stay a valid configuration.
DfConfig small_config() { return *df_config_from(*parse_ini(kSmallConfig)); }

// What the scripted networks answer, and how often they ran.
struct Script {
  // Must hold at least one entry, because the encoder indexes it with size() - 1 as the upper
  // bound.
  std::vector<float> lsnr{35.0f};  // per encoder run; the last one repeats
  float gain = 0.5f;
  size_t enc_runs = 0, erb_runs = 0, df_runs = 0;
};

class ScriptedNetwork final : public DfNetwork {
 public:
  enum Kind { Encoder, ErbDecoder, DfDecoder };
  ScriptedNetwork(std::shared_ptr<Script> s, Kind k) : s_(std::move(s)), k_(k) {}
  sample::MediaResult<std::vector<Tensor>> run(std::span<const Tensor* const>) override {
    // Shapes come from small_config() and not from the runner, so these networks fit only runners
    // with the same channel, band, bin and filter-order counts once frames are processed.
    const DfConfig c = small_config();
    const int64_t ch = int64_t(c.conv_ch), e = int64_t(c.nb_erb), f = int64_t(c.nb_df);
    if (k_ == Encoder) {
      // The old count is the index and the last entry is the cap: with four entries, run 0 reads
      // entry 0 and run 5 reads entry 3.
      const float l = s_->lsnr[std::min(s_->enc_runs++, s_->lsnr.size() - 1)];
      Tensor lsnr = Tensor::zeros({1, 1, 1});
      lsnr.f[0] = l;
      // Outputs are told apart by position, with the local SNR last. For 8 bands and 8 channels
      // the band axis goes 8, 4, 2, 2 and the fifth tensor holds 16 values. Everything but the SNR
      // is zero, since the scripted decoders ignore their input.
      return std::vector<Tensor>{Tensor::zeros({1, ch, 1, e}),     Tensor::zeros({1, ch, 1, e / 2}),
                                 Tensor::zeros({1, ch, 1, e / 4}), Tensor::zeros({1, ch, 1, e / 4}),
                                 Tensor::zeros({1, 1, e * ch / 4}), Tensor::zeros({1, ch, 1, f}), lsnr};
    }
    if (k_ == ErbDecoder) {
      ++s_->erb_runs;
      Tensor m = Tensor::zeros({1, 1, 1, e});
      // One gain for every band makes the mask a plain scale factor, which lets a test predict the
      // output sample by sample.
      std::fill(m.f.begin(), m.f.end(), s_->gain);
      return std::vector<Tensor>{m};
    }
    ++s_->df_runs;
    // All-zero coefficients would blank the lowest nb_df bins, so tests that compare waveforms use
    // SNR values at which this decoder does not run.
    return std::vector<Tensor>{Tensor::zeros({1, 1, f, int64_t(c.df_order), 2})};
  }
  // The copy shares the same Script, so the run counts of a runner and its clone add up in one
  // place.
  std::unique_ptr<DfNetwork> clone() const override { return std::make_unique<ScriptedNetwork>(*this); }

 private:
  std::shared_ptr<Script> s_;
  Kind k_;
};

// All three networks get the same Script, which lets a test change the answers and read the counts
// after the networks have moved into the runner.
DfModelRunner scripted_runner(std::shared_ptr<Script> s, DfRuntimeParams p = {}) {
  auto r = deepfilternet_runner_new(small_config(), p, std::make_unique<ScriptedNetwork>(s, ScriptedNetwork::Encoder),
                                    std::make_unique<ScriptedNetwork>(s, ScriptedNetwork::ErbDecoder),
                                    std::make_unique<ScriptedNetwork>(s, ScriptedNetwork::DfDecoder));
  EXPECT_TRUE(r) << r.error().chain();
  return std::move(*r);
}

float test_signal(size_t n) {
  // The two sines add up to at most 0.4, well clear of clipping. The value depends on n alone, so
  // a test can recompute any earlier sample to compare with delayed output.
  return 0.3f * std::sin(float(n) * 0.031f) + 0.1f * std::sin(float(n) * 0.47f + 1.0f);
}

// Runs `blocks` hops of the test signal; the enhanced samples and the lsnr of each.
std::pair<std::vector<float>, std::vector<float>> run_blocks(DfModelRunner& r, size_t blocks,
                                                             float (*signal)(size_t) = test_signal) {
  std::vector<float> out, lsnr;
  std::vector<float> in(480), en(480);
  for (size_t b = 0; b < blocks; ++b) {
    // The index restarts at 0 in every call, so a second call on the same runner feeds the same
    // signal again while the runner keeps its history.
    for (size_t i = 0; i < 480; ++i) in[i] = signal(b * 480 + i);
    auto l = process_frame(r, in, en);
    EXPECT_TRUE(l) << l.error().chain();
    // A failed block still adds an entry, which keeps lsnr the same length as the number of
    // blocks.
    lsnr.push_back(l ? *l : 0.0f);
    out.insert(out.end(), en.begin(), en.end());
  }
  return {out, lsnr};
}

// With no stage chosen the spectrum passes unchanged: the output is the input one hop of
// analysis/synthesis plus conv_lookahead hops late. A constant ERB gain scales it.
TEST(DeepFilterNetFrame, DelayAndGainOfTheSpectrumPath) {
  struct Row {
    float lsnr;
    float scale;
  };
  // An SNR of 35 runs no decoder and leaves the scale at 1. An SNR of 25 runs only the ERB
  // decoder, whose scripted gain is 0.5.
  for (const Row row : {Row{35.0f, 1.0f}, Row{25.0f, 0.5f}}) {
    auto s = std::make_shared<Script>();
    s->lsnr = {row.lsnr};
    DfModelRunner r = scripted_runner(s);
    auto [out, lsnr] = run_blocks(r, 12);
    // One hop for analysis and synthesis plus conv_lookahead = 1 hop makes 960 samples. Output
    // sample 960 is therefore compared with input sample 0, and all before it must be silent.
    const size_t delay = 480 + 1 * 480;
    for (size_t t = 0; t < delay; ++t) ASSERT_NEAR(out[t], 0.0f, 1e-6) << t;
    for (size_t t = delay; t < out.size(); ++t)
      ASSERT_NEAR(out[t], row.scale * test_signal(t - delay), 2e-5) << row.lsnr << " " << t;
    EXPECT_EQ(lsnr.back(), row.lsnr);
    EXPECT_EQ(s->df_runs, 0u);
  }
}

TEST(DeepFilterNetFrame, StageChoiceFromTheLocalSnr) {
  struct Row {
    float lsnr;
    size_t erb_runs, df_runs;
    uint64_t idle;
  };
  // The values sit on and around the thresholds: both decoders run from -10 to 20 inclusive, only
  // the ERB decoder above that up to 30, and neither beyond. At -12 neither runs either, but the
  // frame is silenced and not counted as idle. NaN is treated like the range that runs both.
  const Row rows[] = {{-12.0f, 0, 0, 0}, {-10.0f, 1, 1, 0}, {20.0f, 1, 1, 0}, {25.0f, 1, 0, 0},
                      {30.0f, 1, 0, 0},  {31.0f, 0, 0, 1},  {NAN, 1, 1, 0}};
  for (const Row& row : rows) {
    auto s = std::make_shared<Script>();
    s->lsnr = {row.lsnr};
    DfModelRunner r = scripted_runner(s);
    run_blocks(r, 1);
    EXPECT_EQ(s->erb_runs, row.erb_runs) << row.lsnr;
    EXPECT_EQ(s->df_runs, row.df_runs) << row.lsnr;
    EXPECT_EQ(r.idle_frames, row.idle) << row.lsnr;
  }
  // Below the lower threshold the frame is silenced (conv_lookahead hops later).
  auto s = std::make_shared<Script>();
  s->lsnr = {-12.0f};
  DfModelRunner r = scripted_runner(s);
  auto [out, lsnr] = run_blocks(r, 6);
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

// The signal stops at sample 1440, so block 3, counting from 0, is the first silent one.
float test_silence_after_three(size_t n) { return n < 3 * 480 ? test_signal(n) : 0.0f; }

// Digital silence after masked frames: blocks 1 to 3 of the silence are processed, later ones
// come back as zeros with -15 until a louder block; a zero mask on every quiet block never skips.
TEST(DeepFilterNetFrame, QuietFramesAreSkippedAfterTheCountPassesFive) {
  auto s = std::make_shared<Script>();
  s->lsnr = {25.0f, 25.0f, 25.0f, 35.0f};
  DfModelRunner r = scripted_runner(s);
  auto [out, lsnr] = run_blocks(r, 9, test_silence_after_three);
  // Blocks 0 to 5 reach the encoder: three with signal and three silent ones. Blocks 6 to 8 do
  // not, which is why they report -15, a value that is not in the script.
  EXPECT_EQ(s->enc_runs, 6u);
  for (size_t b = 6; b < 9; ++b) EXPECT_EQ(lsnr[b], -15.0f) << b;
  for (size_t t = 6 * 480; t < out.size(); ++t) ASSERT_EQ(out[t], 0.0f);
  // One loud block must bring the encoder back at once, as its seventh run.
  std::vector<float> loud(480, 0.2f), en(480);
  ASSERT_TRUE(process_frame(r, loud, en));
  EXPECT_EQ(s->enc_runs, 7u);

  auto zero_mask = std::make_shared<Script>();
  // From the first silent block on, the script answers -12, which silences the frame. The idle
  // count then stays at 0, so all 12 blocks reach the encoder however long the silence lasts.
  zero_mask->lsnr = {25.0f, 25.0f, 25.0f, -12.0f};
  DfModelRunner z = scripted_runner(zero_mask);
  auto [zout, zlsnr] = run_blocks(z, 12, test_silence_after_three);
  EXPECT_EQ(zero_mask->enc_runs, 12u);
  EXPECT_EQ(z.idle_frames, 0u);
}

TEST(DeepFilterNetFrame, AttenuationLimitOfZeroDecibelsReturnsTheBlockAsRead) {
  // The warning comes while the runner is being made, so the capture has to exist first.
  log::Capture capture;
  auto s = std::make_shared<Script>();
  DfRuntimeParams p;
  p.attenuation_limit_db = 0.0f;
  DfModelRunner r = scripted_runner(s, p);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Attenuation limit too strong. No noise reduction will be performed"));
  auto [out, lsnr] = run_blocks(r, 3);
  // The block comes back in the same call, without the 960 samples of delay of the normal path,
  // and so it can be compared exactly.
  for (size_t t = 0; t < out.size(); ++t) ASSERT_EQ(out[t], test_signal(t));
  // This 35 is the runner's own answer. The script's default happens to be the same number, but
  // the encoder never ran.
  EXPECT_EQ(lsnr[0], 35.0f);
  EXPECT_EQ(s->enc_runs, 0u);
}

TEST(DeepFilterNetFrame, ClippingWarning) {
  // Both peaks print as 1.000 with three decimals, so the second one shows that the decision uses
  // the real value and not the rounded text.
  for (const float peak : {1.0f, 0.9999f}) {
    log::Capture capture;
    DfModelRunner r = scripted_runner(std::make_shared<Script>());
    std::vector<float> in(480, 0.1f), en(480);
    in[17] = peak;
    ASSERT_TRUE(process_frame(r, in, en));
    EXPECT_EQ(capture.contains(log::Level::Warn, "Possible clipping detected (1.000)."), peak == 1.0f) << peak;
  }
}

TEST(DeepFilterNetFrame, DeepFilterAndPostFilterNumbers) {
  // Two frames of one channel with 4 bins; the lowest 2 bins filtered with order 2.
  std::deque<DfSpectrum> history = {{{1, 2}, {3, 0}, {5, 5}, {7, 7}}, {{0, 1}, {2, -1}, {6, 6}, {8, 8}}};
  const std::vector<std::complex<float>> w = {{1, 0}, {0, 1}, {2, 0}, {1, 1}};  // [f][i]
  // The nines mark bins the filter must not write. Only the lowest two may change.
  DfSpectrum out = {{9, 9}, {9, 9}, {9, 9}, {9, 9}};
  ASSERT_TRUE(deep_filter(history, w, 2, 2, 4, out));
  // Each bin sums over the frames, oldest first, with coefficient i for frame i. Bin 0 gives
  // (1+2i)*1 + i*i = 2i, and bin 1 gives 3*2 + (2-i)*(1+i) = 9+i.
  EXPECT_EQ(out[0], (std::complex<float>{1, 2} * std::complex<float>{1, 0} + std::complex<float>{0, 1} * std::complex<float>{0, 1}));
  EXPECT_EQ(out[1], (std::complex<float>{3, 0} * std::complex<float>{2, 0} + std::complex<float>{2, -1} * std::complex<float>{1, 1}));
  EXPECT_EQ(out[2], (std::complex<float>{9, 9}));

  // Enhanced bins at half the noisy level are lowered a little further, to 1.02 / 1.04 or about
  // 0.981. With 481 bins there are 120 groups of four and one bin left over.
  std::vector<std::complex<float>> noisy(481, {2.0f, 0.0f}), enhanced(481, {1.0f, 0.0f});
  apply_post_filter(noisy, enhanced, 0.02f);
  EXPECT_NEAR(enhanced[0].real(), 1.02f / 1.04f, 1e-5);
  EXPECT_NEAR(enhanced[479].real(), 1.02f / 1.04f, 1e-5);
  EXPECT_EQ(enhanced[480].real(), 1.0f) << "the bin after the last group of four is left";
}

// The histories start with zero frames: the enhanced path holds df_order + conv_lookahead, the
// noisy path the larger of df_order and the look-ahead; every channel has its own state.
TEST(DeepFilterNetFrame, RunnerBuffersFromTheConfiguration) {
  struct Row {
    uint64_t conv_lookahead, df_lookahead, df_order;
    size_t history_y, history_x;
    uint64_t lookahead;
  };
  // In the third row the filter order 5 plus conv_lookahead 2 gives 7 enhanced frames, while the
  // noisy path needs max(5, 2) = 5. The second row has the larger look-ahead on the deep-filter
  // side, so lookahead is 2 although conv_lookahead is 0.
  const Row rows[] = {{1, 1, 3, 4, 3, 1}, {0, 2, 3, 3, 3, 2}, {2, 1, 5, 7, 5, 2}, {0, 0, 1, 1, 1, 0}};
  for (const Row& row : rows) {
    DfConfig c = small_config();
    c.conv_lookahead = row.conv_lookahead;
    c.df_lookahead = row.df_lookahead;
    c.df_order = row.df_order;
    // Normally filled in by df_config_from, so it has to be derived again after the fields are
    // changed by hand.
    c.lookahead = std::max(row.conv_lookahead, row.df_lookahead);
    auto s = std::make_shared<Script>();
    auto r = deepfilternet_runner_new(c, {}, std::make_unique<ScriptedNetwork>(s, ScriptedNetwork::Encoder),
                                      std::make_unique<ScriptedNetwork>(s, ScriptedNetwork::ErbDecoder),
                                      std::make_unique<ScriptedNetwork>(s, ScriptedNetwork::DfDecoder));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->lookahead, row.lookahead);
    EXPECT_EQ(r->spectrum_history_y.size(), row.history_y) << row.df_order;
    EXPECT_EQ(r->spectrum_history_x.size(), row.history_x) << row.df_order;
    for (const auto& frame : r->spectrum_history_y) {
      ASSERT_EQ(frame.size(), 481u);
      for (auto v : frame) ASSERT_EQ(v, std::complex<float>{});
    }
  }
  auto s = std::make_shared<Script>();
  DfRuntimeParams two;
  two.channels = 2;
  auto r = deepfilternet_runner_new(small_config(), two, std::make_unique<ScriptedNetwork>(s, ScriptedNetwork::Encoder),
                                    std::make_unique<ScriptedNetwork>(s, ScriptedNetwork::ErbDecoder),
                                    std::make_unique<ScriptedNetwork>(s, ScriptedNetwork::DfDecoder));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->df_states.size(), 2u);
  // The channels share one flat buffer of 481 bins each. The feature tensors put the channel first
  // instead, with 8 bands, or 16 bins of two values each.
  EXPECT_EQ(r->spectrum_buf.size(), 2u * 481u);
  EXPECT_EQ(r->spectrum_history_x.front().size(), 2u * 481u);
  EXPECT_EQ(r->feat_erb_buf.shape, (std::vector<int64_t>{2, 1, 1, 8}));
  EXPECT_EQ(r->feat_spec_buf.shape, (std::vector<int64_t>{2, 1, 16, 2}));
}

TEST(DeepFilterNetFrame, CopiesAreIndependent) {
  auto s = std::make_shared<Script>();
  s->lsnr = {25.0f};
  DfModelRunner a = scripted_runner(s);
  // Filling the histories before the copy matters: the first 960 samples of both later runs come
  // from frames still in flight here, so the clone must have taken them over.
  run_blocks(a, 4);
  DfModelRunner b = clone_runner(a);
  auto [oa, la] = run_blocks(a, 4);
  auto [ob, lb] = run_blocks(b, 4);
  EXPECT_EQ(oa, ob);
}

// ---- the whole pipeline on generated archives ----

std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  // A file that cannot be opened gives an empty vector, since the iterator is then at its end from
  // the start.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The small networks and their archive, made once.
const std::filesystem::path& generated() {
  // Must be declared before made, whose initializer writes into this folder. Both live until the
  // program ends, so every test can copy from it.
  static test_support::TempDir dir("ostrel-dfn-archive");
  static const bool made = [] {
    const std::string cmd = std::string(OSTREL_PYTHON) + " " + OSTREL_DFN_GRAPHS_SCRIPT + " " + dir.string() +
                            " --size small --no-small-graphs";
    return std::system(cmd.c_str()) == 0;
  }();
  // Checked on each call and not only the first, so every test that needs the networks fails when
  // the generator did.
  EXPECT_TRUE(made);
  return dir.path();
}

// An archive of the generated entries with some replaced or left out.
void pack(const std::filesystem::path& out, std::map<std::string, std::optional<std::string>> changes) {
  test_support::TempDir dir("ostrel-dfn-pack");
  std::string names;
  for (const char* n : {"enc.onnx", "erb_dec.onnx", "df_dec.onnx", "config.ini"}) {
    auto c = changes.find(n);
    if (c != changes.end() && !c->second) continue;
    if (c != changes.end())
      std::ofstream(dir / n, std::ios::binary) << *c->second;
    else
      std::filesystem::copy_file(generated() / "small" / n, dir / n);
    names += std::string(" ") + n;
  }
  const std::string cmd = "tar --format=ustar -czf '" + out.string() + "' -C '" + dir.string() + "'" + names;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

struct DfnFilterFixture {
  // Declared first because archive is built from it, and members are initialized in declaration
  // order.
  test_support::TempDir dir{"ostrel-dfn-filter"};
  std::filesystem::path archive = dir / "deepfilternet.tar.gz";
  NoiseCancellingModels models() { return noise_cancelling_models_load(archive, dir / "nnnoiseless.rnn"); }
};

// Each call makes a new source, because reading moves its position and two filters on one source
// would split the stream.
std::shared_ptr<testing::FakeSource> noisy_source() {
  auto up = std::make_shared<testing::FakeSource>();
  up->sine_hz = 300.0;
  return up;
}

TEST(DeepFilterNetPipeline, GeneratedArchiveRunsThroughTheFilter) {
  DfnFilterFixture f;
  std::filesystem::copy_file(generated() / "small" / "deepfilternet.tar.gz", f.archive);
  log::Capture capture;
  log::set_max_level(log::Level::Debug);
  auto models = f.models();
  NoiseCancellingAudioFilter a(models, noisy_source());
  NoiseCancellingAudioFilter b(models, noisy_source());
  for (auto* filter : {&a, &b}) {
    filter->set_model(0);
    filter->set_strength(1.0f);
  }
  ASSERT_TRUE(models.deepfilternet.slot->wait_ready()) << models.deepfilternet.slot->error().value_or("");
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Loading model with id: ostrel-test-small"));
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Running with model type deepfilternet3 lookahead 1"));
  std::vector<float> oa(8192), ob(8192);
  // Equal outputs would also pass if both filters gave only silence, so at least one sample has to
  // differ from zero.
  bool any = false;
  for (uint64_t block = 0; block < 40; ++block) {
    auto ga = a.read(1, oa);
    auto gb = b.read(1, ob);
    ASSERT_TRUE(ga && *ga) << (ga ? "end" : ga.error().chain());
    ASSERT_TRUE(gb && *gb);
    EXPECT_EQ(**ga, (AudioSpan{block * 480, 480}));
    for (size_t i = 0; i < 480; ++i) {
      ASSERT_TRUE(std::isfinite(oa[i])) << block << " " << i;
      ASSERT_EQ(oa[i], ob[i]) << "two copies of one slot's runner, one input: one output";
      any = any || oa[i] != 0.0f;
    }
  }
  EXPECT_TRUE(any);
  // Both filters use the same slot, so the archive is unpacked once and each gets its own copy of
  // the runner.
  EXPECT_EQ(models.deepfilternet.slot->loads(), 1u);
  EXPECT_EQ(a.processed_frames(), 40u * 480u);
  // 40 blocks of 480 frames are 19200 frames, or 400 ms at 48 kHz. The 2600 ms left imply a
  // warm-up of 3000 ms in total.
  EXPECT_EQ(a.warm_up_latency(), std::chrono::milliseconds(2600));
}

TEST(DeepFilterNetPipeline, BrokenArchivesAreSaidOnceAndAudioPasses) {
  const std::string config = kSmallConfig;
  std::string v2 = config;
  // The replaced lengths count the text searched for, 14 characters here. The trailing 3 keeps the
  // search from matching the [deepfilternet] section header.
  v2.replace(v2.find("deepfilternet3"), 14, "deepfilternet2");
  std::string hop = config;
  hop.replace(hop.find("hop_size = 480"), 14, "hop_size = 240");
  std::string shape = config;
  // 24 bins are valid for a transform of 481, so the configuration passes and the mismatch shows
  // only when the encoder, made for 16, is prepared.
  shape.replace(shape.find("nb_df = 16"), 10, "nb_df = 24");
  struct Row {
    const char* what;
    std::map<std::string, std::optional<std::string>> changes;
    const char* error;
  };
  const Row rows[] = {
      {"no encoder", {{"enc.onnx", std::nullopt}}, "Could not prepare the encoder: the model is empty"},
      {"damaged DF decoder", {{"df_dec.onnx", std::string("not a model")}}, "Could not prepare the DF decoder: "},
      {"old model type", {{"config.ini", v2}},
       "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."},
      {"another hop", {{"config.ini", hop}}, "the filter runs hops of 480 samples"},
      {"bins the encoder was not made for", {{"config.ini", shape}}, "Could not prepare the encoder: "},
      {"no configuration", {{"config.ini", std::nullopt}}, "the model configuration has no section deepfilternet"},
  };
  for (const Row& row : rows) {
    // A new folder and new models per row, since a slot keeps the error of its failed load.
    DfnFilterFixture f;
    pack(f.archive, row.changes);
    log::Capture capture;
    auto models = f.models();
    NoiseCancellingAudioFilter filter(models, std::make_shared<testing::FakeSource>());
    filter.set_model(0);
    filter.set_strength(1.0f);
    EXPECT_FALSE(models.deepfilternet.slot->wait_ready()) << row.what;
    std::vector<float> out(8192);
    for (uint64_t i = 0; i < 2; ++i) {
      auto got = filter.read(1, out);
      ASSERT_TRUE(got && *got) << row.what;
      // Audio passed through comes in spans of 1024 frames, enhanced audio in spans of 480, so the
      // length alone tells which path ran.
      EXPECT_EQ(**got, (AudioSpan{i * 1024, 1024})) << row.what;
      EXPECT_EQ(out[5], testing::ramp_value(i * 1024 + 5, 0)) << row.what;
    }
    // The count is taken after two reads, so a failure logged on every read would give 2.
    EXPECT_EQ(capture.count(log::Level::Error, row.error), 1u) << row.what << ": "
                                                              << models.deepfilternet.slot->error().value_or("");
  }
  // A truncated archive gives the reader's text.
  DfnFilterFixture f;
  const auto good = read_bytes(generated() / "small" / "deepfilternet.tar.gz");
  std::ofstream(f.archive, std::ios::binary).write(reinterpret_cast<const char*>(good.data()), long(good.size() / 2));
  auto models = f.models();
  EXPECT_FALSE(models.deepfilternet.slot->wait_ready());
  EXPECT_NE(models.deepfilternet.slot->error().value_or("").find("Could not open model tar entry."), std::string::npos);
}

// Below a strength of 0.99 the enhanced block is mixed with the raw block read one call before
// (silence on the first call); a short final block still writes 480 samples and reports what came.
TEST(DeepFilterNetPipeline, StrengthMixAndShortFinalBlock) {
  DfnFilterFixture f;
  std::filesystem::copy_file(generated() / "small" / "deepfilternet.tar.gz", f.archive);
  auto models = f.models();
  ASSERT_TRUE(models.deepfilternet.slot->wait_ready()) << models.deepfilternet.slot->error().value_or("");
  // 2500 frames: five full blocks and a last one of 100.
  const uint64_t end = 5 * 480 + 100;
  std::vector<std::shared_ptr<testing::FakeSource>> sources;
  std::vector<std::unique_ptr<NoiseCancellingAudioFilter>> filters;
  // Index 0 is the enhanced signal alone and serves as the reference, index 1 is the mix, and
  // index 2 sits right on the limit where mixing stops.
  for (const float strength : {1.0f, 0.75f, 0.99f}) {
    sources.push_back(noisy_source());
    sources.back()->end = end;
    filters.push_back(std::make_unique<NoiseCancellingAudioFilter>(models, sources.back()));
    filters.back()->set_model(0);
    filters.back()->set_strength(strength);
  }
  std::vector<float> dry_before(480, 0.0f);
  for (uint64_t block = 0; block < 6; ++block) {
    // The fill of 5 shows where writing stops. Sample 480 must still hold it, even for the short
    // last block.
    std::vector<std::vector<float>> out(3, std::vector<float>(8192, 5.0f));
    for (size_t k = 0; k < 3; ++k) {
      auto got = filters[k]->read(1, out[k]);
      ASSERT_TRUE(got && *got) << block;
      EXPECT_EQ(**got, (AudioSpan{block * 480, block < 5 ? size_t(480) : size_t(100)})) << block;
      EXPECT_EQ(out[k][480], 5.0f) << "one block of 480 is written";
    }
    for (size_t i = 0; i < 480; ++i) {
      ASSERT_FLOAT_EQ(out[1][i], dry_before[i] * 0.25f + out[0][i] * 0.75f) << block << " " << i;
      ASSERT_EQ(out[2][i], out[0][i]) << "0.99 is the enhanced block alone";
    }
    // Updated only after the comparison, because the mix uses the raw block of the call before.
    // Any of the three sources would do, as they carry the same signal.
    for (size_t i = 0; i < 480; ++i) {
      const uint64_t frame = block * 480 + i;
      dry_before[i] = frame < end ? sources[0]->value(frame, 0) : 0.0f;
    }
  }
  std::vector<float> out(8192);
  auto got = filters[1]->read(1, out);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got) << "end of stream";
  // The last block adds the 100 frames that came, not the 480 samples written.
  EXPECT_EQ(filters[1]->processed_frames(), 5u * 480u + 100u);
}

// The networks are prepared on the slot's loader thread. Here the archive is a pipe that the test
// fills only after the filter has read: until then every read passes audio through.
TEST(DeepFilterNetPipeline, LoadsOffTheAudioThreadAndPassesThroughUntilReady) {
  DfnFilterFixture f;
  // Opening a pipe for reading blocks until a writer opens it, which holds the loader still for as
  // long as the test likes.
  ASSERT_EQ(::mkfifo(f.archive.c_str(), 0600), 0);
  auto models = f.models();
  NoiseCancellingAudioFilter filter(models, std::make_shared<testing::FakeSource>());
  filter.set_model(0);
  filter.set_strength(1.0f);
  std::vector<float> out(8192);
  for (uint64_t i = 0; i < 3; ++i) {
    auto got = filter.read(1, out);  // starts the load, which waits on the pipe
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, (AudioSpan{i * 1024, 1024}));
    EXPECT_EQ(out[9], testing::ramp_value(i * 1024 + 9, 0));
  }
  // Frames that were only passed through do not count as processed.
  EXPECT_EQ(filter.processed_frames(), 0u);
  const auto bytes = read_bytes(generated() / "small" / "deepfilternet.tar.gz");
  {
    // The inner scope closes the pipe after the write. Without that the loader would never see the
    // end of the file and wait_ready would not return.
    std::ofstream pipe(f.archive, std::ios::binary);  // opens once the loader has opened its end
    pipe.write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  }
  ASSERT_TRUE(models.deepfilternet.slot->wait_ready()) << models.deepfilternet.slot->error().value_or("");
  auto got = filter.read(1, out);
  ASSERT_TRUE(got && *got);
  // The first enhanced block starts at frame 3072, right after the three passed-through spans, so
  // the switch neither drops nor repeats a frame.
  EXPECT_EQ(**got, (AudioSpan{3 * 1024, 480}));
  EXPECT_EQ(filter.processed_frames(), 480u);
}

}  // namespace
}  // namespace ostrel::audio_filters
