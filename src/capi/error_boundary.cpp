/*
 * Maps C++ failures to Python exceptions, either directly from a kernel's input error or by
 * rethrowing the exception being handled and sorting it by type.
 */
#include "capi/error_boundary.hpp"

#include <exception>
#include <new>

namespace capi {

PyObject* exception_type(recon::ErrorKind kind) noexcept {
  switch (kind) {
    case recon::ErrorKind::type:
      return PyExc_TypeError;
    case recon::ErrorKind::index:
      return PyExc_IndexError;
    case recon::ErrorKind::value:
      break;
  }
  return PyExc_ValueError;
}

void raise_input_error(const recon::InputError& error) {
  PyErr_SetString(exception_type(error.kind), error.message.c_str());
  throw PyErrorSet{};
}

void set_error_for_current_exception() noexcept {
  try {
    // Rethrowing with no exception in flight would terminate the process.
    throw;
  } catch (const PyErrorSet&) {
    // Already set by the code that threw.
  } catch (const recon::InputException& error) {
    PyErr_SetString(exception_type(error.error().kind), error.error().message.c_str());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_Format(PyExc_RuntimeError, "recon kernel failed: %s", error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception");
  }
}

}  // namespace capi
