// The look at a whisper model file before the engine's loader gets it. The loader trusts the
// file: hyper-parameters size its allocations and mel tables, an unknown weight type stops the
// process inside ggml, a tensor header with more than four dimensions writes past its own
// array, and lengths are read as they stand. So a damaged file of the right size (the module
// actor checks a present model by its size) would end the transcription worker on every run.
// This walks the whole file as the loader does and accepts it only when every part is one the
// loader takes: the magic, hyper-parameters of a whisper model, a known weight type, the mel
// filters and vocabulary within the file, and exactly the tensors that the hyper-parameters
// call for, each with its shape, its type and all its bytes present.
#include <ggml.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/whisper/whisper.hpp"

namespace ostrel::whisper {

namespace {

using Check = std::expected<void, std::string>;

// The bytes of a model, from memory or from a file, read front to back.
class ModelBytes {
 public:
  virtual ~ModelBytes() = default;
  uint64_t remaining() const { return size_ - at_; }
  // False when fewer than `n` bytes remain (nothing is read then).
  bool read(void* out, size_t n) {
    if (n > remaining()) return false;
    if (!fetch(out, n)) return false;
    at_ += n;
    return true;
  }
  bool skip(uint64_t n) {
    if (n > remaining()) return false;
    at_ += n;
    return seek(at_);
  }

 protected:
  explicit ModelBytes(uint64_t size) : size_(size) {}
  uint64_t at_ = 0;

 private:
  virtual bool fetch(void* out, size_t n) = 0;
  virtual bool seek(uint64_t at) = 0;
  uint64_t size_;
};

class MemoryBytes final : public ModelBytes {
 public:
  explicit MemoryBytes(std::span<const std::byte> bytes) : ModelBytes(bytes.size()), bytes_(bytes) {}

 private:
  bool fetch(void* out, size_t n) override {
    std::memcpy(out, bytes_.data() + at_, n);
    return true;
  }
  bool seek(uint64_t) override { return true; }
  std::span<const std::byte> bytes_;
};

class FileBytes final : public ModelBytes {
 public:
  FileBytes(std::FILE* file, uint64_t size) : ModelBytes(size), file_(file) {}
  ~FileBytes() override { std::fclose(file_); }

 private:
  bool fetch(void* out, size_t n) override { return std::fread(out, 1, n, file_) == n; }
  bool seek(uint64_t at) override { return ::fseeko(file_, static_cast<off_t>(at), SEEK_SET) == 0; }
  std::FILE* file_;
};

bool read_i32(ModelBytes& in, int32_t& out) { return in.read(&out, sizeof out); }

struct WantedTensor {
  std::array<int64_t, 3> ne{1, 1, 1};
  ggml_type type = GGML_TYPE_F32;
  bool seen = false;
};

struct HyperParameters {
  int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state, n_text_head,
      n_text_layer, n_mels, ftype;
};

// The weight types of the file types a whisper model is written with.
std::optional<ggml_type> weight_type(int32_t ftype) {
  switch (ftype) {
    case 0: return GGML_TYPE_F32;
    case 1: return GGML_TYPE_F16;
    case 2: return GGML_TYPE_Q4_0;
    case 3: return GGML_TYPE_Q4_1;
    case 7: return GGML_TYPE_Q8_0;
    case 8: return GGML_TYPE_Q5_0;
    case 9: return GGML_TYPE_Q5_1;
    case 10: return GGML_TYPE_Q2_K;
    case 11: return GGML_TYPE_Q3_K;
    case 12: return GGML_TYPE_Q4_K;
    case 13: return GGML_TYPE_Q5_K;
    case 14: return GGML_TYPE_Q6_K;
    default: return std::nullopt;
  }
}

std::string in_range(const char* name, int32_t value, int32_t low, int32_t high) {
  if (value >= low && value <= high) return {};
  return std::string(name) + " " + std::to_string(value) + " is outside " + std::to_string(low) + ".." +
         std::to_string(high);
}

Check check_hyper_parameters(const HyperParameters& h) {
  // The ranges of the whisper models (tiny to large-v3): the vocabulary sizes the engine knows the
  // special tokens of, its 30-second audio window, its text context, its mel band counts.
  for (const std::string& wrong :
       {in_range("n_vocab", h.n_vocab, 51864, 51866), in_range("n_audio_ctx", h.n_audio_ctx, 1, 1500),
        in_range("n_audio_state", h.n_audio_state, 1, 4096), in_range("n_audio_head", h.n_audio_head, 1, 64),
        in_range("n_audio_layer", h.n_audio_layer, 1, 64), in_range("n_text_ctx", h.n_text_ctx, 1, 448),
        in_range("n_text_state", h.n_text_state, 1, 4096), in_range("n_text_head", h.n_text_head, 1, 64),
        in_range("n_text_layer", h.n_text_layer, 1, 64)}) {
    if (!wrong.empty()) return std::unexpected(wrong);
  }
  if (h.n_mels != 80 && h.n_mels != 128) return std::unexpected("n_mels " + std::to_string(h.n_mels) + " is neither 80 nor 128");
  if (h.n_text_state != h.n_audio_state) return std::unexpected(std::string("n_text_state differs from n_audio_state"));
  if (h.n_audio_state % h.n_audio_head != 0 || h.n_text_state % h.n_text_head != 0)
    return std::unexpected(std::string("the state does not divide into its heads"));
  if (h.ftype < 0 || !weight_type(h.ftype % GGML_QNT_VERSION_FACTOR))
    return std::unexpected("unknown weight type " + std::to_string(h.ftype));
  return {};
}

// The tensors the engine makes for these hyper-parameters, by name, as its loader makes them.
std::map<std::string, WantedTensor> wanted_tensors(const HyperParameters& h, ggml_type wtype) {
  const ggml_type vtype = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  std::map<std::string, WantedTensor> out;
  auto add = [&](const std::string& name, ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1) {
    out[name] = WantedTensor{{ne0, ne1, ne2}, type, false};
  };
  const int64_t a = h.n_audio_state, t = h.n_text_state;
  auto block = [&](const std::string& p, int64_t s, bool cross) {
    add(p + "mlp_ln.weight", GGML_TYPE_F32, s);
    add(p + "mlp_ln.bias", GGML_TYPE_F32, s);
    add(p + "mlp.0.weight", wtype, s, 4 * s);
    add(p + "mlp.0.bias", GGML_TYPE_F32, 4 * s);
    add(p + "mlp.2.weight", wtype, 4 * s, s);
    add(p + "mlp.2.bias", GGML_TYPE_F32, s);
    for (const std::string& attn : cross ? std::vector<std::string>{"attn", "cross_attn"} : std::vector<std::string>{"attn"}) {
      add(p + attn + "_ln.weight", GGML_TYPE_F32, s);
      add(p + attn + "_ln.bias", GGML_TYPE_F32, s);
      add(p + attn + ".query.weight", wtype, s, s);
      add(p + attn + ".query.bias", GGML_TYPE_F32, s);
      add(p + attn + ".key.weight", wtype, s, s);
      add(p + attn + ".value.weight", wtype, s, s);
      add(p + attn + ".value.bias", GGML_TYPE_F32, s);
      add(p + attn + ".out.weight", wtype, s, s);
      add(p + attn + ".out.bias", GGML_TYPE_F32, s);
    }
  };
  add("encoder.positional_embedding", GGML_TYPE_F32, a, h.n_audio_ctx);
  add("encoder.conv1.weight", vtype, 3, h.n_mels, a);
  add("encoder.conv1.bias", GGML_TYPE_F32, 1, a);
  add("encoder.conv2.weight", vtype, 3, a, a);
  add("encoder.conv2.bias", GGML_TYPE_F32, 1, a);
  add("encoder.ln_post.weight", GGML_TYPE_F32, a);
  add("encoder.ln_post.bias", GGML_TYPE_F32, a);
  for (int32_t i = 0; i < h.n_audio_layer; ++i) block("encoder.blocks." + std::to_string(i) + ".", a, false);
  add("decoder.positional_embedding", GGML_TYPE_F32, t, h.n_text_ctx);
  add("decoder.token_embedding.weight", wtype, t, h.n_vocab);
  add("decoder.ln.weight", GGML_TYPE_F32, t);
  add("decoder.ln.bias", GGML_TYPE_F32, t);
  for (int32_t i = 0; i < h.n_text_layer; ++i) block("decoder.blocks." + std::to_string(i) + ".", t, true);
  return out;
}

Check check_model(ModelBytes& in) {
  uint32_t magic = 0;
  if (!in.read(&magic, sizeof magic) || magic != GGML_FILE_MAGIC) return std::unexpected(std::string("bad magic"));
  HyperParameters h{};
  for (int32_t* field : {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head, &h.n_audio_layer,
                         &h.n_text_ctx, &h.n_text_state, &h.n_text_head, &h.n_text_layer, &h.n_mels, &h.ftype}) {
    if (!read_i32(in, *field)) return std::unexpected(std::string("the hyper-parameters are cut short"));
  }
  if (auto ok = check_hyper_parameters(h); !ok) return ok;
  const ggml_type wtype = *weight_type(h.ftype % GGML_QNT_VERSION_FACTOR);

  int32_t n_mel = 0, n_fft = 0;
  if (!read_i32(in, n_mel) || !read_i32(in, n_fft)) return std::unexpected(std::string("the mel filters are cut short"));
  // The engine's spectrogram takes the 201 bins of its 400-point transform, one row per mel band.
  if (n_mel != h.n_mels || n_fft != 201)
    return std::unexpected("mel filters of " + std::to_string(n_mel) + " x " + std::to_string(n_fft) + " do not fit");
  if (!in.skip(uint64_t(n_mel) * uint64_t(n_fft) * sizeof(float))) return std::unexpected(std::string("the mel filters are cut short"));

  int32_t n_words = 0;
  if (!read_i32(in, n_words)) return std::unexpected(std::string("the vocabulary is cut short"));
  if (n_words < 0 || n_words > h.n_vocab) return std::unexpected("a vocabulary of " + std::to_string(n_words) + " words");
  for (int32_t i = 0; i < n_words; ++i) {
    uint32_t length = 0;
    if (!in.read(&length, sizeof length) || !in.skip(length)) return std::unexpected(std::string("the vocabulary is cut short"));
  }

  auto wanted = wanted_tensors(h, wtype);
  for (const auto& [name, tensor] : wanted) {
    if (tensor.ne[0] % ggml_blck_size(tensor.type) != 0)
      return std::unexpected("tensor '" + name + "' does not divide into blocks of its weight type");
  }
  size_t found = 0;
  while (in.remaining() > 0) {
    int32_t n_dims = 0, length = 0, ttype = 0;
    if (!read_i32(in, n_dims) || !read_i32(in, length) || !read_i32(in, ttype))
      return std::unexpected(std::string("a tensor header is cut short"));
    if (n_dims < 1 || n_dims > 3) return std::unexpected("a tensor of " + std::to_string(n_dims) + " dimensions");
    std::array<int64_t, 3> ne{1, 1, 1};
    for (int32_t d = 0; d < n_dims; ++d) {
      int32_t v = 0;
      if (!read_i32(in, v)) return std::unexpected(std::string("a tensor header is cut short"));
      ne[size_t(d)] = v;
    }
    if (length < 1 || length > 256) return std::unexpected("a tensor name of " + std::to_string(length) + " bytes");
    std::string name(size_t(length), '\0');
    if (!in.read(name.data(), name.size())) return std::unexpected(std::string("a tensor name is cut short"));
    auto it = wanted.find(name);
    if (it == wanted.end()) return std::unexpected(std::string("a tensor the model has no place for"));
    WantedTensor& tensor = it->second;
    if (tensor.seen) return std::unexpected("tensor '" + name + "' occurs twice");
    if (ne != tensor.ne) return std::unexpected("tensor '" + name + "' has the wrong shape");
    if (ttype != int32_t(tensor.type)) return std::unexpected("tensor '" + name + "' has the wrong type " + std::to_string(ttype));
    tensor.seen = true;
    ++found;
    const uint64_t bytes = uint64_t(ggml_row_size(tensor.type, ne[0])) * uint64_t(ne[1]) * uint64_t(ne[2]);
    if (!in.skip(bytes)) return std::unexpected("tensor '" + name + "' is cut short");
  }
  if (found != wanted.size())
    return std::unexpected("the model holds " + std::to_string(found) + " of its " + std::to_string(wanted.size()) + " tensors");
  return {};
}

}  // namespace

std::expected<void, std::string> check_whisper_model(std::span<const std::byte> bytes) {
  MemoryBytes in(bytes);
  return check_model(in);
}

std::expected<void, std::string> check_whisper_model_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::unexpected(std::string("the model file cannot be opened: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(file);
    return std::unexpected(std::string("the model is not a regular file"));
  }
  FileBytes in(file, static_cast<uint64_t>(st.st_size));
  return check_model(in);
}

}  // namespace ostrel::whisper
