#!/usr/bin/python3
"""Writes tiny ONNX encoders with fixed weights for the native tests.

Run with Debian's python3-onnx (onnx 1.12: opset 17, IR 8). Each encoder's output is named
"embedding". Beside the models it writes expected.json: fixed inputs and the outputs the models
must produce for them, computed here with numpy, so that a native test can prove the whole chain
(model file, ONNX Runtime, tensor layout) against an independent computation.

  image_encoder.onnx   pixel_values float [1,3,H,W] -> embedding float [1,D]
                       per-channel mean over the image, then a fixed 3xD projection and bias
  text_encoder.onnx    input_ids int64 [1,L] -> embedding float [1,D]
                       ids taken modulo the table size, looked up, averaged over L

In runner/ it adds encoders whose outputs let the runner's tests see their inputs or exercise
the output checks (no expected values: the tests derive them from the input they build):

  pixels_passthrough.onnx   pixel_values float [1,3,H,W] -> embedding float [1,3*H*W] (the tensor)
  ids_passthrough.onnx      input_ids int64 [1,L] -> embedding float [1,L] (the ids as floats)
  ids_int64_output.onnx     input_ids int64 [1,L] -> embedding int64 [1,L]
  double_output.onnx        pixel_values float [1,3,H,W] -> embedding double [1,3] (channel means)
  features_only.onnx        pixel_values -> features float [1,3*H*W]: no output named "embedding"
  embedding_second.onnx     pixel_values -> pooled float [1,3], then embedding float [1,3*H*W]
  no_input.onnx             no input -> embedding float [1,2], the constant [3, 4]
  dim768/, dim512/          image_encoder.onnx and text_encoder.onnx as above with D = 768, 512

In bench/ it adds an encoder for the benchmarks, whose cost is that of a real image encoder
rather than its function:

  synthetic_image_encoder.onnx   pixel_values float [1,3,224,224] -> embedding float [1,768]
                                 four 3x3 convolutions with ReLU (3->32 stride 2, 32->64,
                                 64->128 and 128->256 each after a 2x2 max pool), a global
                                 average pool and a 256x768 projection: about 0.7 G
                                 multiply-adds (1.4 GFLOP) per image
"""
import argparse
import json
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
DIM = 8
TEXT_TABLE_ROWS = 1024


def fixed_weights(shape, seed):
    rng = np.random.default_rng(seed)
    return rng.uniform(-1.0, 1.0, size=shape).astype(np.float32)


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="quistal-test-models")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, path)


def image_encoder(path, dim):
    projection = fixed_weights((3, dim), seed=1)
    bias = fixed_weights((dim,), seed=2)
    graph = helper.make_graph(
        [
            helper.make_node("ReduceMean", ["pixel_values"], ["pooled"], axes=[2, 3], keepdims=0),
            helper.make_node("MatMul", ["pooled", "projection"], ["projected"]),
            helper.make_node("Add", ["projected", "bias"], ["embedding"]),
        ],
        "image_encoder",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, "height", "width"])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, dim])],
        [numpy_helper.from_array(projection, "projection"), numpy_helper.from_array(bias, "bias")],
    )
    save(graph, path)
    return lambda pixels: (pixels.mean(axis=(2, 3)) @ projection + bias)


def text_encoder(path, dim):
    table = fixed_weights((TEXT_TABLE_ROWS, dim), seed=3)
    graph = helper.make_graph(
        [
            helper.make_node("Mod", ["input_ids", "rows"], ["row_ids"]),
            helper.make_node("Gather", ["table", "row_ids"], ["token_vectors"], axis=0),
            helper.make_node("ReduceMean", ["token_vectors"], ["embedding"], axes=[1], keepdims=0),
        ],
        "text_encoder",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "length"])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, dim])],
        [numpy_helper.from_array(table, "table"),
         numpy_helper.from_array(np.array(TEXT_TABLE_ROWS, dtype=np.int64), "rows")],
    )
    save(graph, path)
    return lambda ids: table[ids % TEXT_TABLE_ROWS].mean(axis=1)


def image_input():
    return helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, "height", "width"])


def ids_input():
    return helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "length"])


def single_graph(path, name, nodes, inputs, outputs, initializers=()):
    save(helper.make_graph(nodes, name, inputs, outputs, list(initializers)), path)


def runner_models(out):
    os.makedirs(out, exist_ok=True)
    flat = helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, "values"])
    single_graph(os.path.join(out, "pixels_passthrough.onnx"), "pixels_passthrough",
                 [helper.make_node("Flatten", ["pixel_values"], ["embedding"], axis=1)],
                 [image_input()], [flat])
    single_graph(os.path.join(out, "ids_passthrough.onnx"), "ids_passthrough",
                 [helper.make_node("Cast", ["input_ids"], ["embedding"], to=TensorProto.FLOAT)],
                 [ids_input()], [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, "length"])])
    single_graph(os.path.join(out, "ids_int64_output.onnx"), "ids_int64_output",
                 [helper.make_node("Identity", ["input_ids"], ["embedding"])],
                 [ids_input()], [helper.make_tensor_value_info("embedding", TensorProto.INT64, [1, "length"])])
    single_graph(os.path.join(out, "double_output.onnx"), "double_output",
                 [helper.make_node("ReduceMean", ["pixel_values"], ["pooled"], axes=[2, 3], keepdims=0),
                  helper.make_node("Cast", ["pooled"], ["embedding"], to=TensorProto.DOUBLE)],
                 [image_input()], [helper.make_tensor_value_info("embedding", TensorProto.DOUBLE, [1, 3])])
    single_graph(os.path.join(out, "features_only.onnx"), "features_only",
                 [helper.make_node("Flatten", ["pixel_values"], ["features"], axis=1)],
                 [image_input()], [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, "values"])])
    single_graph(os.path.join(out, "embedding_second.onnx"), "embedding_second",
                 [helper.make_node("ReduceMean", ["pixel_values"], ["pooled"], axes=[2, 3], keepdims=0),
                  helper.make_node("Flatten", ["pixel_values"], ["embedding"], axis=1)],
                 [image_input()],
                 [helper.make_tensor_value_info("pooled", TensorProto.FLOAT, [1, 3]), flat])
    single_graph(os.path.join(out, "no_input.onnx"), "no_input",
                 [helper.make_node("Constant", [], ["embedding"],
                                   value=numpy_helper.from_array(np.array([[3.0, 4.0]], dtype=np.float32)))],
                 [], [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 2])])
    for dim in (768, 512):
        folder = os.path.join(out, "dim%d" % dim)
        os.makedirs(folder, exist_ok=True)
        image_encoder(os.path.join(folder, "image_encoder.onnx"), dim)
        text_encoder(os.path.join(folder, "text_encoder.onnx"), dim)


def conv_weights(out_channels, in_channels, seed):
    # He-scaled, so that activations keep their size through the ReLU layers.
    rng = np.random.default_rng(seed)
    scale = np.sqrt(2.0 / (in_channels * 9))
    return (rng.standard_normal((out_channels, in_channels, 3, 3)) * scale).astype(np.float32)


def synthetic_image_encoder(path, dim=768):
    channels = [(3, 32, 2), (32, 64, 1), (64, 128, 1), (128, 256, 1)]
    nodes = []
    initializers = []
    current = "pixel_values"
    for index, (in_channels, out_channels, stride) in enumerate(channels):
        if index >= 2:
            nodes.append(helper.make_node("MaxPool", [current], ["pooled%d" % index],
                                          kernel_shape=[2, 2], strides=[2, 2]))
            current = "pooled%d" % index
        weight, bias = "conv%d_w" % index, "conv%d_b" % index
        initializers.append(numpy_helper.from_array(conv_weights(out_channels, in_channels, 10 + index), weight))
        initializers.append(numpy_helper.from_array(np.zeros(out_channels, dtype=np.float32), bias))
        nodes.append(helper.make_node("Conv", [current, weight, bias], ["conv%d" % index],
                                      kernel_shape=[3, 3], pads=[1, 1, 1, 1], strides=[stride, stride]))
        nodes.append(helper.make_node("Relu", ["conv%d" % index], ["relu%d" % index]))
        current = "relu%d" % index
    nodes.append(helper.make_node("ReduceMean", [current], ["features"], axes=[2, 3], keepdims=0))
    nodes.append(helper.make_node("MatMul", ["features", "projection"], ["embedding"]))
    initializers.append(numpy_helper.from_array(fixed_weights((256, dim), seed=20), "projection"))
    single_graph(path, "synthetic_image_encoder", nodes,
                 [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, 224, 224])],
                 [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, dim])], initializers)


def bench_models(out):
    os.makedirs(out, exist_ok=True)
    synthetic_image_encoder(os.path.join(out, "synthetic_image_encoder.onnx"))


def sample_pixels(height, width):
    # A deterministic ramp, so the native test can rebuild the same input without reading a file.
    count = 3 * height * width
    return (np.arange(count, dtype=np.float32) / np.float32(count)).reshape(1, 3, height, width)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--dim", type=int, default=DIM)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    image = image_encoder(os.path.join(args.out, "image_encoder.onnx"), args.dim)
    text = text_encoder(os.path.join(args.out, "text_encoder.onnx"), args.dim)
    runner_models(os.path.join(args.out, "runner"))
    bench_models(os.path.join(args.out, "bench"))

    height, width = 4, 6
    ids = np.array([[2, 1045, 2066, 0, 5000, 77]], dtype=np.int64)
    expected = {
        "dim": args.dim,
        "image": {"height": height, "width": width,
                  "embedding": [float(v) for v in image(sample_pixels(height, width))[0]]},
        "text": {"input_ids": ids[0].tolist(), "embedding": [float(v) for v in text(ids)[0]]},
    }
    text_out = json.dumps(expected, indent=1)
    with open(os.path.join(args.out, "expected.json"), "w") as handle:
        handle.write(text_out)
    print(text_out)


if __name__ == "__main__":
    main()
