#include "quorvel/module/traceback.hpp"

#include <frameobject.h>

#include "capi/pending_error.hpp"

namespace quorvel {

void add_traceback_entry(const char* name, int line, PyObject* globals) noexcept {
  capi::Ref frame;
  {
    // The exception is set aside while the frame is built, so that a failure
    // building it cannot replace the error being reported.
    const capi::PendingError reported;
    const capi::Ref code =
        capi::Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourceFile, name, line)));
    capi::Ref frame_globals = capi::Ref::borrow(globals);
    if (!frame_globals) frame_globals = capi::Ref::steal(PyDict_New());
    if (code && frame_globals) {
      frame = capi::Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
          PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), frame_globals.get(), nullptr)));
    }
  }
  // An empty code object starts at `line`, so the new frame reports it.
  if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace quorvel
