#!/usr/bin/python3
"""Writes tiny Parakeet-shaped ONNX graphs for the tests, with outputs the tests script.

scripted OUT_DIR V K [--embed JSON] [--omit-output NAME] [--omit-input NAME] [--sequence-input NAME]
  preprocessor.onnx  waveforms [B, N] -> features [B, D, N / D] (frame t = samples t*D .. t*D+D-1),
                     features_lens = waveforms_lens / D, with D = 2V + K
  encoder.onnx       identity: outputs = audio_signal, encoded_lengths = length (with a large
                     constant that is added as zero, so the file is worth splitting)
  decoder.onnx       logits [1, 1, 1, V + K] = A + pad(state_1 + E[target], K), where A is the first
                     V + K values of the frame and E the V x V matrix of --embed (zeros by default);
                     output_states_1 = the frame's last V values (the state only counts where the
                     caller keeps it); output_states_2 = input_states_2 + 1. --sequence-input
                     input_states_1 declares that input a sequence of tensors (its first is used).

onset OUT_DIR
  A model that emits token 0 at each 80 ms frame whose mean absolute value rises above 0.01 from
  below: preprocessor frames of 1280 samples -> features [B, 2, T] (onset flag, frame index);
  identity encoder; the decoder emits token 0 when the onset flag is set and the state (the frame
  index + 1 of the last emission) is not this frame's, else the blank (id 1).
"""
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name + "_v"))


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="ostrel-tests")
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def identity_encoder(out, d, pad_bytes):
    zeros = np.zeros((pad_bytes // 4,), dtype=np.float32)
    nodes = [
        helper.make_node("ReduceSum", ["big"], ["big_sum"], keepdims=0),
        helper.make_node("Mul", ["big_sum", "zero"], ["nothing"]),
        helper.make_node("Add", ["audio_signal", "nothing"], ["outputs"]),
        helper.make_node("Identity", ["length"], ["encoded_lengths"]),
    ]
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["B", d, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["B"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", d, "T"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["B"])],
        initializer=[numpy_helper.from_array(zeros, "big"), numpy_helper.from_array(np.float32(0), "zero")])
    save(graph, out + "/encoder.onnx")


def scripted(out, v, k, embed, omit_output, omit_input, sequence_input=None):
    d = 2 * v + k
    pre = helper.make_graph(
        [const("shape", np.array([0, -1, d], dtype=np.int64)),
         helper.make_node("Reshape", ["waveforms", "shape"], ["frames"]),
         helper.make_node("Transpose", ["frames"], ["features"], perm=[0, 2, 1]),
         const("dd", np.array(d, dtype=np.int64)),
         helper.make_node("Div", ["waveforms_lens", "dd"], ["features_lens"])],
        "preprocessor",
        [helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, ["B", "N"]),
         helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, ["B"])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["B", d, "T"]),
         helper.make_tensor_value_info("features_lens", TensorProto.INT64, ["B"])])
    save(pre, out + "/preprocessor.onnx")
    identity_encoder(out, d, 200000)

    e = np.zeros((v, v), dtype=np.float32)
    for row, cols in (embed or {}).items():
        for col, value in cols.items():
            e[int(row), int(col)] = value
    nodes = [
        const("E", e),
        const("frame_shape", np.array([1, d], dtype=np.int64)),
        helper.make_node("Reshape", ["encoder_outputs", "frame_shape"], ["frame"]),
        const("a0", np.array([0], dtype=np.int64)), const("a1", np.array([v + k], dtype=np.int64)),
        const("b1", np.array([d], dtype=np.int64)), const("ax", np.array([1], dtype=np.int64)),
        helper.make_node("Slice", ["frame", "a0", "a1", "ax"], ["A"]),
        helper.make_node("Slice", ["frame", "a1", "b1", "ax"], ["Bp"]),
        const("row_shape", np.array([1, v], dtype=np.int64)),
        helper.make_node("Reshape", ["state_1_tensor", "row_shape"], ["s1"]),
        helper.make_node("Gather", ["E", "targets"], ["emb3"], axis=0),
        helper.make_node("Reshape", ["emb3", "row_shape"], ["emb"]),
        helper.make_node("Add", ["s1", "emb"], ["bias"]),
        const("pads", np.array([0, 0, 0, k], dtype=np.int64)),
        helper.make_node("Pad", ["bias", "pads"], ["bias_padded"]),
        helper.make_node("Add", ["A", "bias_padded"], ["scores"]),
        const("out_shape", np.array([1, 1, 1, v + k], dtype=np.int64)),
        helper.make_node("Reshape", ["scores", "out_shape"], ["outputs"]),
        const("state_shape", np.array([1, 1, v], dtype=np.int64)),
        helper.make_node("Reshape", ["Bp", "state_shape"], ["output_states_1"]),
    ]
    inputs = [
        helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, d, 1]),
        helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
        helper.make_tensor_value_info("target_length", TensorProto.INT32, [1]),
        helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, [1, "batch", v])
        if sequence_input != "input_states_1" else
        helper.make_tensor_sequence_value_info("input_states_1", TensorProto.FLOAT, [1, "batch", v]),
    ]
    if sequence_input == "input_states_1":
        nodes.insert(0, const("first", np.array(0, dtype=np.int64)))
        nodes.insert(1, helper.make_node("SequenceAt", ["input_states_1", "first"], ["state_1_tensor"]))
    else:
        nodes.insert(0, helper.make_node("Identity", ["input_states_1"], ["state_1_tensor"]))
    outputs = [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, 1, v + k]),
               helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, [1, 1, v])]
    if omit_input != "input_states_2":
        inputs.append(helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [2, "batch", 3]))
        nodes.append(const("one", np.array(1.0, dtype=np.float32)))
        nodes.append(helper.make_node("Add", ["input_states_2", "one"], ["output_states_2"]))
    else:
        nodes.append(const("output_states_2", np.zeros((2, 1, 3), dtype=np.float32)))
    if omit_output != "output_states_2":
        outputs.append(helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, [2, "batch", 3]))
    # target_length is an input of the interface that this graph does not need.
    nodes.append(helper.make_node("Identity", ["target_length"], ["unused_length"]))
    outputs.append(helper.make_tensor_value_info("unused_length", TensorProto.INT32, [1]))
    save(helper.make_graph(nodes, "decoder_joint", inputs, outputs), out + "/decoder.onnx")


def onset(out):
    frame = 1280
    pre_nodes = [
        # Pad the waveform to whole frames.
        helper.make_node("Shape", ["waveforms"], ["wshape"]),
        const("i1", np.array([1], dtype=np.int64)), const("i2", np.array([2], dtype=np.int64)),
        helper.make_node("Slice", ["wshape", "i1", "i2"], ["n"]),
        const("fr", np.array([frame], dtype=np.int64)),
        helper.make_node("Mod", ["n", "fr"], ["rem"]),
        helper.make_node("Sub", ["fr", "rem"], ["short"]),
        helper.make_node("Mod", ["short", "fr"], ["padn"]),
        const("z3", np.array([0, 0, 0], dtype=np.int64)),
        helper.make_node("Concat", ["z3", "padn"], ["pads"], axis=0),
        helper.make_node("Pad", ["waveforms", "pads"], ["padded"]),
        const("fshape", np.array([0, -1, frame], dtype=np.int64)),
        helper.make_node("Reshape", ["padded", "fshape"], ["frames"]),
        helper.make_node("Abs", ["frames"], ["mag"]),
        helper.make_node("ReduceMean", ["mag"], ["energy"], axes=[2], keepdims=0),
        const("thr", np.array(0.01, dtype=np.float32)),
        helper.make_node("Greater", ["energy", "thr"], ["loud_b"]),
        helper.make_node("Cast", ["loud_b"], ["loud"], to=TensorProto.FLOAT),
        # The previous frame's flag: shifted right by one, zero first.
        const("shift", np.array([0, 1, 0, 0], dtype=np.int64)),
        helper.make_node("Pad", ["loud", "shift"], ["loud_shifted"]),
        helper.make_node("Shape", ["loud"], ["lshape"]),
        helper.make_node("Slice", ["lshape", "i1", "i2"], ["t_count"]),
        const("z1", np.array([0], dtype=np.int64)),
        helper.make_node("Slice", ["loud_shifted", "z1", "t_count", "i1"], ["prev"]),
        const("onef", np.array(1.0, dtype=np.float32)),
        helper.make_node("Sub", ["onef", "prev"], ["not_prev"]),
        helper.make_node("Mul", ["loud", "not_prev"], ["onset"]),
        # Frame indices 0 .. T-1 beside the flags.
        helper.make_node("ConstantOfShape", ["lshape"], ["ones"], value=helper.make_tensor("v", TensorProto.FLOAT, [1], [1.0])),
        helper.make_node("CumSum", ["ones", "i1s"], ["count"]),
        const("i1s", np.array(1, dtype=np.int64)),
        helper.make_node("Sub", ["count", "onef"], ["index"]),
        helper.make_node("Unsqueeze", ["onset", "i1"], ["onset3"]),
        helper.make_node("Unsqueeze", ["index", "i1"], ["index3"]),
        helper.make_node("Concat", ["onset3", "index3"], ["features"], axis=1),
        helper.make_node("Add", ["waveforms_lens", "padn"], ["lens_padded"]),
        helper.make_node("Div", ["lens_padded", "fr"], ["features_lens"]),
    ]
    # CumSum's axis constant must come before its use.
    pre_nodes.sort(key=lambda n: 0 if n.output and n.output[0] == "i1s" else 1)
    pre = helper.make_graph(
        pre_nodes, "preprocessor",
        [helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, ["B", "N"]),
         helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, ["B"])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["B", 2, "T"]),
         helper.make_tensor_value_info("features_lens", TensorProto.INT64, ["B"])])
    save(pre, out + "/preprocessor.onnx")
    identity_encoder(out, 2, 1000)

    nodes = [
        const("fs", np.array([2], dtype=np.int64)),
        helper.make_node("Reshape", ["encoder_outputs", "fs"], ["f"]),
        const("i0", np.array([0], dtype=np.int64)), const("i1", np.array([1], dtype=np.int64)),
        const("i2", np.array([2], dtype=np.int64)),
        helper.make_node("Slice", ["f", "i0", "i1"], ["flag"]),
        helper.make_node("Slice", ["f", "i1", "i2"], ["t"]),
        const("onef", np.array([1.0], dtype=np.float32)),
        helper.make_node("Add", ["t", "onef"], ["t1"]),
        const("ss", np.array([1], dtype=np.int64)),
        helper.make_node("Reshape", ["input_states_1", "ss"], ["last"]),
        helper.make_node("Equal", ["last", "t1"], ["same_b"]),
        helper.make_node("Cast", ["same_b"], ["same"], to=TensorProto.FLOAT),
        helper.make_node("Sub", ["onef", "same"], ["fresh"]),
        helper.make_node("Mul", ["flag", "fresh"], ["emit"]),
        const("ten", np.array([10.0], dtype=np.float32)),
        helper.make_node("Mul", ["emit", "ten"], ["word_score"]),
        helper.make_node("Concat", ["word_score", "onef"], ["scores"], axis=0),
        const("os", np.array([1, 1, 1, 2], dtype=np.int64)),
        helper.make_node("Reshape", ["scores", "os"], ["outputs"]),
        const("st", np.array([1, 1, 1], dtype=np.int64)),
        helper.make_node("Reshape", ["t1", "st"], ["output_states_1"]),
        helper.make_node("Identity", ["input_states_2"], ["output_states_2"]),
        helper.make_node("Identity", ["targets"], ["unused_targets"]),
        helper.make_node("Identity", ["target_length"], ["unused_length"]),
    ]
    graph = helper.make_graph(
        nodes, "decoder_joint",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, 2, 1]),
         helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, [1, 1, 1]),
         helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [1, 1, 1])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, 1, 2]),
         helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, [1, 1, 1]),
         helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, [1, 1, 1]),
         helper.make_tensor_value_info("unused_targets", TensorProto.INT32, [1, 1]),
         helper.make_tensor_value_info("unused_length", TensorProto.INT32, [1])])
    save(graph, out + "/decoder.onnx")


def main(argv):
    kind, out = argv[1], argv[2]
    if kind == "scripted":
        v, k = int(argv[3]), int(argv[4])
        opts = dict(zip(argv[5::2], argv[6::2]))
        scripted(out, v, k, json.loads(opts.get("--embed", "{}")), opts.get("--omit-output"), opts.get("--omit-input"),
                 opts.get("--sequence-input"))
    elif kind == "onset":
        onset(out)
    else:
        raise SystemExit("unknown kind " + kind)


if __name__ == "__main__":
    main(sys.argv)
