// Owned references to Python objects, and the one C++ exception that means
// "a Python error is set".
//
// Code in this project never pairs Py_INCREF/Py_DECREF by hand: a new
// reference goes straight into a Ref, which releases it on every path out of
// the scope, exceptions included.  A C API call that fails (returns null or
// -1 with the error indicator set) is turned into a thrown PyErrorSet by the
// check helpers, so bodies read as straight-line code and the one place that
// catches PyErrorSet (the function object's call) adds the traceback entry.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#if PY_VERSION_HEX < 0x030A0000
// Python 3.9 lacks these two; they are what 3.10 defines.
static inline PyObject* Py_NewRef(PyObject* obj) {
  Py_INCREF(obj);
  return obj;
}
static inline PyObject* Py_XNewRef(PyObject* obj) {
  Py_XINCREF(obj);
  return obj;
}
#endif

namespace capi {

// Thrown when the Python error indicator is set and the caller must unwind.
struct PyErrorSet {};

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref& other) noexcept : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
  Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~Ref() { Py_XDECREF(ptr_); }

  // Takes ownership of a new reference (may be null).
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Adds a reference to a borrowed one (may be null).
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject* get() const noexcept { return ptr_; }
  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : ptr_(p) {}
  PyObject* ptr_ = nullptr;
};

// A new reference from a C API call; throws when the call failed.
inline Ref own(PyObject* new_ref) {
  if (new_ref == nullptr) throw PyErrorSet{};
  return Ref::steal(new_ref);
}

// A status from a C API call (-1 on failure); throws when the call failed.
inline int check(int status) {
  if (status == -1 && PyErr_Occurred()) throw PyErrorSet{};
  return status;
}

// Sets a Python exception and unwinds.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PyErrorSet{};
}

// Sets a Python exception from a printf-style format (PyErr_Format rules).
template <typename... Args>
[[noreturn]] void raise_format(PyObject* type, const char* format, Args... args) {
  PyErr_Format(type, format, args...);
  throw PyErrorSet{};
}

inline Ref str(const char* utf8) { return own(PyUnicode_FromString(utf8)); }

inline Ref attr(PyObject* obj, const char* name) { return own(PyObject_GetAttrString(obj, name)); }

inline Ref item(PyObject* obj, PyObject* key) { return own(PyObject_GetItem(obj, key)); }

inline Ref item(PyObject* obj, const char* key) { return item(obj, str(key).get()); }

// `obj[index]`, by the object's own item protocol (lists, tuples, arrays and
// any mapping keyed by integers alike).
inline Ref item_at(PyObject* obj, Py_ssize_t index) {
  return item(obj, own(PyLong_FromSsize_t(index)).get());
}

inline bool truth(PyObject* obj) { return check(PyObject_IsTrue(obj)) != 0; }

// Calls `callable` with positional arguments given as borrowed pointers.
template <typename... Args>
Ref call(PyObject* callable, Args... args) {
  PyObject* argv[] = {nullptr, args...};
  return own(
      PyObject_Vectorcall(callable, argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace capi
