// Everything a native caller of the recon kernels needs, in one include.
#pragma once

#include "input_checks.hpp"
#include "lars.hpp"
#include "reconstruction.hpp"
