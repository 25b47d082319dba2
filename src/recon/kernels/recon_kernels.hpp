// Everything a native caller of the recon kernels needs, in one include.
#pragma once

#include "recon/kernels/input_checks.hpp"
#include "recon/kernels/lars.hpp"
#include "recon/kernels/reconstruction.hpp"
