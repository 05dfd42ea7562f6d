/*
 * Loads an ONNX file into an ONNX Runtime session and runs it on named float tensors, returning
 * the requested outputs in the order they were asked for. The C API is reached through one shared
 * function table, and status results go through a check that turns an error into an exception. The
 * constructor prepares the session and the memory description that each run then uses. Inputs are
 * lent to the library for the length of a run, while outputs are copied out, so results do not
 * depend on the session.
 */
#pragma once
// ONNX Runtime running a whole graph over a whole sequence: the reference the streaming engine is
// checked and measured against. Failures throw (tests and benchmarks only).
#include <onnxruntime_c_api.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/dfn_engine/tensor.hpp"

namespace ostrel::dfn_engine::testing {

inline const OrtApi& ort_api() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return *api;
}

// A null status means success. The message belongs to the status, so it is copied before the
// status is released.
inline void ort_check(OrtStatus* s) {
  if (!s) return;
  std::string m = ort_api().GetErrorMessage(s);
  ort_api().ReleaseStatus(s);
  throw std::runtime_error("ONNX Runtime: " + m);
}

class OrtReference {
 public:
  explicit OrtReference(const std::filesystem::path& model, int threads = 1) {
    // One environment is shared by all sessions and is not released, so it lives until the process
    // ends.
    static OrtEnv* env = [] {
      OrtEnv* e = nullptr;
      ort_check(ort_api().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "ostrel_dfn_reference", &e));
      return e;
    }();
    OrtSessionOptions* o = nullptr;
    ort_check(ort_api().CreateSessionOptions(&o));
    ort_check(ort_api().SetSessionGraphOptimizationLevel(o, ORT_ENABLE_ALL));
    ort_check(ort_api().SetIntraOpNumThreads(o, threads));
    ort_check(ort_api().SetInterOpNumThreads(o, 1));
    // The status is checked only after the options are released, so a model that fails to load
    // does not leak them.
    OrtStatus* s = ort_api().CreateSession(env, model.c_str(), o, &session_);
    ort_api().ReleaseSessionOptions(o);
    ort_check(s);
    ort_check(ort_api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_));
  }
  ~OrtReference() {
    if (session_) ort_api().ReleaseSession(session_);
    if (memory_) ort_api().ReleaseMemoryInfo(memory_);
  }
  // The object owns raw handles; a copy would release them a second time.
  OrtReference(const OrtReference&) = delete;
  OrtReference& operator=(const OrtReference&) = delete;

  // Taken by value because the API wants writable pointers. The values created below only borrow
  // these buffers and names, which must stay in place until Run returns.
  std::vector<Tensor> run(std::vector<std::pair<std::string, Tensor>> inputs, const std::vector<std::string>& outputs) {
    std::vector<OrtValue*> in;
    std::vector<const char*> in_names, out_names;
    for (auto& [name, t] : inputs) {
      OrtValue* v = nullptr;
      ort_check(ort_api().CreateTensorWithDataAsOrtValue(memory_, t.f.data(), t.f.size() * sizeof(float),
                                                         t.shape.data(), t.shape.size(),
                                                         ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v));
      in.push_back(v);
      in_names.push_back(name.c_str());
    }
    for (const auto& n : outputs) out_names.push_back(n.c_str());
    // Null entries tell ONNX Runtime to allocate the outputs itself; they are then ours to
    // release.
    std::vector<OrtValue*> out(outputs.size(), nullptr);
    OrtStatus* s = ort_api().Run(session_, nullptr, in_names.data(), in.data(), in.size(), out_names.data(),
                                 out_names.size(), out.data());
    // Released before the status is checked, so a failed run does not leak the inputs.
    for (OrtValue* v : in) ort_api().ReleaseValue(v);
    ort_check(s);
    std::vector<Tensor> result;
    for (OrtValue* v : out) {
      OrtTensorTypeAndShapeInfo* info = nullptr;
      ort_check(ort_api().GetTensorTypeAndShape(v, &info));
      size_t dims = 0;
      ort_check(ort_api().GetDimensionsCount(info, &dims));
      Tensor t;
      t.shape.resize(dims);
      ort_check(ort_api().GetDimensions(info, t.shape.data(), dims));
      ort_api().ReleaseTensorTypeAndShapeInfo(info);
      float* data = nullptr;
      ort_check(ort_api().GetTensorMutableData(v, reinterpret_cast<void**>(&data)));
      // Copied now, because releasing the value frees the buffer behind `data`.
      t.f.assign(data, data + element_count(t.shape));
      ort_api().ReleaseValue(v);
      result.push_back(std::move(t));
    }
    return result;
  }

 private:
  OrtSession* session_ = nullptr;
  OrtMemoryInfo* memory_ = nullptr;
};

}  // namespace ostrel::dfn_engine::testing
