/*
 * Builds a synthetic model in memory and can save it to disk. One writer is driven front to back,
 * and the format has no index, so the sections must keep their order and each count or length must
 * match what follows it. Random weights come from a seeded generator in call order: equal
 * dimensions and seed give equal bytes, while adding or moving a random tensor changes the weights
 * of those written after it.
 */
#include "ostrel/whisper/test_model.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

namespace ostrel::whisper {

namespace {

// The file's own vocabulary size; the engine adds the special and timestamp tokens.
constexpr int32_t kTestModelTextTokens = 50257;

// An append-only buffer paired with a xorshift generator. Numbers are copied from memory, so they
// land in the host's byte order.
class TestModelWriter {
 public:
  // The + 1 keeps seed 0 from producing a zero state, which the xorshift steps cannot leave.
  explicit TestModelWriter(uint64_t seed) : rng_(seed * 0x9E3779B97F4A7C15ull + 1) {}

  void i32(int32_t v) { put(&v, 4); }
  void u32(uint32_t v) { put(&v, 4); }
  void f32(float v) { put(&v, 4); }
  void bytes(const void* p, size_t n) { put(p, n); }

  // A tensor: dims in the engine's order (fastest first); `f16` for the 2-D weights and
  // convolution kernels, which the engine keeps in the model's weight type.
  enum class Fill { Random, Ones, Zeros };
  // The header holds the dimension count, name length and type, then the dimensions and the name;
  // the data follows without padding. Dimensions {64, 256} in f16 give 16384 values in 32768
  // bytes. Only Fill::Random uses `scale` and advances the generator.
  void tensor(const std::string& name, std::vector<int32_t> dims, bool f16, Fill fill, float scale = 0.0f) {
    i32(static_cast<int32_t>(dims.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(f16 ? 1 : 0);
    size_t n = 1;
    for (int32_t d : dims) {
      i32(d);
      n *= static_cast<size_t>(d);
    }
    bytes(name.data(), name.size());
    const size_t at = out_.size();
    out_.resize(at + n * (f16 ? 2 : 4));
    // Taken after the resize, which may move the buffer.
    std::byte* p = out_.data() + at;
    for (size_t i = 0; i < n; ++i) {
      const float v = fill == Fill::Ones ? 1.0f : fill == Fill::Zeros ? 0.0f : scale * uniform();
      if (f16) {
        const uint16_t h = half(v);
        std::memcpy(p + 2 * i, &h, 2);
      } else {
        std::memcpy(p + 4 * i, &v, 4);
      }
    }
  }

  // Uniform in [-1, 1).
  float uniform() {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    // The top 53 bits fit a double exactly, and the factor is 2 / 2^53, so 0 maps to -1 and 2^52
    // maps to 0.
    return static_cast<float>(static_cast<double>(rng_ >> 11) * (2.0 / 9007199254740992.0) - 1.0);
  }

  // Moves the buffer out, so this should be the last call on a writer.
  std::vector<std::byte> take() { return std::move(out_); }

 private:
  void put(const void* p, size_t n) {
    const auto* b = static_cast<const std::byte*>(p);
    out_.insert(out_.end(), b, b + n);
  }

  // IEEE half of a float in the range the weights use (round to nearest, no NaN handling).
  static uint16_t half(float f) {
    const uint32_t x = std::bit_cast<uint32_t>(f);
    const uint32_t sign = (x >> 16) & 0x8000u;
    // Rebiases the exponent from 127 to 15; 1.0f gives 15 and ends up as 0x3C00.
    const int32_t exp = static_cast<int32_t>((x >> 23) & 0xFF) - 127 + 15;
    uint32_t mant = x & 0x7FFFFFu;
    if (exp <= 0) return static_cast<uint16_t>(sign);  // tiny values flush to zero
    // Clamps to 65504, the largest finite half, instead of producing infinity.
    if (exp >= 31) return static_cast<uint16_t>(sign | 0x7BFFu);
    uint32_t h = sign | (static_cast<uint32_t>(exp) << 10) | (mant >> 13);
    // The 13 dropped bits decide the rounding, with 0x1000 an exact tie that goes to the even
    // value. A carry out of the mantissa correctly raises the exponent.
    if ((mant & 0x1FFFu) > 0x1000u || ((mant & 0x1FFFu) == 0x1000u && (h & 1u))) ++h;
    return static_cast<uint16_t>(h);
  }

  uint64_t rng_;
  std::vector<std::byte> out_;
};

}  // namespace

std::vector<char> whisper_test_model_token(int32_t id) {
  if (id == 220) return {' '};
  std::string text = id % 2 == 0 ? " " : "";
  int32_t v = id;
  // Base-26 digits, lowest first, so each id gets a distinct text: 27 is "bb" and 28 is " cb". The
  // loop body runs once even for 0, giving " a".
  do {
    text += static_cast<char>('a' + v % 26);
    v /= 26;
  } while (v > 0);
  return {text.begin(), text.end()};
}

std::vector<std::byte> whisper_test_model_bytes(const TestModelDims& d) {
  using Fill = TestModelWriter::Fill;
  TestModelWriter w(d.seed);
  w.u32(0x67676d6c);  // "ggml"
  for (int32_t v : {d.n_vocab, d.n_audio_ctx, d.n_audio_state, d.n_audio_head, d.n_audio_layer, d.n_text_ctx,
                    d.n_text_state, d.n_text_head, d.n_text_layer, d.n_mels}) {
    w.i32(v);
  }
  // Must agree with the f16 flags passed below, because check_model derives the expected tensor
  // types from this number.
  w.i32(1);  // ftype: f16 weights

  // Mel filters: n_mels triangles over the 201 bins of a 400-point transform.
  constexpr int32_t n_fft = 201;
  w.i32(d.n_mels);
  w.i32(n_fft);
  for (int32_t m = 0; m < d.n_mels; ++m) {
    const double centre = (m + 1.0) * n_fft / (d.n_mels + 1.0);
    const double width = static_cast<double>(n_fft) / (d.n_mels + 1.0);
    for (int32_t k = 0; k < n_fft; ++k) {
      // Falls linearly from the centre to zero one band spacing away. With 80 bands the spacing is
      // 201 / 81, about 2.48, so band 0 at bin 2 gets about 0.81 * 0.02 = 0.016.
      const double v = 1.0 - std::abs(k - centre) / width;
      w.f32(v > 0.0 ? static_cast<float>(v * 0.02) : 0.0f);
    }
  }

  w.i32(kTestModelTextTokens);
  for (int32_t id = 0; id < kTestModelTextTokens; ++id) {
    const auto text = whisper_test_model_token(id);
    w.u32(static_cast<uint32_t>(text.size()));
    w.bytes(text.data(), text.size());
  }

  const int32_t a = d.n_audio_state, t = d.n_text_state;
  // Uniform values in ±s have variance s²/3, so this scale gives 1 / fan_in and keeps a layer's
  // output near the size of its input. A fan-in of 64 yields about 0.217.
  const auto inv = [](int32_t fan_in) { return static_cast<float>(std::sqrt(3.0 / fan_in)); };
  const auto ln = [&](const std::string& prefix, int32_t n) {
    w.tensor(prefix + ".weight", {n}, false, Fill::Ones);
    w.tensor(prefix + ".bias", {n}, false, Fill::Zeros);
  };
  const auto linear = [&](const std::string& prefix, int32_t in, int32_t out, bool bias) {
    w.tensor(prefix + ".weight", {in, out}, true, Fill::Random, inv(in));
    if (bias) w.tensor(prefix + ".bias", {out}, false, Fill::Random, 0.02f);
  };
  const auto attention = [&](const std::string& prefix, int32_t n) {
    linear(prefix + ".query", n, n, true);
    // The key has no bias; check_model would reject one as a tensor without a place.
    linear(prefix + ".key", n, n, false);
    linear(prefix + ".value", n, n, true);
    linear(prefix + ".out", n, n, true);
  };
  const auto mlp = [&](const std::string& prefix, int32_t n) {
    ln(prefix + ".mlp_ln", n);
    linear(prefix + ".mlp.0", n, 4 * n, true);
    linear(prefix + ".mlp.2", 4 * n, n, true);
  };

  w.tensor("encoder.positional_embedding", {a, d.n_audio_ctx}, false, Fill::Random, 0.1f);
  w.tensor("encoder.conv1.weight", {3, d.n_mels, a}, true, Fill::Random, inv(3 * d.n_mels));
  // Written as {1, a} because check_model compares shapes exactly, and {a} would read as a x 1.
  w.tensor("encoder.conv1.bias", {1, a}, false, Fill::Zeros);
  w.tensor("encoder.conv2.weight", {3, a, a}, true, Fill::Random, inv(3 * a));
  w.tensor("encoder.conv2.bias", {1, a}, false, Fill::Zeros);
  ln("encoder.ln_post", a);
  for (int32_t i = 0; i < d.n_audio_layer; ++i) {
    const std::string p = "encoder.blocks." + std::to_string(i);
    mlp(p, a);
    ln(p + ".attn_ln", a);
    attention(p + ".attn", a);
  }
  w.tensor("decoder.positional_embedding", {t, d.n_text_ctx}, false, Fill::Random, 0.1f);
  // Wide token embeddings give the decoder confident (if meaningless) choices, as a trained
  // model's are; flat ones would send every window through all the temperature fallbacks.
  w.tensor("decoder.token_embedding.weight", {t, d.n_vocab}, true, Fill::Random, 2.0f);
  ln("decoder.ln", t);
  for (int32_t i = 0; i < d.n_text_layer; ++i) {
    const std::string p = "decoder.blocks." + std::to_string(i);
    mlp(p, t);
    ln(p + ".attn_ln", t);
    attention(p + ".attn", t);
    // Decoder blocks also attend to the encoder's output. The matrices are sized by t alone, which
    // relies on n_text_state equalling n_audio_state, as check_hyper_parameters demands.
    ln(p + ".cross_attn_ln", t);
    attention(p + ".cross_attn", t);
  }
  return w.take();
}

bool write_whisper_test_model(const std::filesystem::path& path, const TestModelDims& dims) {
  const auto bytes = whisper_test_model_bytes(dims);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Flushing first lets a failed buffered write show in the result; a failed open leaves the
  // stream failed too.
  return static_cast<bool>(out.flush());
}

}  // namespace ostrel::whisper
