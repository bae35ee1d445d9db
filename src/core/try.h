#pragma once

#include <utility>

#include "core/result.h"

// The value of a Result, or an early return of its error, unchanged, from the enclosing
// function (which returns a Result of any type): `auto url = TRY(args.string("url"));`.
// Written where "stop here with this error" is what the code means; an error that is
// reworded, logged or answered through a Reply keeps its explicit check. A GNU statement
// expression, which GCC (also the MinGW cross compiler) and Clang accept.
#define TRY(expression)                                                            \
    ({                                                                             \
        auto tq_try_result_ = (expression);                                        \
        if (!tq_try_result_) return ::tq::fail(std::move(tq_try_result_).error()); \
        *std::move(tq_try_result_);                                                \
    })
