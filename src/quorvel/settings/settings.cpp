#include "quorvel/settings/settings.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "capi/pending_error.hpp"

namespace quorvel::settings {
namespace {

// The file as last parsed: kept by path, modification time and size, so
// that the file is parsed once while it stays as it is, and again as soon as
// it changes.  Never destroyed (a Ref released at exit would run after the
// interpreter is gone).
struct ParsedFile {
  std::string path;
  std::filesystem::file_time_type modified;
  std::uintmax_t size = 0;
  capi::Ref table;
};

ParsedFile& last_parsed() {
  static ParsedFile* const parsed = new ParsedFile;
  return *parsed;
}

capi::Ref parse(const char* path) {
  capi::Ref toml = capi::Ref::steal(PyImport_ImportModule("tomllib"));
  if (!toml) {
    PyErr_Clear();
    toml = capi::own(PyImport_ImportModule("tomli"));
  }
  capi::Ref io = capi::own(PyImport_ImportModule("io"));
  capi::Ref file = capi::Ref::steal(PyObject_CallMethod(io.get(), "open", "ss", path, "rb"));
  if (!file) {
    PyErr_Clear();
    capi::raise_format(PyExc_RuntimeError, "cannot open the settings file named by QUORVEL_CONFIG: %s", path);
  }
  capi::Ref parsed = capi::Ref::steal(PyObject_CallMethod(toml.get(), "load", "O", file.get()));
  capi::Ref closed = capi::Ref::steal(PyObject_CallMethod(file.get(), "close", nullptr));
  if (!parsed || !closed) {
    // The parser's message gives a position, not the text found there.
    const capi::Ref error = capi::HeldError().take();
    capi::Ref reason = capi::Ref::steal(error ? PyObject_Str(error.get()) : nullptr);
    PyErr_Clear();
    capi::raise_format(PyExc_RuntimeError, "cannot read the settings file %s: %S", path,
                       reason ? reason.get() : Py_None);
  }
  if (!PyDict_Check(parsed.get()))
    capi::raise_format(PyExc_RuntimeError, "settings file %s is not a table", path);
  return parsed;
}

// The parsed settings file, or an empty Ref when QUORVEL_CONFIG is unset.
capi::Ref settings_file() {
  const char* path = std::getenv("QUORVEL_CONFIG");
  if (path == nullptr || *path == '\0') return {};
  std::error_code failed;
  const auto modified = std::filesystem::last_write_time(path, failed);
  const std::uintmax_t size = failed ? 0 : std::filesystem::file_size(path, failed);
  ParsedFile& last = last_parsed();
  if (!failed && last.table && last.path == path && last.modified == modified && last.size == size) {
    return last.table;
  }
  // A file that cannot be looked at is opened anyway, for the open's own error.
  capi::Ref table = parse(path);
  if (failed) return table;
  last.table = capi::Ref();
  last.path = path;
  last.modified = modified;
  last.size = size;
  last.table = table;
  return table;
}

}  // namespace

capi::Ref lookup(const char* name) {
  if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return capi::str(value);
  capi::Ref file = settings_file();
  if (!file) return {};
  PyObject* value = PyDict_GetItemString(file.get(), name);
  if (value == nullptr) return {};
  if (PyUnicode_Check(value)) return capi::Ref::borrow(value);
  if (PyLong_Check(value) || PyFloat_Check(value)) return capi::own(PyObject_Str(value));
  capi::raise_format(PyExc_RuntimeError, "setting %s in the file named by QUORVEL_CONFIG must be a string",
                     name);
}

capi::Ref required(const char* name) {
  capi::Ref value = lookup(name);
  if (!value)
    capi::raise_format(
        PyExc_RuntimeError,
        "setting %s is not set: set the environment variable or put it in the TOML file named by "
        "QUORVEL_CONFIG",
        name);
  return value;
}

capi::Ref historian_host() {
  capi::Ref value = lookup(kHistorianHost);
  return value ? value : capi::str("127.0.0.1");
}

capi::Ref historian_timeout() {
  capi::Ref value = lookup(kHistorianTimeout);
  if (!value) return capi::own(PyFloat_FromDouble(30.0));
  // float() would also read other scripts' digits ("３０"); a number in a
  // setting is written in ASCII.
  capi::Ref seconds =
      capi::Ref::steal(PyUnicode_IS_ASCII(value.get()) ? PyFloat_FromString(value.get()) : nullptr);
  if (!seconds || !std::isfinite(PyFloat_AS_DOUBLE(seconds.get())) || PyFloat_AS_DOUBLE(seconds.get()) <= 0) {
    PyErr_Clear();
    capi::raise_format(PyExc_ValueError, "setting %s must be a positive number of seconds, not %R",
                       kHistorianTimeout, value.get());
  }
  return seconds;
}

capi::Ref historian_max_bytes() {
  capi::Ref value = lookup(kHistorianMaxBytes);
  if (!value) return capi::own(PyLong_FromLongLong(256LL << 20));
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value.get(), &length);
  if (text == nullptr) throw capi::PyErrorSet{};
  const std::string_view digits(text, static_cast<std::size_t>(length));
  // At most 18 digits: the count stays a 64-bit number, and no answer is near.
  const bool plain = !digits.empty() && digits.size() <= 18 &&
                     digits.find_first_not_of("0123456789") == std::string_view::npos &&
                     digits.find_first_not_of('0') != std::string_view::npos;
  if (!plain)
    capi::raise_format(PyExc_ValueError, "setting %s must be a positive whole number of bytes, not %R",
                       kHistorianMaxBytes, value.get());
  return capi::own(PyLong_FromString(text, nullptr, 10));
}

}  // namespace quorvel::settings
