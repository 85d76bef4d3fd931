"""Hostile models against the real binary: one table, one row per case.

These are the bad inputs no other file has a table for: edits of the real
model that crashed older runtimes, a model that exhausts memory inside the
runtime, and session options hidden in the model. The model files that are
merely unusable live in test_runtime.py, the command line in
test_command_line.py, and stdin that ends early or cannot be read in
test_frame_stream.py.

Each row ends glintbox with an exact status and either no stderr (status 0)
or exactly one stderr line that starts with glintbox's words and carries the
runtime's own message. Standard output must hold only whole result lines, one
per answered frame, numbered from 0, and the run's folder must stay empty
(harness.run checks both).
"""
import unittest

import harness

LOAD_FAILED = "glintbox: loading the model failed: "
RUN_FAILED = "glintbox: running YuNet failed: "
# The runtime's switch for taking session options from the model; glintbox
# must not let it configure the runtime.
LOAD_CONFIG = {"ORT_LOAD_CONFIG_FROM_MODEL": "1"}


# (name, generated model, (width, height, frames), environment, status,
# stderr prefix or None, frames answered, runs under sanitizers).
def rows():
    photo = harness.photo()
    one = (32, 32, harness.varied_frames(1, 32, 32))
    four = (32, 32, harness.varied_frames(4, 32, 32))
    return [
        # Edits of the real model that crashed older runtimes at the first frame.
        ("MaxPool with a stride of 0", "maxpool_stride_0.onnx", photo, {}, 2, LOAD_FAILED, 0,
         True),
        ("Conv with a negative pad", "conv_negative_pad.onnx", photo, {}, 2, LOAD_FAILED, 0,
         True),
        ("Resize with 64 scales computed at run time", "resize_64_scales.onnx", photo, {}, 2,
         RUN_FAILED, 0, True),
        # AddressSanitizer aborts where the runtime's operator new would throw.
        ("memory runs out inside Run", "out_of_memory_in_run.onnx", one, {}, 2, RUN_FAILED, 0,
         False),
        # Session options in the model, which the runtime takes when its switch
        # is in the environment: glintbox answers as if they were not there
        # (the profiling ones would leave a trace file in the run's folder).
        ("malformed ort_config, switch set", "ort_config_malformed.onnx", four, LOAD_CONFIG, 0,
         None, 4, True),
        ("profiling ort_config, switch set", "ort_config_profiling.onnx", four, LOAD_CONFIG, 0,
         None, 4, True),
        ("5000 threads in ort_config, switch set", "ort_config_threads.onnx", four, LOAD_CONFIG,
         0, None, 4, True),
    ]


class BadInputTest(unittest.TestCase):
    def test_table(self):
        for name, model, (width, height, frames), env, status, prefix, answered, sanitizable \
                in rows():
            if harness.sanitized() and not sanitizable:
                continue
            with self.subTest(name):
                args = harness.model_args(harness.generated_model(model), width, height)
                result = harness.run(args, frames, env=env)
                if status == 0:
                    harness.answered(result, answered)
                else:
                    harness.failed(result, status, prefix=prefix, answered_before=answered)


if __name__ == "__main__":
    unittest.main()
