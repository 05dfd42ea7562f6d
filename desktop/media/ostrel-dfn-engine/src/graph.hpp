#pragma once
// The engine's own graph: values by index, nodes in file order (topologically sorted before
// use), attributes as read from the file.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/dfn_engine/engine.hpp"

namespace ostrel::dfn_engine {

struct Attr {
  enum Kind : uint8_t { Int, Float, String, Ints, Floats, TensorValue } kind = Int;
  int64_t i = 0;
  float f = 0.0f;
  std::string s;
  std::vector<int64_t> ints;
  std::vector<float> floats;
  Tensor t;
};

enum class Op : int {
  Unknown = -1, Add, Sub, Mul, Div, Relu, Sigmoid, Tanh, LeakyRelu, Neg, Sqrt, Exp, Abs, Clip, Identity, Constant,
  Reshape, Flatten, Squeeze, Unsqueeze, Transpose, Concat, Slice, Gather, Shape, Cast, MatMul, Gemm, Conv,
  ConvTranspose, Pad, BatchNormalization, ReduceSum, ReduceMax, ReduceMean, GRU
};
Op op_code(const std::string& op);

struct Node {
  std::string name, op;
  Op code = Op::Unknown;  // set when a plan is made; found from `op` otherwise
  std::vector<int> inputs;  // value indices; -1 for an omitted optional input
  std::vector<int> outputs;
  std::map<std::string, Attr> attrs;

  int64_t attr_i(const std::string& k, int64_t def) const;
  float attr_f(const std::string& k, float def) const;
  std::vector<int64_t> attr_ints(const std::string& k) const;
  const Attr* attr(const std::string& k) const;
};

// How a value's shape depends on the number of frames S, found by inferring at S = 1 and S = 2.
struct FrameAxis {
  int axis = -1;         // the one axis that grows with S; -1 when none
  int64_t overlap = 0;   // frames of the past the value repeats (a window before a convolution)
  int64_t per_frame = 1;  // how much the axis grows per frame (more than 1 when S is merged)
};

struct Graph {
  std::vector<std::string> value_names;
  std::map<int, Tensor> constants;  // initializers and folded values
  std::vector<Node> nodes;
  std::vector<int> file_inputs, file_outputs;  // the file's own lists
  std::vector<int> inputs, outputs;            // the selected ones
  std::map<int, std::vector<Dim>> facts;       // by value
  int opset = 13;

  // Filled by inference.
  std::vector<std::vector<int64_t>> shape1, shape2;  // by value; empty when unknown
  std::vector<FrameAxis> frames;
  std::vector<char> known;  // value computed in inference

  int value(const std::string& name);  // finds or adds
  std::optional<int> find(const std::string& name) const;
};

// Streaming decisions for one node.
struct NodeStream {
  bool stateful = false;
  int axis = -1;        // frame axis of the node's main input (Pad, Conv) 
  int64_t history = 0;  // frames kept (Pad, Conv)
};

MediaResult<Graph> read_onnx_graph(std::span<const uint8_t> bytes);

// What a node makes once from its constant inputs for every later run (weights packed for the
// way its products read them), shared by all streams of a plan.
struct Prepared {
  virtual ~Prepared() = default;
};
// Null when the node has nothing to prepare or its weights are not constant.
std::shared_ptr<const Prepared> prepare_node(const Node& node, std::span<const Tensor* const> constant_inputs);

// Runs one node. `stream` is null for a whole-sequence run (inference); otherwise the node's
// streaming decision with its memory (the kept frames, or a recurrent layer's hidden state).
// `prepared` is what prepare_node made for the node from the same constant inputs.
struct StreamSlot {
  const NodeStream* decision = nullptr;
  Tensor* memory = nullptr;
  const Prepared* prepared = nullptr;
};
MediaResult<void> run_node(const Node& node, std::span<const Tensor* const> in, std::span<Tensor> out,
                           const StreamSlot& stream);
// Fresh memory of a stateful node, given the shapes of its first input and first output at one
// frame and its constant inputs (null where not constant).
Tensor initial_memory(const Node& node, const NodeStream& decision, const std::vector<int64_t>& in0,
                      const std::vector<int64_t>& out0, std::span<const Tensor* const> constant_inputs);
bool supported_op(const std::string& op);

}  // namespace ostrel::dfn_engine
