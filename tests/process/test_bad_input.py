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
from collections import namedtuple

import harness
import media

LOAD_FAILED = "glintbox: loading the model failed: "
RUN_FAILED = "glintbox: running YuNet failed: "
# The runtime's switch for taking session options from the model; glintbox
# must not let it configure the runtime.
LOAD_CONFIG = {"ORT_LOAD_CONFIG_FROM_MODEL": "1"}


# One row: the generated model, the frames sent as (width, height, bytes), the
# environment, then what must come back: the status, the stderr line's start
# (None: no stderr at all) and the frames answered before it. A row that
# cannot run under the sanitizers says why.
Case = namedtuple("Case", "name model frames env status stderr_prefix answered "
                  "not_under_sanitizers", defaults=({}, 0, None, 0, None))


def cases():
    photo = media.photo()
    one = (32, 32, media.varied_frames(1, 32, 32))
    four = (32, 32, media.varied_frames(4, 32, 32))
    return [
        # Edits of the real model that crashed older runtimes at the first frame.
        Case("MaxPool with a stride of 0", "maxpool_stride_0.onnx", photo,
             status=2, stderr_prefix=LOAD_FAILED),
        Case("Conv with a negative pad", "conv_negative_pad.onnx", photo,
             status=2, stderr_prefix=LOAD_FAILED),
        Case("Resize with 64 scales computed at run time", "resize_64_scales.onnx", photo,
             status=2, stderr_prefix=RUN_FAILED),
        Case("memory runs out inside Run", "out_of_memory_in_run.onnx", one,
             status=2, stderr_prefix=RUN_FAILED,
             not_under_sanitizers="AddressSanitizer aborts where the runtime's operator new "
                                  "would throw"),
        # Session options in the model, which the runtime takes when its switch
        # is in the environment: glintbox answers as if they were not there
        # (the profiling ones would leave a trace file in the run's folder).
        Case("malformed ort_config, switch set", "ort_config_malformed.onnx", four,
             env=LOAD_CONFIG, answered=4),
        Case("profiling ort_config, switch set", "ort_config_profiling.onnx", four,
             env=LOAD_CONFIG, answered=4),
        Case("5000 threads in ort_config, switch set", "ort_config_threads.onnx", four,
             env=LOAD_CONFIG, answered=4),
    ]


class BadInputTest(unittest.TestCase):
    def test_table(self):
        for case in cases():
            with self.subTest(case.name):
                if harness.sanitized() and case.not_under_sanitizers:
                    self.skipTest(case.not_under_sanitizers)
                width, height, frames = case.frames
                args = harness.model_args(harness.generated_model(case.model), width, height)
                result = harness.run(args, frames, env=case.env)
                if case.status == 0:
                    harness.answered(result, case.answered)
                else:
                    harness.failed(result, case.status, prefix=case.stderr_prefix,
                                   answered_before=case.answered)


if __name__ == "__main__":
    unittest.main()
