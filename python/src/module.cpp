// SPDX-License-Identifier: BSD-2-Clause
// mjframe for Python: properties(), decode(), decode_i420(), decode_rgb(), the frame
// reader behind frames() and the batch decoder behind decode_frames(), over the library's two entry points. The GIL is
// released around every library call, so threads decode in parallel. Inputs
// are taken through the buffer protocol without copying; outputs are NumPy
// arrays over one buffer, the caller's own when `out` is given.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "api/inspect.h"
#include "batch_decode.h"
#include "fields.h"
#include "input/input.h"
#include "frame_source.h"
#include "mjframe.h"
#include "rgb_frame.h"

namespace py = pybind11;

namespace {

// Exception types and the properties type, created once at import and never
// changed afterwards.
struct module_types {
    PyObject* error = nullptr;
    PyObject* sampling = nullptr;
    PyObject* stream = nullptr;
    PyObject* memory = nullptr;
    PyObject* fast_path = nullptr;
    PyObject* container = nullptr;
    PyTypeObject* properties = nullptr;
};
module_types types;

PyObject* error_type_for(int32_t code) {
    switch (code) {
        case DEC_ERR_SAMPLING: return types.sampling;
        case DEC_ERR_STREAM: return types.stream;
        case DEC_ERR_MEMORY: return types.memory;
        case DEC_ERR_FAST_PATH: return types.fast_path;
        default: return types.error;
    }
}

py::object make_error(int32_t code, const std::string& message) {
    PyObject* type = error_type_for(code);
    py::object exc = py::reinterpret_steal<py::object>(
        PyObject_CallFunction(type, "s", message.c_str()));
    if (!exc) throw py::error_already_set();
    // The subclasses carry their code as a class attribute; an unexpected
    // code gets it on the instance.
    if (type == types.error) exc.attr("code") = code;
    return exc;
}

[[noreturn]] void raise_result(int32_t code, const std::string& message) {
    py::object exc = make_error(code, message);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// A failed decode: the code and, in words, why (the words every front end
// gives), the field named for two of them.
[[noreturn]] void raise_for_decode(int32_t code, std::span<const uint8_t> frame,
                                   const packet_inspection& look, int32_t failed_field) {
    char text[INSPECT_TEXT_SIZE];
    packet_explain(frame.size(), frame.data(), &look, code, failed_field, text, sizeof text);
    raise_result(code, text);
}

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// A held buffer export, released with the object.
struct buffer_hold {
    Py_buffer view{};
    bool held = false;
    buffer_hold() = default;
    buffer_hold(const buffer_hold&) = delete;
    buffer_hold& operator=(const buffer_hold&) = delete;
    ~buffer_hold() {
        if (held) PyBuffer_Release(&view);
    }
    std::span<const uint8_t> bytes() const {
        return {static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len)};
    }
};

void acquire(py::handle obj, buffer_hold& hold, bool writable, const char* what) {
    if (!PyObject_CheckBuffer(obj.ptr())) {
        throw py::type_error(std::string(what) + (writable ? " must be a writable buffer (bytearray, a NumPy array, ...), not '"
                                                          : " must be a bytes-like object (bytes, bytearray, memoryview, a NumPy array, ...), not '") +
                             type_name(obj) + "'");
    }
    if (writable) {
        // Read-only first: a read-only buffer gets its own message.
        if (PyObject_GetBuffer(obj.ptr(), &hold.view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
            PyErr_Clear();
            Py_buffer probe{};
            const bool readable = PyObject_GetBuffer(obj.ptr(), &probe, PyBUF_C_CONTIGUOUS) == 0;
            if (readable) {
                const bool readonly = probe.readonly != 0;
                PyBuffer_Release(&probe);
                if (readonly) {
                    throw py::type_error(std::string(what) + " must be writable; '" + type_name(obj) +
                                         "' is read-only");
                }
            }
            PyErr_Clear();
            throw py::value_error(std::string(what) + " must be one C-contiguous block of memory");
        }
    } else if (PyObject_GetBuffer(obj.ptr(), &hold.view, PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        throw py::value_error(std::string(what) + " must be one C-contiguous block of memory");
    }
    hold.held = true;
}

// The front ends' inspection of the frame; raises for a refused one, with
// the words every front end gives, and for a whole container, whose first
// frame the library would take. Past it, the frame's size fits int32_t.
void refuse_container(const buffer_hold& in) {
    if (const char* found = inspect_container_signature(in.bytes().size(), in.bytes().data())) {
        raise_result(DEC_ERR_STREAM, std::string("DEC_ERR_STREAM: not a JPEG frame: begins with ") +
                                         found + "; mjframe.frames() reads a container's frames");
    }
}

frame_inspection inspect(const buffer_hold& in) {
    refuse_container(in);
    frame_inspection g;
    {
        py::gil_scoped_release nogil;
        inspect_frame(in.bytes().size(), in.bytes().data(), &g);
    }
    if (g.result != DEC_OK) raise_result(g.result, g.reason);
    return g;
}

// inspect() for a packet of a track `frame_height` high (0: none), which
// may hold two fields of one frame.
packet_inspection inspect_packet(const buffer_hold& in, int32_t frame_height) {
    refuse_container(in);
    packet_inspection look;
    {
        py::gil_scoped_release nogil;
        packet_inspect(in.bytes().size(), in.bytes().data(), frame_height, &look);
    }
    if (look.picture.result != DEC_OK) raise_result(look.picture.result, look.picture.reason);
    return look;
}

// The notes of a decoded frame, as RuntimeWarning (shown once per place
// in the caller's code, by Python's default filter).
void warn_notes(uint32_t notes) {
    for (uint32_t bit = 1; bit != 0 && bit <= notes; bit <<= 1) {
        const char* text = (notes & bit) != 0 ? inspect_note_text(bit) : nullptr;
        if (text != nullptr && PyErr_WarnEx(PyExc_RuntimeWarning, text, 1) != 0) {
            throw py::error_already_set();
        }
    }
}

py::object properties(py::handle data) {
    buffer_hold in;
    acquire(data, in, false, "data");
    const frame_inspection g = inspect(in);
    py::object result = py::reinterpret_steal<py::object>(PyStructSequence_New(types.properties));
    if (!result) throw py::error_already_set();
    const auto set = [&](Py_ssize_t i, py::object value) {
        PyStructSequence_SetItem(result.ptr(), i, value.release().ptr());
    };
    set(0, py::int_(g.width));
    set(1, py::int_(g.height));
    // The input's sampling by its short name: "4:2:0", "4:2:2" (either
    // layout: FFmpeg's, luma 2x2 and chroma 1x2, has the geometry of 4:2:0),
    // "4:4:4" (any of its MCUs) or "grey".
    const std::string_view sampling(g.sampling);
    set(2, py::str(sampling.starts_with("4:2:2") ? "4:2:2" : sampling));
    set(3, py::int_(g.buffer_size));
    set(4, py::str(g.path == INSPECT_PATH_FAST ? "fast" : "generic"));
    set(5, py::int_(g.aligned_width));
    set(6, py::int_(g.aligned_height));
    return result;
}

// Decodes into a fresh array or into `out`; returns a 1-D uint8 array of
// buffer_size bytes over the written memory, and the geometry.
std::pair<py::array, frame_inspection> decode_to_buffer(py::handle data, py::handle out,
                                                        int32_t frame_height = 0) {
    buffer_hold in;
    acquire(data, in, false, "data");
    const packet_inspection look = inspect_packet(in, frame_height);
    const frame_inspection& g = look.picture;
    py::array target;
    uint8_t* dst = nullptr;
    if (out.is_none()) {
        py::array_t<uint8_t> fresh(g.buffer_size);
        dst = fresh.mutable_data();
        target = fresh;
    } else {
        auto hold = std::make_unique<buffer_hold>();
        acquire(out, *hold, true, "out");
        if (hold->view.len < g.buffer_size) {
            throw py::value_error("out holds " + std::to_string(hold->view.len) +
                                  " bytes; this frame needs " + std::to_string(g.buffer_size));
        }
        dst = static_cast<uint8_t*>(hold->view.buf);
        // The array keeps the export, and so the caller's buffer, alive.
        py::capsule owner(hold.get(), [](void* p) { delete static_cast<buffer_hold*>(p); });
        hold.release();
        target = py::array(py::dtype::of<uint8_t>(), {static_cast<py::ssize_t>(g.buffer_size)},
                           {static_cast<py::ssize_t>(1)}, dst, owner);
    }
    int32_t result = 0, failed_field = -1;
    {
        py::gil_scoped_release nogil;
        result = packet_decode(in.bytes().size(), in.bytes().data(), &look, dst, &failed_field);
    }
    if (result != DEC_OK) raise_for_decode(result, in.bytes(), look, failed_field);
    warn_notes(g.notes);
    return {std::move(target), g};
}

py::array decode_i420(py::handle data, py::handle out, std::optional<int32_t> frame_height) {
    return decode_to_buffer(data, out, frame_height.value_or(0)).first;
}

// The array decode_rgb() writes: `out` itself when it is one this frame
// fits exactly, a fresh one when it is None.
py::array rgb_target(py::handle out, const frame_inspection& g) {
    const py::ssize_t h = g.height, w = g.width;
    if (out.is_none()) return py::array_t<uint8_t>({h, w, static_cast<py::ssize_t>(3)});
    if (!py::isinstance<py::array>(out)) {
        throw py::type_error("out must be a numpy.ndarray of uint8, shape (" + std::to_string(h) +
                             ", " + std::to_string(w) + ", 3), not '" + type_name(out) + "'");
    }
    auto a = py::reinterpret_borrow<py::array>(out);
    if (!a.dtype().is(py::dtype::of<uint8_t>())) {
        throw py::type_error("out must have dtype uint8, not " +
                             std::string(py::str(a.dtype())));
    }
    const bool shape_ok = a.ndim() == 3 && a.shape(0) == h && a.shape(1) == w && a.shape(2) == 3;
    if (!shape_ok) {
        std::string shape;
        for (py::ssize_t i = 0; i < a.ndim(); ++i) {
            shape += (i ? ", " : "") + std::to_string(a.shape(i));
        }
        if (a.ndim() == 1) shape += ",";
        throw py::value_error("out has shape (" + shape + "); this frame needs (" + std::to_string(h) +
                              ", " + std::to_string(w) + ", 3)");
    }
    if (!(a.flags() & py::array::c_style)) throw py::value_error("out must be C-contiguous");
    if (!a.writeable()) throw py::value_error("out must be writable; this array is read-only");
    return a;
}

// Decodes into a scratch I420 buffer and converts its visible picture to
// RGB, both without the GIL. The headers are read with it held: that takes
// microseconds, and each extra release is a wait for the GIL's next holder
// when threads share it, which at 8 threads cost a third of the throughput.
py::array decode_rgb(py::handle data, py::handle out) {
    buffer_hold in;
    acquire(data, in, false, "data");
    refuse_container(in);
    frame_inspection g;
    inspect_frame(in.bytes().size(), in.bytes().data(), &g);
    if (g.result != DEC_OK) raise_result(g.result, g.reason);
    py::array target = rgb_target(out, g);
    auto* dst = static_cast<uint8_t*>(target.mutable_data());
    int32_t result = 0;
    {
        py::gil_scoped_release nogil;
        // Not zero-filled: the library writes every byte of a frame it decodes.
        const std::unique_ptr<uint8_t[]> planes(new (std::nothrow) uint8_t[static_cast<size_t>(g.buffer_size)]);
        result = planes ? decode_frame(static_cast<int32_t>(in.view.len),
                                       static_cast<const uint8_t*>(in.view.buf), 0u, planes.get())
                        : DEC_ERR_MEMORY;
        if (result == DEC_OK && !mjpython::planes_to_rgb(planes.get(), g, dst)) result = DEC_ERR_MEMORY;
    }
    if (result != DEC_OK) {
        char text[INSPECT_TEXT_SIZE];
        explain_decode_result(in.bytes().size(), in.bytes().data(), result, text, sizeof text);
        raise_result(result, text);
    }
    warn_notes(g.notes);
    return target;
}

// The Y, U and V views of a decoded buffer.
py::tuple planes_of(py::array buffer, const frame_inspection& g, bool crop) {
    auto* base = static_cast<uint8_t*>(buffer.mutable_data());
    const py::ssize_t aw = g.aligned_width, ah = g.aligned_height;
    const py::ssize_t rows = crop ? g.height : ah, cols = crop ? g.width : aw;
    const py::ssize_t crows = crop ? (g.height + 1) / 2 : ah / 2;
    const py::ssize_t ccols = crop ? (g.width + 1) / 2 : aw / 2;
    const auto plane = [&](uint8_t* start, py::ssize_t r, py::ssize_t c, py::ssize_t stride) {
        return py::array(py::dtype::of<uint8_t>(), {r, c}, {stride, static_cast<py::ssize_t>(1)},
                         start, buffer);
    };
    const py::ssize_t area = aw * ah;
    return py::make_tuple(plane(base, rows, cols, aw), plane(base + area, crows, ccols, aw / 2),
                          plane(base + area + area / 4, crows, ccols, aw / 2));
}

// frame_height: the container's, as frames() gives it with each frame: two
// fields of half that height in `data` are woven into one frame.
py::tuple decode(py::handle data, py::handle out, bool crop, std::optional<int32_t> frame_height) {
    auto decoded = decode_to_buffer(data, out, frame_height.value_or(0));
    return planes_of(decoded.first, decoded.second, crop);
}

// The reader over `fd` (after `head`, what a buffered file read ahead of its
// position) or, for fd < 0, over the buffer of `source`, whose export `hold`
// keeps until it is released (with the GIL held). Throws
// mjtool::input_error for an unusable container.
std::unique_ptr<mjpython::frame_source> open_source(py::handle source, int fd, const py::bytes& head,
                                                    const std::string& name, std::shared_ptr<void>& hold) {
    if (fd >= 0) {
        const std::string_view ahead(head);
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(ahead.data()), ahead.size());
        py::gil_scoped_release nogil;
        return mjpython::frame_source::from_fd(fd, bytes, name);
    }
    auto exported = std::make_shared<buffer_hold>();
    acquire(source, *exported, false, "source");
    hold = exported;
    py::gil_scoped_release nogil;
    return mjpython::frame_source::from_memory(exported->bytes(), name);
}

// Iterator over a container's frames; the Python wrapper in __init__.py
// turns its tuples into Frame values and owns the file it reads.
class frame_iterator {
public:
    frame_iterator(py::handle source, int fd, const py::bytes& head, uint64_t start,
                   const std::string& name) {
        try {
            source_ = open_source(source, fd, head, name, hold_);
            if (fd < 0) owner_ = py::reinterpret_borrow<py::object>(source);
            format_ = source_->format();
            times_ = source_->times();
            rate_ = source_->rate();
            frame_count_ = source_->frame_count();
            frame_height_ = source_->frame_height();
            if (start > 0) {
                py::gil_scoped_release nogil;
                source_->start_at(start);
            }
        } catch (const mjtool::input_error& e) {
            throw_container(e.what());
        }
    }

    // (index, offset, data (for a repeat the picture's before it, b"" before
    // any), repeat, truncated, pts, duration), times in ticks of time_base or
    // None; None at the end.
    py::object next() {
        // Threads sharing the iterator take turns on the reader, which is
        // not reentrant. The lock is taken without the GIL, so that the
        // holder can get the GIL back to finish; the same thread coming
        // back (a warning handler calling next()) would wait on itself.
        if (owner_thread_ == std::this_thread::get_id()) {
            throw py::value_error("the frames() iterator is in use by this thread already");
        }
        std::unique_lock turn(turn_, std::defer_lock);
        {
            py::gil_scoped_release nogil;
            turn.lock();
        }
        owner_thread_ = std::this_thread::get_id();
        const struct release_owner {
            std::thread::id& id;
            ~release_owner() { id = {}; }
        } release{owner_thread_};
        if (!source_) return py::none();
        mjpython::source_frame f;
        bool more = false;
        try {
            py::gil_scoped_release nogil;
            more = source_->next(f);
        } catch (const mjtool::input_error& e) {
            throw_container(e.what());
        }
        for (const auto& w : source_->take_warnings()) {
            if (PyErr_WarnEx(PyExc_RuntimeWarning, w.c_str(), 2) != 0) throw py::error_already_set();
        }
        if (!more) {
            const uint64_t reached = source_->next_index();
            source_.reset();
            hold_.reset();
            owner_ = py::object();
            previous_ = py::bytes();
            // As the tool says it: an input without a single frame is no
            // Motion-JPEG input, not an empty one. A start past the end of
            // one that has frames gives none.
            if (count_ == 0 && reached == 0) throw_container(INSPECT_NO_FRAME_TEXT);
            return py::none();
        }
        ++count_;
        // A repeat shares the bytes object of the picture before it; that
        // is kept here, under the turn, so that threads cannot swap them.
        if (!f.repeat || !f.data.empty()) {
            previous_ = py::bytes(reinterpret_cast<const char*>(f.data.data()), f.data.size());
        }
        py::object data = previous_;
        const auto ticks = [](const std::optional<int64_t>& v) -> py::object {
            return v ? py::object(py::int_(*v)) : py::none();
        };
        return py::make_tuple(f.index, f.offset, data, f.repeat, f.truncated, ticks(f.pts),
                              ticks(f.duration));
    }

    const std::string& format() const { return format_; }
    // (num, den): seconds per tick, or None.
    py::object time_base() const { return pair_or_none(times_); }
    // (num, den) frames per second, or None.
    py::object rate() const { return pair_or_none(rate_); }
    py::object frame_count() const { return frame_count_ ? py::object(py::int_(*frame_count_)) : py::none(); }
    py::object frame_height() const { return frame_height_ > 0 ? py::object(py::int_(frame_height_)) : py::none(); }

private:
    static py::object pair_or_none(mjpython::time_base t) {
        if (t.num == 0 || t.den == 0) return py::none();
        return py::make_tuple(t.num, t.den);
    }
    [[noreturn]] static void throw_container(const char* message) {
        PyErr_SetString(types.container, message);
        throw py::error_already_set();
    }
    std::shared_ptr<void> hold_;  // before source_: released after it
    py::object owner_;
    std::unique_ptr<mjpython::frame_source> source_;
    uint64_t count_ = 0;  // frames handed out
    py::object previous_ = py::bytes();  // the last picture handed out
    std::mutex turn_;                    // held by the thread in next()
    std::thread::id owner_thread_;       // that thread; read and written with the GIL held
    std::string format_;
    mjpython::time_base times_, rate_;
    std::optional<uint64_t> frame_count_;
    int32_t frame_height_ = 0;
};

PyObject* new_error(py::module_& m, const char* name, const char* doc, PyObject* bases,
                    py::object code) {
    py::dict attrs;
    attrs["code"] = code;
    const std::string qualified = std::string("mjframe.") + name;
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, attrs.ptr());
    if (type == nullptr) throw py::error_already_set();
    m.add_object(name, py::reinterpret_borrow<py::object>(type));
    return type;
}

PyStructSequence_Field property_fields[] = {
    {"width", "luma width W in pixels"},
    {"height", "luma height H in pixels"},
    {"sampling", "input sampling: '4:2:0', '4:2:2' (either layout), '4:4:4' or 'grey'; the output is always 4:2:0"},
    {"buffer_size", "bytes decode_i420() writes: aligned_width * aligned_height * 3 // 2"},
    {"path", "'fast' (standard Huffman tables) or 'generic'"},
    {"aligned_width", "W rounded up to 16: bytes per Y row in the buffer"},
    {"aligned_height", "H rounded up to the MCU height, 16 (8 for 4:2:2 as cameras write it): "
                       "Y rows in the buffer"},
    {nullptr, nullptr}};
PyStructSequence_Desc property_desc = {
    "mjframe.FrameProperties", "What a frame's headers say: size, sampling, buffer size, path.",
    property_fields, 7};

}  // namespace

PYBIND11_MODULE(_mjframe, m) {
    m.doc() = "Motion-JPEG frame decoding to planar I420 (see the mjframe package)";
    m.attr("__version__") = MJFRAME_VERSION_STRING;
    // The docstrings carry their own signatures, in Python's terms.
    py::options options;
    options.disable_function_signatures();

    types.error = new_error(m, "Error",
                            "A frame the library refused; `code` holds the library's result code.",
                            PyExc_Exception, py::none());
    py::object error = py::reinterpret_borrow<py::object>(types.error);
    types.sampling = new_error(m, "SamplingError",
                               "DEC_ERR_SAMPLING (1): not 4:2:0 or 4:2:2, or not three components.",
                               types.error, py::int_(static_cast<int>(DEC_ERR_SAMPLING)));
    types.stream = new_error(m, "StreamError",
                             "DEC_ERR_STREAM (5): malformed, truncated or unsupported frame.",
                             types.error, py::int_(static_cast<int>(DEC_ERR_STREAM)));
    py::tuple memory_bases = py::make_tuple(error, py::handle(PyExc_MemoryError));
    types.memory = new_error(m, "OutOfMemoryError",
                             "DEC_ERR_MEMORY (6): a working buffer could not be allocated.",
                             memory_bases.ptr(), py::int_(static_cast<int>(DEC_ERR_MEMORY)));
    types.fast_path = new_error(
        m, "FastPathError",
        "DEC_ERR_FAST_PATH (7): the standard-table decoder ran out of entropy-coded data.",
        types.error, py::int_(static_cast<int>(DEC_ERR_FAST_PATH)));
    types.container = new_error(m, "ContainerError",
                                "An input that frames() cannot read: an unusable container, "
                                "video that is not Motion-JPEG, a read failure.",
                                PyExc_ValueError, py::none());

    types.properties = PyStructSequence_NewType(&property_desc);
    if (types.properties == nullptr) throw py::error_already_set();
    m.add_object("FrameProperties",
                 py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(types.properties)));

    m.def("properties", &properties, py::arg("data"),
          "properties(data) -> FrameProperties\n\n"
          "Reads the headers of one JPEG frame (any bytes-like object, not copied).\n"
          "Raises SamplingError or StreamError for a frame the library refuses.");
    m.def("decode", &decode, py::arg("data"), py::arg("out") = py::none(), py::arg("crop") = true,
          py::arg("frame_height") = py::none(),
          "decode(data, out=None, crop=True, frame_height=None) -> (y, u, v)\n\n"
          "Decodes one frame into three 2-D uint8 arrays, views into one I420 buffer.\n"
          "crop=True gives the visible picture (H x W luma, chroma rounded up);\n"
          "crop=False the whole planes the library writes (aligned sizes).\n"
          "out: a writable buffer of at least buffer_size bytes to decode into\n"
          "(nothing is allocated for the picture; too small raises ValueError\n"
          "before anything is written). Raises an Error subclass on failure, and\n"
          "StreamError for a whole container (AVI, MP4/QuickTime, Matroska): read\n"
          "its frames with frames(). A RuntimeWarning says when the frame carries\n"
          "FFmpeg's CS=ITU601 comment (its levels are limited range already).\n"
          "frame_height: the track's frame height (Frame.frame_height): data that\n"
          "holds two fields of half that height gives them woven into one frame,\n"
          "the first field on the odd lines, as FFmpeg weaves them.");
    m.def("decode_i420", &decode_i420, py::arg("data"), py::arg("out") = py::none(),
          py::arg("frame_height") = py::none(),
          "decode_i420(data, out=None, frame_height=None) -> numpy.ndarray\n\n"
          "Decodes one frame into a 1-D uint8 array of buffer_size bytes in the\n"
          "library's layout: Y (aligned_width x aligned_height), then U and V.\n"
          "frame_height weaves two fields as decode() does; the woven frame's\n"
          "planes are twice a field's aligned height.");
    m.def("decode_rgb", &decode_rgb, py::arg("data"), py::arg("out") = py::none(),
          "decode_rgb(data, out=None) -> numpy.ndarray\n\n"
          "Decodes one frame into an H x W x 3 uint8 RGB array of the visible picture\n"
          "(BT.601 from the limited-range planes decode() gives; chroma upsampled\n"
          "by a triangle filter, edges repeated). out: a C-contiguous, writable\n"
          "uint8 array of exactly that shape, written and returned (TypeError or\n"
          "ValueError otherwise, before anything is decoded). The GIL is released\n"
          "while decoding and converting. Raises an Error subclass on failure.");
    // For the tests: result codes that no frame can be made to produce.
    m.def("_raise_result", [](int32_t code) { raise_result(code, "raised for a test"); });

    mjpython::register_batch_decode(
        m, {open_source, make_error,
            [](const py::array& buffer, const frame_inspection& g) { return planes_of(buffer, g, true); },
            warn_notes, types.container});

    py::class_<frame_iterator>(m, "_FrameIterator")
        .def(py::init<py::handle, int, const py::bytes&, uint64_t, const std::string&>(),
             py::arg("source"), py::arg("fd"), py::arg("head") = py::bytes(), py::arg("start") = 0,
             py::arg("name") = std::string())
        .def("next", &frame_iterator::next)
        .def_property_readonly("format", &frame_iterator::format)
        .def_property_readonly("time_base", &frame_iterator::time_base)
        .def_property_readonly("rate", &frame_iterator::rate)
        .def_property_readonly("frame_count", &frame_iterator::frame_count)
        .def_property_readonly("frame_height", &frame_iterator::frame_height);
}
