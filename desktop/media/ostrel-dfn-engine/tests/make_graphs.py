#!/usr/bin/env python3
"""Builds the ONNX graphs the engine's tests and benchmark run: small causal graphs of single
operators, graphs the streaming engine must refuse, and the three DeepFilterNet networks (encoder,
ERB decoder, DF decoder) with their real layer structure and random weights, packed with a
configuration into the model archive "deepfilternet.tar.gz".

    make_graphs.py OUTDIR [--size small|full] [--seed N]
"""
import argparse
import io
import math
import os
import tarfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


class G:
    """A graph under construction."""

    def __init__(self, rng):
        self.rng = rng
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, base):
        self.count += 1
        return f"{base}_{self.count}"

    def const(self, array, base="w"):
        n = self.name(base)
        self.inits.append(numpy_helper.from_array(np.asarray(array), n))
        return n

    def ints(self, values):
        return self.const(np.asarray(values, dtype=np.int64), "i")

    def rand(self, shape, fan_in, base="w"):
        bound = 1.0 / math.sqrt(max(1, fan_in))
        return self.const(self.rng.uniform(-bound, bound, size=shape).astype(np.float32), base)

    def op(self, op_type, inputs, outputs=1, out_names=None, **attrs):
        names = out_names or [self.name(op_type.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(op_type, inputs, names, name=self.name("n_" + op_type), **attrs))
        return names[0] if outputs == 1 else names

    def model(self, inputs, outputs, path):
        graph = helper.make_graph(self.nodes, os.path.basename(path), inputs, outputs, self.inits)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="ostrel-tests")
        onnx.save(m, path)
        return m


def vi(name, shape):
    v = helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)
    if shape is None:
        v.type.tensor_type.ClearField("shape")
    return v


# ---- DeepFilterNet's building blocks ----

def conv_block(g, x, cin, cout, kt, kf, fstride=1, act="Relu", out=None):
    """A causal 2-D convolution over [B, C, T, F]: zero frames before the input along T, a grouped
    (separable) convolution, a 1x1 mixing convolution when grouped, an activation."""
    if kt > 1:
        x = g.op("Pad", [x, g.ints([0, 0, kt - 1, 0, 0, 0, 0, 0])])
    groups = math.gcd(cin, cout)
    separable = groups > 1 and max(kt, kf) > 1
    if not separable:
        groups = 1
    w = g.rand((cout, cin // groups, kt, kf), cin // groups * kt * kf)
    fpad = kf // 2
    inputs = [x, w] if separable else [x, w, g.rand((cout,), cin, "b")]
    y = g.op("Conv", inputs, kernel_shape=[kt, kf], pads=[0, fpad, 0, fpad], strides=[1, fstride], group=groups)
    if separable:
        y = g.op("Conv", [y, g.rand((cout, cout, 1, 1), cout), g.rand((cout,), cout, "b")], kernel_shape=[1, 1])
    names = [out] if out else None
    return g.op(act, [y], out_names=names)


def convt_block(g, x, ch, kf=3, fstride=2):
    """A transposed convolution along F that doubles the bands (grouped), then 1x1 mixing."""
    fpad = kf // 2
    w = g.rand((ch, 1, 1, kf), kf)
    y = g.op("ConvTranspose", [x, w], kernel_shape=[1, kf], strides=[1, fstride], pads=[0, fpad, 0, fpad],
             output_padding=[0, fpad], group=ch)
    y = g.op("Conv", [y, g.rand((ch, ch, 1, 1), ch), g.rand((ch,), ch, "b")], kernel_shape=[1, 1])
    return g.op("Relu", [y])


def grouped_linear(g, x, i, o, groups):
    """[B, T, I] -> [B, T, O] with one weight per group of I / groups inputs."""
    y = g.op("Reshape", [x, g.ints([0, 0, groups, 1, i // groups])])
    y = g.op("MatMul", [y, g.rand((groups, i // groups, o // groups), i // groups)])
    return g.op("Reshape", [y, g.ints([0, 0, o])])


def gru_layer(g, x, i, h):
    """[T, B, I] -> [T, B, H], as a recurrent layer is exported (reset after the linear map)."""
    w = g.rand((1, 3 * h, i), h)
    r = g.rand((1, 3 * h, h), h)
    b = g.rand((1, 6 * h), h)
    y = g.op("GRU", [x, w, r, b], outputs=2, hidden_size=h, linear_before_reset=1)[0]
    return g.op("Squeeze", [y, g.ints([1])])


def squeezed_gru(g, x, i, h, o, groups, layers, out=None):
    y = g.op("Relu", [grouped_linear(g, x, i, h, groups)])
    y = g.op("Transpose", [y], perm=[1, 0, 2])
    for _ in range(layers):
        y = gru_layer(g, y, h, h)
    y = g.op("Transpose", [y], perm=[1, 0, 2])
    if o:
        y = g.op("Relu", [grouped_linear(g, y, h, o, groups)], out_names=[out] if out else None)
    return y


def make_dfn(outdir, p, rng):
    e, fc, c = p["nb_erb"], p["nb_df"], p["conv_ch"]
    emb = c * e // 4
    # Encoder
    g = G(rng)
    e0 = conv_block(g, "feat_erb", 1, c, 3, 3, 1, out="e0")
    e1 = conv_block(g, e0, c, c, 1, 3, 2, out="e1")
    e2 = conv_block(g, e1, c, c, 1, 3, 2, out="e2")
    e3 = conv_block(g, e2, c, c, 1, 3, 1, out="e3")
    c0 = conv_block(g, "feat_spec", 2, c, 3, 3, 1, out="c0")
    c1 = conv_block(g, c0, c, c, 1, 3, 2)
    cemb = g.op("Reshape", [g.op("Transpose", [c1], perm=[0, 2, 3, 1]), g.ints([0, 0, -1])])
    cemb = g.op("Relu", [grouped_linear(g, cemb, c * fc // 2, emb, p["enc_lin_groups"])])
    x = g.op("Reshape", [g.op("Transpose", [e3], perm=[0, 2, 3, 1]), g.ints([0, 0, -1])])
    x = g.op("Add", [x, cemb])
    x = squeezed_gru(g, x, emb, p["emb_hidden"], emb, p["lin_groups"], 1, out="emb")
    l = g.op("Add", [g.op("MatMul", [x, g.rand((emb, 1), emb)]), g.rand((1,), emb, "b")])
    l = g.op("Sigmoid", [l])
    l = g.op("Mul", [l, g.const(np.array([50.0], dtype=np.float32))])
    g.op("Add", [l, g.const(np.array([-15.0], dtype=np.float32))], out_names=["lsnr"])
    g.model([vi("feat_erb", [1, 1, "S", e]), vi("feat_spec", [1, 2, "S", fc])],
            [vi(n, None) for n in ("e0", "e1", "e2", "e3", "emb", "c0", "lsnr")], os.path.join(outdir, "enc.onnx"))

    # ERB decoder
    g = G(rng)
    x = squeezed_gru(g, "emb", emb, p["emb_hidden"], emb, p["lin_groups"], 1)
    x = g.op("Transpose", [g.op("Reshape", [x, g.ints([0, 0, e // 4, -1])])], perm=[0, 3, 1, 2])
    x = conv_block(g, g.op("Add", [conv_block(g, "e3", c, c, 1, 1), x]), c, c, 1, 3, 1)
    x = convt_block(g, g.op("Add", [conv_block(g, "e2", c, c, 1, 1), x]), c)
    x = convt_block(g, g.op("Add", [conv_block(g, "e1", c, c, 1, 1), x]), c)
    conv_block(g, g.op("Add", [conv_block(g, "e0", c, c, 1, 1), x]), c, 1, 1, 3, 1, act="Sigmoid", out="m")
    g.model([vi("emb", [1, "S", emb]), vi("e3", [1, c, "S", e // 4]), vi("e2", [1, c, "S", e // 4]),
             vi("e1", [1, c, "S", e // 2]), vi("e0", [1, c, "S", e])], [vi("m", None)],
            os.path.join(outdir, "erb_dec.onnx"))

    # DF decoder
    g = G(rng)
    o = p["df_order"]
    h = p["df_hidden"]
    x = squeezed_gru(g, "emb", emb, h, None, p["lin_groups"], p["df_layers"])
    x = g.op("Add", [x, grouped_linear(g, "emb", emb, h, p["lin_groups"])])
    cp = conv_block(g, "c0", c, 2 * o, p["df_kt"], 1, 1)
    cp = g.op("Transpose", [cp], perm=[0, 2, 3, 1])
    x = g.op("Tanh", [grouped_linear(g, x, h, fc * 2 * o, p["lin_groups"])])
    x = g.op("Reshape", [x, g.ints([0, 0, fc, 2 * o])])
    x = g.op("Add", [x, cp])
    g.op("Reshape", [x, g.ints([0, 0, fc, o, 2])], out_names=["coefs"])
    g.model([vi("emb", [1, "S", emb]), vi("c0", [1, c, "S", fc])], [vi("coefs", None)],
            os.path.join(outdir, "df_dec.onnx"))

    config = f"""[deepfilternet]
conv_ch = {c}
conv_lookahead = {p['conv_lookahead']}
emb_hidden_dim = {p['emb_hidden']}
df_hidden_dim = {h}
df_num_layers = {p['df_layers']}

[df]
sr = 48000
fft_size = 960
hop_size = 480
nb_erb = {e}
nb_df = {fc}
min_nb_erb_freqs = 2
df_order = {o}
df_lookahead = {p['df_lookahead']}
norm_tau = 1

[train]
model = deepfilternet3
"""
    with open(os.path.join(outdir, "config.ini"), "w") as f:
        f.write(config)
    with tarfile.open(os.path.join(outdir, "deepfilternet.tar.gz"), "w:gz") as tar:
        for n in ("enc.onnx", "erb_dec.onnx", "df_dec.onnx", "config.ini"):
            tar.add(os.path.join(outdir, n), arcname=n)
        data = f"ostrel-test-{p['name']}".encode()
        info = tarfile.TarInfo("version.txt")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))


SIZES = {
    # The real network's layer sizes.
    "full": dict(name="full", nb_erb=32, nb_df=96, conv_ch=64, emb_hidden=256, df_hidden=256, lin_groups=16,
                 enc_lin_groups=32, df_order=5, df_kt=5, df_layers=2, conv_lookahead=2, df_lookahead=2),
    # The same structure, narrow, for quick pipeline tests.
    "small": dict(name="small", nb_erb=8, nb_df=16, conv_ch=8, emb_hidden=16, df_hidden=16, lin_groups=4,
                  enc_lin_groups=4, df_order=3, df_kt=3, df_layers=2, conv_lookahead=1, df_lookahead=1),
}


# ---- single-operator graphs ----

def make_small(outdir, rng):
    # A causal convolution stack: time padding before a 3x3 convolution, a dilated convolution
    # padding its own past, a 1x1 mixing, batch normalisation, a strided band convolution.
    g = G(rng)
    x = g.op("Pad", ["x", g.ints([0, 0, 2, 1, 0, 0, 0, 1])])
    x = g.op("Conv", [x, g.rand((4, 3, 3, 3), 27), g.rand((4,), 27, "b")], kernel_shape=[3, 3])
    x = g.op("Relu", [x])
    x = g.op("Conv", [x, g.rand((4, 1, 3, 3), 9)], kernel_shape=[3, 3], dilations=[2, 1], pads=[4, 1, 0, 1],
             group=4)
    x = g.op("BatchNormalization", [x, g.rand((4,), 1), g.rand((4,), 1), g.rand((4,), 1),
                                    g.const(rng.uniform(0.5, 1.5, (4,)).astype(np.float32))])
    x = g.op("Conv", [x, g.rand((6, 2, 1, 3), 6)], kernel_shape=[1, 3], strides=[1, 2], pads=[0, 1, 0, 1], group=2)
    x = g.op("LeakyRelu", [x], alpha=0.1)
    g.op("Tanh", [x], out_names=["y"])
    g.model([vi("x", [1, 3, "S", 10])], [vi("y", None)], os.path.join(outdir, "conv.onnx"))

    # Recurrent layers of both reset kinds, the second from a constant initial state, with the
    # frame-local operators around them.
    g = G(rng)
    x = g.op("Transpose", ["x"], perm=[1, 0, 2])
    w = g.rand((1, 3 * 8, 5), 8)
    r = g.rand((1, 3 * 8, 8), 8)
    b = g.rand((1, 6 * 8), 8)
    y = g.op("GRU", [x, w, r, b], outputs=2, hidden_size=8, linear_before_reset=1)[0]
    y = g.op("Squeeze", [y, g.ints([1])])
    h0 = g.rand((1, 1, 6), 1)
    y2 = g.op("GRU", [y, g.rand((1, 18, 8), 6), g.rand((1, 18, 6), 6), g.rand((1, 36), 6), "", h0], outputs=2,
              hidden_size=6)[0]
    y2 = g.op("Transpose", [g.op("Squeeze", [y2, g.ints([1])])], perm=[1, 0, 2])
    y2 = g.op("Concat", [y2, g.op("Slice", [g.op("Transpose", [y], perm=[1, 0, 2]), g.ints([1]), g.ints([7]),
                                             g.ints([2])])], axis=2)
    y2 = g.op("Gemm", [g.op("Reshape", [y2, g.ints([-1, 12])]), g.rand((3, 12), 12), g.rand((3,), 12)], transB=1)
    y2 = g.op("Sigmoid", [y2])
    g.op("ReduceMean", [g.op("Unsqueeze", [y2, g.ints([0])])], axes=[2], keepdims=1, out_names=["y"])
    g.model([vi("x", [1, "S", 5])], [vi("y", None)], os.path.join(outdir, "gru.onnx"))

    # Transposed band convolution, shape arithmetic from the input (Shape, Gather, Concat),
    # division and a reduction over bands.
    g = G(rng)
    x = g.op("ConvTranspose", ["x", g.rand((4, 2, 1, 3), 3), g.rand((4,), 3, "b")], kernel_shape=[1, 3],
             strides=[1, 2], pads=[0, 1, 0, 1], output_padding=[0, 1], group=2)
    shp = g.op("Shape", [x])
    b_t = g.op("Gather", [shp, g.ints([0, 2])], axis=0)
    target = g.op("Concat", [b_t, g.ints([-1])], axis=0)
    x = g.op("Reshape", [g.op("Transpose", [x], perm=[0, 2, 1, 3]), target])
    x = g.op("Div", [x, g.op("Add", [g.op("Abs", [x]), g.const(np.array([1.0], dtype=np.float32))])])
    g.op("ReduceMax", [x], axes=[2], keepdims=1, out_names=["y"])
    g.model([vi("x", [1, 4, "S", 6])], [vi("y", None)], os.path.join(outdir, "convt.onnx"))

    # Graphs a streaming run cannot follow.
    def refuse(name, build, shape):
        g = G(rng)
        build(g)
        g.model([vi("x", shape)], [vi("y", None)], os.path.join(outdir, f"refuse_{name}.onnx"))

    refuse("lookahead_pad", lambda g: g.op("Conv", [g.op("Pad", ["x", g.ints([0, 0, 1, 0, 0, 0, 1, 0])]),
                                                    g.rand((2, 2, 3, 1), 6)], kernel_shape=[3, 1], out_names=["y"]),
           [1, 2, "S", 4])
    refuse("centred_conv", lambda g: g.op("Conv", ["x", g.rand((2, 2, 3, 1), 6)], kernel_shape=[3, 1],
                                          pads=[1, 0, 1, 0], out_names=["y"]), [1, 2, "S", 4])
    refuse("sum_over_frames", lambda g: g.op("ReduceSum", ["x", g.ints([2])], keepdims=1, out_names=["y"]),
           [1, 2, "S", 4])
    refuse("slice_of_frames", lambda g: g.op("Slice", ["x", g.ints([0]), g.ints([1]), g.ints([2])],
                                             out_names=["y"]), [1, 2, "S", 4])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--size", choices=sorted(SIZES), action="append")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--no-small-graphs", action="store_true")
    a = ap.parse_args()
    rng = np.random.default_rng(a.seed)
    os.makedirs(a.outdir, exist_ok=True)
    if not a.no_small_graphs:
        make_small(a.outdir, rng)
    for s in a.size or []:
        d = os.path.join(a.outdir, s)
        os.makedirs(d, exist_ok=True)
        make_dfn(d, SIZES[s], rng)


if __name__ == "__main__":
    main()
