#include "module/traceback.hpp"

#include <frameobject.h>

namespace quorvel {

void add_traceback_entry(const char* name, int line, PyObject* globals) noexcept {
  // The exception is set aside while the frame is built, so that a failure
  // building it cannot replace the error being reported.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyCodeObject* code = PyCode_NewEmpty(kSourceFile, name, line);
  PyFrameObject* frame = nullptr;
  if (code != nullptr) {
    PyObject* frame_globals = globals;
    capi::Ref empty;
    if (frame_globals == nullptr) {
      empty = capi::Ref::steal(PyDict_New());
      frame_globals = empty.get();
    }
    if (frame_globals != nullptr) frame = PyFrame_New(PyThreadState_Get(), code, frame_globals, nullptr);
  }
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
  // An empty code object starts at `line`, so the new frame reports it.
  if (frame != nullptr) PyTraceBack_Here(frame);
  Py_XDECREF(frame);
  Py_XDECREF(code);
}

}  // namespace quorvel
