#pragma once
// The ONNX Runtime C API as the Parakeet model uses it: the process's environment, errors as
// ParakeetError, owned values, and a session with the descriptions of its inputs and outputs.
#include <onnxruntime_c_api.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/transcribe/parakeet/inference.hpp"
#include "ostrel/transcribe/parakeet/model.hpp"

namespace ostrel::transcribe::parakeet {

const OrtApi& ort_api();
// The error of a failed status (the status released), nothing on success.
std::optional<ParakeetError> ort_failed(OrtStatus* status);

struct OrtValueFree {
  void operator()(OrtValue* v) const { ort_api().ReleaseValue(v); }
};
using OrtValuePtr = std::unique_ptr<OrtValue, OrtValueFree>;

// A tensor over `values` (which must outlive it).
template <class T>
ParakeetResult<OrtValuePtr> ort_tensor(std::span<T> values, std::span<const int64_t> shape);

// Named outputs of one run.
struct OrtOutputs {
  std::vector<std::string> names;
  std::vector<OrtValuePtr> values;
  // The value named `name`, or null.
  OrtValue* find(std::string_view name) const;
};

class ParakeetSession {
 public:
  ~ParakeetSession();
  OrtSession* session = nullptr;
  std::vector<TensorDescription> inputs;
  std::vector<TensorDescription> outputs;

  // Runs with the given inputs (by name, in order) and returns every output of the model.
  ParakeetResult<OrtOutputs> run(std::span<const char* const> input_names, std::span<const OrtValue* const> inputs) const;
};

// The dims and element type of a tensor value.
ParakeetResult<std::pair<std::vector<int64_t>, ONNXTensorElementDataType>> ort_tensor_shape(const OrtValue* value);
// A copy of a tensor value's data: Ort when its element type is not T.
template <class T>
ParakeetResult<OwnedArray<T>> ort_read_array(const OrtValue* value, std::string_view name);

}  // namespace ostrel::transcribe::parakeet
