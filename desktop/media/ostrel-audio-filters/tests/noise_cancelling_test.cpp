/*
 * Runs the noise cancelling filter over scripted sources and follows which path a read takes.
 * Strength below half, stereo input or a model that did not load gives the upstream audio
 * unchanged in chunks of 1024 frames; otherwise a read gives one denoised block of 480. Filters
 * made from the same models share a slot that loads the weight file in common, while each filter
 * keeps its own position, processed frame count and error report. Tests that depend on the load
 * call wait_ready before they read, so that its outcome is settled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <vector>

#include "fake_source.hpp"
#include "ostrel/audio_filters/noise_cancelling.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "suppressor_model_bytes.hpp"

namespace ostrel::audio_filters {
namespace {

using testing::FakeSource;

// A weight file written by the test (constant band gains), and the models over it.
struct NoiseModelsFixture {
  // Must stay declared before the path, which is built from it when the members are initialised in
  // order.
  test_support::TempDir dir{"ostrel-noise"};
  std::filesystem::path path = dir.path() / "nnnoiseless.rnn";
  void write(std::vector<uint8_t> bytes) {
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before a filter can try to load it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  }
  void write_valid() {
    testing::ModelBytes m;
    // Layer 4 is the gain output; its bias gives the bands a gain that does not depend on the
    // audio.
    m.layers[4].bias = 100;
    write(m.bytes());
  }
  // The archive is never written by this fixture, so selecting DeepFilterNet always meets a
  // missing file, whereas the recurrent model exists only after a write.
  NoiseCancellingModels models() { return noise_cancelling_models_load(dir.path() / "deepfilternet.tar.gz", path); }
};

// Each call makes a new source, so filters compared side by side do not advance each other's
// position.
std::shared_ptr<FakeSource> sine_source() {
  auto up = std::make_shared<FakeSource>();
  up->sine_hz = 440.0;
  return up;
}

// Without paths the models are looked for in the component's folder under the working directory,
// the path joined from its parts; nothing is read when the models are made.
TEST(NoiseCancelling, DefaultModelPathsAreJoinedFromTheirParts) {
  // Has to exist before the models are made, since the messages checked below are logged during
  // that call.
  log::Capture capture;
  auto models = noise_cancelling_models_load(std::nullopt, std::nullopt);
  const auto folder = std::filesystem::path("desktop") / "media" / "ostrel-audio-filters" / "models";
  EXPECT_EQ(models.deepfilternet.model_path, folder / "deepfilternet.tar.gz");
  EXPECT_EQ(models.recurrent.model_path, folder / "nnnoiseless.rnn");
  EXPECT_TRUE(capture.contains(log::Level::Info,
                               "Loading DeepFilterNet model from " + (folder / "deepfilternet.tar.gz").string()));
  EXPECT_TRUE(capture.contains(log::Level::Info,
                               "Loading recurrent suppressor model from " + (folder / "nnnoiseless.rnn").string()));
  EXPECT_EQ(models.recurrent.slot->loads(), 0u);
  EXPECT_EQ(models.deepfilternet.slot->loads(), 0u);
}

TEST(NoiseCancelling, StrengthIsClamped) {
  struct Row {
    float value;
    float stored;
    bool warned;
  };
  const Row rows[] = {
      {1.5f, 1.0f, true}, {-0.2f, 0.0f, true}, {0.0f, 0.0f, false}, {1.0f, 1.0f, false}, {0.5f, 0.5f, false}};
  NoiseModelsFixture f;
  for (const Row& r : rows) {
    // A capture for each row keeps a warning from one value from counting for the next.
    log::Capture capture;
    NoiseCancellingAudioFilter filter(f.models(), sine_source());
    filter.set_strength(r.value);
    EXPECT_EQ(filter.strength(), r.stored) << r.value;
    EXPECT_EQ(
        capture.contains(log::Level::Warn, "NoiseCancellingAudioFilter strength must be between 0.0 and 1.0, clamping"),
        r.warned)
        << r.value;
  }
  log::Capture capture;
  NoiseCancellingAudioFilter filter(f.models(), sine_source());
  // NaN is neither below 0 nor above 1, so it is stored as it is and no warning is given.
  filter.set_strength(std::nanf(""));
  EXPECT_TRUE(std::isnan(filter.strength()));
  EXPECT_EQ(capture.count(log::Level::Warn, "clamping"), 0u);
}

TEST(NoiseCancelling, PassThroughBelowHalfAndForStereo) {
  NoiseModelsFixture f;
  f.write_valid();
  log::Capture capture;
  auto up = std::make_shared<FakeSource>();
  NoiseCancellingAudioFilter filter(f.models(), up);
  // Just under the threshold of 0.5, from which the filter starts to process.
  filter.set_strength(0.4999f);
  std::vector<float> out(8192);
  auto got = filter.read(1, out);
  ASSERT_TRUE(got && *got);
  // The source could give 4096 frames and the buffer holds 8192, so the limit of 1024 comes from
  // the filter.
  EXPECT_EQ(**got, (AudioSpan{0, 1024}));
  EXPECT_EQ(out[1023], testing::ramp_value(1023, 0));
  // With the strength below half there is no warm-up to report, which is different from a latency
  // of zero.
  EXPECT_EQ(filter.warm_up_latency(), std::nullopt);

  filter.set_strength(0.8f);
  for (int i = 0; i < 2; ++i) {
    got = filter.read(2, out);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->frames, 1024u);
  }
  // Samples are interleaved, so index 1 is the second channel of the first frame in the latest
  // chunk.
  EXPECT_EQ(out[1], testing::ramp_value((*got)->position, 1)) << "unchanged";
  // The warning comes with every stereo read, hence two for two reads, unlike the load error,
  // which is given once.
  EXPECT_EQ(
      capture.count(log::Level::Warn, "NoiseCancellingAudioFilter only supports mono audio, skipping noise cancelling"),
      2u);
  EXPECT_EQ(filter.processed_frames(), 0u);
  // Stereo reads process nothing, so the whole warm-up of 3000 ms is still ahead.
  EXPECT_EQ(filter.warm_up_latency(), std::chrono::milliseconds(3000));
}

// A model that cannot be loaded is said once in the log; audio passes through unchanged.
TEST(NoiseCancelling, UnavailableModelsPassAudioThrough) {
  struct Row {
    const char* rule;
    std::optional<std::vector<uint8_t>> file;  // none: no file
    const char* error;
  };
  std::vector<uint8_t> extra = testing::ModelBytes{}.bytes();
  // The weights are otherwise valid; a single trailing byte makes the parser refuse the whole
  // file.
  extra.push_back(0);
  const Row rows[] = {
      {"missing file", std::nullopt, "No such file or directory"},
      {"one byte too many", extra, "Could not load model from bytes"},
  };
  for (const Row& r : rows) {
    NoiseModelsFixture f;
    if (r.file) f.write(*r.file);
    log::Capture capture;
    auto models = f.models();
    NoiseCancellingAudioFilter filter(models, std::make_shared<FakeSource>());
    filter.set_strength(1.0f);
    // Waits for the load to finish and returns false for a failure; the reads below then meet a
    // settled result instead of a load still under way.
    EXPECT_FALSE(models.recurrent.slot->wait_ready()) << r.rule;
    std::vector<float> out(8192);
    for (uint64_t i = 0; i < 3; ++i) {
      auto got = filter.read(1, out);
      ASSERT_TRUE(got && *got) << r.rule;
      EXPECT_EQ(**got, (AudioSpan{i * 1024, 1024})) << r.rule;
      EXPECT_EQ(out[7], testing::ramp_value(i * 1024 + 7, 0)) << r.rule;
    }
    // Three reads went through the failed model, yet the error is logged once.
    EXPECT_EQ(capture.count(log::Level::Error, r.error), 1u) << r.rule;
    EXPECT_EQ(filter.processed_frames(), 0u);
  }
  // A missing DeepFilterNet archive: said once with the file's error, audio passes.
  NoiseModelsFixture f;
  log::Capture capture;
  auto models = f.models();
  NoiseCancellingAudioFilter filter(models, std::make_shared<FakeSource>());
  filter.set_strength(1.0f);
  // Byte 0 selects DeepFilterNet, whose archive the fixture does not provide.
  filter.set_model(0);
  EXPECT_FALSE(models.deepfilternet.slot->wait_ready());
  std::vector<float> out(8192);
  for (uint64_t i = 0; i < 2; ++i) {
    auto got = filter.read(1, out);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, (AudioSpan{i * 1024, 1024}));
  }
  EXPECT_EQ(capture.count(log::Level::Error, "deepfilternet.tar.gz is not available, passing audio through: "), 1u);
  EXPECT_TRUE(capture.contains(log::Level::Error, "No such file or directory"));
  EXPECT_EQ(filter.processed_frames(), 0u);
}

// A failed load is not repeated for every read; a filter made after the file has changed starts a
// new load, and then every filter over the slot denoises.
TEST(NoiseCancelling, AModelPutInPlaceLaterIsTakenUpByTheNextFilter) {
  NoiseModelsFixture f;
  log::Capture capture;
  auto models = f.models();
  NoiseCancellingAudioFilter first(models, std::make_shared<FakeSource>());
  first.set_strength(1.0f);
  EXPECT_FALSE(models.recurrent.slot->wait_ready());
  std::vector<float> out(8192);
  auto got = first.read(1, out);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (AudioSpan{0, 1024}));
  got = first.read(1, out);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (AudioSpan{1024, 1024}));

  NoiseCancellingAudioFilter unchanged(models, std::make_shared<FakeSource>());
  unchanged.set_strength(1.0f);
  got = unchanged.read(1, out);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (AudioSpan{0, 1024})) << "the file is still missing: no new load";
  EXPECT_FALSE(models.recurrent.slot->wait_ready());
  // Two filters and three reads later the count is still 1: an unchanged file is not tried again.
  EXPECT_EQ(models.recurrent.slot->loads(), 1u);

  f.write_valid();
  // Must be made after the file is written, because it is the making of a filter that notices the
  // change and starts the second load.
  NoiseCancellingAudioFilter later(models, std::make_shared<FakeSource>());
  later.set_strength(1.0f);
  ASSERT_TRUE(models.recurrent.slot->wait_ready());
  EXPECT_EQ(models.recurrent.slot->loads(), 2u);
  got = later.read(1, out);
  ASSERT_TRUE(got && *got);
  // A span of 480 frames instead of 1024 shows that this read was denoised.
  EXPECT_EQ(**got, (AudioSpan{0, 480}));
  got = first.read(1, out);
  ASSERT_TRUE(got && *got);
  // The first filter had passed on two chunks of 1024 frames, so it goes on at 2048 and changes to
  // blocks of 480 without losing its place.
  EXPECT_EQ(**got, (AudioSpan{2048, 480}));
  EXPECT_EQ(first.processed_frames(), 480u);
  // The first filter and the unchanged one each report the missing file; the later one never meets
  // the failure.
  EXPECT_EQ(capture.count(log::Level::Error, "No such file or directory"), 2u) << "once by each filter that read";
}

TEST(NoiseCancelling, DenoisesOnceTheModelIsReadyAndMixesBelowFull) {
  NoiseModelsFixture f;
  f.write_valid();
  auto models = f.models();
  NoiseCancellingAudioFilter full(models, sine_source());
  NoiseCancellingAudioFilter mixed(models, sine_source());
  // From this strength the output is wholly denoised with no dry signal mixed in, so it can serve
  // as the wet part in the comparison below.
  full.set_strength(0.99f);
  mixed.set_strength(0.6f);
  mixed.set_model(7);  // any byte but 0 selects the recurrent suppressor
  EXPECT_EQ(full.warm_up_latency(), std::chrono::milliseconds(3000));
  models.recurrent.slot->preload();
  ASSERT_TRUE(models.recurrent.slot->wait_ready());
  // The denoised signal comes out one block late, so the dry part has to be delayed by 480 samples
  // too; before the first block it is silence.
  std::vector<float> a(8192), b(8192), dry_before(480, 0.0f);
  auto up = sine_source();
  for (uint64_t block = 0; block < 10; ++block) {
    auto ga = full.read(1, a);
    auto gb = mixed.read(1, b);
    ASSERT_TRUE(ga && *ga && gb && *gb);
    EXPECT_EQ(**ga, (AudioSpan{block * 480, 480}));
    EXPECT_EQ(**gb, (AudioSpan{block * 480, 480}));
    for (size_t i = 0; i < 480; ++i) ASSERT_NEAR(b[i], 0.6f * a[i] + 0.4f * dry_before[i], 1e-6) << block << " " << i;
    // Filled only after the comparison, so that block 1 is checked against source frames 0 to 479,
    // block 2 against 480 to 959, and so on.
    for (size_t i = 0; i < 480; ++i) dry_before[i] = up->value(block * 480 + i, 0);
  }
  EXPECT_EQ(models.recurrent.slot->loads(), 1u) << "two filters, one read of the file";
  EXPECT_EQ(full.processed_frames(), 4800u);
  // Ten blocks are 4800 frames, or 100 ms at 48 kHz, taken off the 3000 ms.
  EXPECT_EQ(full.warm_up_latency(), std::chrono::milliseconds(2900));
}

TEST(NoiseCancelling, WarmUpAfterAShortRead) {
  NoiseModelsFixture f;
  f.write_valid();
  auto models = f.models();
  auto up = sine_source();
  // The source ends inside the first block, so the filter gets 100 of the 480 frames it needs.
  up->end = 100;
  NoiseCancellingAudioFilter filter(models, up);
  filter.set_strength(1.0f);
  ASSERT_TRUE(models.recurrent.slot->wait_ready());
  // The fill value makes any write past the block visible.
  std::vector<float> out(8192, 5.0f);
  auto got = filter.read(1, out);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (AudioSpan{0, 100}));
  EXPECT_EQ(out[480], 5.0f) << "a processed read writes one block";
  // Only the 100 real frames count: they last about 2.08 ms, which leaves 2997.9 ms, cut to 2997.
  // A full block would have left 2990.
  EXPECT_EQ(filter.warm_up_latency(), std::chrono::milliseconds(2997));
  got = filter.read(1, out);
  ASSERT_TRUE(got);
  // The end of the stream is a successful result without a span, not an error.
  EXPECT_FALSE(*got);
}

}  // namespace
}  // namespace ostrel::audio_filters
