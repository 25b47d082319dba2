// The pin that a view into an array holds, for both extension modules.
//
// NumPy lets Python code resize an array while a view looks into it, even
// while its buffer is exported (refcheck=False), and the resize frees the
// memory the view points into.  NumPy refuses to resize an array that has a
// weak reference, so a view that must outlast caller code, or another
// thread, holds one for as long as it lives: its pin.
//
// The pin is made with the cyclic collector paused.  Making a weak reference
// allocates a tracked object, the allocation may start a collection, and the
// collection's finalizers are caller code: they could resize the array before
// the pin holds, or one viewed earlier without a pin.  Python 3.9 cannot
// pause the collector from C, so there the pin is made with it running
// (Pin::pauses_collector is false), and a caller that must rule the window
// out does without the pin.
#pragma once

#include <utility>

#include "capi/ref.hpp"

namespace capi {

class Pin {
 public:
  // Whether making a pin runs no collection.
  static constexpr bool pauses_collector = PY_VERSION_HEX >= 0x030A0000;

  Pin() noexcept = default;

  // Pins `array`.  The pin is empty, with no error set, when the object
  // takes no weak reference: an exporter that is not a NumPy array keeps its
  // memory while a buffer is exported, as the buffer protocol asks, and an
  // array the caller cannot pin is viewed some other way (a copy).
  static Pin of(PyObject* array) noexcept {
#if PY_VERSION_HEX >= 0x030A0000
    const int collecting = PyGC_Disable();
    PyObject* weak = PyWeakref_NewRef(array, nullptr);
    if (collecting) PyGC_Enable();
#else
    PyObject* weak = PyWeakref_NewRef(array, nullptr);
#endif
    if (weak == nullptr) PyErr_Clear();
    return Pin(Ref::steal(weak));
  }

  explicit operator bool() const noexcept { return static_cast<bool>(weak_); }

 private:
  explicit Pin(Ref weak) noexcept : weak_(std::move(weak)) {}
  Ref weak_;
};

}  // namespace capi
