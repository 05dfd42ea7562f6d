/*
 * Unpacks a gzip-compressed tar that holds a noise suppression model and turns its configuration
 * into checked numbers. load_model_archive inflates the whole image in memory, lists its regular
 * files as views into that image, copies out the networks and parses config.ini into sections of
 * text values. df_config_from is a separate, later step: it converts those values, derives the
 * smoothing factor and the bin count, and refuses combinations that the frame processing could not
 * index. Nothing is kept between calls, and failures come back as MediaError values.
 */
#include "ostrel/audio_filters/deepfilternet_archive.hpp"

#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "ostrel/log/log.hpp"

namespace ostrel::audio_filters {

namespace {

constexpr std::string_view kArchiveTarget = "ostrel_audio_filter_noise_cancelling::deepfilternet";

using sample::media_fail;
using sample::MediaError;
using sample::MediaResult;

MediaError caused(std::string outer, std::string cause) { return MediaError{std::move(outer), {std::move(cause)}, 0}; }

// Carriage returns are stripped as well, so a line ending in CRLF parses like one ending in LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Walks from lead byte to lead byte; the top bits of each tell how many continuation bytes must
// follow. For 0xC3 0xA9 the lead gives n = 1, one continuation byte is checked and i moves on by
// 2.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = uint8_t(s[i]);
    size_t n = 0;
    if (c < 0x80)
      n = 0;
    else if ((c >> 5) == 0x6)
      n = 1;
    else if ((c >> 4) == 0xE)
      n = 2;
    else if ((c >> 3) == 0x1E)
      n = 3;
    else
      return false;
    // The lead byte counts in s.size() - i, so a sequence cut off by the end of the text has at
    // most n bytes left.
    if (n > 0 && s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((uint8_t(s[i + k]) >> 6) != 0x2) return false;
    i += n + 1;
  }
  return true;
}

// The whole archive, decompressed through a 32 KiB buffer, at most `limit` bytes.
MediaResult<std::vector<uint8_t>> gunzip(std::span<const uint8_t> bytes, size_t limit) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header. Once this succeeds, each way out
  // has to call inflateEnd, or zlib's state leaks.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return media_fail("the gzip decompressor could not start");
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = uInt(bytes.size());
  std::vector<uint8_t> out;
  std::array<uint8_t, 32768> chunk{};
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = chunk.data();
    z.avail_out = uInt(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      const std::string what = z.msg ? z.msg : (rc == Z_BUF_ERROR ? "truncated gzip stream" : "damaged gzip stream");
      inflateEnd(&z);
      return media_fail(what);
    }
    const size_t got = chunk.size() - z.avail_out;
    // Tested before the append, so out never grows past the limit however far the data expands.
    if (out.size() + got > limit) {
      inflateEnd(&z);
      return media_fail(fmt::format("the archive expands beyond {} bytes", limit));
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + long(got));
    // The input is used up, nothing was produced and the stream has not ended, so another round
    // could make no progress.
    if (rc == Z_OK && got == 0 && z.avail_in == 0) {
      inflateEnd(&z);
      return media_fail("truncated gzip stream");
    }
  }
  inflateEnd(&z);
  return out;
}

// Blanks and NULs before the digits are skipped and the first one after them ends the number:
// "00000001750" gives 1000. A field without digits gives 0.
MediaResult<uint64_t> tar_octal(std::span<const uint8_t> field) {
  uint64_t v = 0;
  bool any = false;
  for (uint8_t c : field) {
    if (c == 0 || c == ' ') {
      if (any) break;
      continue;
    }
    if (c < '0' || c > '7') return media_fail("damaged tar header");
    v = v * 8 + uint64_t(c - '0');
    any = true;
    // Tested after each digit, so v stays far below the point where multiplying by 8 could
    // overflow.
    if (v > (uint64_t(1) << 40)) return media_fail("damaged tar header");
  }
  return v;
}

// The content is a view into the decompressed image, so an entry must not outlive the buffer it
// was listed from.
struct TarEntry {
  std::string path;
  std::span<const uint8_t> content;
};

// The regular-file entries of a ustar (or plain) tar image.
MediaResult<std::vector<TarEntry>> tar_entries(std::span<const uint8_t> tar) {
  std::vector<TarEntry> out;
  size_t at = 0;
  while (at + 512 <= tar.size()) {
    const auto header = tar.subspan(at, 512);
    if (std::all_of(header.begin(), header.end(), [](uint8_t b) { return b == 0; })) return out;
    unsigned sum = 0;
    // The checksum field itself, bytes 148 to 155, counts as eight spaces, because its value
    // cannot be part of its own sum.
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
    auto stored = tar_octal(header.subspan(148, 8));
    if (!stored || *stored != sum) return media_fail("damaged tar header");
    auto size = tar_octal(header.subspan(124, 12));
    if (!size) return std::unexpected(size.error());
    const auto text = [&](size_t off, size_t len) {
      const auto f = header.subspan(off, len);
      const auto end = std::find(f.begin(), f.end(), uint8_t(0));
      return std::string(f.begin(), end);
    };
    std::string path = text(0, 100);
    if (std::string_view(reinterpret_cast<const char*>(header.data()) + 257, 5) == "ustar") {
      const std::string prefix = text(345, 155);
      if (!prefix.empty()) path = prefix + "/" + path;
    }
    const uint8_t type = header[156];
    at += 512;
    // Comparing with the bytes that are left avoids an overflowing addition, and it must come
    // before subspan, which does not check its range.
    if (*size > tar.size() - at) return media_fail("truncated tar entry");
    // Links, directories and other entry types are not listed, but their content is still stepped
    // over below.
    if (type == '0' || type == 0) out.push_back({path, tar.subspan(at, size_t(*size))});
    // Content is padded to whole blocks: 1000 bytes take (1000 + 511) / 512 * 512 = 1024.
    at += size_t((*size + 511) / 512 * 512);
  }
  // Reached when no all-zero block ended the image. That is accepted on a block boundary; if part
  // of the last entry's padding is missing, at lies beyond the end and the archive is refused.
  if (at != tar.size()) return media_fail("truncated tar archive");
  return out;
}

// Compares as paths: "./enc.onnx" is "enc.onnx", "models/enc.onnx" is not.
bool same_path(std::string_view entry, std::string_view name) {
  while (entry.starts_with("./")) entry.remove_prefix(2);
  return entry == name;
}

MediaResult<std::string> text_entry(const TarEntry& e, size_t limit) {
  if (e.content.size() > limit) return media_fail(fmt::format("{} is larger than {} bytes", e.path, limit));
  std::string s(e.content.begin(), e.content.end());
  if (!valid_utf8(s)) return media_fail(fmt::format("{} is not UTF-8", e.path));
  return s;
}

// The pointer leads into the document and is good only as long as that entry exists; null means
// that the section or the key is absent.
const std::string* find_key(const IniDocument& ini, std::string_view section, std::string_view key) {
  auto s = ini.find(std::string(section));
  if (s == ini.end()) return nullptr;
  auto k = s->second.find(std::string(key));
  return k == s->second.end() ? nullptr : &k->second;
}

// Sections are tried in the order given and the first one that has the key decides: a bad value
// there is an error, not a reason to try the next.
MediaResult<uint64_t> required_unsigned(const IniDocument& ini, std::initializer_list<std::string_view> sections,
                                        std::string_view key) {
  for (auto section : sections)
    if (const std::string* v = find_key(ini, section, key)) {
      auto parsed = parse_config_unsigned(*v);
      if (!parsed) return std::unexpected(parsed.error().wrap(fmt::format("invalid value of {}", key)));
      return parsed;
    }
  return media_fail(fmt::format("the model configuration has no {}", key));
}

}  // namespace

// A repeated key takes the last value, and a repeated section adds to the earlier one. Keys before
// the first section header are filed under an empty section name.
MediaResult<IniDocument> parse_ini(std::string_view text) {
  IniDocument doc;
  std::string section;
  size_t line_no = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // A lone "[" fails here too, since its last character is that same bracket, so the size
      // minus 2 below cannot wrap.
      if (line.back() != ']') return media_fail(fmt::format("line {}: a section name without ']'", line_no));
      section = std::string(trim(line.substr(1, line.size() - 2)));
      // Indexing creates the section even when no key follows, so a later presence test finds it.
      doc[section];
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return media_fail(fmt::format("line {}: no '=' in a key line", line_no));
    // Only the first '=' splits the line: "a = b = c" gives the key "a" and the value "b = c".
    doc[section][std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
  }
  return doc;
}

// A missing item is not an error here: its field stays empty, and a missing configuration shows up
// in df_config_from as an absent section. Of two entries with the same name the later one wins.
// Content is copied because the image is gone once this returns.
sample::MediaResult<DfModelArchive> load_model_archive(std::span<const uint8_t> bytes, const DfArchiveLimits& limits) {
  auto tar = gunzip(bytes, limits.archive);
  if (!tar) return std::unexpected(caused("Could not open model tar entry.", tar.error().message));
  auto entries = tar_entries(*tar);
  if (!entries) return std::unexpected(caused("Could not open model tar entry.", entries.error().message));
  DfModelArchive archive;
  for (const TarEntry& e : *entries) {
    std::vector<uint8_t>* network = same_path(e.path, "enc.onnx")       ? &archive.enc
                                    : same_path(e.path, "erb_dec.onnx") ? &archive.erb_dec
                                    : same_path(e.path, "df_dec.onnx")  ? &archive.df_dec
                                                                        : nullptr;
    if (network) {
      if (e.content.size() > limits.network)
        return media_fail(fmt::format("{} is larger than {} bytes", e.path, limits.network));
      network->assign(e.content.begin(), e.content.end());
    } else if (same_path(e.path, "config.ini")) {
      auto text = text_entry(e, limits.text);
      if (!text) return std::unexpected(caused("Could not load config from tar file.", text.error().message));
      auto ini = parse_ini(*text);
      if (!ini) return std::unexpected(caused("Could not load config from tar file.", ini.error().message));
      archive.config = std::move(*ini);
    } else if (same_path(e.path, "version.txt")) {
      auto text = text_entry(e, limits.text);
      if (!text) return media_fail("Could not read version.txt");
      log::debug(kArchiveTarget, "Loading model with id: {}", *text);
    } else {
      log::warn(kArchiveTarget, "Found non-matching item in model tar file: {}", e.path);
    }
  }
  return archive;
}

// One leading plus sign is accepted, so "+480" gives 480; a minus sign, a blank or an empty text
// fails the digit test. That leaves overflow as the one way from_chars can fail, as with
// 18446744073709551616, which is 2^64.
sample::MediaResult<uint64_t> parse_config_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  uint64_t v = 0;
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return media_fail(fmt::format("invalid digit found in string: {}", text));
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size())
    return media_fail("number too large to fit in target type");
  return v;
}

// The factor is exp(-(hop / sr) / tau), rounded to three decimals or to as many as keep it below
// 1. With a hop of 480 at 48000 Hz, tau 1 gives 0.99005 and so 0.99; tau 30 gives 0.99967, which
// is 1 at three decimals and 0.9997 at four. The negated test of tau also catches NaN.
std::optional<float> norm_alpha_from_tau(uint64_t sr, uint64_t hop_size, float tau) {
  if (sr == 0 || hop_size == 0 || !(tau > 0.0f) || !std::isfinite(tau)) return std::nullopt;
  const float alpha = std::exp((-float(hop_size) / float(sr)) / tau);
  int32_t scale = 100;
  for (int p = 3; p <= 9; ++p) {
    scale *= 10;
    const float s = float(scale);
    const float a = std::round(alpha * s) / s;
    if (a < 1.0f) return a;
  }
  return std::nullopt;
}

// Gives the share of the noisy spectrum that process_frame mixes back in: 20 dB gives 10^(-20 /
// 20) = 0.1. The sign is ignored, and from 100 dB on there is no mixing at all. Below 0.01 dB the
// share is exactly 1, which process_frame takes as a pass-through.
std::optional<float> df_attenuation_limit(float attenuation_limit_db) {
  const float a = std::abs(attenuation_limit_db);
  if (a >= 100.0f) return std::nullopt;
  if (a < 0.01f) {
    log::warn(kArchiveTarget, "Attenuation limit too strong. No noise reduction will be performed");
    return 1.0f;
  }
  log::debug(kArchiveTarget, "Running with an attenuation limit of {:.0f} dB", a);
  return std::pow(10.0f, -a / 20.0f);
}

sample::MediaResult<DfConfig> df_config_from(const IniDocument& ini) {
  for (const char* section : {"deepfilternet", "df", "train"})
    if (!ini.contains(section)) return media_fail(fmt::format("the model configuration has no section {}", section));
  DfConfig c;
  struct Key {
    uint64_t* field;
    std::initializer_list<std::string_view> sections;
    std::string_view name;
  };
  const Key keys[] = {
      {&c.sr, {"df"}, "sr"},
      {&c.hop_size, {"df"}, "hop_size"},
      {&c.fft_size, {"df"}, "fft_size"},
      {&c.min_nb_erb_freqs, {"df"}, "min_nb_erb_freqs"},
      {&c.nb_erb, {"df"}, "nb_erb"},
      {&c.nb_df, {"df"}, "nb_df"},
      {&c.df_order, {"df", "deepfilternet"}, "df_order"},
      {&c.conv_lookahead, {"deepfilternet"}, "conv_lookahead"},
      {&c.df_lookahead, {"df", "deepfilternet"}, "df_lookahead"},
      {&c.conv_ch, {"deepfilternet"}, "conv_ch"},
  };
  // Has to run before norm_tau is looked at, because that calculation needs sr and hop_size.
  for (const Key& k : keys) {
    auto v = required_unsigned(ini, k.sections, k.name);
    if (!v) return std::unexpected(v.error());
    *k.field = *v;
  }
  if (const std::string* alpha = find_key(ini, "df", "norm_alpha")) {
    float v = 0.0f;
    auto [end, ec] = std::from_chars(alpha->data(), alpha->data() + alpha->size(), v);
    // If end stops short of the text, characters are left over, so "0.99x" is refused as well.
    if (ec != std::errc() || end != alpha->data() + alpha->size()) return media_fail("invalid float literal");
    c.norm_alpha = v;
  } else if (const std::string* tau_text = find_key(ini, "df", "norm_tau")) {
    float tau = 0.0f;
    auto [end, ec] = std::from_chars(tau_text->data(), tau_text->data() + tau_text->size(), tau);
    if (ec != std::errc() || end != tau_text->data() + tau_text->size()) return media_fail("invalid float literal");
    auto alpha = norm_alpha_from_tau(c.sr, c.hop_size, tau);
    if (!alpha) return media_fail(fmt::format("norm_tau {} gives no smoothing factor below 1", tau));
    c.norm_alpha = *alpha;
  } else {
    return media_fail("the model configuration has no norm_alpha or norm_tau");
  }
  const std::string* model = find_key(ini, "train", "model");
  if (!model) return media_fail("the model configuration has no model");
  c.model = *model;
  if (c.model == "deepfilternet2")
    return media_fail("DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models.");
  if (c.model != "deepfilternet3") return media_fail("Unsupported model type " + c.model);

  // What the frame processing relies on.
  if (c.sr == 0 || c.hop_size == 0 || c.fft_size == 0 || c.hop_size > c.fft_size)
    return media_fail(fmt::format("invalid framing: sr {}, hop_size {}, fft_size {}", c.sr, c.hop_size, c.fft_size));
  // A real transform of 960 samples has 960 / 2 + 1 = 481 distinct bins.
  c.n_freqs = c.fft_size / 2 + 1;
  // The normalisation start values are lines from the first to the last band or bin: a single one
  // has no slope.
  if (c.nb_erb < 2 || c.nb_erb > c.n_freqs || c.nb_df < 2 || c.nb_df > c.n_freqs || c.min_nb_erb_freqs == 0 ||
      c.nb_erb * c.min_nb_erb_freqs > c.n_freqs)
    return media_fail(fmt::format("invalid band counts: nb_erb {}, nb_df {}, min_nb_erb_freqs {} for {} bins", c.nb_erb,
                                  c.nb_df, c.min_nb_erb_freqs, c.n_freqs));
  // Keeps the history positions in process_frame valid: with both look-aheads below df_order,
  // df_order - lookahead - 1 cannot wrap below zero.
  if (c.df_order == 0 || c.df_lookahead >= c.df_order || c.conv_lookahead >= c.df_order)
    return media_fail(fmt::format("the look-aheads (conv {}, df {}) must be below the filter order {}",
                                  c.conv_lookahead, c.df_lookahead, c.df_order));
  // Written as a negated range so that NaN is refused too.
  if (!(c.norm_alpha > 0.0f && c.norm_alpha < 1.0f))
    return media_fail(fmt::format("invalid norm_alpha {}", c.norm_alpha));
  c.lookahead = std::max(c.conv_lookahead, c.df_lookahead);
  return c;
}

}  // namespace ostrel::audio_filters
