#pragma once
// The DeepFilterNet model archive "deepfilternet.tar.gz" read from memory (a tar archive in one
// gzip stream): its three ONNX networks as bytes, its "config.ini" as an INI document, the
// model id of "version.txt" logged. The configuration's values are read and checked before
// anything is built from them. Entries and the whole decompressed stream are size-capped, so a
// small archive cannot expand without bound.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/sample/error.hpp"

namespace ostrel::audio_filters {

// Largest decompressed archive, network entry and text entry.
struct DfArchiveLimits {
  size_t archive = size_t(256) << 20;
  size_t network = size_t(64) << 20;
  size_t text = size_t(1) << 20;
};

// Sections of key/value texts.
using IniDocument = std::map<std::string, std::map<std::string, std::string>>;

// "[section]", "key = value", comments from ';' or '#'; spaces around names and values dropped.
sample::MediaResult<IniDocument> parse_ini(std::string_view text);

struct DfModelArchive {
  IniDocument config;
  std::vector<uint8_t> enc;
  std::vector<uint8_t> erb_dec;
  std::vector<uint8_t> df_dec;
};

sample::MediaResult<DfModelArchive> load_model_archive(std::span<const uint8_t> bytes,
                                                       const DfArchiveLimits& limits = {});

// The signal-processing values of the configuration, checked: a rate, hop and transform length
// above 0 with the hop at most the transform length, band counts of at least 2 within the
// transform's bins,
// both look-aheads below the filter order, a smoothing factor in (0, 1) and the model type
// "deepfilternet3".
struct DfConfig {
  uint64_t sr = 0, hop_size = 0, fft_size = 0, min_nb_erb_freqs = 0, nb_erb = 0, nb_df = 0;
  uint64_t df_order = 0, conv_lookahead = 0, df_lookahead = 0, conv_ch = 0;
  uint64_t n_freqs = 0, lookahead = 0;
  float norm_alpha = 0.0f;
  std::string model;
};

sample::MediaResult<DfConfig> df_config_from(const IniDocument& ini);

// Decimal digits with one optional leading '+'.
sample::MediaResult<uint64_t> parse_config_unsigned(std::string_view text);

// exp(-hop / sr / tau) rounded to the first of 3, 4, ... 9 decimals that stays below 1; nothing
// for a hop or rate of 0, a tau that is not a positive finite number, or no such rounding.
std::optional<float> norm_alpha_from_tau(uint64_t sr, uint64_t hop_size, float tau);

// The linear limit of an attenuation in dB: none from 100 dB on, 1.0 (with a warning) below
// 0.01 dB, else 10^(-|a| / 20).
std::optional<float> df_attenuation_limit(float attenuation_limit_db);

}  // namespace ostrel::audio_filters
