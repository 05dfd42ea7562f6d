// The model's life: read, facts, inference at one and two frames, the streaming decisions,
// graph edits, folding, and the plan that runs one frame at a time.
#include "ostrel/dfn_engine/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <set>

#include "graph.hpp"

namespace ostrel::dfn_engine {

using sample::media_fail;

// ---- tensors and graph helpers ----

size_t element_count(const std::vector<int64_t>& shape) {
  size_t n = 1;
  // A negative size counts as 0, so {2, -1, 3} gives 0 instead of wrapping to a huge size_t. An
  // empty shape leaves the product at 1, which is why a rank-0 scalar has one element.
  for (int64_t d : shape) n *= size_t(std::max<int64_t>(d, 0));
  return n;
}

Tensor Tensor::zeros(std::vector<int64_t> shape, DType type) {
  Tensor t;
  t.type = type;
  t.shape = std::move(shape);
  // Just the buffer that matches the type is filled; the other stays empty, so code that reads a
  // tensor has to look at its type first.
  if (type == DType::F32)
    t.f.assign(element_count(t.shape), 0.0f);
  else
    t.i.assign(element_count(t.shape), 0);
  return t;
}

// The shape is left empty on purpose: rank 0 with one value in the float buffer.
Tensor Tensor::scalar(float v) { return Tensor{DType::F32, {}, {v}, {}}; }

Tensor Tensor::ints(std::vector<int64_t> values) {
  Tensor t;
  t.type = DType::I64;
  t.shape = {int64_t(values.size())};
  t.i = std::move(values);
  return t;
}

// Counted from the shape, not from either buffer, so it works for both types but relies on shape
// and buffer being kept in step.
size_t Tensor::size() const { return element_count(shape); }

// Sizes first, then the type: a float tensor of shape {1, 2, 32} reads "1,2,32,F32". It serves the
// error messages of a run.
std::string shape_text(const Tensor& t) {
  std::string s;
  for (int64_t d : t.shape) s += std::to_string(d) + ",";
  return s + (t.type == DType::F32 ? "F32" : "I64");
}

const Attr* Node::attr(const std::string& k) const {
  auto it = attrs.find(k);
  return it == attrs.end() ? nullptr : &it->second;
}
// The default applies when the attribute is absent. One that is present but of another kind gives
// its untouched integer field, since the kind is not checked here.
int64_t Node::attr_i(const std::string& k, int64_t def) const {
  const Attr* a = attr(k);
  return a ? a->i : def;
}
float Node::attr_f(const std::string& k, float def) const {
  const Attr* a = attr(k);
  return a ? a->f : def;
}
// An absent attribute and an empty list look the same to the caller; dfn_decide reads both as "use
// the operator's default".
std::vector<int64_t> Node::attr_ints(const std::string& k) const {
  const Attr* a = attr(k);
  return a ? a->ints : std::vector<int64_t>{};
}

// Names are appended and not removed here, so an index handed out earlier stays valid while the
// graph is edited.
int Graph::value(const std::string& name) {
  if (auto v = find(name)) return *v;
  value_names.push_back(name);
  return int(value_names.size() - 1);
}

// A linear scan that returns the first match. It is meant for setup; a run works with indices and
// does not look up names.
std::optional<int> Graph::find(const std::string& name) const {
  for (size_t k = 0; k < value_names.size(); ++k)
    if (value_names[k] == name) return int(k);
  return std::nullopt;
}

// ---- the plan ----

struct PlanNode {
  // Points into Plan::graph.nodes, so a step is valid only as long as its plan, and that node
  // vector must not grow once the steps exist.
  const Node* node = nullptr;
  NodeStream stream;
  int memory = -1;      // index of its memory
  bool steal = false;   // its first input is read last here: the node may take its storage
  std::shared_ptr<const Prepared> prepared;
};

// Shared as const between streams: what changes during a run lives in StreamState::Memory. Copying
// a Plan would leave the steps of the copy pointing at the nodes of the first one.
class Plan {
 public:
  Graph graph;  // owns the nodes
  std::vector<PlanNode> steps;
  std::vector<Tensor> initial_memories;
  std::vector<Tensor> constants;     // by value, type-empty when not constant
  std::vector<char> is_constant;     // by value
  std::vector<int> inputs, outputs;  // value indices
  std::vector<std::vector<int64_t>> input_shapes;
  size_t value_count = 0;
};

// Shapes at one frame, in the order of the selected inputs; run() demands exactly these.
std::vector<std::vector<int64_t>> plan_input_shapes(const Plan& plan) { return plan.input_shapes; }

struct StreamState::Memory {
  // Indexed by value. The tensors stay between runs so that their buffers can be reused, but their
  // contents carry no meaning from one frame to the next; what must survive is in `memories`.
  std::vector<Tensor> values;
  std::vector<const Tensor*> external;  // the caller's inputs of the current run
  std::vector<Tensor> memories;
  Tensor scratch;
};

// ---- analysis ----

namespace {

// Holds pointers into the nodes of the graph it was made from, so it must be made again after a
// node is added or the graph is copied.
struct Analysis {
  std::vector<const Node*> live;  // in order
  std::vector<char> depends;      // by value: computed from the inputs' values
  std::map<int, Tensor> ints1;    // I64 values at one frame
  std::vector<NodeStream> decisions;  // by live node
};

// Walks back from the selected outputs through the producers, then filters the node list so that
// file order is kept. A node that feeds no selected output is dropped, so an unsupported operator
// or an unselected input in such a branch does no harm.
MediaResult<std::vector<const Node*>> dfn_live_nodes(const Graph& g) {
  std::map<int, const Node*> producer;
  for (const Node& n : g.nodes)
    for (int o : n.outputs)
      if (o >= 0) producer[o] = &n;
  std::set<const Node*> need;
  std::vector<int> stack(g.outputs.begin(), g.outputs.end());
  std::set<int> seen;
  while (!stack.empty()) {
    const int v = stack.back();
    stack.pop_back();
    // A value can be reached by several paths, as with a skip connection; the set makes sure its
    // producer is expanded once.
    if (!seen.insert(v).second) continue;
    auto p = producer.find(v);
    // No producer means a graph input or a constant, where the walk ends. A value that should have
    // had a producer is reported later by dfn_infer.
    if (p == producer.end()) continue;
    need.insert(p->second);
    for (int i : p->second->inputs)
      if (i >= 0) stack.push_back(i);
  }
  std::vector<const Node*> live;
  for (const Node& n : g.nodes)
    if (need.contains(&n)) live.push_back(&n);
  return live;
}

// Puts the frame count in place of the symbolic sizes: {1, S, 32} at two frames becomes {1, 2,
// 32}.
std::vector<int64_t> dfn_fact_shape(const std::vector<Dim>& fact, int64_t frames) {
  std::vector<int64_t> s;
  for (const Dim& d : fact) s.push_back(d.symbol ? frames : d.value);
  return s;
}

// Runs the live nodes over whole sequences of `frames` frames of zeros, recording shapes.
MediaResult<void> dfn_infer(Graph& g, const std::vector<const Node*>& live, int64_t frames,
                            std::vector<std::vector<int64_t>>& shapes, std::map<int, Tensor>* ints) {
  // The nodes are really executed, on zeros, so shapes that are themselves computed, such as a
  // Reshape target built from Shape and Concat, come out right without separate shape rules for
  // the operators.
  std::vector<Tensor> values(g.value_names.size());
  std::vector<char> have(g.value_names.size(), 0);
  for (auto& [v, t] : g.constants) {
    values[size_t(v)] = t;
    have[size_t(v)] = 1;
  }
  for (int v : g.inputs) {
    auto f = g.facts.find(v);
    if (f == g.facts.end()) return media_fail(fmt::format("input {} has no shape", g.value_names[size_t(v)]));
    values[size_t(v)] = Tensor::zeros(dfn_fact_shape(f->second, frames));
    have[size_t(v)] = 1;
  }
  shapes.assign(g.value_names.size(), {});
  for (size_t v = 0; v < values.size(); ++v)
    if (have[v]) shapes[v] = values[v].shape;
  for (const Node* n : live) {
    std::vector<const Tensor*> in;
    for (int i : n->inputs) {
      if (i < 0) {
        in.push_back(nullptr);
        continue;
      }
      // Nodes run in list order, so a missing value means either an input of the file that was not
      // selected or a node placed before its producer. The two get different messages because they
      // are mended in different places.
      if (!have[size_t(i)]) {
        if (std::find(g.file_inputs.begin(), g.file_inputs.end(), i) != g.file_inputs.end())
          return media_fail(fmt::format("{} needs the input {}, which is not selected", n->name, g.value_names[size_t(i)]));
        return media_fail(fmt::format("{} reads {}, which nothing before it produces", n->name, g.value_names[size_t(i)]));
      }
      in.push_back(&values[size_t(i)]);
    }
    std::vector<Tensor> out(n->outputs.size());
    // An empty slot asks for a whole-sequence run: no decision, no memory and no prepared weights.
    auto r = run_node(*n, in, out, StreamSlot{});
    if (!r) return r;
    for (size_t k = 0; k < n->outputs.size(); ++k) {
      const int o = n->outputs[k];
      if (o < 0) continue;
      shapes[size_t(o)] = out[k].shape;
      // Copied before the move below empties out[k]. Constants are not recorded here, which is why
      // dfn_const_ints looks them up first.
      if (ints && out[k].type == DType::I64) (*ints)[o] = out[k];
      values[size_t(o)] = std::move(out[k]);
      have[size_t(o)] = 1;
    }
  }
  for (int v : g.outputs)
    if (!have[size_t(v)]) return media_fail(fmt::format("no node produces the output {}", g.value_names[size_t(v)]));
  return {};
}

// Compares the shapes at one and two frames and reads the growing axis as per_frame * S + overlap.
// Sizes 3 and 4 give per_frame 1 and overlap 2, a window with two past frames; sizes 32 and 64
// give per_frame 32 and overlap 0, frames merged with another axis.
MediaResult<FrameAxis> dfn_frame_axis(const Graph& g, size_t v) {
  const auto& a = g.shape1[v];
  const auto& b = g.shape2[v];
  FrameAxis f;
  if (a.size() != b.size())
    return media_fail(fmt::format("{} changes rank with the number of frames", g.value_names[v]));
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k] == b[k]) continue;
    if (f.axis >= 0) return media_fail(fmt::format("{} holds frames along more than one axis", g.value_names[v]));
    if (b[k] < a[k]) return media_fail(fmt::format("{} shrinks as frames are added", g.value_names[v]));
    f.axis = int(k);
    f.per_frame = b[k] - a[k];
    f.overlap = a[k] - f.per_frame;
    // Sizes 1 and 3 would give per_frame 2 and overlap -1, so the value holds less than its share
    // for the first frame and cannot be made one frame at a time.
    if (f.overlap < 0) return media_fail(fmt::format("{} drops frames", g.value_names[v]));
  }
  return f;
}

// The number of separate blocks that lie in front of the axis in row-major order; dfn_decide
// compares it across a reshape.
int64_t dfn_prod_before(const std::vector<int64_t>& s, int axis) {
  int64_t p = 1;
  for (int k = 0; k < axis; ++k) p *= s[size_t(k)];
  return p;
}

// ONNX operator sets differ in whether settings such as axes and pads are attributes or inputs, so
// both are tried. A connected input wins, first as a constant, then as the integers inferred at
// one frame. An input that is neither gives an empty list and does not fall back to the attribute.
std::vector<int64_t> dfn_const_ints(const Graph& g, const Analysis& an, const Node& n, size_t input,
                                    const std::string& attr) {
  if (n.inputs.size() > input && n.inputs[input] >= 0) {
    const int v = n.inputs[input];
    if (auto c = g.constants.find(v); c != g.constants.end())
      return c->second.type == DType::I64 ? c->second.i : std::vector<int64_t>(c->second.f.begin(), c->second.f.end());
    if (auto c = an.ints1.find(v); c != an.ints1.end()) return c->second.i;
    return {};
  }
  return n.attr_ints(attr);
}

// The streaming decision of one node, or why it cannot run frame by frame.
MediaResult<NodeStream> dfn_decide(const Graph& g, const Analysis& an, const Node& n) {
  const auto fail = [&](std::string why) { return media_fail(fmt::format("{} ({}) {}", n.name, n.op, why)); };
  const auto fa = [&](int v) { return v < 0 ? FrameAxis{} : g.frames[size_t(v)]; };
  const int x = n.inputs.empty() ? -1 : n.inputs[0];
  const FrameAxis fx = fa(x);
  NodeStream d;
  // Frames of the past (a window) only feed convolutions.
  for (size_t k = 0; k < n.inputs.size(); ++k) {
    const FrameAxis f = fa(n.inputs[k]);
    if (f.axis >= 0 && f.overlap > 0 && !(n.op == "Conv" && k == 0))
      return fail("reads frames of the past, which only a convolution can take");
  }
  // An operator whose inputs hold frames and whose output does not has mixed them.
  bool frames_in = false;
  for (int i : n.inputs)
    if (i >= 0 && fa(i).axis >= 0 && g.shape1[size_t(i)].size() > 0) frames_in = true;
  // Shape is exempt because it reads sizes, not frames, and integer outputs are exempt because
  // they hold such sizes. An output that nobody reads is also let through, such as the final
  // hidden state of a GRU whose sequence output is the one in use.
  if (frames_in && n.op != "Shape")
    for (int o : n.outputs)
      if (o >= 0 && fa(o).axis < 0 && !an.ints1.contains(o)) {
        bool used = std::find(g.outputs.begin(), g.outputs.end(), o) != g.outputs.end();
        for (const Node* m : an.live)
          for (int i : m->inputs) used = used || i == o;
        if (used) return fail("combines frames into a value that no longer has frames");
      }
  for (int o : n.outputs)
    if (o >= 0 && fa(o).axis >= 0 && fa(o).overlap > 0 && n.op != "Pad")
      return fail("gives frames of the past, which only a time padding may");
  const std::string& op = n.op;
  if (op == "Pad") {
    if (fx.axis < 0) return d;
    auto pads = dfn_const_ints(g, an, n, 1, "pads");
    const size_t r = g.shape1[size_t(x)].size();
    if (pads.size() != 2 * r) return fail("has paddings that are not constant");
    // ONNX lists the paddings before every axis, then those after. With rank 4 and frames on axis
    // 2 these are pads[2] and pads[6].
    const int64_t before = pads[size_t(fx.axis)], after = pads[size_t(fx.axis) + r];
    if (after != 0) return fail("pads after the frames: a streaming run cannot look ahead");
    if (before < 0) return fail("cuts frames");
    if (fx.per_frame != 1) return fail("pads an axis that merges frames");
    // The padding becomes a memory: instead of `before` zero frames the node supplies the last
    // `before` real ones, so the convolution after it gets its window. A Pad that touches other
    // axes only stays stateless.
    if (before > 0) d = NodeStream{true, fx.axis, before};
    return d;
  }
  if (op == "Conv" || op == "ConvTranspose") {
    if (n.inputs.size() > 1 && fa(n.inputs[1]).axis >= 0) return fail("takes weights that hold frames");
    if (fx.axis < 0) return d;
    const auto& s1 = g.shape1[size_t(x)];
    // The layout is batch, channels, frames, frequency, so frames must be on axis 2 and grow by
    // one per frame.
    if (s1.size() != 4 || fx.axis != 2 || fx.per_frame != 1)
      return fail("runs over an axis other than the frames of a 2-D input");
    const Tensor* w = nullptr;
    if (auto c = g.constants.find(n.inputs[1]); c != g.constants.end()) w = &c->second;
    auto k = n.attr_ints("kernel_shape");
    // kernel_shape may be left out in ONNX; the size over frames is then axis 2 of the weights, if
    // these are constant.
    const int64_t kh = !k.empty() ? k[0] : (w && w->rank() == 4 ? w->shape[2] : 1);
    auto st = n.attr_ints("strides");
    auto dl = n.attr_ints("dilations");
    auto p = n.attr_ints("pads");
    const int64_t sh = st.empty() ? 1 : st[0], dh = dl.empty() ? 1 : dl[0];
    // Four paddings run top, left, bottom, right, so p[0] lies before the frames and p[2] after
    // them.
    const int64_t ph0 = p.size() == 4 ? p[0] : 0, ph1 = p.size() == 4 ? p[2] : 0;
    if (sh != 1) return fail("steps over frames");
    if (op == "ConvTranspose") {
      if (kh != 1 || ph0 != 0 || ph1 != 0) return fail("spreads a frame over several frames");
      return d;
    }
    if (ph1 != 0) return fail("pads after the frames: a streaming run cannot look ahead");
    // A kernel of 3 frames with dilation 2 spans (3 - 1) * 2 + 1 = 5 frames, so it needs exactly 4
    // past ones. Fewer would shift the window into the future; more would give extra output
    // frames.
    const int64_t extent = (kh - 1) * dh + 1;
    if (fx.overlap + ph0 != extent - 1)
      return fail(fmt::format("sees {} frames of the past for a kernel over {} frames: it would look ahead",
                              fx.overlap + ph0, extent));
    // The past may come from a Pad before the node or from the node's own padding, but not partly
    // from both, because then two memories would each hold a piece of one window.
    if (fx.overlap > 0 && ph0 > 0) return fail("pads frames that a padding before it already keeps");
    // With its own padding the convolution keeps the history itself. When the window comes from a
    // Pad, that Pad holds the memory and the convolution stays stateless.
    if (ph0 > 0) d = NodeStream{true, 2, ph0};
    return d;
  }
  if (op == "GRU") {
    if (fx.axis < 0) return d;
    // Frames along the batch: each frame is a sequence of its own, nothing is kept.
    if (fx.axis == 1) return d;
    // Axis 0 is the sequence axis of an ONNX GRU, so frames there are the time steps and the
    // hidden state has to pass from one run to the next.
    if (fx.axis != 0 || fx.per_frame != 1) return fail("runs its recurrence over something other than frames");
    // The memory is built once, when the plan is made, so a start state that depends on the
    // inputs' values is not known in time. A constant one reaches initial_memory with the other
    // constant inputs.
    if (n.inputs.size() > 5 && n.inputs[5] >= 0 && an.depends[size_t(n.inputs[5])])
      return fail("starts from a state computed from the inputs");
    d.stateful = true;
    return d;
  }
  if (op == "MatMul" || op == "Gemm") {
    const int b = n.inputs.size() > 1 ? n.inputs[1] : -1;
    const auto ra = g.shape1[size_t(x)].size(), rb = b >= 0 ? g.shape1[size_t(b)].size() : 0;
    // A matrix product sums over the last axis of the left side and the second to last of the
    // right, or the sole axis of a 1-D right side. Frames on either would be added together; on
    // other axes they pass through.
    int ka = int(ra) - 1, kb = rb >= 2 ? int(rb) - 2 : 0;
    if (op == "Gemm") {
      // Transposing swaps the two axes of a Gemm operand, so the summed axis of A moves from 1 to
      // 0 and that of B from 0 to 1.
      ka = n.attr_i("transA", 0) ? 0 : 1;
      kb = n.attr_i("transB", 0) ? 1 : 0;
    }
    if (fx.axis >= 0 && fx.axis == ka) return fail("sums over frames");
    if (b >= 0 && fa(b).axis >= 0 && fa(b).axis == kb) return fail("sums over frames");
    return d;
  }
  if (op == "Concat") {
    const auto axis = n.attr_i("axis", 0);
    for (int i : n.inputs)
      if (i >= 0 && fa(i).axis >= 0) {
        const int64_t r = int64_t(g.shape1[size_t(i)].size());
        // Negative axes count from the end: -1 at rank 4 is axis 3. Joining along the frames would
        // make one run's output hold more than its own frame.
        if ((axis < 0 ? axis + r : axis) == fa(i).axis) return fail("joins along the frames");
      }
    return d;
  }
  if (op == "Slice" || op == "Gather" || op == "ReduceSum" || op == "ReduceMax" || op == "ReduceMean") {
    if (fx.axis < 0) return d;
    const int64_t r = int64_t(g.shape1[size_t(x)].size());
    std::vector<int64_t> axes;
    if (op == "Gather")
      axes = {n.attr_i("axis", 0)};
    else if (op == "Slice")
      axes = dfn_const_ints(g, an, n, 3, "axes");
    else
      axes = dfn_const_ints(g, an, n, 1, "axes");
    // A reduction without axes covers the whole tensor and so the frames too.
    if (axes.empty() && op != "Slice") return fail("reduces over the frames");
    // A Slice without axes works on the leading ones, as many as it has starts: two starts mean
    // axes 0 and 1.
    if (axes.empty()) {
      const auto starts = dfn_const_ints(g, an, n, 1, "starts");
      for (size_t k = 0; k < starts.size(); ++k) axes.push_back(int64_t(k));
    }
    for (int64_t a : axes)
      if ((a < 0 ? a + r : a) == fx.axis) return fail("works along the frames");
    return d;
  }
  if (op == "Reshape" || op == "Flatten" || op == "Squeeze" || op == "Unsqueeze") {
    const int o = n.outputs[0];
    if (fx.axis < 0 || o < 0) return d;
    const FrameAxis fo = fa(o);
    if (fo.axis < 0) return fail("combines frames into a value that no longer has frames");
    // The same number of blocks in front of the frame axis means frames keep their place in
    // memory. {1, 64, S, 32} to {64, S, 32} has 64 on both sides and passes; {1, 64, S, 32} to {S,
    // 2048} has 64 against 1 and would mix channels with frames.
    if (dfn_prod_before(g.shape1[size_t(x)], fx.axis) != dfn_prod_before(g.shape1[size_t(o)], fo.axis) ||
        dfn_prod_before(g.shape2[size_t(x)], fx.axis) != dfn_prod_before(g.shape2[size_t(o)], fo.axis))
      return fail("reorders values across frames");
    return d;
  }
  return d;
}

MediaResult<Analysis> dfn_analyse(Graph& g) {
  Analysis an;
  auto live = dfn_live_nodes(g);
  if (!live) return std::unexpected(live.error());
  an.live = std::move(*live);
  // Checked before inference, which runs the nodes, so that an operator without a kernel is named
  // here.
  for (const Node* n : an.live)
    if (!supported_op(n->op)) return media_fail(fmt::format("{}: the operator {} is not run by this engine", n->name, n->op));
  if (auto r = dfn_infer(g, an.live, 1, g.shape1, &an.ints1); !r) return std::unexpected(r.error());
  // The integers of this pass are not kept: a run has one frame, so those of the first pass are
  // the ones that count.
  if (auto r = dfn_infer(g, an.live, 2, g.shape2, nullptr); !r) return std::unexpected(r.error());
  g.frames.assign(g.value_names.size(), FrameAxis{});
  for (size_t v = 0; v < g.value_names.size(); ++v) {
    // Scalars have an empty shape, and so do values that were not inferred; both keep the default
    // of no frame axis.
    if (g.shape1[v].empty() && g.shape2[v].empty()) continue;
    auto f = dfn_frame_axis(g, v);
    if (!f) return std::unexpected(f.error());
    g.frames[v] = *f;
  }
  an.depends.assign(g.value_names.size(), 0);
  for (int v : g.inputs) an.depends[size_t(v)] = 1;
  for (const Node* n : an.live) {
    bool dep = false;
    for (int i : n->inputs) dep = dep || (i >= 0 && an.depends[size_t(i)]);
    // Sizes do not change with the inputs' values. Cutting the dependency here lets into_plan fold
    // whole chains such as Shape, Gather, Concat into constants.
    if (n->op == "Shape") dep = false;
    for (int o : n->outputs)
      if (o >= 0) an.depends[size_t(o)] = dep;
  }
  for (int v : g.outputs)
    if (g.frames[size_t(v)].axis >= 0 && g.frames[size_t(v)].overlap > 0)
      return media_fail(fmt::format("the output {} repeats frames of the past", g.value_names[size_t(v)]));
  return an;
}

}  // namespace

// ---- Model ----

Model::Model() = default;
// Defined here because Graph is a complete type only after graph.hpp, and destroying the
// unique_ptr needs that.
Model::~Model() = default;
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;

MediaResult<Model> Model::read(std::span<const uint8_t> bytes) {
  auto g = read_onnx_graph(bytes);
  if (!g) return std::unexpected(g.error());
  Model m;
  m.g_ = std::make_unique<Graph>(std::move(*g));
  return m;
}

std::vector<std::string> Model::input_names() const {
  std::vector<std::string> out;
  for (int v : g_->file_inputs) out.push_back(g_->value_names[size_t(v)]);
  return out;
}

std::vector<std::string> Model::output_names() const {
  std::vector<std::string> out;
  for (int v : g_->file_outputs) out.push_back(g_->value_names[size_t(v)]);
  return out;
}

MediaResult<void> Model::set_input_fact(size_t index, std::vector<Dim> shape) {
  if (index >= g_->file_inputs.size())
    return media_fail(fmt::format("the model has {} inputs, not {}", g_->file_inputs.size(), index + 1));
  for (const Dim& d : shape)
    if (!d.symbol && d.value < 0) return media_fail("an input size below 0");
  g_->facts[g_->file_inputs[index]] = std::move(shape);
  // A new shape can change the frame axes and with them the decisions, so into_typed,
  // into_streaming and optimize have to run again. Selecting inputs or outputs has the same
  // effect.
  typed_ = streaming_ = optimized_ = false;
  return {};
}

MediaResult<void> Model::select_inputs(const std::vector<std::string>& names) {
  std::vector<int> sel;
  for (const auto& n : names) {
    auto v = g_->find(n);
    if (!v || std::find(g_->file_inputs.begin(), g_->file_inputs.end(), *v) == g_->file_inputs.end())
      return media_fail(fmt::format("the model has no input {}", n));
    sel.push_back(*v);
  }
  g_->inputs = std::move(sel);
  typed_ = streaming_ = optimized_ = false;
  return {};
}

MediaResult<void> Model::select_outputs(const std::vector<std::string>& names) {
  std::vector<int> sel;
  for (const auto& n : names) {
    auto v = g_->find(n);
    // Unlike inputs, outputs may be inner values of the graph, which allows a model to be cut
    // short: nodes past the chosen value are then no longer live.
    if (!v) return media_fail(fmt::format("the model has no value {}", n));
    sel.push_back(*v);
  }
  g_->outputs = std::move(sel);
  typed_ = streaming_ = optimized_ = false;
  return {};
}

MediaResult<void> Model::into_typed() {
  for (int v : g_->inputs)
    if (!g_->facts.contains(v)) return media_fail(fmt::format("input {} has no shape", g_->value_names[size_t(v)]));
  auto an = dfn_analyse(*g_);
  if (!an) return std::unexpected(an.error());
  typed_ = true;
  return {};
}

MediaResult<void> Model::into_streaming() {
  if (!typed_) return media_fail("the model must be typed before streaming");
  auto an = dfn_analyse(*g_);
  if (!an) return std::unexpected(an.error());
  // The decisions are checked and thrown away. into_plan makes them again on its own copy of the
  // graph, because an Analysis points into the graph it was made from.
  for (const Node* n : an->live) {
    auto d = dfn_decide(*g_, *an, *n);
    if (!d) return std::unexpected(d.error());
  }
  streaming_ = true;
  return {};
}

std::vector<std::string> Model::outputs() const {
  std::vector<std::string> out;
  for (int v : g_->outputs) out.push_back(g_->value_names[size_t(v)]);
  return out;
}

MediaResult<void> Model::add_reduce(const std::string& name, Reduction kind, const std::string& input,
                                    std::vector<int64_t> axes) {
  auto in = g_->find(input);
  if (!in) return media_fail(fmt::format("the model has no value {}", input));
  if (g_->find(name)) return media_fail(fmt::format("the model already has a value {}", name));
  Node n;
  n.name = name;
  n.op = kind == Reduction::Max ? "ReduceMax" : "ReduceSum";
  n.inputs = {*in};
  n.outputs = {g_->value(name)};
  Attr a;
  a.kind = Attr::Ints;
  a.ints = std::move(axes);
  n.attrs["axes"] = a;
  Attr keep;
  keep.i = 1;
  // Keeping the reduced axes at size 1 preserves the rank, so the frame axis stays at the same
  // index and the result can still be broadcast.
  n.attrs["keepdims"] = keep;
  // Appending keeps the list in running order when the input is made by a node already there. The
  // node stays dead until set_outputs selects something that depends on it.
  g_->nodes.push_back(std::move(n));
  // The typed and streaming flags stay set, so edits can follow into_streaming directly; optimize
  // analyses the edited graph as a whole.
  optimized_ = false;
  return {};
}

MediaResult<void> Model::add_const(const std::string& name, Tensor value) {
  if (g_->find(name)) return media_fail(fmt::format("the model already has a value {}", name));
  g_->constants[g_->value(name)] = std::move(value);
  return {};
}

MediaResult<void> Model::add_mul(const std::string& name, const std::string& a, const std::string& b) {
  auto va = g_->find(a), vb = g_->find(b);
  if (!va || !vb) return media_fail(fmt::format("the model has no value {} or {}", a, b));
  if (g_->find(name)) return media_fail(fmt::format("the model already has a value {}", name));
  Node n;
  n.name = name;
  n.op = "Mul";
  n.inputs = {*va, *vb};
  n.outputs = {g_->value(name)};
  g_->nodes.push_back(std::move(n));
  optimized_ = false;
  return {};
}

MediaResult<void> Model::set_outputs(const std::vector<std::string>& names) {
  std::vector<int> sel;
  for (const auto& n : names) {
    auto v = g_->find(n);
    if (!v) return media_fail(fmt::format("the model has no value {}", n));
    sel.push_back(*v);
  }
  // Without outputs no node would be live, and the plan would be empty.
  if (sel.empty()) return media_fail("a model needs an output");
  g_->outputs = std::move(sel);
  optimized_ = false;
  return {};
}

MediaResult<void> Model::optimize() {
  if (!streaming_) return media_fail("the model must be streaming before it is optimised");
  // Edits may have added nodes: check them like the rest.
  auto an = dfn_analyse(*g_);
  if (!an) return std::unexpected(an.error());
  for (const Node* n : an->live) {
    auto d = dfn_decide(*g_, *an, *n);
    if (!d) return std::unexpected(d.error());
  }
  optimized_ = true;
  return {};
}

MediaResult<std::shared_ptr<const Plan>> Model::into_plan() {
  if (!optimized_) {
    if (auto r = optimize(); !r) return std::unexpected(r.error());
  }
  auto plan = std::make_shared<Plan>();
  // A copy, so later edits of the model do not reach plans already made.
  plan->graph = *g_;
  Graph& g = plan->graph;
  // The in-place test below looks at `code`, so it must be set before the steps are formed.
  for (Node& n : g.nodes) n.code = op_code(n.op);
  // Analysed again on the copy, so that the node pointers stored in the steps refer to nodes the
  // plan owns.
  auto an = dfn_analyse(g);
  if (!an) return std::unexpected(an.error());
  plan->value_count = g.value_names.size();
  plan->constants.assign(plan->value_count, Tensor{});
  plan->is_constant.assign(plan->value_count, 0);
  for (auto& [v, t] : g.constants) {
    plan->constants[size_t(v)] = t;
    plan->is_constant[size_t(v)] = 1;
  }
  plan->inputs = g.inputs;
  plan->outputs = g.outputs;
  for (int v : g.inputs) plan->input_shapes.push_back(g.shape1[size_t(v)]);
  // Fold what does not depend on the inputs' values; the frame count of a run is always 1.
  for (const Node* n : an->live) {
    auto d = dfn_decide(g, *an, *n);
    if (!d) return std::unexpected(d.error());
    bool foldable = !d->stateful;
    for (int i : n->inputs) foldable = foldable && (i < 0 || !an->depends[size_t(i)]);
    // The input of Shape usually does depend on the inputs, which the loop above rejects, but its
    // answer is fixed by the one-frame shape.
    if (n->op == "Shape") foldable = true;
    if (foldable) {
      std::vector<Tensor> out(n->outputs.size());
      if (n->op == "Shape") {
        // The input of a Shape may exist only during a run, so a tensor of zeros with its
        // one-frame shape stands in; its values do not matter.
        Tensor probe;
        probe.shape = g.shape1[size_t(n->inputs[0])];
        const Tensor* p = &probe;
        probe.f.assign(element_count(probe.shape), 0.0f);
        if (auto r = run_node(*n, std::span<const Tensor* const>(&p, 1), out, StreamSlot{}); !r)
          return std::unexpected(r.error());
      } else {
        std::vector<const Tensor*> in;
        // These inputs are constants by now: whatever did not depend on the inputs was folded
        // earlier in this loop, since nodes come in running order.
        for (int i : n->inputs) in.push_back(i < 0 ? nullptr : &plan->constants[size_t(i)]);
        if (auto r = run_node(*n, in, out, StreamSlot{}); !r) return std::unexpected(r.error());
      }
      for (size_t k = 0; k < n->outputs.size(); ++k)
        if (n->outputs[k] >= 0) {
          plan->constants[size_t(n->outputs[k])] = std::move(out[k]);
          plan->is_constant[size_t(n->outputs[k])] = 1;
        }
      continue;
    }
    PlanNode step{n, *d, -1};
    std::vector<const Tensor*> cin;
    // Folded values count as constants here as well. Inputs known only during a run stay null, and
    // their positions are kept.
    for (int i : n->inputs) cin.push_back(i >= 0 && plan->is_constant[size_t(i)] ? &plan->constants[size_t(i)] : nullptr);
    step.prepared = prepare_node(*n, cin);
    if (d->stateful) {
      const int o = n->outputs.empty() ? -1 : n->outputs[0];
      // The index is taken before the push, so it names the entry added next. Each stream copies
      // this list and then changes its own copy.
      step.memory = int(plan->initial_memories.size());
      plan->initial_memories.push_back(initial_memory(*n, *d, g.shape1[size_t(n->inputs[0])],
                                                      o >= 0 ? g.shape1[size_t(o)] : std::vector<int64_t>{}, cin));
    }
    plan->steps.push_back(step);
  }
  // Shape-only and element-wise operators may work in the storage of an input read last by them.
  for (size_t k = 0; k < plan->steps.size(); ++k) {
    const Node& n = *plan->steps[k].node;
    static const std::set<Op> in_place = {Op::Reshape, Op::Flatten, Op::Squeeze, Op::Unsqueeze, Op::Identity,
                                          Op::Relu,    Op::Sigmoid, Op::Tanh,    Op::LeakyRelu, Op::Neg,
                                          Op::Sqrt,    Op::Exp,     Op::Abs,       Op::Transpose};
    if (!in_place.contains(n.code) || n.inputs.empty() || n.inputs[0] < 0) continue;
    const int v = n.inputs[0];
    // Storage may not be taken from a constant, which other streams share, from an input, which
    // belongs to the caller, or from an output, which is still to be returned. A node that reads
    // the value twice would lose its second operand.
    if (plan->is_constant[size_t(v)] || std::count(plan->inputs.begin(), plan->inputs.end(), v) ||
        std::count(plan->outputs.begin(), plan->outputs.end(), v) || std::count(n.inputs.begin(), n.inputs.end(), v) > 1)
      continue;
    bool later = false;
    for (size_t j = k + 1; j < plan->steps.size() && !later; ++j)
      for (int i : plan->steps[j].node->inputs) later = later || i == v;
    // Steps run in order, so a value that no later step reads is finished once this one has run.
    plan->steps[k].steal = !later;
  }
  return std::shared_ptr<const Plan>(std::move(plan));
}

// The index counts selected inputs, not those of the file. A fact {1, S, 32} reads "1,S,32,F32";
// an input without one gives "?".
std::string Model::input_fact_text(size_t selected_index) const {
  if (selected_index >= g_->inputs.size()) return "";
  auto f = g_->facts.find(g_->inputs[selected_index]);
  if (f == g_->facts.end()) return "?";
  std::string s;
  for (const Dim& d : f->second) s += (d.symbol ? std::string("S") : std::to_string(d.value)) + ",";
  return s + "F32";
}

// ---- StreamState ----

StreamState::StreamState(std::shared_ptr<const Plan> plan) : plan_(std::move(plan)), mem_(std::make_unique<Memory>()) {
  reset();
}
// Copies the memories, so both streams continue from the same point and then go separate ways. The
// plan itself is shared.
StreamState::StreamState(const StreamState& o) : plan_(o.plan_), mem_(std::make_unique<Memory>(*o.mem_)) {}
StreamState& StreamState::operator=(const StreamState& o) {
  if (this != &o) {
    plan_ = o.plan_;
    mem_ = std::make_unique<Memory>(*o.mem_);
  }
  return *this;
}
StreamState::StreamState(StreamState&&) noexcept = default;
StreamState& StreamState::operator=(StreamState&&) noexcept = default;
StreamState::~StreamState() = default;

// Puts the stream back at its first frame: kept frames and hidden states return to their initial
// values. The dropped value buffers are built up again by the next run.
void StreamState::reset() {
  mem_->values.assign(plan_->value_count, Tensor{});
  mem_->memories = plan_->initial_memories;
}

MediaResult<std::vector<Tensor>> StreamState::run(std::span<const Tensor> inputs) {
  std::vector<const Tensor*> ptrs;
  for (const Tensor& t : inputs) ptrs.push_back(&t);
  return run(ptrs);
}

MediaResult<std::vector<Tensor>> StreamState::run(std::span<const Tensor* const> inputs) {
  const Plan& p = *plan_;
  if (inputs.size() != p.inputs.size())
    return media_fail(fmt::format("the network takes {} inputs, not {}", p.inputs.size(), inputs.size()));
  auto& values = mem_->values;
  auto& ext = mem_->external;
  // Cleared at the start of a run, so pointers to the previous call's inputs are not read again.
  ext.assign(p.value_count, nullptr);
  for (size_t k = 0; k < inputs.size(); ++k) {
    const Tensor& t = *inputs[k];
    // Exactly one frame per call is accepted, because the folded constants and the memories were
    // worked out for that size.
    if (t.type != DType::F32 || t.shape != p.input_shapes[k])
      return media_fail(fmt::format("input {} has shape {}, not {}", p.graph.value_names[size_t(p.inputs[k])],
                                    shape_text(t), shape_text(Tensor::zeros(p.input_shapes[k]))));
    ext[size_t(p.inputs[k])] = &t;
  }
  std::vector<const Tensor*> in;
  std::vector<Tensor> out;
  for (const PlanNode& step : p.steps) {
    const Node& n = *step.node;
    in.clear();
    // The order matters: constants come from the plan, inputs straight from the caller without a
    // copy, and the rest from what earlier steps left in `values`.
    for (int i : n.inputs)
      in.push_back(i < 0                         ? nullptr
                   : p.is_constant[size_t(i)]    ? &p.constants[size_t(i)]
                   : ext[size_t(i)]              ? ext[size_t(i)]
                                                 : &values[size_t(i)]);
    out.resize(n.outputs.size());
    // The buffer of the previous frame goes to the node as its output, so that a buffer of the
    // right size need not be allocated again. What is in it is stale.
    for (size_t k = 0; k < n.outputs.size(); ++k)
      if (n.outputs[k] >= 0) out[k] = std::move(values[size_t(n.outputs[k])]);  // reuse its storage
    if (step.steal && !out.empty()) {
      out[0] = std::move(values[size_t(n.inputs[0])]);
      // The move emptied the tensor that in[0] pointed to, so the pointer has to follow it. Input
      // and output are now one tensor, which the kernels of the in_place operators must cope with.
      in[0] = &out[0];
    }
    // A decision in the slot is what marks a streaming run; inference passes none. The memory
    // belongs to this stream, the prepared weights to the plan.
    StreamSlot slot{&step.stream, step.memory >= 0 ? &mem_->memories[size_t(step.memory)] : nullptr,
                    step.prepared.get()};
    if (auto r = run_node(n, in, out, slot); !r) return std::unexpected(r.error());
    for (size_t k = 0; k < n.outputs.size(); ++k)
      if (n.outputs[k] >= 0) values[size_t(n.outputs[k])] = std::move(out[k]);
  }
  std::vector<Tensor> result;
  for (size_t k = 0; k < p.outputs.size(); ++k) {
    const int v = p.outputs[k];
    // A value listed twice as an output is copied both times, since moving it out for the first
    // would leave the second empty. One listed once can be moved.
    const bool again = std::count(p.outputs.begin(), p.outputs.begin() + long(k), v) > 0 ||
                       std::count(p.outputs.begin() + long(k) + 1, p.outputs.end(), v) > 0;
    // Constants are copied because the plan is shared and const, inputs because the caller owns
    // them.
    if (p.is_constant[size_t(v)])
      result.push_back(p.constants[size_t(v)]);
    else if (ext[size_t(v)])
      result.push_back(*ext[size_t(v)]);
    else if (again)
      result.push_back(values[size_t(v)]);
    else
      result.push_back(std::move(values[size_t(v)]));
  }
  return result;
}

}  // namespace ostrel::dfn_engine
