// The static description of one of the module's function objects.
#pragma once

#include <initializer_list>
#include <span>

#include "quorvel/module/body.hpp"

namespace quorvel {

enum class CallingStyle {
  // Exactly one positional argument, no keywords (`get_model_by_ID`,
  // `__GetConnect`); argument errors get no traceback entry.
  single_positional,
  // Each parameter once, by position or keyword; argument errors get an
  // entry at the function's first line.
  positional_or_keyword,
};

struct FunctionSpec {
  const char* name;            // __name__
  const char* qualname;        // __qualname__
  const char* traceback_name;  // "quorvel.<qualname>"
  int first_line;
  std::span<const char* const> parameters;
  // Local variable names, after the parameters in __code__.co_varnames.
  std::span<const char* const> locals;
  // Trailing parameters with the default None (ExecQuery's `params`).
  int optional_count;
  const char* doc;  // null for no docstring
  CallingStyle style;
  BodyFunction body;
};

}  // namespace quorvel
