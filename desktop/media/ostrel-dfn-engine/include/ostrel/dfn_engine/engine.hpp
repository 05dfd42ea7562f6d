#pragma once
// A small ONNX inference engine that runs a network one frame at a time. A model is read from
// its bytes (ONNX's protobuf classes), its inputs get shapes in which one axis is the symbol "S"
// (frames), and the graph is checked for streaming: each operator either works frame by frame,
// or keeps explicit state between runs (the frames a causal convolution or a time padding needs
// from the past, a recurrent layer's hidden state). Operators that would look ahead in time or
// mix frames in any other way are refused. The resulting plan is immutable and shared; each
// `StreamState` holds one stream's memory and is copied with it.
//
// Operators: Add Sub Mul Div Relu Sigmoid Tanh LeakyRelu Neg Sqrt Exp Abs Clip, Identity,
// Constant, Reshape Flatten Squeeze Unsqueeze Transpose Concat Slice Gather Shape Cast,
// MatMul Gemm, Conv ConvTranspose (2-D), Pad (constant), BatchNormalization,
// ReduceSum ReduceMax ReduceMean, GRU (forward).
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ostrel/dfn_engine/tensor.hpp"
#include "ostrel/sample/error.hpp"

namespace ostrel::dfn_engine {

using sample::MediaResult;

// One entry of an input's shape: a size, or the frame symbol.
struct Dim {
  int64_t value = 0;
  bool symbol = false;
  static Dim frames() { return {0, true}; }
};
inline Dim dim(int64_t v) { return {v, false}; }

struct Graph;
class Plan;

enum class Reduction : uint8_t { Max, Sum };

class Model {
 public:
  Model();
  ~Model();
  Model(Model&&) noexcept;
  Model& operator=(Model&&) noexcept;

  // An empty buffer or damaged protobuf is an error, as is an initializer of an element type
  // the engine does not hold or kept outside the file.
  static MediaResult<Model> read(std::span<const uint8_t> bytes);

  // The names of the file's own inputs and outputs, in its order.
  std::vector<std::string> input_names() const;
  std::vector<std::string> output_names() const;

  // F32 input number `index` of the file's list with this shape.
  MediaResult<void> set_input_fact(size_t index, std::vector<Dim> shape);
  // Which inputs are fed, and in which order; the same for outputs.
  MediaResult<void> select_inputs(const std::vector<std::string>& names);
  MediaResult<void> select_outputs(const std::vector<std::string>& names);

  // Infers every shape (at 1 and 2 frames) and checks the operators.
  MediaResult<void> into_typed();
  // Decides, per operator, what it keeps between frames; refuses graphs that look ahead.
  MediaResult<void> into_streaming();

  // Graph edits on a typed model.
  std::vector<std::string> outputs() const;
  MediaResult<void> add_reduce(const std::string& name, Reduction kind, const std::string& input,
                               std::vector<int64_t> axes);
  MediaResult<void> add_const(const std::string& name, Tensor value);
  MediaResult<void> add_mul(const std::string& name, const std::string& a, const std::string& b);
  MediaResult<void> set_outputs(const std::vector<std::string>& names);

  // Folds everything that does not depend on the inputs' values (shape arithmetic, constants).
  MediaResult<void> optimize();
  MediaResult<std::shared_ptr<const Plan>> into_plan();

  // The input's shape as "1,1,S,32,F32".
  std::string input_fact_text(size_t selected_index) const;

 private:
  std::unique_ptr<Graph> g_;
  bool typed_ = false, streaming_ = false, optimized_ = false;
};

// One stream through a plan: the operators' memory of earlier frames.
class StreamState {
 public:
  explicit StreamState(std::shared_ptr<const Plan> plan);
  StreamState(const StreamState&);
  StreamState& operator=(const StreamState&);
  StreamState(StreamState&&) noexcept;
  StreamState& operator=(StreamState&&) noexcept;
  ~StreamState();

  // One frame of each selected input (the symbol taken as 1); the selected outputs.
  MediaResult<std::vector<Tensor>> run(std::span<const Tensor> inputs);
  MediaResult<std::vector<Tensor>> run(std::span<const Tensor* const> inputs);
  // Back to the state before the first frame.
  void reset();
  const Plan& plan() const { return *plan_; }

 private:
  struct Memory;
  std::shared_ptr<const Plan> plan_;
  std::unique_ptr<Memory> mem_;
};

// The shapes of the plan's selected inputs for one frame.
std::vector<std::vector<int64_t>> plan_input_shapes(const Plan& plan);

}  // namespace ostrel::dfn_engine
