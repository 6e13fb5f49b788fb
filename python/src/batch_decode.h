// SPDX-License-Identifier: BSD-2-Clause
// decode_frames(): a container's frames decoded on C++ threads with the GIL
// released, handed to Python in input order, a refused frame as data. The
// module lends the pieces every front end shares with decode(), so that a
// frame gives the same arrays, errors and warnings either way.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "api/inspect.h"
#include "frame_source.h"

namespace mjpython {

struct batch_hooks {
    // The reader over a file descriptor (after the bytes a buffered file
    // read ahead) or, for fd -1, over a buffer, as frames() opens it;
    // `hold` keeps the buffer's export. Throws mjtool::input_error.
    // `name`: the file's name where known (an image file is one picture).
    std::unique_ptr<frame_source> (*open)(pybind11::handle source, int fd, const pybind11::bytes& head,
                                          const std::string& name, std::shared_ptr<void>& hold);
    // The mjframe.Error instance decode() raises for `code` with `message`.
    pybind11::object (*error)(int32_t code, const std::string& message);
    // Three 2-D views of a decoded buffer, cropped as decode() gives them.
    pybind11::tuple (*planes)(const pybind11::array& buffer, const frame_inspection& g);
    // decode()'s RuntimeWarnings for a decoded frame's notes.
    void (*warn_notes)(uint32_t notes);
    PyObject* container_error;  // mjframe.ContainerError
};

// Adds _BatchDecoder, behind mjframe.decode_frames().
void register_batch_decode(pybind11::module_& m, const batch_hooks& hooks);

}  // namespace mjpython
