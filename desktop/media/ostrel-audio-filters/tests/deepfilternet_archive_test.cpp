/*
 * Checks the two steps that turn a packed model into settings: load_model_archive, which sorts tar
 * entries by path under size limits, and df_config_from, which reads the INI sections and rejects
 * values that cannot work together. Archives are built with the system's tar from files written to
 * a temporary folder. The tables start from one valid configuration and change a single thing per
 * row, so each expected message belongs to one rule. The last test checks the helpers for the
 * smoothing factor and the attenuation limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "ostrel/audio_filters/deepfilternet_archive.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/test_support/temp_dir.hpp"

namespace ostrel::audio_filters {
namespace {

constexpr const char* kConfig =
    "[deepfilternet]\nconv_ch = 64\nconv_lookahead = 2\n\n[df]\nsr = 48000\nhop_size = 480\nfft_size = 960\n"
    "min_nb_erb_freqs = 2\nnb_erb = 32\nnb_df = 96\ndf_order = 5\ndf_lookahead = 2\nnorm_tau = 1\n\n"
    "[train]\nmodel = deepfilternet3\n";

// Files written into a folder and packed with tar and gzip; the archive's bytes.
std::vector<uint8_t> make_archive(const std::map<std::string, std::string>& files) {
  test_support::TempDir dir("ostrel-dfn");
  std::string names;
  for (const auto& [name, content] : files) {
    const auto path = dir.path() / "in" / name;
    // Names may hold a folder, as models/enc.onnx does, so the parent is made for each file.
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // tar runs.
    std::ofstream(path, std::ios::binary) << content;
    names += " '" + name + "'";
  }
  const auto out = dir.path() / "deepfilternet.tar.gz";
  const std::string command =
      "tar --format=ustar -czf '" + out.string() + "' -C '" + (dir.path() / "in").string() + "'" + names;
  // EXPECT is used because ASSERT returns without a value, which a function returning a vector
  // cannot do.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(out, std::ios::binary);
  // The bytes are in memory before dir goes out of scope and takes the archive with it.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DeepFilterNetArchive, EntriesByPath) {
  log::Capture capture;
  // The model id is logged at Debug, so the level has to be raised for the capture to see it.
  log::set_max_level(log::Level::Debug);
  auto archive = load_model_archive(make_archive({{"enc.onnx", "E"},
                                                  {"erb_dec.onnx", "RR"},
                                                  {"df_dec.onnx", "DDD"},
                                                  {"config.ini", kConfig},
                                                  {"version.txt", "DeepFilterNet3_onnx"},
                                                  {"models/enc.onnx", "nested"},
                                                  {"README", "x"}}));
  ASSERT_TRUE(archive) << archive.error().chain();
  // The nested models/enc.onnx holds other bytes. Getting E back shows that whole paths are
  // compared and not just file names.
  EXPECT_EQ(archive->enc, (std::vector<uint8_t>{'E'}));
  EXPECT_EQ(archive->erb_dec.size(), 2u);
  EXPECT_EQ(archive->df_dec.size(), 3u);
  EXPECT_EQ(archive->config.at("df").at("nb_erb"), "32");
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Loading model with id: DeepFilterNet3_onnx"));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Found non-matching item in model tar file: models/enc.onnx"));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Found non-matching item in model tar file: README"));
}

TEST(DeepFilterNetArchive, DamagedAndOversizedArchives) {
  // The 20000 equal bytes compress to very little, so the 8192-byte cap below is passed only while
  // unpacking. They also exceed the 10000-byte network cap while staying well under 1 MiB.
  const std::vector<uint8_t> good = make_archive({{"enc.onnx", std::string(20000, 'e')}, {"config.ini", kConfig}});
  struct Row {
    const char* rule;
    std::vector<uint8_t> bytes;
    DfArchiveLimits limits;
    const char* error;
  };
  std::vector<uint8_t> truncated(good.begin(), good.begin() + long(good.size() / 2));
  // A run of 0x55 lacks the two bytes, 1f 8b, with which gzip data begins.
  std::vector<uint8_t> garbage(good.size(), 0x55);
  // The three limits are, in order, for the unpacked archive, for one network and for one text
  // entry. In each limit row the other two are wide enough not to fail first.
  const Row rows[] = {
      {"truncated gzip", truncated, {}, "Could not open model tar entry."},
      {"not gzip at all", garbage, {}, "Could not open model tar entry."},
      {"expands beyond the archive cap", good, DfArchiveLimits{8192, 1u << 20, 1u << 20},
       "Could not open model tar entry."},
      {"a network above its cap", good, DfArchiveLimits{1u << 20, 10000, 1u << 20},
       "enc.onnx is larger than 10000 bytes"},
      {"a text above its cap", good, DfArchiveLimits{1u << 20, 1u << 20, 16}, "Could not load config from tar file."},
      {"config that is not INI",
       make_archive({{"config.ini", "[df\nsr=1\n"}}),
       {},
       "Could not load config from tar file."},
      {"version that is not UTF-8", make_archive({{"version.txt", "\xff\xfe"}}), {}, "Could not read version.txt"},
  };
  for (const Row& r : rows) {
    auto archive = load_model_archive(r.bytes, r.limits);
    ASSERT_FALSE(archive) << r.rule;
    EXPECT_EQ(archive.error().message, r.error) << r.rule << ": " << archive.error().chain();
  }
}

// Parses kConfig afresh on each call, so rows cannot affect one another. A value sets the key,
// nullopt removes it, and an empty string is a key that is present but blank.
IniDocument config_with(std::string_view section, std::string_view key, std::optional<std::string> value) {
  auto ini = parse_ini(kConfig);
  EXPECT_TRUE(ini);
  if (value)
    (*ini)[std::string(section)][std::string(key)] = *value;
  else
    (*ini)[std::string(section)].erase(std::string(key));
  return *ini;
}

TEST(DeepFilterNetConfig, ReadAndChecked) {
  auto base = df_config_from(*parse_ini(kConfig));
  ASSERT_TRUE(base) << base.error().chain();
  // A real transform of 960 samples has 960 / 2 + 1 = 481 bins.
  EXPECT_EQ(base->n_freqs, 481u);
  EXPECT_EQ(base->lookahead, 2u);
  EXPECT_FLOAT_EQ(base->norm_alpha, 0.99f);

  struct Row {
    const char* rule;
    IniDocument ini;
    std::optional<std::string> error;  // none: accepted
  };
  // kConfig already has df_order 5 in [df], so this adds a competing 3 that must lose. The next
  // two lines build the opposite case, where only [deepfilternet] has the key.
  IniDocument both = config_with("deepfilternet", "df_order", "3");
  IniDocument only_dfn = config_with("df", "df_order", std::nullopt);
  only_dfn["deepfilternet"]["df_order"] = "4";
  // Most rows sit just past a limit: 482 bins where the transform has 481, or a look-ahead of 5
  // with a filter order of 5. For the ERB bands, 32 bands of at least 16 bins need 512 of the 481
  // bins, while the usual 2 bins need only 64.
  const Row rows[] = {
      {"a leading plus", config_with("df", "nb_df", "+32"), std::nullopt},
      {"a minus sign", config_with("df", "nb_df", "-32"), "invalid value of nb_df"},
      {"a decimal point", config_with("df", "nb_df", "3.2"), "invalid value of nb_df"},
      {"an empty value", config_with("df", "nb_df", ""), "invalid value of nb_df"},
      {"df_order in both sections: [df] wins", both, std::nullopt},
      {"df_order only in [deepfilternet]", only_dfn, std::nullopt},
      {"no df_order", config_with("df", "df_order", std::nullopt), "the model configuration has no df_order"},
      {"norm_alpha used as given", config_with("df", "norm_alpha", "0.5"), std::nullopt},
      {"hop 0", config_with("df", "hop_size", "0"), "norm_tau 1 gives no smoothing factor below 1"},
      {"a negative tau", config_with("df", "norm_tau", "-1"), "norm_tau -1 gives no smoothing factor below 1"},
      {"an infinite tau", config_with("df", "norm_tau", "inf"), "norm_tau inf gives no smoothing factor below 1"},
      {"the hop above the transform", config_with("df", "hop_size", "2000"),
       "invalid framing: sr 48000, hop_size 2000, fft_size 960"},
      {"df look-ahead at the filter order", config_with("df", "df_lookahead", "5"),
       "the look-aheads (conv 2, df 5) must be below the filter order 5"},
      {"conv look-ahead above the filter order", config_with("deepfilternet", "conv_lookahead", "9"),
       "the look-aheads (conv 9, df 2) must be below the filter order 5"},
      {"more DF bins than the transform has", config_with("df", "nb_df", "482"),
       "invalid band counts: nb_erb 32, nb_df 482, min_nb_erb_freqs 2 for 481 bins"},
      {"a single ERB band", config_with("df", "nb_erb", "1"),
       "invalid band counts: nb_erb 1, nb_df 96, min_nb_erb_freqs 2 for 481 bins"},
      {"a single DF bin", config_with("df", "nb_df", "1"),
       "invalid band counts: nb_erb 32, nb_df 1, min_nb_erb_freqs 2 for 481 bins"},
      {"ERB bands that cannot fit", config_with("df", "min_nb_erb_freqs", "16"),
       "invalid band counts: nb_erb 32, nb_df 96, min_nb_erb_freqs 16 for 481 bins"},
      {"DeepFilterNet2", config_with("train", "model", "deepfilternet2"),
       "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."},
      {"letter case counts", config_with("train", "model", "DeepFilterNet3"), "Unsupported model type DeepFilterNet3"},
      {"no [train]",
       [] {
         // config_with removes one key at a time, so dropping a whole section needs its own edit.
         auto i = *parse_ini(kConfig);
         i.erase("train");
         return i;
       }(),
       "the model configuration has no section train"},
  };
  for (const Row& r : rows) {
    auto c = df_config_from(r.ini);
    if (!r.error) {
      // The streamed text is evaluated only when the check fails, so error() is not called on an
      // accepted configuration.
      EXPECT_TRUE(c) << r.rule << ": " << c.error().chain();
    } else {
      ASSERT_FALSE(c) << r.rule;
      EXPECT_EQ(c.error().message, *r.error) << r.rule;
    }
  }
  EXPECT_EQ(df_config_from(both)->df_order, 5u);
  EXPECT_EQ(df_config_from(only_dfn)->df_order, 4u);
  EXPECT_EQ(df_config_from(config_with("df", "norm_alpha", "0.5"))->norm_alpha, 0.5f);
}

TEST(DeepFilterNetConfig, NormAlphaAndAttenuation) {
  // The expected factors match exp(-hop / (sr * tau)) after rounding: exp(-0.01) is 0.99005 and
  // becomes 0.99. For tau 100 the result is 0.9999, since three decimals would round it up to 1,
  // which is no longer below 1.
  EXPECT_FLOAT_EQ(*norm_alpha_from_tau(48000, 480, 1.0f), 0.99f);
  EXPECT_FLOAT_EQ(*norm_alpha_from_tau(48000, 480, 0.5f), 0.98f);
  EXPECT_FLOAT_EQ(*norm_alpha_from_tau(48000, 480, 100.0f), 0.9999f);
  // A hop of 0 makes the exponent 0 and the factor exactly 1, so there is no usable result.
  EXPECT_EQ(norm_alpha_from_tau(48000, 0, 1.0f), std::nullopt);
  EXPECT_EQ(norm_alpha_from_tau(48000, 480, std::nanf("")), std::nullopt);

  log::Capture capture;
  // The sign is ignored and 100 dB counts as no limit. Otherwise the result is the amplitude
  // factor 10^(-dB / 20): 0 dB gives 1, 6 dB about 0.501 and 20 dB gives 0.1.
  EXPECT_EQ(df_attenuation_limit(100.0f), std::nullopt);
  EXPECT_EQ(df_attenuation_limit(-100.0f), std::nullopt);
  EXPECT_EQ(df_attenuation_limit(0.0f), 1.0f);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Attenuation limit too strong. No noise reduction will be performed"));
  EXPECT_NEAR(*df_attenuation_limit(-6.0f), 0.5011872f, 1e-6);
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Running with an attenuation limit of 6 dB"));
  EXPECT_NEAR(*df_attenuation_limit(20.0f), 0.1f, 1e-7);
}

}  // namespace
}  // namespace ostrel::audio_filters
