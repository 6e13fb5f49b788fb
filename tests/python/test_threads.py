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


def test_threads_sharing_one_frames_iterator_get_each_frame_once():
    """next() from several threads at once takes turns on the reader: every
    frame comes out once, whole, and a repeat still carries the picture
    before it in the input."""
    import threading

    from conftest import SAMPLE_AVI
    from test_frames import small_avi

    full = list(mjframe.frames(SAMPLE_AVI))
    a, b = full[0].data, full[1].data
    with_repeats = small_avi([a, b"", b, b"", b"", a, b""] * 20)
    for source in (SAMPLE_AVI, SAMPLE_AVI.read_bytes(), b"".join(f.data for f in full) * 3, with_repeats):
        want = list(mjframe.frames(source))
        it = mjframe.frames(source)
        got, barrier = [], threading.Barrier(8)

        def drain():
            barrier.wait()
            got.extend(it)  # list.extend holds the GIL: appends do not race

        threads = [threading.Thread(target=drain) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(got, key=lambda f: f.index) == want


def test_iterator_used_again_from_a_warning_it_raises_is_refused():
    """A warning handler that calls next() on the iterator whose warning it
    handles would wait on itself: it is refused instead."""
    import warnings

    from conftest import SAMPLE_AVI

    raw = SAMPLE_AVI.read_bytes()
    it = mjframe.frames(raw[: len(raw) // 2])  # cut: the reader warns near the end
    errors = []

    def reenter(*args, **kwargs):
        try:
            next(it)
        except ValueError as e:
            errors.append(str(e))

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = reenter
        list(it)
    assert errors and "in use" in errors[0]
