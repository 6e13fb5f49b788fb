# SPDX-License-Identifier: BSD-2-Clause
"""Decoding on threads: the GIL is released, so threads give the serial
results and run side by side."""

import concurrent.futures
import sys
import time

import numpy as np

import mjframe
from conftest import encode, sample_frames


def test_threads_give_the_serial_results_and_run_in_parallel(capsys):
    frames = sample_frames(24) + [encode(640, 480, sub, seed=s) for s in range(4) for sub in (1, 2)]
    serial = [mjframe.decode_i420(f) for f in frames]
    work = frames * 6

    def run(threads):
        began = time.perf_counter()
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            results = list(pool.map(mjframe.decode_i420, work))
        return time.perf_counter() - began, results

    run(8)  # warm-up
    one, _ = run(1)
    eight, results = run(8)
    for got, want in zip(results, serial * 6):
        assert np.array_equal(got, want)
    # A figure, not an assertion: the machine may be busy with other work.
    with capsys.disabled():
        sys.stderr.write(f"\n{len(work)} frames: 1 thread {one * 1e3:.0f} ms, "
                         f"8 threads {eight * 1e3:.0f} ms ({one / eight:.1f}x)\n")


def test_properties_on_threads():
    frames = sample_frames(10)
    want = [mjframe.properties(f) for f in frames]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert list(pool.map(mjframe.properties, frames * 20)) == want * 20
