// Reads an ONNX ModelProto into the engine's graph with ONNX's protobuf classes.
#include <onnx/onnx_pb.h>

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "graph.hpp"

namespace ostrel::dfn_engine {

namespace {

using sample::media_fail;

// Narrows ONNX's element types to the two the engine stores: FLOAT and DOUBLE become F32, the
// integer types and BOOL become I64. Values come from raw_data when it is not empty and otherwise
// from the typed field.
MediaResult<Tensor> onnx_tensor(const onnx::TensorProto& p) {
  if (p.data_location() == onnx::TensorProto::EXTERNAL)
    return media_fail(fmt::format("tensor {} keeps its data outside the model file", p.name()));
  Tensor t;
  for (int64_t d : p.dims()) {
    if (d < 0) return media_fail(fmt::format("tensor {} has a negative dimension", p.name()));
    t.shape.push_back(d);
  }
  const size_t n = element_count(t.shape);
  const std::string& raw = p.raw_data();
  // Run after decoding in each of the type cases, so a returned tensor holds as many values as its
  // shape asks for and operators can index it by shape alone.
  const auto check = [&](size_t have) -> MediaResult<void> {
    if (have != n) return media_fail(fmt::format("tensor {} holds {} values for {} elements", p.name(), have, n));
    return {};
  };
  switch (p.data_type()) {
    case onnx::TensorProto::FLOAT:
      t.type = DType::F32;
      if (!raw.empty()) {
        if (raw.size() % 4) return media_fail(fmt::format("tensor {} has a broken data length", p.name()));
        t.f.resize(raw.size() / 4);
        // ONNX stores raw_data as little-endian values of fixed width, so on a little-endian
        // machine the bytes can be copied as they are. memcpy also avoids assuming that the
        // string's buffer is aligned for float.
        std::memcpy(t.f.data(), raw.data(), raw.size());
      } else {
        t.f.assign(p.float_data().begin(), p.float_data().end());
      }
      if (auto c = check(t.f.size()); !c) return std::unexpected(c.error());
      return t;
    case onnx::TensorProto::DOUBLE: {
      t.type = DType::F32;
      if (!raw.empty()) {
        if (raw.size() % 8) return media_fail(fmt::format("tensor {} has a broken data length", p.name()));
        std::vector<double> d(raw.size() / 8);
        std::memcpy(d.data(), raw.data(), raw.size());
        // Doubles are rounded to float here; the extra precision is not kept.
        t.f.assign(d.begin(), d.end());
      } else {
        t.f.assign(p.double_data().begin(), p.double_data().end());
      }
      if (auto c = check(t.f.size()); !c) return std::unexpected(c.error());
      return t;
    }
    case onnx::TensorProto::INT64:
      t.type = DType::I64;
      if (!raw.empty()) {
        if (raw.size() % 8) return media_fail(fmt::format("tensor {} has a broken data length", p.name()));
        t.i.resize(raw.size() / 8);
        std::memcpy(t.i.data(), raw.data(), raw.size());
      } else {
        t.i.assign(p.int64_data().begin(), p.int64_data().end());
      }
      if (auto c = check(t.i.size()); !c) return std::unexpected(c.error());
      return t;
    case onnx::TensorProto::INT32:
    case onnx::TensorProto::BOOL:
    case onnx::TensorProto::INT8:
    case onnx::TensorProto::UINT8:
    case onnx::TensorProto::INT16: {
      t.type = DType::I64;
      if (!raw.empty()) {
        // Bytes per element in raw_data: 4 for INT32, 2 for INT16 and 1 for BOOL, INT8 and UINT8.
        const size_t w = p.data_type() == onnx::TensorProto::INT32   ? 4
                         : p.data_type() == onnx::TensorProto::INT16 ? 2
                                                                     : 1;
        if (raw.size() % w) return media_fail(fmt::format("tensor {} has a broken data length", p.name()));
        for (size_t k = 0; k < raw.size(); k += w) {
          int64_t v = 0;
          if (w == 4) {
            int32_t x;
            std::memcpy(&x, raw.data() + k, 4);
            v = x;
          } else if (w == 2) {
            int16_t x;
            std::memcpy(&x, raw.data() + k, 2);
            v = x;
          } else {
            // The cast chooses sign extension: the byte 0xFF becomes -1 for INT8 and 255 for UINT8
            // or BOOL.
            v = p.data_type() == onnx::TensorProto::INT8 ? int64_t(int8_t(raw[k])) : int64_t(uint8_t(raw[k]));
          }
          t.i.push_back(v);
        }
      } else {
        // ONNX keeps these narrow types in int32_data, one entry per element, when raw_data is not
        // used.
        t.i.assign(p.int32_data().begin(), p.int32_data().end());
      }
      if (auto c = check(t.i.size()); !c) return std::unexpected(c.error());
      return t;
    }
    default:
      return media_fail(fmt::format("tensor {} has element type {}, which the engine does not hold", p.name(),
                                    int(p.data_type())));
  }
}

MediaResult<Attr> onnx_attr(const onnx::AttributeProto& a) {
  Attr r;
  switch (a.type()) {
    case onnx::AttributeProto::INT:
      r.kind = Attr::Int;
      r.i = a.i();
      break;
    case onnx::AttributeProto::FLOAT:
      r.kind = Attr::Float;
      r.f = a.f();
      break;
    case onnx::AttributeProto::STRING:
      r.kind = Attr::String;
      r.s = a.s();
      break;
    case onnx::AttributeProto::INTS:
      r.kind = Attr::Ints;
      r.ints.assign(a.ints().begin(), a.ints().end());
      break;
    case onnx::AttributeProto::FLOATS:
      r.kind = Attr::Floats;
      r.floats.assign(a.floats().begin(), a.floats().end());
      break;
    case onnx::AttributeProto::STRINGS:
      // A list of strings is joined with commas into one: Sigmoid and Tanh become "Sigmoid,Tanh",
      // the form that dfn_gru compares its activations with.
      r.kind = Attr::String;
      for (const auto& s : a.strings()) r.s += (r.s.empty() ? "" : ",") + s;
      break;
    case onnx::AttributeProto::TENSOR: {
      auto t = onnx_tensor(a.t());
      if (!t) return std::unexpected(t.error());
      r.kind = Attr::TensorValue;
      r.t = std::move(*t);
      break;
    }
    default:
      return media_fail(fmt::format("attribute {} has a kind the engine does not read", a.name()));
  }
  return r;
}

}  // namespace

// The initializers are read first because the input loop consults them. Names become value numbers
// through g.value, and a failure while reading a tensor or attribute ends the whole read with its
// context added.
MediaResult<Graph> read_onnx_graph(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return media_fail("the model is empty");
  // ParseFromArray takes the length as an int, so a larger size would not survive the cast below.
  if (bytes.size() > size_t(std::numeric_limits<int>::max())) return media_fail("the model is too large");
  onnx::ModelProto m;
  if (!m.ParseFromArray(bytes.data(), int(bytes.size()))) return media_fail("the model is not a valid ONNX file");
  if (!m.has_graph()) return media_fail("the model has no graph");
  Graph g;
  // Only the default operator set counts, whether it is spelled as an empty domain or as
  // "ai.onnx"; versions of other domains are ignored.
  for (const auto& o : m.opset_import())
    if (o.domain().empty() || o.domain() == "ai.onnx") g.opset = int(o.version());
  const auto& pg = m.graph();
  for (const auto& init : pg.initializer()) {
    auto t = onnx_tensor(init);
    if (!t) return std::unexpected(t.error().wrap("the model could not be read"));
    g.constants[g.value(init.name())] = std::move(*t);
  }
  for (const auto& in : pg.input()) {
    const int v = g.value(in.name());
    // ONNX allows an initializer to be listed among the graph inputs too. Such a name already has
    // its value, so it is not something the caller has to feed.
    if (!g.constants.contains(v)) g.file_inputs.push_back(v);
  }
  for (const auto& out : pg.output()) g.file_outputs.push_back(g.value(out.name()));
  size_t unnamed = 0;
  for (const auto& pn : pg.node()) {
    if (!pn.domain().empty() && pn.domain() != "ai.onnx")
      return media_fail(fmt::format("node {} is of domain {}, which the engine does not run", pn.name(), pn.domain()));
    Node n;
    // The counter rises only for nodes without a name, so an unnamed Conv followed by an unnamed
    // Relu become Conv_0 and Relu_1.
    n.name = pn.name().empty() ? fmt::format("{}_{}", pn.op_type(), unnamed++) : pn.name();
    n.op = pn.op_type();
    // An empty name marks an optional input that was left out. It is kept as -1 so that later
    // inputs hold their positions: a GRU without bias and sequence lengths still has its initial
    // state at index 5.
    for (const auto& i : pn.input()) n.inputs.push_back(i.empty() ? -1 : g.value(i));
    for (const auto& o : pn.output()) n.outputs.push_back(o.empty() ? -1 : g.value(o));
    for (const auto& a : pn.attribute()) {
      auto attr = onnx_attr(a);
      if (!attr) return std::unexpected(attr.error().wrap(fmt::format("node {} could not be read", n.name)));
      n.attrs[a.name()] = std::move(*attr);
    }
    g.nodes.push_back(std::move(n));
  }
  g.inputs = g.file_inputs;
  g.outputs = g.file_outputs;
  return g;
}

}  // namespace ostrel::dfn_engine
