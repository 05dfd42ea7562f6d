/*
 * Runs the Silero model through ONNX Runtime's C API and plugs it into the generic window loop.
 * Creating a detector loads the session and records which outputs the model offers; detection then
 * calls the session's run once per window, feeding back the state the previous window left.
 * Because that state is changed without a lock, one detector must not be used by two threads at
 * once. C API statuses become VadError values rather than exceptions.
 */
#include <onnxruntime_c_api.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <system_error>

#include "ostrel/vad/silero.hpp"

namespace ostrel::vad {

namespace {

// Must equal the product of kStateShape: 128 floats in each state array.
constexpr size_t kStateValues = 2 * 1 * 64;
constexpr std::array<int64_t, 3> kStateShape = {2, 1, 64};

const OrtApi& ort() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return *api;
}

// The error text of a status (and the status released), or nothing for success.
std::optional<VadError> failed(OrtStatus* status) {
  if (!status) return std::nullopt;
  // The text belongs to the status, so it is copied into the error before the release.
  VadError e{ort().GetErrorMessage(status)};
  ort().ReleaseStatus(status);
  return e;
}

// One environment for the process, as ONNX Runtime wants; it lives until the process ends.
std::expected<OrtEnv*, VadError> ort_env() {
  static std::mutex mutex;
  static OrtEnv* env = nullptr;
  // Held across both the check and the creation, so two threads making detectors at once cannot
  // create two environments.
  std::lock_guard lock(mutex);
  if (!env) {
    if (auto e = failed(ort().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "ostrel_vad", &env))) return std::unexpected(*e);
  }
  return env;
}

struct ValueFree {
  void operator()(OrtValue* v) const { ort().ReleaseValue(v); }
};
using Value = std::unique_ptr<OrtValue, ValueFree>;

}  // namespace

// Owns the runtime handles, which stay null until silero_vad_new fills them. The destructor can
// therefore clean up a session abandoned halfway through its setup.
struct SileroVad::Session final : SpeechModel {
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  // Zeros before the first window, then overwritten with hn and cn after each run that returns
  // both in the right size.
  std::array<float, kStateValues> h{};
  std::array<float, kStateValues> c{};
  // Set once from the model's output names when the detector is made; run uses them to decide what
  // to request.
  bool has_output = false, has_hn = false, has_cn = false;

  ~Session() override {
    if (session) ort().ReleaseSession(session);
    if (memory) ort().ReleaseMemoryInfo(memory);
  }

  // Wraps the caller's memory without copying it, so data must outlive the returned value.
  std::expected<Value, VadError> tensor(void* data, size_t bytes, const int64_t* shape, size_t dims,
                                        ONNXTensorElementDataType type) {
    OrtValue* v = nullptr;
    if (auto e = failed(ort().CreateTensorWithDataAsOrtValue(memory, data, bytes, shape, dims, type, &v)))
      return std::unexpected(*e);
    return Value(v);
  }

  // The float values of an output, checked against `expected` (0: at least one).
  std::expected<std::span<const float>, VadError> values(OrtValue* v, std::string_view name, size_t expected) {
    // The returned span points into v and is valid only while v is alive.
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (auto e = failed(ort().GetTensorTypeAndShape(v, &info)))
      return std::unexpected(VadError{fmt::format("{} shape error: {}", name, e->message)});
    size_t count = 0;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    auto e1 = failed(ort().GetTensorShapeElementCount(info, &count));
    auto e2 = failed(ort().GetTensorElementType(info, &type));
    // Released before either error is looked at, so every path below is free of it.
    ort().ReleaseTensorTypeAndShapeInfo(info);
    if (e1 || e2) return std::unexpected(VadError{fmt::format("{} shape error: {}", name, (e1 ? e1 : e2)->message)});
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      return std::unexpected(VadError{fmt::format("{} shape error: not a float tensor", name)});
    // For a state, anything but 128 values is an error, which also keeps the copies into h and c
    // within bounds.
    if (expected ? count != expected : count == 0)
      return std::unexpected(VadError{
          fmt::format("{} shape error: {} values where {} were expected", name, count, expected ? expected : 1)});
    void* data = nullptr;
    if (auto e = failed(ort().GetTensorMutableData(v, &data))) return std::unexpected(*e);
    return std::span<const float>(static_cast<const float*>(data), count);
  }

  std::expected<float, VadError> run(std::span<const float, kVadWindow> window) override {
    // The runtime takes a non-const pointer, so the read-only window is copied into a local buffer
    // that lives until the run is over.
    std::array<float, kVadWindow> input{};
    std::copy(window.begin(), window.end(), input.begin());
    int64_t rate = kVadSampleRate;
    const int64_t input_shape[] = {1, int64_t(kVadWindow)};
    const int64_t rate_shape[] = {1};
    auto in = tensor(input.data(), sizeof input, input_shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!in) return std::unexpected(in.error());
    auto sr = tensor(&rate, sizeof rate, rate_shape, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    if (!sr) return std::unexpected(sr.error());
    // The state tensors view h and c directly, so each run reads what the last one stored.
    auto hv = tensor(h.data(), sizeof h, kStateShape.data(), 3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!hv) return std::unexpected(hv.error());
    auto cv = tensor(c.data(), sizeof c, kStateShape.data(), 3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!cv) return std::unexpected(cv.error());
    const char* input_names[] = {"input", "sr", "h", "c"};
    const OrtValue* inputs[] = {in->get(), sr->get(), hv->get(), cv->get()};
    // Only the outputs the model has are asked for; a missing one is reported by its name.
    std::array<const char*, 3> names{};
    // Positions are handed out in request order. A model without hn gets cn at 0 and output at 1,
    // with hn_at left at -1 and the third slot unused.
    size_t asked = 0;
    const int hn_at = has_hn ? int(asked++) : -1;
    if (has_hn) names[size_t(hn_at)] = "hn";
    const int cn_at = has_cn ? int(asked++) : -1;
    if (has_cn) names[size_t(cn_at)] = "cn";
    const int out_at = has_output ? int(asked++) : -1;
    if (has_output) names[size_t(out_at)] = "output";
    // Null entries make the runtime allocate the outputs itself, so new state never lands in h or
    // c while they are being read.
    std::array<OrtValue*, 3> raw{};
    if (auto e = failed(ort().Run(session, nullptr, input_names, inputs, 4, names.data(), asked, raw.data())))
      return std::unexpected(*e);
    // Takes ownership before the checks, so every return below frees the outputs. Unused slots
    // hold null, which unique_ptr does not pass to the deleter.
    std::array<Value, 3> outputs{Value(raw[0]), Value(raw[1]), Value(raw[2])};
    if (hn_at < 0) return std::unexpected(VadError{"Failed to get hn"});
    if (cn_at < 0) return std::unexpected(VadError{"Failed to get cn"});
    auto hn = values(outputs[size_t(hn_at)].get(), "hn", kStateValues);
    if (!hn) return std::unexpected(hn.error());
    auto cn = values(outputs[size_t(cn_at)].get(), "cn", kStateValues);
    if (!cn) return std::unexpected(cn.error());
    // Both states are checked before either is copied, so a bad cn cannot leave a new h beside an
    // old c.
    std::copy(hn->begin(), hn->end(), h.begin());
    std::copy(cn->begin(), cn->end(), c.begin());
    if (out_at < 0) return std::unexpected(VadError{"Failed to get output"});
    auto p = values(outputs[size_t(out_at)].get(), "output", 0);
    if (!p) return std::unexpected(p.error());
    // Index 0 exists because an expected count of 0 makes values reject an empty output.
    return (*p)[0];
  }
};

SileroVad::SileroVad(std::unique_ptr<Session> session, float threshold)
    : session_(std::move(session)), threshold_(threshold) {}
// Defined here, where Session is complete; the header only declares it, and unique_ptr cannot
// delete an incomplete type.
SileroVad::~SileroVad() = default;
SileroVad::SileroVad(SileroVad&&) noexcept = default;
SileroVad& SileroVad::operator=(SileroVad&&) noexcept = default;

std::expected<SileroVad, VadError> silero_vad_new(const std::filesystem::path& model_path, float threshold) {
  std::error_code ec;
  (void)std::filesystem::status(model_path, ec);
  // A lookup that fails for another reason, such as denied access, gives the same message as a
  // missing file.
  if (ec || !std::filesystem::exists(model_path, ec))
    return std::unexpected(VadError{fmt::format("Model path does not exist: {}", model_path.string())});
  auto env = ort_env();
  if (!env) return std::unexpected(env.error());
  auto s = std::make_unique<SileroVad::Session>();
  OrtSessionOptions* options = nullptr;
  if (auto e = failed(ort().CreateSessionOptions(&options))) return std::unexpected(*e);
  // Each step runs only if the ones before it succeeded. The first error is kept while control
  // still reaches the single release of the options.
  std::optional<VadError> e = failed(ort().SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL));
  if (!e) e = failed(ort().SetIntraOpNumThreads(options, 1));
  if (!e) e = failed(ort().SetInterOpNumThreads(options, 1));
  if (!e) e = failed(ort().CreateSession(*env, model_path.c_str(), options, &s->session));
  ort().ReleaseSessionOptions(options);
  if (e) return std::unexpected(*e);
  // From here on an early return destroys s, which releases the session already created.
  if (auto m = failed(ort().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &s->memory)))
    return std::unexpected(*m);
  OrtAllocator* allocator = nullptr;
  if (auto a = failed(ort().GetAllocatorWithDefaultOptions(&allocator))) return std::unexpected(*a);
  size_t count = 0;
  if (auto c = failed(ort().SessionGetOutputCount(s->session, &count))) return std::unexpected(*c);
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto n = failed(ort().SessionGetOutputName(s->session, i, allocator, &name))) return std::unexpected(*n);
    // This only views the allocator's string, so the comparisons must come before the string is
    // freed.
    const std::string_view n(name);
    s->has_output |= n == "output";
    s->has_hn |= n == "hn";
    s->has_cn |= n == "cn";
    (void)failed(ort().AllocatorFree(allocator, name));
  }
  return SileroVad(std::move(s), threshold);
}

// The detector must still own its session; one that has been moved from holds a null pointer here.
std::expected<SpeechDetection, VadError> silero_vad_detect_speech(SileroVad& vad, std::span<const float> samples) {
  return detect_speech(*vad.session_, vad.threshold_, samples);
}

}  // namespace ostrel::vad
