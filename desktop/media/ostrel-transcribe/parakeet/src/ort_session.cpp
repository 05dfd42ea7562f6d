/*
 * Wraps the ONNX Runtime C API so that callers get owned values and error results instead of raw
 * statuses. A caller builds input tensors over its own memory, runs a session, picks outputs by
 * name and copies their data out. Statuses from the calls that can fail pass through one
 * converter, which also frees them. The API table and the CPU memory description are made once and
 * shared by later calls.
 */
#include "ort_session.hpp"

#include <fmt/format.h>

#include <mutex>

namespace ostrel::transcribe::parakeet {

namespace {

// Declared without a body, so an element type that has no specialization below fails to build
// instead of reaching the runtime under a wrong type.
template <class T>
constexpr ONNXTensorElementDataType ort_element_of();
template <>
constexpr ONNXTensorElementDataType ort_element_of<float>() {
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
}
template <>
constexpr ONNXTensorElementDataType ort_element_of<int64_t>() {
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
}
template <>
constexpr ONNXTensorElementDataType ort_element_of<int32_t>() {
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
}

// Tensors are made over the caller's memory, described once.
ParakeetResult<const OrtMemoryInfo*> ort_cpu_memory() {
  static std::once_flag once;
  static OrtMemoryInfo* info = nullptr;
  static std::optional<ParakeetError> error;
  // The first call's outcome is kept: if the description can't be made, later calls return that
  // same error without trying again.
  std::call_once(once, [] { error = ort_failed(ort_api().CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &info)); });
  if (error) return std::unexpected(*error);
  return info;
}

}  // namespace

const OrtApi& ort_api() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return *api;
}

std::optional<ParakeetError> ort_failed(OrtStatus* status) {
  if (!status) return std::nullopt;
  // Code and message are read before the release below, because the message text belongs to the
  // status.
  ParakeetError e = ParakeetError::ort(int32_t(ort_api().GetErrorCode(status)), ort_api().GetErrorMessage(status));
  ort_api().ReleaseStatus(status);
  return e;
}

template <class T>
ParakeetResult<OrtValuePtr> ort_tensor(std::span<T> values, std::span<const int64_t> shape) {
  auto memory = ort_cpu_memory();
  if (!memory) return std::unexpected(memory.error());
  OrtValue* v = nullptr;
  // An empty tensor still needs a non-null address.
  static T empty_slot{};
  // The slot is static, so its address outlives the tensor. The byte length passed with it is 0.
  void* data = values.empty() ? static_cast<void*>(&empty_slot) : static_cast<void*>(values.data());
  // The length is in bytes while the shape counts elements: 20 floats are passed as 80 bytes.
  if (auto e = ort_failed(ort_api().CreateTensorWithDataAsOrtValue(*memory, data, values.size_bytes(), shape.data(),
                                                                   shape.size(), ort_element_of<std::remove_const_t<T>>(), &v)))
    return std::unexpected(*e);
  return OrtValuePtr(v);
}
// The template's body lives in this file, so other files can link only against the element types
// listed here. A new one needs a line here and an ort_element_of specialization.
template ParakeetResult<OrtValuePtr> ort_tensor<float>(std::span<float>, std::span<const int64_t>);
template ParakeetResult<OrtValuePtr> ort_tensor<int64_t>(std::span<int64_t>, std::span<const int64_t>);
template ParakeetResult<OrtValuePtr> ort_tensor<int32_t>(std::span<int32_t>, std::span<const int64_t>);

// Names and values are parallel lists. The returned pointer stays owned by this object, so it must
// not be used after the outputs are gone.
OrtValue* OrtOutputs::find(std::string_view name) const {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return values[i].get();
  return nullptr;
}

ParakeetSession::~ParakeetSession() {
  if (session) ort_api().ReleaseSession(session);
}

ParakeetResult<OrtOutputs> ParakeetSession::run(std::span<const char* const> input_names,
                                                std::span<const OrtValue* const> input_values) const {
  OrtOutputs out;
  for (const auto& o : outputs) out.names.push_back(o.name);
  std::vector<const char*> output_names;
  // The pointers refer into out.names, so that list must be complete first: growing it could move
  // the strings.
  for (const auto& name : out.names) output_names.push_back(name.c_str());
  // Null entries ask the runtime to allocate the outputs itself; the loop after the run takes
  // ownership of them.
  std::vector<OrtValue*> raw(output_names.size(), nullptr);
  // The input count comes from input_values, so input_names must hold at least as many entries, in
  // the same order.
  if (auto e = ort_failed(ort_api().Run(session, nullptr, input_names.data(), input_values.data(), input_values.size(),
                                        output_names.data(), output_names.size(), raw.data())))
    return std::unexpected(*e);
  for (OrtValue* v : raw) out.values.emplace_back(v);
  return out;
}

ParakeetResult<std::pair<std::vector<int64_t>, ONNXTensorElementDataType>> ort_tensor_shape(const OrtValue* value) {
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto e = ort_failed(ort_api().GetTensorTypeAndShape(value, &info))) return std::unexpected(*e);
  size_t rank = 0;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  // From here on the first error is kept and the remaining queries are skipped, so that the
  // release below is reached on failure too.
  std::optional<ParakeetError> e = ort_failed(ort_api().GetDimensionsCount(info, &rank));
  std::vector<int64_t> dims(rank);
  if (!e) e = ort_failed(ort_api().GetDimensions(info, dims.data(), rank));
  if (!e) e = ort_failed(ort_api().GetTensorElementType(info, &type));
  ort_api().ReleaseTensorTypeAndShapeInfo(info);
  if (e) return std::unexpected(*e);
  return std::pair{std::move(dims), type};
}

template <class T>
ParakeetResult<OwnedArray<T>> ort_read_array(const OrtValue* value, std::string_view name) {
  auto shape = ort_tensor_shape(value);
  if (!shape) return std::unexpected(shape.error());
  if (shape->second != ort_element_of<T>())
    return std::unexpected(ParakeetError::ort(ORT_INVALID_ARGUMENT,
                                              fmt::format("Output '{}' has element type {}, not the expected {}", name,
                                                          int(shape->second), int(ort_element_of<T>()))));
  // Starting at 1 gives a scalar, which has no dims, one element. Dims [2, 1, 3] give 6, and a
  // zero or negative dim gives 0, which skips the copy.
  size_t count = 1;
  for (int64_t d : shape->first) count *= size_t(std::max<int64_t>(d, 0));
  OwnedArray<T> out{std::move(shape->first), {}};
  if (count > 0) {
    void* data = nullptr;
    if (auto e = ort_failed(ort_api().GetTensorMutableData(const_cast<OrtValue*>(value), &data))) return std::unexpected(*e);
    const T* p = static_cast<const T*>(data);
    // Copied, so the result stays valid after the runtime's value is released.
    out.data.assign(p, p + count);
  }
  return out;
}
template ParakeetResult<OwnedArray<float>> ort_read_array<float>(const OrtValue*, std::string_view);
template ParakeetResult<OwnedArray<int64_t>> ort_read_array<int64_t>(const OrtValue*, std::string_view);

}  // namespace ostrel::transcribe::parakeet
