#!/usr/bin/python3
"""Writes a stand-in text encoder of a real one's size for the benchmarks.

Run with Debian's python3-onnx (onnx 1.12: opset 17, IR 8). A real text tower (a SigLIP2 base
one is about 1.1 GB in fp32) takes seconds to load; this one has as many bytes of weights for
ONNX Runtime to read and place, so that a benchmark sees a build of that cost, while its function
stays that of the tiny test encoder:

  input_ids int64 [1,L] -> embedding float [1,D]
  ids taken modulo the table size, looked up in a 262144 x 800 table (839 MB of fp32),
  averaged over L and projected to D (768) by a fixed 800 x D matrix

The file is large: write it into a build folder, never into the source tree.
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
TABLE_ROWS = 262144
TABLE_WIDTH = 800


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True, help="the .onnx file to write")
    parser.add_argument("--dim", type=int, default=768)
    args = parser.parse_args()

    rng = np.random.default_rng(41)
    table = rng.uniform(-1.0, 1.0, size=(TABLE_ROWS, TABLE_WIDTH)).astype(np.float32)
    projection = rng.uniform(-1.0, 1.0, size=(TABLE_WIDTH, args.dim)).astype(np.float32)
    graph = helper.make_graph(
        [
            helper.make_node("Mod", ["input_ids", "rows"], ["row_ids"]),
            helper.make_node("Gather", ["table", "row_ids"], ["token_vectors"], axis=0),
            helper.make_node("ReduceMean", ["token_vectors"], ["pooled"], axes=[1], keepdims=0),
            helper.make_node("MatMul", ["pooled", "projection"], ["embedding"]),
        ],
        "stand_in_text_encoder",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "length"])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, args.dim])],
        [numpy_helper.from_array(table, "table"),
         numpy_helper.from_array(np.array(TABLE_ROWS, dtype=np.int64), "rows"),
         numpy_helper.from_array(projection, "projection")],
    )
    del table, projection
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="quistal-bench-models")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    staged = args.out + ".partial"
    onnx.save(model, staged)
    os.replace(staged, args.out)
    print("%s: %.0f MB" % (args.out, os.path.getsize(args.out) / 1e6))


if __name__ == "__main__":
    main()
