// The NumPy C API as the recon module uses it.  The API table lives in
// module.cpp (which defines RECON_IMPORT_NUMPY and fills it at import); every
// other file of the module sees it through this header.  Nothing outside the
// module's own files includes this, so the table is never shared with quorvel.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL recon_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#ifndef RECON_IMPORT_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
