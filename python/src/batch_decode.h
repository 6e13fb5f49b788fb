// SPDX-License-Identifier: BSD-2-Clause
// decode_frames(): a container's frames decoded on C++ threads with the GIL
// released, handed to Python in input order, a refused frame as data. The
// module lends the pieces every front end shares with decode(), so that a
// frame gives the same arrays, errors and warnings either way.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "api/inspect.h"

namespace mjpython {

struct batch_hooks {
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
