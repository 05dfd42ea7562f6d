// The streaming engine against ONNX Runtime: graphs made by tests/make_graphs.py (python3-onnx)
// run frame by frame in the engine and over the whole sequence in ONNX Runtime give the same
// frames; graphs that would look ahead or mix frames are refused with their reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "../src/kernels.hpp"
#include "ort_reference.hpp"
#include "ostrel/dfn_engine/engine.hpp"
#include "ostrel/test_support/temp_dir.hpp"

// The prebuilt ONNX Runtime keeps a few bytes of its own to the end of the process; the leak
// checker of the sanitizer build is told to leave the library's allocations alone.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace ostrel::dfn_engine {
namespace {

using testing::OrtReference;

// Made once for the whole binary.
const std::filesystem::path& graphs() {
  // Both statics are set up on the first call and in this order, so the directory exists before
  // the script writes into it. Later calls return the same path without running Python again.
  static test_support::TempDir dir("ostrel-dfn-graphs");
  static const bool made = [] {
    const std::string cmd = std::string(OSTREL_PYTHON) + " " + OSTREL_DFN_GRAPHS_SCRIPT + " " + dir.string() +
                            " --size small --size full";
    return std::system(cmd.c_str()) == 0;
  }();
  // The result is kept, so a failed script is not tried again but is reported by each test that
  // asks for the graphs. EXPECT is used because ASSERT returns without a value and does not
  // compile in a function that returns one.
  EXPECT_TRUE(made) << "make_graphs.py failed";
  return dir.path();
}

// A file that cannot be opened gives an empty vector, not an error; Model::read then answers "the
// model is empty".
std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// -1 stands for the frames.
struct Io {
  std::string name;
  // For inputs the other entries are the real sizes. For outputs they are zeros that nobody reads,
  // and axes after the frames may be left out.
  std::vector<int64_t> shape;
};

// Index of the first negative entry: {1, 3, -1, 10} gives 2. The callers use the result as an
// index, so the shapes they pass must contain a -1.
int frame_axis(const std::vector<int64_t>& shape) {
  for (size_t k = 0; k < shape.size(); ++k)
    if (shape[k] < 0) return int(k);
  return -1;
}

// Puts the number of frames in place of the -1: {1, 3, -1, 10} with 24 frames becomes {1, 3, 24,
// 10}, 720 values in [-1, 1). The generator is shared by reference, so the order of the calls
// decides which values each input gets.
Tensor random_sequence(const std::vector<int64_t>& shape, int64_t frames, std::mt19937& rng) {
  std::vector<int64_t> s = shape;
  s[size_t(frame_axis(shape))] = frames;
  Tensor t = Tensor::zeros(s);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (float& v : t.f) v = d(rng);
  return t;
}

// Entry `t` of `seq` along `axis`, that axis kept with size 1.
Tensor frame_of(const Tensor& seq, int axis, int64_t t) {
  // Works on row-major data: `outer` counts the blocks before the axis and `inner` the values
  // behind one entry of it. With shape {1, 3, 24, 10}, axis 2 and t = 5, outer is 3 and inner is
  // 10, so block o = 1 is read from (24 + 5) * 10 = 290 and written from 10.
  std::vector<int64_t> s = seq.shape;
  const int64_t n = s[size_t(axis)];
  s[size_t(axis)] = 1;
  Tensor out = Tensor::zeros(s);
  size_t outer = 1, inner = 1;
  for (int k = 0; k < axis; ++k) outer *= size_t(seq.shape[size_t(k)]);
  for (size_t k = size_t(axis) + 1; k < seq.shape.size(); ++k) inner *= size_t(seq.shape[k]);
  for (size_t o = 0; o < outer; ++o)
    for (size_t i = 0; i < inner; ++i) out.f[o * inner + i] = seq.f[(o * size_t(n) + size_t(t)) * inner + i];
  return out;
}

// Takes a model file through all the steps to a plan that runs one frame at a time; the first step
// that fails ends it with that step's error. Facts are set by position and before the inputs are
// selected by name, so `ins` has to follow the order of the model's own inputs.
MediaResult<std::shared_ptr<const Plan>> streaming_plan(const std::filesystem::path& file, const std::vector<Io>& ins,
                                                        const std::vector<std::string>& outs) {
  const auto bytes = read_file(file);
  auto m = Model::read(bytes);
  if (!m) return std::unexpected(m.error());
  std::vector<std::string> names;
  for (size_t k = 0; k < ins.size(); ++k) {
    std::vector<Dim> fact;
    // A negative size becomes the symbolic frame dimension; the others are fixed numbers.
    for (int64_t d : ins[k].shape) fact.push_back(d < 0 ? Dim::frames() : dim(d));
    if (auto r = m->set_input_fact(k, fact); !r) return std::unexpected(r.error());
    names.push_back(ins[k].name);
  }
  if (auto r = m->select_inputs(names); !r) return std::unexpected(r.error());
  if (auto r = m->select_outputs(outs); !r) return std::unexpected(r.error());
  if (auto r = m->into_typed(); !r) return std::unexpected(r.error());
  if (auto r = m->into_streaming(); !r) return std::unexpected(r.error());
  if (auto r = m->optimize(); !r) return std::unexpected(r.error());
  return m->into_plan();
}

struct GraphCase {
  std::string file;
  std::vector<Io> inputs;
  std::vector<Io> outputs;  // shapes give only the frame axis (-1)
  int64_t frames;
};

std::vector<GraphCase> graph_cases() {
  // The width of `emb` is the channels times a quarter of the bands: 64 * 32 / 4 = 512 for the
  // full graphs and 8 * 8 / 4 = 16 for the small ones. These sizes have to agree with the graphs
  // the script writes.
  const int64_t e = 32, fc = 96, c = 64, emb = c * e / 4;
  const int64_t se = 8, sfc = 16, sc = 8, semb = sc * se / 4;
  // Frames sit on axis 2 of the feature maps but on axis 1 of `emb` and `lsnr`, which is why each
  // output carries its own shape.
  const std::vector<Io> enc_out = {{"e0", {0, 0, -1}}, {"e1", {0, 0, -1}}, {"e2", {0, 0, -1}}, {"e3", {0, 0, -1}},
                                   {"emb", {0, -1}},   {"c0", {0, 0, -1}}, {"lsnr", {0, -1}}};
  return {
      {"conv.onnx", {{"x", {1, 3, -1, 10}}}, {{"y", {0, 0, -1}}}, 24},
      {"gru.onnx", {{"x", {1, -1, 5}}}, {{"y", {0, -1}}}, 30},
      {"convt.onnx", {{"x", {1, 4, -1, 6}}}, {{"y", {0, -1}}}, 12},
      {"small/enc.onnx", {{"feat_erb", {1, 1, -1, se}}, {"feat_spec", {1, 2, -1, sfc}}}, enc_out, 25},
      {"small/erb_dec.onnx",
       {{"emb", {1, -1, semb}}, {"e3", {1, sc, -1, se / 4}}, {"e2", {1, sc, -1, se / 4}}, {"e1", {1, sc, -1, se / 2}},
        {"e0", {1, sc, -1, se}}},
       {{"m", {0, 0, -1}}},
       25},
      {"small/df_dec.onnx", {{"emb", {1, -1, semb}}, {"c0", {1, sc, -1, sfc}}}, {{"coefs", {0, -1}}}, 25},
      {"full/enc.onnx", {{"feat_erb", {1, 1, -1, e}}, {"feat_spec", {1, 2, -1, fc}}}, enc_out, 12},
      {"full/erb_dec.onnx",
       {{"emb", {1, -1, emb}}, {"e3", {1, c, -1, e / 4}}, {"e2", {1, c, -1, e / 4}}, {"e1", {1, c, -1, e / 2}},
        {"e0", {1, c, -1, e}}},
       {{"m", {0, 0, -1}}},
       12},
      {"full/df_dec.onnx", {{"emb", {1, -1, emb}}, {"c0", {1, c, -1, fc}}}, {{"coefs", {0, -1}}}, 12},
  };
}

class StreamingMatchesOrt : public ::testing::TestWithParam<GraphCase> {};

// Tolerance: every value within 2e-4 + 1e-3 x |reference| (the engine and ONNX Runtime sum in
// different orders; the recurrent layers carry the rounding from frame to frame).
TEST_P(StreamingMatchesOrt, FrameByFrameEqualsTheWholeSequence) {
  const GraphCase& gc = GetParam();
  const auto file = graphs() / gc.file;
  // A fixed seed gives each graph the same input on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  std::vector<std::pair<std::string, Tensor>> seq;
  for (const Io& in : gc.inputs) seq.emplace_back(in.name, random_sequence(in.shape, gc.frames, rng));
  std::vector<std::string> out_names;
  for (const Io& o : gc.outputs) out_names.push_back(o.name);

  OrtReference ort(file);
  const auto expected = ort.run(seq, out_names);

  auto plan = streaming_plan(file, gc.inputs, out_names);
  ASSERT_TRUE(plan) << plan.error().chain();
  // One state serves the whole loop: it holds the memory of earlier frames, so the frames must go
  // in once each and in order.
  StreamState state(*plan);
  for (int64_t t = 0; t < gc.frames; ++t) {
    std::vector<Tensor> frame;
    for (size_t k = 0; k < gc.inputs.size(); ++k)
      frame.push_back(frame_of(seq[k].second, frame_axis(gc.inputs[k].shape), t));
    auto got = state.run(frame);
    ASSERT_TRUE(got) << got.error().chain();
    // Checked first because the loop below indexes both lists with the same `o`; outputs are
    // matched by position, in the order of `out_names`.
    ASSERT_EQ(got->size(), expected.size());
    for (size_t o = 0; o < expected.size(); ++o) {
      // The slice keeps the frame axis with size 1, the shape the engine returns for one frame, so
      // shapes and flat indices can be compared directly.
      const Tensor want = frame_of(expected[o], frame_axis(gc.outputs[o].shape), t);
      ASSERT_EQ((*got)[o].shape, want.shape) << gc.outputs[o].name;
      // A reference of 0 allows an error of 2e-4 and a reference of 1 allows 1.2e-3. ASSERT stops
      // at the first value outside the band, since an error in the state would spread to the
      // frames after it.
      for (size_t i = 0; i < want.f.size(); ++i)
        ASSERT_NEAR((*got)[o].f[i], want.f[i], 2e-4 + 1e-3 * std::abs(want.f[i]))
            << gc.file << " " << gc.outputs[o].name << " frame " << t << " value " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Graphs, StreamingMatchesOrt, ::testing::ValuesIn(graph_cases()),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique: "small/enc.onnx" becomes
                           // "small_enc_onnx", and the folder keeps it apart from the full one.
                           std::string n = info.param.file;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(DfnEngine, RefusesGraphsThatLookAheadOrMixFrames) {
  const struct {
    const char* file;
    const char* reason;
  } rows[] = {
      {"refuse_lookahead_pad.onnx", "pads after the frames: a streaming run cannot look ahead"},
      {"refuse_centred_conv.onnx", "pads after the frames: a streaming run cannot look ahead"},
      {"refuse_sum_over_frames.onnx", "combines frames into a value that no longer has frames"},
      {"refuse_slice_of_frames.onnx", "combines frames into a value that no longer has frames"},
  };
  // The refusal may come from any step of streaming_plan. The reason is searched for inside the
  // message, so the engine may put more text around it.
  for (const auto& row : rows) {
    const std::vector<Io> in = {{"x", {1, 2, -1, 4}}};
    auto plan = streaming_plan(graphs() / row.file, in, {"y"});
    ASSERT_FALSE(plan) << row.file;
    EXPECT_NE(plan.error().message.find(row.reason), std::string::npos) << row.file << ": " << plan.error().message;
  }
}

// The vectorised activations against the library's functions, over the saturating ends, the
// switch between the two forms of tanh, infinities and NaN, at lengths with a partial vector.
TEST(DfnKernels, SigmoidAndTanhFollowTheLibrary) {
  std::vector<float> xs = {0.0f,   -0.0f,  1e-8f,    -1e-8f,  0.3f,  -0.3f,   0.6249f, -0.6249f, 0.625f,
                           -0.625f, 0.63f, -0.63f,   1.0f,    -1.0f, 3.0f,    -3.0f,   9.0f,     -9.0f,
                           20.0f,  -20.0f, 50.0f,    -50.0f,  87.5f, -87.5f,  88.5f,   -88.5f,   100.0f,
                           -100.0f, 1e30f, -1e30f,   INFINITY, -INFINITY};
  for (float x = -12.0f; x <= 12.0f; x += 0.01f) xs.push_back(x);
  // NaN goes last, so only the full-length run reaches it; the run of five values covers a very
  // short input.
  xs.push_back(NAN);
  for (const size_t n : {xs.size(), size_t(5)}) {
    // `th` starts as a copy because tanh overwrites its input, while `xs` is still needed for the
    // expected values and the next length.
    std::vector<float> sig(n), th(xs.begin(), xs.begin() + long(n));
    kernels::sigmoid(sig.data(), xs.data(), n);
    kernels::tanh(th.data(), th.data(), n);  // in place
    for (size_t k = 0; k < n; ++k) {
      const float x = xs[k];
      // NaN is close to nothing, not even to itself, so EXPECT_NEAR would fail on a correct
      // result.
      if (std::isnan(x)) {
        EXPECT_TRUE(std::isnan(sig[k]) && std::isnan(th[k])) << k;
        continue;
      }
      // The reference is computed in double, so its own rounding is far below the float error
      // being measured.
      const double want_sig = 1.0 / (1.0 + std::exp(-double(x))), want_th = std::tanh(double(x));
      // The band is relative, with a tiny floor for references at or near zero. sigmoid(-50) is
      // about 2e-22 and must still be right to one part in a million, while sigmoid(-100), about
      // 4e-44, may come out as 0.
      EXPECT_NEAR(sig[k], want_sig, 1e-6 * want_sig + 1e-30) << "sigmoid(" << x << ")";
      EXPECT_NEAR(th[k], want_th, 1e-6 * std::abs(want_th) + 1e-30) << "tanh(" << x << ")";
    }
  }
}

TEST(DfnEngine, DamagedModelsAreErrors) {
  EXPECT_EQ(Model::read({}).error().message, "the model is empty");
  auto bytes = read_file(graphs() / "conv.onnx");
  // Half a file must be refused, but which message it gives is left open.
  bytes.resize(bytes.size() / 2);
  EXPECT_FALSE(Model::read(bytes));
  const std::vector<uint8_t> junk(64, 0xff);
  EXPECT_EQ(Model::read(junk).error().message, "the model is not a valid ONNX file");
}

TEST(DfnEngine, InputsMustHaveTheFrameShape) {
  auto plan = streaming_plan(graphs() / "conv.onnx", {{"x", {1, 3, -1, 10}}}, {"y"});
  ASSERT_TRUE(plan) << plan.error().chain();
  StreamState s(*plan);
  // Two frames in one call: the rank and the other sizes are right, so only the frame axis can
  // cause the refusal.
  const Tensor wrong = Tensor::zeros({1, 3, 2, 10});
  auto r = s.run(std::span(&wrong, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "input x has shape 1,3,2,10,F32, not 1,3,1,10,F32");
}

// A copied state continues exactly like the original; reset starts again from no memory.
TEST(DfnEngine, StatesCopyWithTheirMemoryAndReset) {
  auto plan = streaming_plan(graphs() / "gru.onnx", {{"x", {1, -1, 5}}}, {"y"});
  ASSERT_TRUE(plan) << plan.error().chain();
  std::mt19937 rng(3);
  const Tensor seq = random_sequence({1, -1, 5}, 12, rng);
  StreamState a(*plan);
  std::vector<float> first;
  for (int64_t t = 0; t < 6; ++t) {
    const Tensor f = frame_of(seq, 1, t);
    // The first value of each frame is enough as a fingerprint for the comparison after the reset.
    first.push_back((*a.run(std::span(&f, 1)))[0].f[0]);
  }
  // Copied in the middle of the sequence, when the memory is no longer empty. Below, each frame
  // goes through `a` and then `b`, so memory shared between them would be advanced twice per
  // frame.
  StreamState b = a;
  for (int64_t t = 6; t < 12; ++t) {
    const Tensor f = frame_of(seq, 1, t);
    EXPECT_EQ((*a.run(std::span(&f, 1)))[0].f, (*b.run(std::span(&f, 1)))[0].f) << t;
  }
  // By now `b` has seen twelve frames. After the reset it must repeat exactly what the fresh `a`
  // gave for frames 0 to 5.
  b.reset();
  for (int64_t t = 0; t < 6; ++t) {
    const Tensor f = frame_of(seq, 1, t);
    EXPECT_EQ((*b.run(std::span(&f, 1)))[0].f[0], first[size_t(t)]) << t;
  }
}

// The edits the DeepFilterNet loader makes: a reduction over channels and a product.
TEST(DfnEngine, GraphEditsAddReductionsAndProducts) {
  const auto bytes = read_file(graphs() / "small/erb_dec.onnx");
  auto m = Model::read(bytes);
  ASSERT_TRUE(m);
  // The small sizes in the order of the graph's inputs: emb, e3, e2, e1, e0.
  const std::vector<std::vector<Dim>> facts = {{dim(1), Dim::frames(), dim(16)},
                                               {dim(1), dim(8), Dim::frames(), dim(2)},
                                               {dim(1), dim(8), Dim::frames(), dim(2)},
                                               {dim(1), dim(8), Dim::frames(), dim(4)},
                                               {dim(1), dim(8), Dim::frames(), dim(8)}};
  for (size_t k = 0; k < facts.size(); ++k) ASSERT_TRUE(m->set_input_fact(k, facts[k]));
  ASSERT_TRUE(m->select_inputs({"emb", "e3", "e2", "e1", "e0"}));
  ASSERT_TRUE(m->into_typed());
  ASSERT_TRUE(m->into_streaming());
  // Input 1 is e3; its frame dimension is printed as S.
  EXPECT_EQ(m->input_fact_text(1), "1,8,S,2,F32");
  ASSERT_EQ(m->outputs(), std::vector<std::string>{"m"});
  // Axis 0 has size 1 here, so the sum and the maximum both return the values of `m` itself. The
  // comparisons at the end rely on this.
  ASSERT_TRUE(m->add_reduce("reduce_mask_sum", Reduction::Sum, "m", {0}));
  // One value with four axes of size 1, which broadcasts over the whole mask in the product.
  Tensor half = Tensor::zeros({1, 1, 1, 1});
  half.f[0] = 0.5f;
  ASSERT_TRUE(m->add_const("ch", half));
  ASSERT_TRUE(m->add_mul("reduce_mask_div_ch", "reduce_mask_sum", "ch"));
  ASSERT_TRUE(m->add_reduce("reduce_mask_max", Reduction::Max, "m", {0}));
  // This order decides the positions in the result: 0 is the mask, 1 the halved sum, 2 the
  // maximum.
  ASSERT_TRUE(m->set_outputs({"m", "reduce_mask_div_ch", "reduce_mask_max"}));
  ASSERT_TRUE(m->optimize());
  auto plan = m->into_plan();
  ASSERT_TRUE(plan) << plan.error().chain();
  StreamState s(*plan);
  std::vector<Tensor> in;
  std::mt19937 rng(5);
  // The plan reports the shapes it expects, so the inputs need no sizes written out here.
  for (const auto& shape : plan_input_shapes(**plan)) {
    Tensor t = Tensor::zeros(shape);
    for (float& v : t.f) v = std::uniform_real_distribution<float>(-1, 1)(rng);
    in.push_back(t);
  }
  auto out = s.run(in);
  ASSERT_TRUE(out) << out.error().chain();
  ASSERT_EQ(out->size(), 3u);
  for (size_t i = 0; i < (*out)[0].f.size(); ++i) {
    EXPECT_FLOAT_EQ((*out)[1].f[i], (*out)[0].f[i] * 0.5f);
    EXPECT_FLOAT_EQ((*out)[2].f[i], (*out)[0].f[i]);
  }
  // An operand name that the graph does not have is an error.
  EXPECT_FALSE(m->add_mul("x", "nothing", "ch"));
}

}  // namespace
}  // namespace ostrel::dfn_engine
