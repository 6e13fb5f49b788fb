# SPDX-License-Identifier: BSD-2-Clause
"""decode_frames(): a whole input decoded on C++ threads gives what a serial
loop of frames() and decode() gives, frame by frame, errors included."""

import gc
import io
import os
import signal
import threading
import time

import numpy as np
import pytest

import mjframe
from conftest import SAMPLE_AVI, TEST_DATA, encode
from test_frames import small_avi


def damaged_sample():
    """The sample AVI with some frames damaged in place (sizes unchanged):
    refused ones, and ones whose entropy-coded data is garbled."""
    raw = bytearray(SAMPLE_AVI.read_bytes())
    frames = list(mjframe.frames(bytes(raw)))
    rng = np.random.default_rng(7)

    def at(index, marker):
        f = frames[index]
        return f.offset + f.data.index(marker)

    raw[at(3, b"\xff\xc0") + 1] = 0xC2                  # progressive: StreamError
    raw[at(17, b"\xff\xc0") + 11] = 0x12                 # luma 1x2 (4:4:0): SamplingError
    sos = at(40, b"\xff\xda")
    raw[sos + 300:sos + 302] = b"\xff\xd9"               # data cut by an EOI
    for index in (41, 42, 77):                           # noise in the entropy data
        sos = at(index, b"\xff\xda")
        end = frames[index].offset + len(frames[index].data) - 2
        for p in rng.integers(sos + 20, end, 40):
            raw[p] = int(rng.integers(0, 256))
    return bytes(raw)


DAMAGED = damaged_sample()


def serial(source, start=0, stop=None):
    """What a plain loop gives: (index, offset, planes or None, error or None)."""
    out = []
    for f in mjframe.frames(source, start=start):
        if stop is not None and f.index >= stop:
            break
        try:
            out.append((f, mjframe.decode(f.data), None))
        except mjframe.Error as e:
            out.append((f, None, e))
    return out


def assert_same(got, want):
    assert [g.index for g in got] == [f.index for f, _, _ in want]
    for g, (f, planes, error) in zip(got, want):
        assert (g.offset, g.repeat) == (f.offset, f.repeat)
        assert g.pts == getattr(f, "pts", None)
        if error is None:
            assert g.error is None
            for a, b in zip((g.y, g.u, g.v), planes):
                assert a.shape == b.shape and np.array_equal(a, b)
            assert g.y.base is g.u.base is g.v.base  # one buffer per frame
        else:
            assert (g.y, g.u, g.v) == (None, None, None)
            assert (type(g.error), g.error.code, str(g.error)) == (type(error), error.code, str(error))


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_threads_give_the_serial_results_errors_included(threads):
    want = serial(DAMAGED)
    errors = {f.index: type(e) for f, _, e in want if e is not None}
    assert errors[3] is mjframe.StreamError and errors[17] is mjframe.SamplingError
    assert len(errors) < 10
    got = list(mjframe.decode_frames(DAMAGED, threads=threads))
    assert_same(got, want)


@pytest.mark.parametrize("start, stop", [(0, None), (10, 20), (95, None), (99, 100), (5, 5),
                                         (30, 10), (120, None), (0, 0)])
def test_start_and_stop_give_that_range(start, stop):
    got = list(mjframe.decode_frames(DAMAGED, threads=4, start=start, stop=stop))
    assert_same(got, serial(DAMAGED, start, stop))


def test_every_kind_of_source(tmp_path):
    raw = SAMPLE_AVI.read_bytes()
    want = serial(raw)

    def fed_pipe():
        r, w = os.pipe()

        def feed():
            with os.fdopen(w, "wb") as out:
                for i in range(0, len(raw), 65536):
                    out.write(raw[i:i + 65536])
        threading.Thread(target=feed, daemon=True).start()
        return os.fdopen(r, "rb")

    for source in (str(SAMPLE_AVI), SAMPLE_AVI, raw, memoryview(raw), bytearray(raw),
                   np.frombuffer(raw, np.uint8), io.BytesIO(raw)):
        assert_same(list(mjframe.decode_frames(source, threads=3)), want)
    with open(SAMPLE_AVI, "rb") as f:
        assert_same(list(mjframe.decode_frames(f, threads=3)), want)
    with fed_pipe() as pipe:
        assert_same(list(mjframe.decode_frames(pipe, threads=3)), want)


def test_frames_the_caller_keeps_stay_as_decoded():
    """Buffers of dropped frames serve again; never one whose arrays live,
    nor one of another picture size."""
    from conftest import encode

    sample = [f.data for f in mjframe.frames(SAMPLE_AVI)][:40]
    others = [encode(w, h, sub, seed=i) for i, (w, h, sub) in
              enumerate([(640, 360, 1), (33, 17, 2), (1280, 720, 2)] * 4)]
    stream = b"".join(sample[:10] + others + sample[10:] + others[::-1])
    want = serial(stream)
    kept = []
    for g, (_, planes, _) in zip(mjframe.decode_frames(stream, threads=4), want):
        assert np.array_equal(g.y, planes[0]) and np.array_equal(g.v, planes[2])
        if g.index % 3 == 0:
            kept.append((g, planes))
    for g, planes in kept:
        assert all(np.array_equal(a, b) for a, b in zip((g.y, g.u, g.v), planes))


def test_repeats_give_the_previous_result_again():
    a, b = ((TEST_DATA / n).read_bytes() for n in ("sample_420.jpg", "sample_420_optimized.jpg"))
    bad = b"\xff\xd8\xff\xd9"
    got = list(mjframe.decode_frames(small_avi([b"", a, b"", bad, b"", b]), threads=2))
    assert [(g.index, g.repeat) for g in got] == [(0, True), (1, False), (2, True), (3, False),
                                                  (4, True), (5, False)]
    with pytest.raises(mjframe.Error) as before_any:
        mjframe.decode(b"")
    assert str(got[0].error) == str(before_any.value) and got[0].y is None
    assert got[2].y is got[1].y and got[2].v is got[1].v and np.array_equal(got[1].y, mjframe.decode(a)[0])
    assert got[4].error is got[3].error and got[4].y is None
    assert np.array_equal(got[5].y, mjframe.decode(b)[0])
    # Started on a repeat: the picture it repeats, as frames() gives its data.
    later = list(mjframe.decode_frames(small_avi([a, b"", b]), start=1))
    assert [(g.index, g.repeat) for g in later] == [(1, True), (2, False)]
    assert np.array_equal(later[0].y, mjframe.decode(a)[0])


def test_unusable_input_raises_and_damage_warns_as_frames_does():
    with pytest.raises(mjframe.ContainerError, match="no JPEG frame found"):
        list(mjframe.decode_frames(b"not a video at all" * 100))
    with pytest.raises(TypeError):
        list(mjframe.decode_frames(3.5))
    with pytest.raises(ValueError, match="C-contiguous"):
        list(mjframe.decode_frames(np.frombuffer(DAMAGED, np.uint8)[::2]))
    for bad, error in (({"threads": -1}, ValueError), ({"start": -2}, ValueError),
                       ({"stop": -1}, ValueError), ({"threads": 1.5}, TypeError),
                       ({"start": 2**64}, ValueError), ({"stop": 2**64}, ValueError)):
        with pytest.raises(error):
            list(mjframe.decode_frames(DAMAGED, **bad))
    # More threads than any machine has are as many as are useful.
    assert len(list(mjframe.decode_frames(DAMAGED, threads=2**64, stop=2))) == 2

    cut = DAMAGED[:len(DAMAGED) * 2 // 3]
    with pytest.warns(RuntimeWarning) as warned_frames:
        want = serial(cut)
    with pytest.warns(RuntimeWarning) as warned:
        got = list(mjframe.decode_frames(cut, threads=4))
    assert [str(w.message) for w in warned] == [str(w.message) for w in warned_frames]
    assert_same(got, want)
    assert want[-1][0].truncated


def threads_now():
    return len(os.listdir("/proc/self/task"))


def long_stream(frames):
    """A Motion-JPEG stream of the sample's frames over and over."""
    data = [f.data for f in mjframe.frames(SAMPLE_AVI)]
    return b"".join(data[i % len(data)] for i in range(frames))


def test_leaving_early_stops_and_joins_the_threads():
    stream = long_stream(400)
    baseline = threads_now()

    it = mjframe.decode_frames(stream, threads=8)
    next(it)
    assert threads_now() >= baseline + 8
    it.close()
    assert threads_now() == baseline

    for f in mjframe.decode_frames(stream, threads=8):
        if f.index == 5:
            break
    gc.collect()
    assert threads_now() == baseline

    with pytest.raises(ZeroDivisionError):
        for f in mjframe.decode_frames(stream, threads=8):
            1 // (f.index - 7)
    assert threads_now() == baseline

    abandoned = mjframe.decode_frames(stream, threads=8)
    next(abandoned)
    del abandoned
    gc.collect()
    assert threads_now() == baseline


def test_ctrl_c_reaches_the_consumer_and_the_threads_end():
    stream = long_stream(3000)
    baseline = threads_now()
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    seen = 0
    began = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        for _ in range(20):  # far more than 0.3 s of work
            for f in mjframe.decode_frames(stream, threads=4):
                seen += 1
                f.y.mean()
    timer.join()
    assert time.monotonic() - began < 20 and seen > 0
    assert threads_now() == baseline


class Camera(threading.Thread):
    """A 25 fps camera writing JPEG frames into a pipe, as a webcam does;
    with `interrupt_after`, it sends Ctrl-C to this process then, noting how
    many frames it had sent, and goes on until the test is done."""

    def __init__(self, interrupt_after=None):
        super().__init__(daemon=True)
        self.frames = [encode(320, 240, seed=i) for i in range(8)]
        self.read_end, self.write_end = os.pipe()
        self.interrupt_after = interrupt_after
        self.began = None
        self.sent = 0
        self.sent_at_interrupt = None
        self.done = threading.Event()

    def run(self):
        self.began = time.monotonic()
        try:
            while not self.done.is_set():
                due = self.began + self.sent / 25
                time.sleep(max(0.0, due - time.monotonic()))
                if (self.interrupt_after is not None and self.sent_at_interrupt is None
                        and time.monotonic() - self.began >= self.interrupt_after):
                    self.sent_at_interrupt = self.sent
                    os.kill(os.getpid(), signal.SIGINT)
                os.write(self.write_end, self.frames[self.sent % len(self.frames)])
                self.sent += 1
        except OSError:
            pass  # the reader has gone
        finally:
            os.close(self.write_end)

    def source(self):
        return os.fdopen(self.read_end, "rb", buffering=0)


def first_frame_seconds(consume):
    camera = Camera()
    with camera.source() as source:
        camera.start()
        kept = consume(source)  # alive until timed: its close() waits for the reader
        seconds = time.monotonic() - camera.began
        del kept
        camera.done.set()
        for _ in source:  # let the camera end
            pass
    camera.join()
    return seconds


def test_a_camera_on_a_pipe_gets_its_first_frame_without_lag():
    def plain(source):
        return mjframe.decode(next(iter(mjframe.frames(source))).data)

    def batch(source):
        frames = mjframe.decode_frames(source)
        return frames, next(frames)

    alone = min(first_frame_seconds(plain) for _ in range(2))
    threaded = min(first_frame_seconds(batch) for _ in range(2))
    assert threaded <= alone + 0.15, (alone, threaded)


def test_ctrl_c_on_a_camera_yields_every_frame_read_then_raises():
    camera = Camera(interrupt_after=2.0)
    seen = []
    with camera.source() as source:
        camera.start()
        with pytest.raises(KeyboardInterrupt):
            for f in mjframe.decode_frames(source, threads=8):
                assert f.error is None
                seen.append(f.index)
        camera.done.set()
    camera.join()
    assert seen == list(range(len(seen)))
    # What the pipe still held when the stop came is all that is lost.
    assert camera.sent_at_interrupt - 3 <= len(seen) <= camera.sent


def test_leaving_a_silent_pipe_ends_the_wait():
    """close() while the reader waits on a pipe that has gone quiet."""
    read_end, write_end = os.pipe()
    burst = b"".join(encode(640, 480, seed=i) for i in range(4))
    writer = threading.Thread(target=os.write, args=(write_end, burst), daemon=True)
    writer.start()
    try:
        with os.fdopen(read_end, "rb", buffering=0) as source:
            frames = mjframe.decode_frames(source, threads=4)
            assert next(frames).index == 0
            writer.join()
            began = time.monotonic()
            frames.close()
            assert time.monotonic() - began < 2
    finally:
        os.close(write_end)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer keeps freed memory in quarantine")
def test_memory_stays_bounded_on_a_long_clip():
    """The reader runs ahead of a slow consumer only by the frames in flight."""
    stream = long_stream(1500)  # 1500 pictures of 345,600 bytes: 518 MB if they piled up
    for f in mjframe.decode_frames(stream, threads=8, stop=50):
        pass
    before = rss_bytes()
    count = 0
    for f in mjframe.decode_frames(stream, threads=8):
        count += 1
        if count % 100 == 0:
            time.sleep(0.05)  # the workers wait; they must not read on
            assert rss_bytes() - before < 64 << 20
    assert count == 1500
