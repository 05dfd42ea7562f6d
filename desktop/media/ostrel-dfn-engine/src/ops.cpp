// The operators. Each works on a whole sequence when it runs without a streaming slot (shape
// inference runs graphs this way), and on one frame with its kept memory when it has one.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <functional>
#include <numeric>
#include <map>
#include <set>

#include "graph.hpp"
#include "kernels.hpp"

namespace ostrel::dfn_engine {

namespace {

using sample::media_fail;
using Shape = std::vector<int64_t>;

// Puts the node's name and operator before the message, so that an error from a large graph points
// at one node.
std::unexpected<sample::MediaError> dfn_fail(const Node& n, std::string what) {
  return media_fail(fmt::format("{} ({}): {}", n.name, n.op, what));
}

std::string dfn_shape_str(const Shape& s) {
  std::string out = "[";
  for (size_t k = 0; k < s.size(); ++k) out += (k ? "," : "") + std::to_string(s[k]);
  return out + "]";
}

// Row-major strides in elements: [2,3,4] gives [12,4,1]. The last stride stays 1, and an empty
// shape gives an empty list.
std::vector<int64_t> dfn_strides(const Shape& s) {
  std::vector<int64_t> st(s.size(), 1);
  for (size_t k = s.size(); k-- > 1;) st[k - 1] = st[k] * s[k];
  return st;
}

// Shapes are assigned only when they change, so that a tensor refilled every frame keeps its
// storage.
void dfn_resize(Tensor& t, DType type) {
  t.type = type;
  const size_t n = element_count(t.shape);
  if (type == DType::F32) {
    // Only the vector that matches the type holds values; the other is emptied. resize and clear
    // both keep the capacity already allocated, which is what lets a tensor be refilled without a
    // new allocation.
    t.f.resize(n);
    t.i.clear();
  } else {
    t.i.resize(n);
    t.f.clear();
  }
}

// Existing values are not cleared, so after this call a tensor may still hold those of an earlier
// frame. Callers have to write every element or use dfn_zero.
void dfn_set_shape(Tensor& t, const Shape& shape, DType type) {
  if (t.shape != shape) t.shape = shape;
  dfn_resize(t, type);
}

// The sizes are compared in place before anything is assigned, so an unchanged shape given as a
// braced list costs no temporary vector.
void dfn_set_shape(Tensor& t, std::initializer_list<int64_t> shape, DType type) {
  if (!std::equal(t.shape.begin(), t.shape.end(), shape.begin(), shape.end())) t.shape.assign(shape);
  dfn_resize(t, type);
}

void dfn_zero(Tensor& t, const Shape& shape) {
  dfn_set_shape(t, shape, DType::F32);
  std::fill(t.f.begin(), t.f.end(), 0.0f);
}

void dfn_zero(Tensor& t, std::initializer_list<int64_t> shape) {
  dfn_set_shape(t, shape, DType::F32);
  std::fill(t.f.begin(), t.f.end(), 0.0f);
}

// A value read as a list of integers (axes, shapes, paddings).
MediaResult<std::vector<int64_t>> dfn_ints(const Node& n, const Tensor* t, const char* what) {
  if (!t) return dfn_fail(n, fmt::format("{} is missing", what));
  if (t->type == DType::I64) return t->i;
  std::vector<int64_t> out;
  // Float values are truncated toward zero.
  for (float v : t->f) out.push_back(int64_t(v));
  return out;
}

// Accepts -rank to rank - 1 and returns the axis counted from the front: -1 in rank 4 becomes 3.
// Nothing is valid for rank 0.
MediaResult<int64_t> dfn_axis(const Node& n, int64_t axis, size_t rank) {
  const int64_t r = int64_t(rank);
  if (axis < -r || axis >= r)
    return std::unexpected(dfn_fail(n, fmt::format("axis {} is outside rank {}", axis, rank)).error());
  return axis < 0 ? axis + r : axis;
}

// Shapes are aligned at their last axis, and missing leading axes count as 1. [4,1,5] with [3,1]
// gives [4,3,5]; two sizes that differ are an error unless one of them is 1.
MediaResult<Shape> dfn_broadcast(const Node& n, const Shape& a, const Shape& b) {
  Shape out(std::max(a.size(), b.size()));
  for (size_t k = 0; k < out.size(); ++k) {
    const int64_t da = k < out.size() - a.size() ? 1 : a[k - (out.size() - a.size())];
    const int64_t db = k < out.size() - b.size() ? 1 : b[k - (out.size() - b.size())];
    if (da != db && da != 1 && db != 1)
      return std::unexpected(
          dfn_fail(n, fmt::format("shapes {} and {} do not broadcast", dfn_shape_str(a), dfn_shape_str(b))).error());
    out[k] = da == 1 ? db : da;
  }
  return out;
}

// Strides of `s` seen as `out` under broadcasting (0 on broadcast axes).
std::vector<int64_t> dfn_bstrides(const Shape& s, const Shape& out) {
  // A stride of 0 makes a repeated axis reread the same element. [3,1] seen as [4,3,5] gives
  // [0,1,0]: the missing first axis and the axis of size 1 do not move the position.
  std::vector<int64_t> st(out.size(), 0);
  const auto own = dfn_strides(s);
  const size_t off = out.size() - s.size();
  for (size_t k = 0; k < s.size(); ++k) st[k + off] = s[k] == 1 ? 0 : own[k];
  return st;
}

// Equal shapes and a single value on either side take plain loops; other shapes go through the
// index walk at the end. `out` must already have the size of `so`.
template <class T, class F>
void dfn_binary_loop(const std::vector<T>& a, const Shape& sa, const std::vector<T>& b, const Shape& sb,
                     std::vector<T>& out, const Shape& so, F f) {
  const size_t n = element_count(so);
  if (sa == so && sb == so) {
    for (size_t k = 0; k < n; ++k) out[k] = f(a[k], b[k]);
    return;
  }
  if (sa == so && b.size() == 1) {
    for (size_t k = 0; k < n; ++k) out[k] = f(a[k], b[0]);
    return;
  }
  if (sb == so && a.size() == 1) {
    for (size_t k = 0; k < n; ++k) out[k] = f(a[0], b[k]);
    return;
  }
  const auto ta = dfn_bstrides(sa, so), tb = dfn_bstrides(sb, so);
  const size_t r = so.size();
  std::vector<int64_t> idx(r, 0);
  int64_t ia = 0, ib = 0;
  for (size_t k = 0; k < n; ++k) {
    out[k] = f(a[size_t(ia)], b[size_t(ib)]);
    // Counts idx up from the last axis like an odometer. An axis that wraps takes back what it
    // added, so ia and ib follow without being recomputed. For a shape [3] seen as [2,3] the
    // strides are [0,1] and ia runs 0, 1, 2, 0, 1, 2.
    for (size_t d = r; d-- > 0;) {
      ++idx[d];
      ia += ta[d];
      ib += tb[d];
      if (idx[d] < so[d]) break;
      ia -= ta[d] * so[d];
      ib -= tb[d] * so[d];
      idx[d] = 0;
    }
  }
}

// Two I64 operands give an I64 result and two F32 operands an F32 one; a mixed pair is refused
// instead of converted. The integer path serves shape arithmetic as well as data.
MediaResult<void> dfn_binary(const Node& n, const Tensor& a, const Tensor& b, Tensor& out) {
  auto so = dfn_broadcast(n, a.shape, b.shape);
  if (!so) return std::unexpected(so.error());
  // n.code is used when it has been set; otherwise the operator's name is looked up in the table
  // of op_code. The other operators that need the code do the same.
  const Op c = n.code != Op::Unknown ? n.code : op_code(n.op);
  if (a.type == DType::I64 && b.type == DType::I64) {
    dfn_set_shape(out, *so, DType::I64);
    std::function<int64_t(int64_t, int64_t)> f;
    if (c == Op::Add) f = [](int64_t x, int64_t y) { return x + y; };
    if (c == Op::Sub) f = [](int64_t x, int64_t y) { return x - y; };
    if (c == Op::Mul) f = [](int64_t x, int64_t y) { return x * y; };
    // Integer division by zero is undefined in C++, so it yields 0 here. Other quotients truncate
    // toward zero: -7 / 2 is -3. The float path below divides by the IEEE rules instead.
    if (c == Op::Div) f = [](int64_t x, int64_t y) { return y == 0 ? 0 : x / y; };
    dfn_binary_loop(a.i, a.shape, b.i, b.shape, out.i, out.shape, f);
    return {};
  }
  if (a.type != b.type) return dfn_fail(n, "operands of different element types");
  Tensor tmp;
  // If the output is one of the operands, resizing or writing it could destroy values still to be
  // read, above all when broadcasting rereads them. The result then goes to tmp and is moved into
  // place at the end.
  Tensor& o = (&out == &a || &out == &b) ? tmp : out;
  dfn_set_shape(o, *so, DType::F32);
  if (c == Op::Add) dfn_binary_loop(a.f, a.shape, b.f, b.shape, o.f, o.shape, std::plus<float>());
  if (c == Op::Sub) dfn_binary_loop(a.f, a.shape, b.f, b.shape, o.f, o.shape, std::minus<float>());
  if (c == Op::Mul) dfn_binary_loop(a.f, a.shape, b.f, b.shape, o.f, o.shape, std::multiplies<float>());
  if (c == Op::Div) dfn_binary_loop(a.f, a.shape, b.f, b.shape, o.f, o.shape, std::divides<float>());
  if (&o == &tmp) out = std::move(tmp);
  return {};
}


// For F32 values the output may be the input itself: the shape is unchanged and element k is read
// before it is written. The relu, sigmoid and tanh kernels allow the same.
MediaResult<void> dfn_unary(const Node& n, std::span<const Tensor* const> in, Tensor& out) {
  const Tensor& x = *in[0];
  if (x.type != DType::F32) {
    // Neg and Abs are the two operators here that also accept integers; the others refuse them.
    if (n.op == "Neg" || n.op == "Abs") {
      dfn_set_shape(out, x.shape, DType::I64);
      for (size_t k = 0; k < x.i.size(); ++k) out.i[k] = n.op == "Neg" ? -x.i[k] : std::abs(x.i[k]);
      return {};
    }
    return dfn_fail(n, "needs f32 values");
  }
  dfn_set_shape(out, x.shape, DType::F32);
  const size_t len = x.f.size();
  const float* s = x.f.data();
  float* d = out.f.data();
  const Op c = n.code != Op::Unknown ? n.code : op_code(n.op);
  if (c == Op::Relu)
    kernels::relu(d, s, len);
  else if (c == Op::Sigmoid)
    kernels::sigmoid(d, s, len);
  else if (c == Op::Tanh)
    kernels::tanh(d, s, len);
  else if (c == Op::Neg)
    for (size_t k = 0; k < len; ++k) d[k] = -s[k];
  else if (c == Op::Sqrt)
    for (size_t k = 0; k < len; ++k) d[k] = std::sqrt(s[k]);
  else if (c == Op::Exp)
    for (size_t k = 0; k < len; ++k) d[k] = std::exp(s[k]);
  else if (c == Op::Abs)
    for (size_t k = 0; k < len; ++k) d[k] = std::abs(s[k]);
  else if (c == Op::LeakyRelu) {
    const float alpha = n.attr_f("alpha", 0.01f);
    for (size_t k = 0; k < len; ++k) d[k] = s[k] < 0.0f ? s[k] * alpha : s[k];
  } else if (c == Op::Clip) {
    float lo = n.attr_f("min", -INFINITY), hi = n.attr_f("max", INFINITY);
    // A bound given as an input replaces the one from the attribute, and a bound in neither place
    // stays infinite. If lo is above hi the result is hi, because the min is applied last.
    if (in.size() > 1 && in[1] && !in[1]->f.empty()) lo = in[1]->f[0];
    if (in.size() > 2 && in[2] && !in[2]->f.empty()) hi = in[2]->f[0];
    for (size_t k = 0; k < len; ++k) d[k] = std::min(hi, std::max(lo, s[k]));
  }
  return {};
}

// Copies `src` into `dst` placed at `offset` along every axis (same rank; parts outside are cut).
void dfn_place(const Tensor& src, Tensor& dst, const std::vector<int64_t>& offset) {
  const size_t r = src.shape.size();
  if (element_count(src.shape) == 0) return;
  const auto ss = dfn_strides(src.shape), ds = dfn_strides(dst.shape);
  std::vector<int64_t> idx(r, 0);
  // Values move in runs along the last axis, one memcpy per run, while the index walk covers the
  // axes before it.
  const int64_t inner = src.shape[r - 1];
  const size_t rows = element_count(src.shape) / size_t(inner);
  for (size_t row = 0; row < rows; ++row) {
    bool inside = true;
    int64_t dpos = 0, spos = 0;
    for (size_t d = 0; d + 1 < r; ++d) {
      const int64_t o = idx[d] + offset[d];
      // The positions of a run outside dst are still computed but not used, because `inside` stops
      // the copy. This holds for negative offsets, which cut the front, as well as for rows past
      // the end.
      if (o < 0 || o >= dst.shape[d]) inside = false;
      dpos += o * ds[d];
      spos += idx[d] * ss[d];
    }
    const int64_t off = offset[r - 1];
    // Cuts the run to what fits. With off = -2, inner = 5 and 10 columns in dst, k0 is 2 and k1 is
    // 5, so source values 2 to 4 land in columns 0 to 2.
    const int64_t k0 = std::max<int64_t>(0, -off), k1 = std::min<int64_t>(inner, dst.shape[r - 1] - off);
    if (inside && k1 > k0) {
      if (src.type == DType::F32)
        std::memcpy(dst.f.data() + dpos + off + k0, src.f.data() + spos + k0, size_t(k1 - k0) * sizeof(float));
      else
        std::memcpy(dst.i.data() + dpos + off + k0, src.i.data() + spos + k0, size_t(k1 - k0) * sizeof(int64_t));
    }
    for (size_t d = r - 1; d-- > 0;) {
      if (++idx[d] < src.shape[d]) break;
      idx[d] = 0;
    }
  }
}

// `a` then `b` along `axis`.
Tensor dfn_concat2(const Tensor& a, const Tensor& b, size_t axis) {
  Shape s = a.shape;
  s[axis] += b.shape[axis];
  Tensor out;
  dfn_set_shape(out, s, a.type);
  std::vector<int64_t> off(s.size(), 0);
  dfn_place(a, out, off);
  // The second tensor starts where the first ends along `axis`; together they cover all of `out`,
  // whose contents were not cleared.
  off[axis] = a.shape[axis];
  dfn_place(b, out, off);
  return out;
}

// Appends the frames of `x` to the kept frames `memory` along `axis` into `out` (their shapes
// agree on the other axes), then keeps the last frames of `out` in `memory`, as many as it
// held. Reuses the storage of both.
template <class T>
void dfn_window_values(const std::vector<T>& x, std::vector<T>& memory, std::vector<T>& out, size_t outer,
                       size_t kept, size_t added) {
  for (size_t o = 0; o < outer; ++o) {
    T* dst = out.data() + o * (kept + added);
    std::copy_n(memory.data() + o * kept, kept, dst);
    std::copy_n(x.data() + o * added, added, dst + kept);
  }
  // The last `kept` values of each block begin `added` values into it. With frames 7 and 8 kept
  // and 9 added, out is 7, 8, 9 and memory becomes 8, 9. This also holds when more frames arrive
  // than are kept: one kept and three added leaves the last of the three.
  for (size_t o = 0; o < outer; ++o) std::copy_n(out.data() + o * (kept + added) + added, kept, memory.data() + o * kept);
}

// Axes before `axis` become repeated blocks, and those after it are folded into the size of a
// frame, so kept and added count values, not frames. The shape of memory does not change, which
// keeps the history the same length from call to call.
void dfn_window(const Tensor& x, Tensor& memory, size_t axis, Tensor& out) {
  const size_t outer = element_count(Shape(x.shape.begin(), x.shape.begin() + long(axis)));
  const size_t inner = element_count(Shape(x.shape.begin() + long(axis) + 1, x.shape.end()));
  const size_t kept = size_t(memory.shape[axis]) * inner, added = size_t(x.shape[axis]) * inner;
  Shape s = x.shape;
  s[axis] += memory.shape[axis];
  dfn_set_shape(out, std::move(s), x.type);
  if (x.type == DType::F32)
    dfn_window_values(x.f, memory.f, out.f, outer, kept, added);
  else
    dfn_window_values(x.i, memory.i, out.i, outer, kept, added);
}

// Without a stateful slot the whole padding is written into out. With one, the padding before the
// time axis is replaced by frames from earlier calls, and padding on the other axes is still
// applied to the new frame.
MediaResult<void> dfn_pad(const Node& n, std::span<const Tensor* const> in, Tensor& out, const StreamSlot& st) {
  const Tensor& x = *in[0];
  if (auto mode = n.attr("mode"); mode && mode->s != "constant") return dfn_fail(n, "only constant padding is run");
  std::vector<int64_t> pads;
  float value = n.attr_f("value", 0.0f);
  // The amounts come from the second input when there is one and from the attribute otherwise. A
  // constant given as the third input replaces the `value` attribute.
  if (in.size() > 1 && in[1]) {
    auto p = dfn_ints(n, in[1], "pads");
    if (!p) return std::unexpected(p.error());
    pads = *p;
    if (in.size() > 2 && in[2] && !in[2]->f.empty()) value = in[2]->f[0];
    if (in.size() > 3 && in[3]) return dfn_fail(n, "padding of selected axes is not run");
  } else {
    pads = n.attr_ints("pads");
  }
  const size_t r = x.rank();
  // pads holds the amounts before every axis and then those after every axis, so axis d uses
  // pads[d] and pads[d + r].
  if (pads.size() != 2 * r) return dfn_fail(n, "pads do not match the rank");
  const bool stream = st.decision && st.decision->stateful;
  // The kept frames fill this place. Leaving the amount in would put constant rows between the
  // history and the new frame.
  if (stream) pads[size_t(st.decision->axis)] = 0;
  Shape s(r);
  std::vector<int64_t> off(r);
  bool padding = false;
  for (size_t d = 0; d < r; ++d) {
    // Negative amounts are allowed and crop the axis: size 5 with pads -1 and -2 leaves 2.
    // dfn_place then receives a negative offset and cuts the front.
    s[d] = x.shape[d] + pads[d] + pads[d + r];
    off[d] = pads[d];
    padding = padding || pads[d] != 0 || pads[d + r] != 0;
    if (s[d] < 0) return dfn_fail(n, "padding removes more than the axis holds");
  }
  // A time padding alone puts the frame after the kept ones as it is.
  thread_local Tensor padded_frame;
  const Tensor* frame = &x;
  // When streaming, the padded frame is only a step on the way to the window, so it lives in a
  // buffer that this thread reuses. Otherwise it is the result itself.
  Tensor& padded = stream ? padded_frame : out;
  // A run without a slot has to come through here even when all amounts are zero, since this is
  // where x is copied into out.
  if (padding || !stream) {
    dfn_set_shape(padded, s, x.type);
    if (x.type == DType::F32)
      std::fill(padded.f.begin(), padded.f.end(), value);
    else
      std::fill(padded.i.begin(), padded.i.end(), int64_t(value));
    dfn_place(x, padded, off);
    frame = &padded;
  }
  if (!stream) return {};
  // With a history of 2 and one new frame, out has 3 frames along the axis and memory moves on by
  // one frame.
  dfn_window(*frame, *st.memory, size_t(st.decision->axis), out);
  return {};
}

// A 1-D convolution uses only the width fields. The height fields keep these defaults, a kernel
// and stride of 1 with no padding, so the loops can treat it as an image of height 1.
struct ConvGeometry {
  int64_t kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1, ph0 = 0, pw0 = 0, ph1 = 0, pw1 = 0, group = 1;
  int64_t oph = 0, opw = 0;  // output padding (transposed)
};

// Turns the attributes into one set of numbers and refuses what the loops do not implement. It
// reads only the node, the weights' shape and the rank, which is why prepare_node can call it
// before any input is known.
MediaResult<ConvGeometry> dfn_conv_geometry(const Node& n, const Tensor& w, size_t rank) {
  if (rank != 4 && rank != 3) return std::unexpected(dfn_fail(n, "only 1-D and 2-D convolutions are run").error());
  if (auto a = n.attr("auto_pad"); a && a->s != "NOTSET" && a->s != "VALID" && !a->s.empty())
    return std::unexpected(dfn_fail(n, "automatic padding is not run").error());
  const bool two = rank == 4;
  ConvGeometry g;
  auto k = n.attr_ints("kernel_shape");
  // Without a kernel_shape attribute the sizes come from the weights, whose axes after the first
  // two are the kernel's.
  if (k.empty()) k.assign(w.shape.begin() + 2, w.shape.end());
  auto s = n.attr_ints("strides");
  auto d = n.attr_ints("dilations");
  auto p = n.attr_ints("pads");
  auto op = n.attr_ints("output_padding");
  const size_t sp = two ? 2 : 1;
  // An absent list is accepted and keeps its defaults; a list that is present must have one entry
  // per spatial axis, and pads two.
  if (k.size() != sp || (!s.empty() && s.size() != sp) || (!d.empty() && d.size() != sp) ||
      (!p.empty() && p.size() != 2 * sp) || (!op.empty() && op.size() != sp) || w.rank() != rank)
    return std::unexpected(dfn_fail(n, "kernel, stride, dilation or padding does not match the rank").error());
  if (two) {
    g.kh = k[0], g.kw = k[1];
    if (!s.empty()) g.sh = s[0], g.sw = s[1];
    if (!d.empty()) g.dh = d[0], g.dw = d[1];
    // ONNX lists the padding before each axis first and then the padding after each, so for 2-D
    // the order is top, left, bottom, right.
    if (!p.empty()) g.ph0 = p[0], g.pw0 = p[1], g.ph1 = p[2], g.pw1 = p[3];
    if (!op.empty()) g.oph = op[0], g.opw = op[1];
  } else {
    g.kw = k[0];
    if (!s.empty()) g.sw = s[0];
    if (!d.empty()) g.dw = d[0];
    if (!p.empty()) g.pw0 = p[0], g.pw1 = p[1];
    if (!op.empty()) g.opw = op[0];
  }
  g.group = n.attr_i("group", 1);
  // Strides and the group count are used as divisors later, so zero has to be refused here.
  if (g.group < 1 || g.sh < 1 || g.sw < 1 || g.dh < 1 || g.dw < 1)
    return std::unexpected(dfn_fail(n, "invalid group, stride or dilation").error());
  if (n.attrs.contains("output_shape")) return std::unexpected(dfn_fail(n, "output_shape is not run").error());
  return g;
}

// A convolution's geometry, read once from its attributes and weights.
struct ConvPrepared final : Prepared {
  ConvGeometry geometry;
  // Compared with the input's rank before the geometry is used; on a mismatch the operator works
  // the geometry out again from the node.
  size_t rank = 0;
};

// Output rows start from the bias (or zero); the products add to them.
void dfn_conv_start(Tensor& o, const Tensor* b, int64_t N, int64_t OC, int64_t plane) {
  for (int64_t nn = 0; nn < N; ++nn)
    for (int64_t oc = 0; oc < OC; ++oc) {
      // plane is the number of values in one output channel, so row is the start of that channel's
      // whole plane and the fill covers all of it.
      float* row = o.f.data() + (nn * OC + oc) * plane;
      std::fill(row, row + plane, b ? b->f[size_t(oc)] : 0.0f);
    }
}

// x [N, C, H, W] (rank 3 seen with H = 1).
MediaResult<void> dfn_conv(const Node& n, std::span<const Tensor* const> in, Tensor& out, const StreamSlot& st) {
  if (in.size() < 2 || !in[1]) return dfn_fail(n, "no weights");
  const Tensor* xp = in[0];
  const Tensor& w = *in[1];
  const Tensor* b = in.size() > 2 ? in[2] : nullptr;
  if (xp->type != DType::F32 || w.type != DType::F32) return dfn_fail(n, "needs f32 values");
  ConvGeometry g;
  // dynamic_cast gives null both for a null pointer and for another kind of preparation, so a node
  // that was not prepared falls through to reading its attributes.
  if (const auto* cp = dynamic_cast<const ConvPrepared*>(st.prepared); cp && cp->rank == xp->rank()) {
    g = cp->geometry;
  } else {
    auto geo = dfn_conv_geometry(n, w, xp->rank());
    if (!geo) return std::unexpected(geo.error());
    g = *geo;
  }
  const bool two = xp->rank() == 4;
  thread_local Tensor window;
  if (st.decision && st.decision->stateful) {
    // The kept frames stand where the padding before the frames would be.
    dfn_window(*xp, *st.memory, 2, window);
    xp = &window;
    // The window now contains the frames that this padding stood for, so keeping it would count
    // them twice. With 2 kept frames, 1 new one and a kernel of height 3, H is 3 and OH is 1: one
    // output frame per call.
    g.ph0 = 0;
  }
  const Tensor& x = *xp;
  const int64_t N = x.shape[0], C = x.shape[1], H = two ? x.shape[2] : 1, W = x.shape[two ? 3 : 2];
  // Weights are [output channels, input channels per group, kernel sizes], which is why the second
  // axis is compared with C / group and not with C.
  const int64_t OC = w.shape[0], ICg = w.shape[1];
  if (C % g.group || OC % g.group || ICg != C / g.group)
    return dfn_fail(n, fmt::format("{} input channels do not fit weights {} in {} groups", C, dfn_shape_str(w.shape),
                                   g.group));
  if (b && int64_t(b->f.size()) != OC) return dfn_fail(n, "bias does not match the output channels");
  // The dilated kernel spans (kh - 1) * dh + 1 rows. For the width formula below, W = 32 with 1
  // column of padding on each side, kw = 3 and a stride of 2 gives (34 - 3) / 2 + 1 = 16.
  const int64_t OH = (H + g.ph0 + g.ph1 - ((g.kh - 1) * g.dh + 1)) / g.sh + 1;
  const int64_t OW = (W + g.pw0 + g.pw1 - ((g.kw - 1) * g.dw + 1)) / g.sw + 1;
  // The sizes are also compared directly because division truncates toward zero: one column short
  // at stride 2 gives -1 / 2 + 1 = 1, which would look like a valid output.
  if (OH < 1 || OW < 1 || H + g.ph0 + g.ph1 < (g.kh - 1) * g.dh + 1 || W + g.pw0 + g.pw1 < (g.kw - 1) * g.dw + 1)
    return dfn_fail(n, "the input is smaller than the kernel");
  Tensor tmp;
  Tensor& o = (&out == xp) ? tmp : out;
  if (two)
    dfn_set_shape(o, {N, OC, OH, OW}, DType::F32);
  else
    dfn_set_shape(o, {N, OC, OW}, DType::F32);
  // Has to come before any of the paths below: they all add to the output, and dfn_set_shape may
  // have left an earlier frame's values in it.
  dfn_conv_start(o, b, N, OC, OH * OW);
  const int64_t OCg = OC / g.group;
  const int64_t taps = g.kh * g.kw, plane = OH * OW;
  // Five paths compute the same sum, tried in this order: one channel per group, a 1 x 1 kernel as
  // a matrix product, a kernel that covers the whole window as a matrix product, a product with
  // the input rearranged into columns, and tap by tap for small groups.
  const bool pointwise =
      g.kh == 1 && g.kw == 1 && g.sh == 1 && g.sw == 1 && g.ph0 == 0 && g.ph1 == 0 && g.pw0 == 0 && g.pw1 == 0;
  thread_local std::vector<float> cols;
  if (OCg == 1 && ICg == 1 && !pointwise) {
    // One channel per group: each pair of output and kernel rows for all channels at once.
    for (int64_t nn = 0; nn < N; ++nn)
      for (int64_t oh = 0; oh < OH; ++oh)
        for (int64_t kh = 0; kh < g.kh; ++kh) {
          // Output row oh and kernel row kh meet at this input row. A row in the padding would
          // contribute only zeros, so it is skipped.
          const int64_t ih = oh * g.sh + kh * g.dh - g.ph0;
          if (ih < 0 || ih >= H) continue;
          kernels::depthwise_row(o.f.data() + nn * OC * plane + oh * OW, x.f.data() + nn * C * H * W + ih * W,
                                 w.f.data() + kh * g.kw, size_t(C), size_t(plane), size_t(H * W), size_t(taps),
                                 size_t(W), size_t(OW), size_t(g.kw), size_t(g.sw), size_t(g.dw), ptrdiff_t(g.pw0));
        }
    if (&o == &tmp) out = std::move(tmp);
    return {};
  }
  for (int64_t nn = 0; nn < N; ++nn) {
    for (int64_t gi = 0; gi < g.group; ++gi) {
      const float* xg = x.f.data() + (nn * C + gi * ICg) * H * W;
      float* og = o.f.data() + (nn * OC + gi * OCg) * plane;
      // The weights of a group are contiguous: OCg outputs, each with ICg input channels of `taps`
      // values. With 8 outputs, 16 inputs, 2 groups and 3 taps, group 1 starts at 4 * 8 * 3 = 96.
      const float* wg = w.f.data() + gi * OCg * ICg * taps;
      if (pointwise) {
        // out[oc, p] = sum_ic w[oc, ic] x[ic, p]
        kernels::gemm_acc(og, wg, xg, size_t(OCg), size_t(ICg), size_t(H * W), size_t(ICg), size_t(H * W),
                          size_t(H * W));
        continue;
      }
      // Each condition matters. A single output row with H equal to kh and no dilation pairs
      // kernel row kh with input row kh, and a width of 1 without stride or padding makes each
      // output column read its own input column. The input can then be multiplied where it lies,
      // with no copy.
      if (OCg * ICg >= 4 && OH == 1 && H == g.kh && g.dh == 1 && g.ph0 == 0 && g.kw == 1 && g.sw == 1 &&
          g.pw0 == 0 && OW == W) {
        // A kernel over the whole window of frames and one band: the input rows [ic, kh] are
        // already the columns of taps.
        kernels::gemm_acc(og, wg, xg, size_t(OCg), size_t(ICg * taps), size_t(plane), size_t(ICg * taps),
                          size_t(W), size_t(plane));
        continue;
      }
      if (OCg * ICg >= 4) {
        // The group's input laid out as one column of taps per output position (zero outside),
        // so that the weights [oc, ic kh kw] multiply it in one product.
        cols.resize(size_t(ICg * taps * plane));
        // col moves on by one row of the matrix per tap, in the order ic, kh, kw. This has to be
        // the order of the weights in memory, because gemm_acc pairs row p of this matrix with
        // weight p.
        float* col = cols.data();
        for (int64_t ic = 0; ic < ICg; ++ic)
          for (int64_t kh = 0; kh < g.kh; ++kh)
            for (int64_t kw = 0; kw < g.kw; ++kw, col += plane)
              for (int64_t oh = 0; oh < OH; ++oh) {
                float* crow = col + oh * OW;
                const int64_t ih = oh * g.sh + kh * g.dh - g.ph0;
                if (ih < 0 || ih >= H) {
                  // The buffer is reused between calls, so places in the padding must be written
                  // as zeros explicitly.
                  std::fill(crow, crow + OW, 0.0f);
                  continue;
                }
                const float* xr = xg + (ic * H + ih) * W;
                const int64_t shift = kw * g.dw - g.pw0;
                if (g.sw == 1) {
                  // Output columns before ow0 and from ow1 on read outside the input. With W = OW
                  // = 5 and shift = -1, ow0 is 1 and ow1 is 5: one zero, then input columns 0 to
                  // 3. Clamping ow1 from below by ow0 keeps the copied run from having a negative
                  // length.
                  const int64_t ow0 = std::clamp<int64_t>(-shift, 0, OW), ow1 = std::clamp<int64_t>(W - shift, ow0, OW);
                  std::fill(crow, crow + ow0, 0.0f);
                  std::copy(xr + ow0 + shift, xr + ow1 + shift, crow + ow0);
                  std::fill(crow + ow1, crow + OW, 0.0f);
                  continue;
                }
                for (int64_t ow = 0; ow < OW; ++ow) {
                  const int64_t iw = ow * g.sw + shift;
                  // With a stride above 1 the input columns are not contiguous, so each one is
                  // tested and picked by itself.
                  crow[ow] = iw >= 0 && iw < W ? xr[iw] : 0.0f;
                }
              }
        kernels::gemm_acc(og, wg, cols.data(), size_t(OCg), size_t(ICg * taps), size_t(plane), size_t(ICg * taps),
                          size_t(plane), size_t(plane));
        continue;
      }
      for (int64_t oc = 0; oc < OCg; ++oc) {
        float* orow0 = og + oc * OH * OW;
        for (int64_t ic = 0; ic < ICg; ++ic) {
          const float* xc = xg + ic * H * W;
          for (int64_t kh = 0; kh < g.kh; ++kh) {
            for (int64_t kw = 0; kw < g.kw; ++kw) {
              // The weights in the order [oc, ic, kh, kw], with oc and ic counted within the
              // group.
              const float wv = wg[((oc * ICg + ic) * g.kh + kh) * g.kw + kw];
              // Output columns whose input column lies inside.
              const int64_t shift = kw * g.dw - g.pw0;
              // Rounds up to the first column whose input is inside: with shift = -3 and a stride
              // of 2, (3 + 1) / 2 = 2, and column 2 reads input 1 while column 1 would read -1.
              int64_t ow0 = shift >= 0 ? 0 : (-shift + g.sw - 1) / g.sw;
              int64_t ow1 = W - 1 - shift < 0 ? -1 : std::min(OW - 1, (W - 1 - shift) / g.sw);
              if (ow1 < ow0) continue;
              for (int64_t oh = 0; oh < OH; ++oh) {
                const int64_t ih = oh * g.sh + kh * g.dh - g.ph0;
                if (ih < 0 || ih >= H) continue;
                const float* xr = xc + ih * W + ow0 * g.sw + shift;
                float* orow = orow0 + oh * OW + ow0;
                if (g.sw == 1)
                  kernels::axpy(orow, xr, wv, size_t(ow1 - ow0 + 1));
                else
                  kernels::axpy_strided(orow, xr, size_t(g.sw), wv, size_t(ow1 - ow0 + 1));
              }
            }
          }
        }
      }
    }
  }
  // When the input was also the output, the result was built in tmp and takes the output's place
  // only now, after the last read.
  if (&o == &tmp) out = std::move(tmp);
  return {};
}

// The reverse of dfn_conv: each input value is multiplied by the whole kernel and scattered over
// the output, where neighbouring results overlap and add up. The slot is used only for its
// prepared geometry; no frames are kept.
MediaResult<void> dfn_conv_transpose(const Node& n, std::span<const Tensor* const> in, Tensor& out,
                                     const StreamSlot& st) {
  if (in.size() < 2 || !in[1]) return dfn_fail(n, "no weights");
  const Tensor& x = *in[0];
  const Tensor& w = *in[1];
  const Tensor* b = in.size() > 2 ? in[2] : nullptr;
  ConvGeometry g;
  if (const auto* cp = dynamic_cast<const ConvPrepared*>(st.prepared); cp && cp->rank == x.rank()) {
    g = cp->geometry;
  } else {
    auto geo = dfn_conv_geometry(n, w, x.rank());
    if (!geo) return std::unexpected(geo.error());
    g = *geo;
  }
  const bool two = x.rank() == 4;
  const int64_t N = x.shape[0], C = x.shape[1], H = two ? x.shape[2] : 1, W = x.shape[two ? 3 : 2];
  // The weights of a transposed convolution lead with the input channels: [C, output channels per
  // group, kernel sizes]. That is the other way round from dfn_conv.
  if (w.shape[0] != C || C % g.group) return dfn_fail(n, "weights do not match the input channels");
  const int64_t OCg = w.shape[1], OC = OCg * g.group, ICg = C / g.group;
  if (b && int64_t(b->f.size()) != OC) return dfn_fail(n, "bias does not match the output channels");
  const int64_t OH = (H - 1) * g.sh + (g.kh - 1) * g.dh + 1 - g.ph0 - g.ph1 + g.oph;
  // The inverse of dfn_conv's formula. W = 16 with a stride of 2, kw = 3, padding 1 on each side
  // and an output padding of 1 gives 15 * 2 + 2 + 1 - 1 - 1 + 1 = 32.
  const int64_t OW = (W - 1) * g.sw + (g.kw - 1) * g.dw + 1 - g.pw0 - g.pw1 + g.opw;
  if (OH < 1 || OW < 1) return dfn_fail(n, "the output would be empty");
  Tensor tmp;
  Tensor& o = (&out == &x) ? tmp : out;
  if (two)
    dfn_zero(o, {N, OC, OH, OW});
  else
    dfn_zero(o, {N, OC, OW});
  for (int64_t nn = 0; nn < N; ++nn)
    for (int64_t gi = 0; gi < g.group; ++gi)
      for (int64_t ic = 0; ic < ICg; ++ic) {
        const int64_t c = gi * ICg + ic;
        const float* xc = x.f.data() + (nn * C + c) * H * W;
        for (int64_t oc = 0; oc < OCg; ++oc) {
          float* oplane = o.f.data() + (nn * OC + gi * OCg + oc) * OH * OW;
          for (int64_t kh = 0; kh < g.kh; ++kh)
            for (int64_t kw = 0; kw < g.kw; ++kw) {
              // Indexed by c, the input channel counted over all groups, and by oc within the
              // group.
              const float wv = w.f[size_t(((c * OCg + oc) * g.kh + kh) * g.kw + kw)];
              for (int64_t ih = 0; ih < H; ++ih) {
                const int64_t oh = ih * g.sh + kh * g.dh - g.ph0;
                // Padding trims the edges of the output here, so contributions that land outside
                // it are dropped.
                if (oh < 0 || oh >= OH) continue;
                for (int64_t iw = 0; iw < W; ++iw) {
                  const int64_t ow = iw * g.sw + kw * g.dw - g.pw0;
                  if (ow < 0 || ow >= OW) continue;
                  oplane[oh * OW + ow] += wv * xc[ih * W + iw];
                }
              }
            }
        }
      }
  if (b)
    for (int64_t nn = 0; nn < N; ++nn)
      for (int64_t oc = 0; oc < OC; ++oc) {
        float* plane = o.f.data() + (nn * OC + oc) * OH * OW;
        for (int64_t k = 0; k < OH * OW; ++k) plane[k] += b->f[size_t(oc)];
      }
  if (&o == &tmp) out = std::move(tmp);
  return {};
}

// Multiplies the last two axes as matrices and broadcasts the axes before them. The result is
// added into a zeroed output by gemm_acc, one product per batch.
MediaResult<void> dfn_matmul(const Node& n, const Tensor& a0, const Tensor& b0, Tensor& out) {
  if (a0.type != DType::F32 || b0.type != DType::F32) return dfn_fail(n, "needs f32 values");
  Shape sa = a0.shape, sb = b0.shape;
  const bool a1 = sa.size() == 1, b1 = sb.size() == 1;
  // A vector on the left becomes a matrix of one row and a vector on the right one of one column.
  // The added axis is taken out of the result's shape at the end.
  if (a1) sa.insert(sa.begin(), 1);
  if (b1) sb.push_back(1);
  if (sa.size() < 2 || sb.size() < 2) return dfn_fail(n, "operands of rank 0");
  const int64_t M = sa[sa.size() - 2], K = sa.back(), N = sb.back();
  if (sb[sb.size() - 2] != K)
    return dfn_fail(n, fmt::format("shapes {} and {} do not multiply", dfn_shape_str(a0.shape), dfn_shape_str(b0.shape)));
  Shape ba(sa.begin(), sa.end() - 2), bb(sb.begin(), sb.end() - 2);
  auto bo = dfn_broadcast(n, ba, bb);
  if (!bo) return std::unexpected(bo.error());
  Shape so = *bo;
  so.push_back(M);
  so.push_back(N);
  Tensor tmp;
  // The products read the operands while the output is being written, so an output that is also an
  // operand needs a buffer of its own.
  Tensor& o = (&out == &a0 || &out == &b0) ? tmp : out;
  dfn_zero(o, so);
  const size_t batches = element_count(*bo);
  const size_t na = element_count(ba), nb = element_count(bb);
  // k, ia and ib number whole matrices in the output and the two operands; the lambda turns them
  // into element positions.
  const auto product = [&](size_t k, size_t ia, size_t ib) {
    kernels::gemm_acc(o.f.data() + k * size_t(M * N), a0.f.data() + ia * size_t(M * K), b0.f.data() + ib * size_t(K * N),
                      size_t(M), size_t(K), size_t(N), size_t(K), size_t(N), size_t(N));
  };
  if ((na == batches || na == 1) && (nb == batches || nb == 1)) {
    // Each operand holds every batch or a single one (a grouped linear layer): no index walk.
    for (size_t k = 0; k < batches; ++k) product(k, na == 1 ? 0 : k, nb == 1 ? 0 : k);
  } else {
    // These strides count matrices, not elements. Batches [2,1] and [1,3] give [2,3] with strides
    // [1,0] and [0,1], so output 4, at index [1,1], multiplies matrix 1 of each operand.
    const auto ta = dfn_bstrides(ba, *bo), tb = dfn_bstrides(bb, *bo);
    std::vector<int64_t> idx(bo->size(), 0);
    for (size_t k = 0; k < batches; ++k) {
      int64_t ia = 0, ib = 0;
      for (size_t d = 0; d < idx.size(); ++d) ia += idx[d] * ta[d], ib += idx[d] * tb[d];
      product(k, size_t(ia), size_t(ib));
      for (size_t d = idx.size(); d-- > 0;) {
        if (++idx[d] < (*bo)[d]) break;
        idx[d] = 0;
      }
    }
  }
  if (a1 || b1) {
    // Only the shape changes, since the axes removed have size 1. Two vectors without batch axes
    // leave an empty shape holding one value.
    Shape fin(so.begin(), so.end() - 2);
    if (!a1) fin.push_back(M);
    if (!b1) fin.push_back(N);
    o.shape = fin;
  }
  if (&o == &tmp) out = std::move(tmp);
  return {};
}

// Computes alpha * A * B + beta * C, where either matrix may be read transposed. The result is
// built in a tensor of its own, so the output may be one of the inputs.
MediaResult<void> dfn_gemm(const Node& n, std::span<const Tensor* const> in, Tensor& out) {
  const Tensor& a = *in[0];
  const Tensor& b = *in[1];
  const Tensor* c = in.size() > 2 ? in[2] : nullptr;
  if (a.rank() != 2 || b.rank() != 2) return dfn_fail(n, "operands must be matrices");
  const bool ta = n.attr_i("transA", 0) != 0, tb = n.attr_i("transB", 0) != 0;
  const float alpha = n.attr_f("alpha", 1.0f), beta = n.attr_f("beta", 1.0f);
  const int64_t M = ta ? a.shape[1] : a.shape[0], K = ta ? a.shape[0] : a.shape[1];
  const int64_t N = tb ? b.shape[0] : b.shape[1];
  if ((tb ? b.shape[1] : b.shape[0]) != K) return dfn_fail(n, "shapes do not multiply");
  Tensor o;
  dfn_zero(o, {M, N});
  for (int64_t m = 0; m < M; ++m)
    for (int64_t j = 0; j < N; ++j) {
      float s = 0.0f;
      // With A as stored and B transposed, both factors are contiguous rows and dot can run over
      // them. The other combinations step through at least one matrix by columns and use the plain
      // loop.
      if (!ta && tb) {
        s = kernels::dot(a.f.data() + m * K, b.f.data() + j * K, size_t(K));
      } else {
        for (int64_t k = 0; k < K; ++k)
          s += a.f[size_t(ta ? k * M + m : m * K + k)] * b.f[size_t(tb ? j * K + k : k * N + j)];
      }
      o.f[size_t(m * N + j)] = alpha * s;
    }
  if (c) {
    auto bs = dfn_broadcast(n, o.shape, c->shape);
    // The bias may be stretched to the product's shape but must not enlarge it, hence the
    // comparison with o.shape besides the broadcast itself.
    if (!bs || *bs != o.shape) return dfn_fail(n, "bias does not broadcast to the product");
    const auto st = dfn_bstrides(c->shape, o.shape);
    // The strides are 0 on stretched axes: a bias of shape [N] has strides [0,1] and is added to
    // every row.
    for (int64_t m = 0; m < M; ++m)
      for (int64_t j = 0; j < N; ++j) o.f[size_t(m * N + j)] += beta * c->f[size_t(m * st[0] + j * st[1])];
  }
  out = std::move(o);
  return {};
}

// Changes only the shape and leaves the order of the values alone; in place it copies nothing. It
// does not compare the number of elements, so the new shape has to hold as many as the old one.
void dfn_reshape_to(const Tensor& x, Tensor& out, Shape s) {
  if (&out != &x) {
    out.type = x.type;
    out.f = x.f;
    out.i = x.i;
  }
  out.shape = std::move(s);
}

MediaResult<void> dfn_transpose(const Node& n, const Tensor& x, Tensor& out) {
  const size_t r = x.rank();
  auto perm = n.attr_ints("perm");
  // Without a perm attribute the axes are reversed.
  if (perm.empty())
    for (size_t k = 0; k < r; ++k) perm.push_back(int64_t(r - 1 - k));
  if (perm.size() != r) return dfn_fail(n, "perm does not match the rank");
  Shape s(r);
  for (size_t k = 0; k < r; ++k) {
    if (perm[k] < 0 || perm[k] >= int64_t(r)) return dfn_fail(n, "invalid perm");
    s[k] = x.shape[size_t(perm[k])];
  }
  // Moving only axes of size 1 keeps the order of the values: a change of shape.
  {
    // Holds the input axes larger than 1 in output order. For x = [1,8,1,32] with perm [2,1,0,3]
    // it is [1,3], which is already ascending, so no value has to move.
    std::vector<size_t> kept;
    for (size_t k = 0; k < r; ++k)
      if (x.shape[size_t(perm[k])] != 1) kept.push_back(size_t(perm[k]));
    if (std::is_sorted(kept.begin(), kept.end())) {
      dfn_reshape_to(x, out, s);
      return {};
    }
    // Runs of axes that stay neighbours; two runs that swap are a transposed matrix.
    std::vector<size_t> order = kept;
    std::sort(order.begin(), order.end());
    std::vector<size_t> run_of(r, 0);
    size_t runs = 0;
    for (size_t k = 0; k < kept.size(); ++k) {
      const size_t pos = size_t(std::find(order.begin(), order.end(), kept[k]) - order.begin());
      // A new run starts when the axis before this one in the output is not its direct neighbour
      // in the input. The pos == 0 test comes first, so that order[pos - 1] is not read below the
      // start.
      if (k == 0 || pos == 0 || order[pos - 1] != kept[k - 1]) ++runs;
      run_of[kept[k]] = runs;
    }
    if (runs == 2) {
      size_t cols = 1, rows = 1;  // the input as [rows, cols]: the second run first, then the first
      // The values are out of order at this point, so with two runs the one written first must
      // come second in the input. x = [2,3,4] with perm [2,0,1] has the runs {2} and {0,1}: cols
      // is 4, rows is 6, and the result is the transpose of a 6 x 4 matrix.
      for (size_t a : kept) (run_of[a] == 1 ? cols : rows) *= size_t(x.shape[a]);
      // Written into a buffer of this thread's, which then trades places with the output's.
      thread_local Tensor swapped;
      dfn_set_shape(swapped, s, x.type);
      if (x.type == DType::F32) {
        const float* src = x.f.data();
        float* dst = swapped.f.data();
        for (size_t i = 0; i < rows; ++i)
          for (size_t j = 0; j < cols; ++j) dst[j * rows + i] = src[i * cols + j];
      } else {
        for (size_t i = 0; i < rows; ++i)
          for (size_t j = 0; j < cols; ++j) swapped.i[j * rows + i] = x.i[i * cols + j];
      }
      // x has been read completely by now, so this holds even when the output is the input. The
      // output's old storage stays in `swapped` and serves the next call on this thread.
      std::swap(out, swapped);
      return {};
    }
  }
  Tensor tmp;
  Tensor& o = &out == &x ? tmp : out;
  const auto xs = dfn_strides(x.shape);
  std::vector<int64_t> st(r);
  // The input's stride for each output axis, so that counting through the output in order moves
  // src through the input. Going back by st[d] * s[d] undoes an axis when it wraps.
  for (size_t k = 0; k < r; ++k) st[k] = xs[size_t(perm[k])];
  dfn_set_shape(o, s, x.type);
  const size_t total = element_count(s);
  std::vector<int64_t> idx(r, 0);
  int64_t src = 0;
  for (size_t k = 0; k < total; ++k) {
    if (x.type == DType::F32)
      o.f[k] = x.f[size_t(src)];
    else
      o.i[k] = x.i[size_t(src)];
    for (size_t d = r; d-- > 0;) {
      ++idx[d];
      src += st[d];
      if (idx[d] < s[d]) break;
      src -= st[d] * s[d];
      idx[d] = 0;
    }
  }
  if (&o == &tmp) out = std::move(tmp);
  return {};
}


// Resolves the special sizes 0 and -1 into a full shape and then only relabels the values. For x =
// [2,3,4], a target of [0,-1] becomes [2,12].
MediaResult<void> dfn_reshape(const Node& n, std::span<const Tensor* const> in, Tensor& out) {
  const Tensor& x = *in[0];
  auto target = dfn_ints(n, in.size() > 1 ? in[1] : nullptr, "shape");
  if (!target) return std::unexpected(target.error());
  const bool allowzero = n.attr_i("allowzero", 0) != 0;
  Shape s = *target;
  int minus = -1;
  int64_t known = 1;
  for (size_t k = 0; k < s.size(); ++k) {
    // A 0 copies the input's size on the same axis, unless allowzero asks for a real size of zero.
    if (s[k] == 0 && !allowzero) {
      if (k >= x.rank()) return dfn_fail(n, "0 in the shape beyond the input's rank");
      s[k] = x.shape[k];
    }
    if (s[k] == -1) {
      if (minus >= 0) return dfn_fail(n, "two -1 in the shape");
      minus = int(k);
    } else if (s[k] < 0) {
      return dfn_fail(n, "negative size in the shape");
    } else {
      known *= s[k];
    }
  }
  const int64_t total = int64_t(x.size());
  if (minus >= 0) {
    // A known product of 0 would divide by zero, and a remainder means that no whole size fits in
    // the place of -1.
    if (known == 0 || total % known) return dfn_fail(n, "the shape does not fit the elements");
    s[size_t(minus)] = total / known;
  }
  if (int64_t(element_count(s)) != total)
    return dfn_fail(n, fmt::format("cannot reshape {} to {}", dfn_shape_str(x.shape), dfn_shape_str(s)));
  dfn_reshape_to(x, out, s);
  return {};
}

// The axes come either as an input or as an attribute; the input wins when it is present. An empty
// list means that neither gave any, and each operator decides what that stands for.
MediaResult<std::vector<int64_t>> dfn_axes_of(const Node& n, std::span<const Tensor* const> in, size_t input) {
  if (in.size() > input && in[input]) return dfn_ints(n, in[input], "axes");
  return n.attr_ints("axes");
}

// Makes one pass over the input and folds every element into its output cell. The reduced axes
// stay in the shape with size 1 until the end, which keeps the index arithmetic the same with and
// without keepdims.
MediaResult<void> dfn_reduce(const Node& n, std::span<const Tensor* const> in, Tensor& out) {
  const Tensor& x = *in[0];
  if (x.type != DType::F32) return dfn_fail(n, "needs f32 values");
  auto axes = dfn_axes_of(n, in, 1);
  if (!axes) return std::unexpected(axes.error());
  const bool keep = n.attr_i("keepdims", 1) != 0;
  const size_t r = x.rank();
  std::vector<char> red(r, 0);
  // With no axes given, all of them are reduced, or the input is passed through when
  // noop_with_empty_axes is set.
  if (axes->empty()) {
    if (n.attr_i("noop_with_empty_axes", 0)) {
      out = x;
      return {};
    }
    std::fill(red.begin(), red.end(), 1);
  }
  for (int64_t a : *axes) {
    auto ax = dfn_axis(n, a, r);
    if (!ax) return std::unexpected(ax.error());
    red[size_t(*ax)] = 1;
  }
  Shape kept(r);
  for (size_t d = 0; d < r; ++d) kept[d] = red[d] ? 1 : x.shape[d];
  const bool is_max = n.op == "ReduceMax";
  Tensor o;
  dfn_set_shape(o, kept, DType::F32);
  // The neutral start for each operation: minus infinity for the maximum and zero for the sum and
  // the mean.
  std::fill(o.f.begin(), o.f.end(), is_max ? -INFINITY : 0.0f);
  const auto os = dfn_strides(kept);
  std::vector<int64_t> idx(r, 0);
  for (size_t k = 0; k < x.f.size(); ++k) {
    int64_t p = 0;
    // Reduced axes contribute index 0, so all elements along them land in the same cell.
    for (size_t d = 0; d < r; ++d) p += (red[d] ? 0 : idx[d]) * os[d];
    float& t = o.f[size_t(p)];
    t = is_max ? std::max(t, x.f[k]) : t + x.f[k];
    for (size_t d = r; d-- > 0;) {
      if (++idx[d] < x.shape[d]) break;
      idx[d] = 0;
    }
  }
  if (n.op == "ReduceMean") {
    // The number of input values behind each output value. Reducing axis 1 of [2,3,4] gives 24 / 8
    // = 3.
    const float count = float(x.f.size()) / float(std::max<size_t>(1, o.f.size()));
    for (float& v : o.f) v /= count;
  }
  if (!keep) {
    Shape s;
    for (size_t d = 0; d < r; ++d)
      if (!red[d]) s.push_back(x.shape[d]);
    o.shape = s;
  }
  out = std::move(o);
  return {};
}

// A recurrent layer's weights packed for one frame's products: the update and reset gates'
// rows over the input and the hidden state at once, the candidate's rows over the input and the
// hidden state apart (reset after the product) or over both (reset before it).
struct GruPrepared final : Prepared {
  int64_t input = 0, hidden = 0;
  bool lbr = false;
  // These are in the layout of kernels::pack_rows and can be read only by packed_gemv. nh stays
  // empty when the reset comes before the product.
  std::vector<float> zr, nx, nh;
  std::vector<float> bzr, bnx, bnh;  // the gates' two biases summed; the candidate's input and recurrent ones
};

// One direction only: W is [1, 3 Hd, I], R is [1, 3 Hd, Hd] and the bias, if there is one, holds 6
// Hd values. The 3 counts the update gate, the reset gate and the candidate.
bool dfn_gru_shapes_fit(const Tensor& w, const Tensor& r, const Tensor* b) {
  if (w.rank() != 3 || r.rank() != 3 || w.type != DType::F32 || r.type != DType::F32) return false;
  const int64_t Hd = r.shape[2];
  return w.shape[0] == 1 && r.shape[0] == 1 && w.shape[1] == 3 * Hd && r.shape[1] == 3 * Hd &&
         (!b || (b->type == DType::F32 && int64_t(b->f.size()) == 6 * Hd));
}

// Reads the weights by position without checking their size, so dfn_gru_shapes_fit must have
// accepted them first. Everything is copied, so the pack does not depend on the tensors
// afterwards.
std::shared_ptr<GruPrepared> dfn_gru_pack(const Tensor& w, const Tensor& r, const Tensor* b, bool lbr) {
  auto p = std::make_shared<GruPrepared>();
  const size_t I = size_t(w.shape[2]), Hd = size_t(r.shape[2]);
  p->input = int64_t(I);
  p->hidden = int64_t(Hd);
  p->lbr = lbr;
  // Rows of [W | R] over [x; h].
  const auto joined = [&](size_t row0, size_t rows) {
    // Each dense row is the input weights followed by the recurrent ones, which turns W x + R h
    // into one product with the joined vector. With I = 2 and Hd = 3 a row has 5 values.
    std::vector<float> dense(rows * (I + Hd));
    for (size_t k = 0; k < rows; ++k) {
      std::copy_n(w.f.data() + (row0 + k) * I, I, dense.data() + k * (I + Hd));
      std::copy_n(r.f.data() + (row0 + k) * Hd, Hd, dense.data() + k * (I + Hd) + I);
    }
    return kernels::pack_rows(dense.data(), rows, I + Hd, I + Hd);
  };
  // The first 2 Hd rows are the update gate's and then the reset gate's, so one product gives
  // both. The candidate's rows start at 2 Hd.
  p->zr = joined(0, 2 * Hd);
  if (lbr) {
    p->nx = kernels::pack_rows(w.f.data() + 2 * Hd * I, Hd, I, I);
    p->nh = kernels::pack_rows(r.f.data() + 2 * Hd * Hd, Hd, Hd, Hd);
  } else {
    p->nx = joined(2 * Hd, Hd);
  }
  p->bzr.assign(2 * Hd, 0.0f);
  p->bnx.assign(Hd, 0.0f);
  p->bnh.assign(Hd, 0.0f);
  if (b) {
    const float* wb = b->f.data();
    // The bias holds 3 Hd values for the input side and then 3 Hd for the recurrent side, each in
    // the order update, reset, candidate.
    const float* rb = wb + 3 * Hd;
    for (size_t k = 0; k < 2 * Hd; ++k) p->bzr[k] = wb[k] + rb[k];
    for (size_t k = 0; k < Hd; ++k) {
      // Kept apart because with linear_before_reset the recurrent bias is multiplied by the reset
      // gate and the input one is not.
      p->bnx[k] = wb[2 * Hd + k];
      p->bnh[k] = rb[2 * Hd + k];
    }
  }
  return p;
}

// Runs a forward GRU over x = [steps, batch, features] and carries the hidden state from step to
// step. The variants it does not implement are refused at the top, before any state is touched.
MediaResult<void> dfn_gru(const Node& n, std::span<const Tensor* const> in, std::span<Tensor> outs,
                          const StreamSlot& st) {
  if (in.size() < 3 || !in[1] || !in[2]) return dfn_fail(n, "weights are missing");
  const Tensor& x = *in[0];
  const Tensor& w = *in[1];
  const Tensor& r = *in[2];
  const Tensor* b = in.size() > 3 ? in[3] : nullptr;
  if (in.size() > 4 && in[4]) return dfn_fail(n, "sequence lengths are not run");
  const Tensor* h0 = in.size() > 5 ? in[5] : nullptr;
  if (auto d = n.attr("direction"); d && d->s != "forward") return dfn_fail(n, "only forward recurrence is run");
  if (n.attr_i("layout", 0) != 0) return dfn_fail(n, "only the sequence-first layout is run");
  if (n.attrs.contains("clip")) return dfn_fail(n, "clipping is not run");
  if (auto a = n.attr("activations"); a && a->s != "Sigmoid,Tanh") return dfn_fail(n, "only Sigmoid and Tanh are run");
  if (x.rank() != 3 || w.rank() != 3 || r.rank() != 3) return dfn_fail(n, "inputs of the wrong rank");
  const int64_t S = x.shape[0], B = x.shape[1], I = x.shape[2];
  const int64_t Hd = r.shape[2];
  if (n.attr_i("hidden_size", Hd) != Hd || w.shape[2] != I || !dfn_gru_shapes_fit(w, r, b))
    return dfn_fail(n, "weights do not match the input and hidden sizes");
  const bool lbr = n.attr_i("linear_before_reset", 0) != 0;
  const auto* pk = dynamic_cast<const GruPrepared*>(st.prepared);
  std::shared_ptr<GruPrepared> local;
  // Without a fitting preparation the weights are packed for this call alone. `local` owns that
  // pack, so it has to live as long as pk is used.
  if (!pk || pk->input != I || pk->hidden != Hd || pk->lbr != lbr) {
    local = dfn_gru_pack(w, r, b, lbr);
    pk = local.get();
  }
  const size_t hd = size_t(Hd), ni = size_t(I);
  // Scratch reused by every call on this thread.
  thread_local std::vector<float> h, xh, gzr, gnx, gnh;
  h.assign(size_t(B) * hd, 0.0f);
  // A stateful node continues from its memory and ignores the graph's initial state here, since
  // initial_memory has already had the chance to start the memory from it.
  const Tensor* start = st.decision && st.decision->stateful ? st.memory : h0;
  if (start) {
    if (int64_t(start->f.size()) != B * Hd) return dfn_fail(n, "initial state does not match");
    h.assign(start->f.begin(), start->f.end());
  }
  Tensor& y = outs[0];
  dfn_set_shape(y, {S, 1, B, Hd}, DType::F32);
  xh.resize(ni + hd);
  // The packed products also write the padding rows, so the buffers take the rounded size: for hd
  // = 20 the candidate needs 24 values. The loops below read only the real ones.
  gzr.resize(kernels::packed_rows(2 * hd));
  gnx.resize(kernels::packed_rows(hd));
  gnh.resize(kernels::packed_rows(hd));
  const float* bzr = pk->bzr.data();
  const float* bnx = pk->bnx.data();
  const float* bnh = pk->bnh.data();
  for (int64_t t = 0; t < S; ++t)
    for (int64_t bb = 0; bb < B; ++bb) {
      const float* xt = x.f.data() + (t * B + bb) * I;
      float* hb = h.data() + bb * Hd;
      std::copy_n(xt, ni, xh.data());
      std::copy_n(hb, hd, xh.data() + ni);
      kernels::packed_gemv(gzr.data(), pk->zr.data(), xh.data(), 2 * hd, ni + hd);
      for (size_t k = 0; k < 2 * hd; ++k) gzr[k] += bzr[k];
      // After this the first hd values of gzr are the update gate z and the next hd the reset gate
      // rr. Both share one product, one bias and one sigmoid call.
      kernels::sigmoid(gzr.data(), gzr.data(), 2 * hd);
      const float* z = gzr.data();
      const float* rr = gzr.data() + hd;
      if (lbr) {
        kernels::packed_gemv(gnx.data(), pk->nx.data(), xt, hd, ni);
        kernels::packed_gemv(gnh.data(), pk->nh.data(), hb, hd, hd);
        // Here the reset gate scales the finished recurrent product and its bias: candidate = W x
        // + bnx + r * (R h + bnh).
        for (size_t k = 0; k < hd; ++k) gnx[k] += bnx[k] + rr[k] * (gnh[k] + bnh[k]);
      } else {
        // Here the reset gate scales the state before the product, by overwriting the second half
        // of xh. The gates have already used the plain state, and xh is filled again for the next
        // step.
        for (size_t k = 0; k < hd; ++k) xh[ni + k] = rr[k] * hb[k];
        kernels::packed_gemv(gnx.data(), pk->nx.data(), xh.data(), hd, ni + hd);
        for (size_t k = 0; k < hd; ++k) gnx[k] += bnx[k] + bnh[k];
      }
      kernels::tanh(gnx.data(), gnx.data(), hd);
      // Blends the candidate with the old state: z near 1 keeps the old value and z near 0 takes
      // the new one. hb is updated in place, so it must come after the products that read it.
      for (size_t k = 0; k < hd; ++k) hb[k] = (1.0f - z[k]) * gnx[k] + z[k] * hb[k];
      std::memcpy(y.f.data() + (t * B + bb) * Hd, hb, hd * sizeof(float));
    }
  if (outs.size() > 1) {
    dfn_set_shape(outs[1], {1, B, Hd}, DType::F32);
    std::copy(h.begin(), h.end(), outs[1].f.begin());
  }
  // Written once, after the last step, so the next call goes on from the state this one ended
  // with.
  if (st.decision && st.decision->stateful) st.memory->f.assign(h.begin(), h.end());
  return {};
}

MediaResult<void> dfn_batchnorm(const Node& n, std::span<const Tensor* const> in, Tensor& out) {
  if (in.size() < 5) return dfn_fail(n, "needs scale, bias, mean and variance");
  const Tensor& x = *in[0];
  const float eps = n.attr_f("epsilon", 1e-5f);
  if (x.rank() < 2) return dfn_fail(n, "needs channels");
  const int64_t C = x.shape[1];
  for (int k = 1; k < 5; ++k)
    if (!in[size_t(k)] || int64_t(in[size_t(k)]->f.size()) != C) return dfn_fail(n, "parameters do not match channels");
  const size_t inner = element_count(Shape(x.shape.begin() + 2, x.shape.end()));
  Tensor o = x;
  for (int64_t nn = 0; nn < x.shape[0]; ++nn)
    for (int64_t c = 0; c < C; ++c) {
      // Folds the normalisation and the learned scale and bias into one multiplication and one
      // addition. With scale 2, variance plus epsilon 4, mean 3 and bias 1, sc is 1 and sh is -2:
      // x = 5 gives 3, the same as (5 - 3) / 2 * 2 + 1.
      const float sc = in[1]->f[size_t(c)] / std::sqrt(in[4]->f[size_t(c)] + eps);
      const float sh = in[2]->f[size_t(c)] - in[3]->f[size_t(c)] * sc;
      float* p = o.f.data() + (size_t(nn * C + c)) * inner;
      for (size_t k = 0; k < inner; ++k) p[k] = p[k] * sc + sh;
    }
  out = std::move(o);
  return {};
}

// The bounds come from inputs when there are more than two of them in total and from attributes
// otherwise. Axes that are not named keep their full range.
MediaResult<void> dfn_slice(const Node& n, std::span<const Tensor* const> in, Tensor& out) {
  const Tensor& x = *in[0];
  std::vector<int64_t> starts, ends, axes, steps;
  if (in.size() > 2) {
    auto s = dfn_ints(n, in[1], "starts");
    auto e = dfn_ints(n, in[2], "ends");
    if (!s || !e) return dfn_fail(n, "starts and ends are needed");
    starts = *s, ends = *e;
    if (in.size() > 3 && in[3]) axes = *dfn_ints(n, in[3], "axes");
    if (in.size() > 4 && in[4]) steps = *dfn_ints(n, in[4], "steps");
  } else {
    starts = n.attr_ints("starts"), ends = n.attr_ints("ends"), axes = n.attr_ints("axes");
  }
  // Without axes the bounds apply to the leading axes in order.
  if (axes.empty())
    for (size_t k = 0; k < starts.size(); ++k) axes.push_back(int64_t(k));
  if (steps.empty()) steps.assign(starts.size(), 1);
  if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
    return dfn_fail(n, "starts, ends, axes and steps differ in length");
  const size_t r = x.rank();
  std::vector<int64_t> b(r, 0), st(r, 1);
  Shape s = x.shape;
  for (size_t k = 0; k < axes.size(); ++k) {
    auto a = dfn_axis(n, axes[k], r);
    if (!a) return std::unexpected(a.error());
    const int64_t dimv = x.shape[size_t(*a)], step = steps[k];
    if (step <= 0) return dfn_fail(n, "only positive steps are run");
    int64_t lo = starts[k] < 0 ? starts[k] + dimv : starts[k];
    int64_t hi = ends[k] < 0 ? ends[k] + dimv : ends[k];
    // Clamping lets a large end stand for the end of the axis. With size 10, start -3, a very
    // large end and step 2, lo is 7, hi is 10 and (3 + 2 - 1) / 2 = 2 values remain, at 7 and 9.
    lo = std::clamp<int64_t>(lo, 0, dimv);
    hi = std::clamp<int64_t>(hi, 0, dimv);
    b[size_t(*a)] = lo;
    st[size_t(*a)] = step;
    s[size_t(*a)] = hi > lo ? (hi - lo + step - 1) / step : 0;
  }
  Tensor o;
  dfn_set_shape(o, s, x.type);
  const auto xs = dfn_strides(x.shape);
  std::vector<int64_t> idx(r, 0);
  for (size_t k = 0; k < element_count(s); ++k) {
    int64_t p = 0;
    for (size_t d = 0; d < r; ++d) p += (b[d] + idx[d] * st[d]) * xs[d];
    if (x.type == DType::F32)
      o.f[k] = x.f[size_t(p)];
    else
      o.i[k] = x.i[size_t(p)];
    for (size_t d = r; d-- > 0;) {
      if (++idx[d] < s[d]) break;
      idx[d] = 0;
    }
  }
  out = std::move(o);
  return {};
}

// Replaces one axis by the shape of the indices: x = [2,5,3] on axis 1 with four indices gives
// [2,4,3], and a scalar index removes the axis. The result is written front to back, so w just
// counts up.
MediaResult<void> dfn_gather(const Node& n, const Tensor& x, const Tensor& ind, Tensor& out) {
  auto a = dfn_axis(n, n.attr_i("axis", 0), x.rank());
  if (!a) return std::unexpected(a.error());
  const size_t ax = size_t(*a);
  std::vector<int64_t> idx = ind.type == DType::I64 ? ind.i : std::vector<int64_t>(ind.f.begin(), ind.f.end());
  Shape s(x.shape.begin(), x.shape.begin() + long(ax));
  s.insert(s.end(), ind.shape.begin(), ind.shape.end());
  s.insert(s.end(), x.shape.begin() + long(ax) + 1, x.shape.end());
  const size_t outer = element_count(Shape(x.shape.begin(), x.shape.begin() + long(ax)));
  const size_t inner = element_count(Shape(x.shape.begin() + long(ax) + 1, x.shape.end()));
  const int64_t dimv = x.shape[ax];
  Tensor o;
  dfn_set_shape(o, s, x.type);
  size_t w = 0;
  for (size_t p = 0; p < outer; ++p)
    for (int64_t k : idx) {
      const int64_t j = k < 0 ? k + dimv : k;
      // Negative indices count from the end of the axis. The test comes after that adjustment and
      // before any read, so a bad index gives an error and the output stays as it was.
      if (j < 0 || j >= dimv) return dfn_fail(n, "index outside the axis");
      for (size_t q = 0; q < inner; ++q, ++w) {
        const size_t src = (p * size_t(dimv) + size_t(j)) * inner + q;
        if (x.type == DType::F32)
          o.f[w] = x.f[src];
        else
          o.i[w] = x.i[src];
      }
    }
  out = std::move(o);
  return {};
}

}  // namespace

// The table is built on the first call and shared afterwards. It also defines what the engine
// accepts, because supported_op is true for exactly the names listed here.
Op op_code(const std::string& op) {
  static const std::map<std::string, Op> codes = {
      {"Add", Op::Add},         {"Sub", Op::Sub},         {"Mul", Op::Mul},
      {"Div", Op::Div},         {"Relu", Op::Relu},       {"Sigmoid", Op::Sigmoid},
      {"Tanh", Op::Tanh},       {"LeakyRelu", Op::LeakyRelu}, {"Neg", Op::Neg},
      {"Sqrt", Op::Sqrt},       {"Exp", Op::Exp},         {"Abs", Op::Abs},
      {"Clip", Op::Clip},       {"Identity", Op::Identity}, {"Constant", Op::Constant},
      {"Reshape", Op::Reshape}, {"Flatten", Op::Flatten}, {"Squeeze", Op::Squeeze},
      {"Unsqueeze", Op::Unsqueeze}, {"Transpose", Op::Transpose}, {"Concat", Op::Concat},
      {"Slice", Op::Slice},     {"Gather", Op::Gather},   {"Shape", Op::Shape},
      {"Cast", Op::Cast},       {"MatMul", Op::MatMul},   {"Gemm", Op::Gemm},
      {"Conv", Op::Conv},       {"ConvTranspose", Op::ConvTranspose}, {"Pad", Op::Pad},
      {"BatchNormalization", Op::BatchNormalization}, {"ReduceSum", Op::ReduceSum},
      {"ReduceMax", Op::ReduceMax}, {"ReduceMean", Op::ReduceMean}, {"GRU", Op::GRU}};
  auto it = codes.find(op);
  return it == codes.end() ? Op::Unknown : it->second;
}

bool supported_op(const std::string& op) { return op_code(op) != Op::Unknown; }

// Does the work that depends only on constant inputs ahead of the first run. A null result is not
// an error: the operator then does this work itself on each run, and bad attributes are reported
// there.
std::shared_ptr<const Prepared> prepare_node(const Node& n, std::span<const Tensor* const> cin) {
  const Op c = n.code != Op::Unknown ? n.code : op_code(n.op);
  if (c == Op::GRU) {
    // A bias that the node names but that has no constant value here prevents the preparation.
    // Packing without it would treat it as zero.
    if (cin.size() < 3 || !cin[1] || !cin[2] || (cin.size() > 3 && n.inputs[3] >= 0 && !cin[3])) return nullptr;
    const Tensor* b = cin.size() > 3 ? cin[3] : nullptr;
    if (!dfn_gru_shapes_fit(*cin[1], *cin[2], b)) return nullptr;
    return dfn_gru_pack(*cin[1], *cin[2], b, n.attr_i("linear_before_reset", 0) != 0);
  }
  if (c == Op::Conv || c == Op::ConvTranspose) {
    if (cin.size() < 2 || !cin[1] || cin[1]->type != DType::F32) return nullptr;
    auto geo = dfn_conv_geometry(n, *cin[1], cin[1]->rank());
    if (!geo) return nullptr;
    auto p = std::make_shared<ConvPrepared>();
    p->geometry = *geo;
    p->rank = cin[1]->rank();
    return p;
  }
  return nullptr;
}

// Checks that the required inputs are present and hands the node to its operator. Only Conv,
// ConvTranspose, Pad and GRU receive the slot; for the rest the result depends on the inputs and
// attributes alone.
MediaResult<void> run_node(const Node& n, std::span<const Tensor* const> in, std::span<Tensor> out,
                           const StreamSlot& st) {
  const Op c = n.code != Op::Unknown ? n.code : op_code(n.op);
  const auto need = [&](size_t k) -> MediaResult<void> {
    for (size_t j = 0; j < k; ++j)
      if (j >= in.size() || !in[j]) return dfn_fail(n, fmt::format("input {} is missing", j));
    return {};
  };
  if (out.empty()) return dfn_fail(n, "no outputs");
  // Handled before the check for a first input, because a constant has none.
  if (c == Op::Constant) {
    if (auto a = n.attr("value")) {
      out[0] = a->t;
    } else if (auto f = n.attr("value_float")) {
      out[0] = Tensor::scalar(f->f);
    } else if (auto fs = n.attr("value_floats")) {
      out[0] = Tensor{DType::F32, {int64_t(fs->floats.size())}, fs->floats, {}};
    } else if (auto i = n.attr("value_int")) {
      out[0] = Tensor{DType::I64, {}, {}, {i->i}};
    } else if (auto is = n.attr("value_ints")) {
      out[0] = Tensor::ints(is->ints);
    } else {
      return dfn_fail(n, "a constant without a value");
    }
    return {};
  }
  if (c == Op::Add || c == Op::Sub || c == Op::Mul || c == Op::Div) {
    if (auto r = need(2); !r) return r;
    return dfn_binary(n, *in[0], *in[1], out[0]);
  }
  if (auto r = need(1); !r) return r;
  const Tensor& x = *in[0];
  if (c == Op::Relu || c == Op::Sigmoid || c == Op::Tanh || c == Op::LeakyRelu || c == Op::Neg || c == Op::Sqrt ||
      c == Op::Exp || c == Op::Abs || c == Op::Clip)
    return dfn_unary(n, in, out[0]);
  if (c == Op::Identity) {
    out[0] = x;
    return {};
  }
  if (c == Op::Reshape) return dfn_reshape(n, in, out[0]);
  if (c == Op::Flatten) {
    auto a = dfn_axis(n, n.attr_i("axis", 1), x.rank() + 1);
    if (!a) return std::unexpected(a.error());
    const int64_t outer = int64_t(element_count(Shape(x.shape.begin(), x.shape.begin() + *a)));
    const int64_t rest = int64_t(x.size()) / std::max<int64_t>(1, outer);
    dfn_reshape_to(x, out[0], {outer, rest});
    return {};
  }
  if (c == Op::Squeeze || c == Op::Unsqueeze) {
    auto axes = dfn_axes_of(n, in, 1);
    if (!axes) return std::unexpected(axes.error());
    Shape s = x.shape;
    if (c == Op::Squeeze) {
      std::vector<char> drop(s.size(), 0);
      // Without axes every axis of size 1 is dropped.
      if (axes->empty())
        for (size_t d = 0; d < s.size(); ++d) drop[d] = s[d] == 1;
      for (int64_t a : *axes) {
        auto ax = dfn_axis(n, a, s.size());
        if (!ax) return std::unexpected(ax.error());
        if (s[size_t(*ax)] != 1) return dfn_fail(n, fmt::format("axis {} is not of size 1", *ax));
        drop[size_t(*ax)] = 1;
      }
      Shape t;
      for (size_t d = 0; d < s.size(); ++d)
        if (!drop[d]) t.push_back(s[d]);
      dfn_reshape_to(x, out[0], t);
    } else {
      // The axes to insert are positions in the result, so they are checked against its rank.
      // [3,4] with axes 0 and 3 has r = 4 and becomes [1,3,4,1].
      const size_t r = s.size() + axes->size();
      std::vector<char> add(r, 0);
      for (int64_t a : *axes) {
        auto ax = dfn_axis(n, a, r);
        if (!ax) return std::unexpected(ax.error());
        add[size_t(*ax)] = 1;
      }
      Shape t;
      size_t k = 0;
      for (size_t d = 0; d < r; ++d) t.push_back(add[d] ? 1 : s[k++]);
      dfn_reshape_to(x, out[0], t);
    }
    return {};
  }
  if (c == Op::Transpose) return dfn_transpose(n, x, out[0]);
  if (c == Op::Concat) {
    auto a = dfn_axis(n, n.attr_i("axis", 0), x.rank());
    if (!a) return std::unexpected(a.error());
    // Joins the inputs pair by pair, copying what has been joined so far each time. Inputs that
    // were left out are skipped, and the type and the other sizes are checked before each step
    // because dfn_concat2 does not check them.
    Tensor acc = x;
    for (size_t k = 1; k < in.size(); ++k) {
      if (!in[k]) continue;
      if (in[k]->rank() != acc.rank() || in[k]->type != acc.type) return dfn_fail(n, "inputs differ in rank or type");
      for (size_t d = 0; d < acc.rank(); ++d)
        if (d != size_t(*a) && acc.shape[d] != in[k]->shape[d]) return dfn_fail(n, "inputs differ in shape");
      acc = dfn_concat2(acc, *in[k], size_t(*a));
    }
    out[0] = std::move(acc);
    return {};
  }
  if (c == Op::Slice) return dfn_slice(n, in, out[0]);
  if (c == Op::Gather) {
    if (auto r = need(2); !r) return r;
    return dfn_gather(n, x, *in[1], out[0]);
  }
  if (c == Op::Shape) {
    int64_t r = int64_t(x.rank());
    int64_t lo = n.attr_i("start", 0), hi = n.attr_i("end", r);
    if (lo < 0) lo += r;
    if (hi < 0) hi += r;
    // start and end select a part of the shape; hi is clamped to at least lo, so a reversed range
    // gives an empty list.
    lo = std::clamp<int64_t>(lo, 0, r);
    hi = std::clamp<int64_t>(hi, lo, r);
    out[0] = Tensor::ints(Shape(x.shape.begin() + lo, x.shape.begin() + hi));
    return {};
  }
  if (c == Op::Cast) {
    const int64_t to = n.attr_i("to", 1);
    Tensor o;
    // These are ONNX's element type codes for FLOAT, DOUBLE and FLOAT16; all three are held as
    // F32, so no rounding to the narrower type takes place.
    if (to == 1 || to == 11 || to == 10) {
      dfn_set_shape(o, x.shape, DType::F32);
      for (size_t k = 0; k < o.f.size(); ++k) o.f[k] = x.type == DType::F32 ? x.f[k] : float(x.i[k]);
    } else if (to == 7 || to == 6 || to == 9) {
      dfn_set_shape(o, x.shape, DType::I64);
      for (size_t k = 0; k < o.i.size(); ++k) o.i[k] = x.type == DType::I64 ? x.i[k] : int64_t(x.f[k]);
      if (to == 9)
        for (auto& v : o.i) v = v != 0;
    } else {
      return dfn_fail(n, fmt::format("cast to element type {} is not run", to));
    }
    out[0] = std::move(o);
    return {};
  }
  if (c == Op::MatMul) {
    if (auto r = need(2); !r) return r;
    return dfn_matmul(n, x, *in[1], out[0]);
  }
  if (c == Op::Gemm) {
    if (auto r = need(2); !r) return r;
    return dfn_gemm(n, in, out[0]);
  }
  // Conv, like Pad and GRU below, may read and update the slot's memory, so streaming runs must
  // pass frames in order. ConvTranspose takes only its prepared geometry from the slot.
  if (c == Op::Conv) return dfn_conv(n, in, out[0], st);
  if (c == Op::ConvTranspose) return dfn_conv_transpose(n, in, out[0], st);
  if (c == Op::Pad) return dfn_pad(n, in, out[0], st);
  if (c == Op::BatchNormalization) return dfn_batchnorm(n, in, out[0]);
  if (c == Op::ReduceSum || c == Op::ReduceMax || c == Op::ReduceMean) return dfn_reduce(n, in, out[0]);
  if (c == Op::GRU) return dfn_gru(n, in, out, st);
  return dfn_fail(n, "the operator is not run by this engine");
}

// Gives a stateful node the memory that its first frame sees. Its shape has to match what the
// operator later expects, since dfn_window and dfn_gru keep the size they are given.
Tensor initial_memory(const Node& n, const NodeStream& d, const std::vector<int64_t>& in0,
                      const std::vector<int64_t>& out0, std::span<const Tensor* const> constant_inputs) {
  if (n.op == "GRU") {
    // Starts from the graph's initial state when it is a constant.
    if (constant_inputs.size() > 5 && constant_inputs[5]) return *constant_inputs[5];
    // The batch is the second axis of the input [steps, batch, features], and the hidden size is
    // the last axis of the recurrent weights.
    const int64_t batch = in0.size() == 3 ? in0[1] : 1;
    const int64_t hidden =
        constant_inputs.size() > 2 && constant_inputs[2] && constant_inputs[2]->rank() == 3 ? constant_inputs[2]->shape[2] : 0;
    return Tensor::zeros({1, batch, hidden});
  }
  // Pad and Conv keep `history` frames of their output (Pad) or input (Conv) along the axis.
  Shape s = n.op == "Pad" ? out0 : in0;
  // Only the time axis changes: an input of [1,8,1,32] with a history of 2 gives zeros of shape
  // [1,8,2,32], so the first frames see silence before them.
  s[size_t(d.axis)] = d.history;
  return Tensor::zeros(s);
}

}  // namespace ostrel::dfn_engine
