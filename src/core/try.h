#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/result.h"

namespace tq::detail {

template <typename T>
inline constexpr bool is_expected = false;
template <typename T, typename E>
inline constexpr bool is_expected<std::expected<T, E>> = true;

// Hands TRY and MUST their operand as an rvalue, so that they move the value out of a
// Result that is theirs to empty. A named Result, or a reference to one kept elsewhere,
// would be copied (or, for a move-only value, refused with a long message), and a
// reference taken to it could outlive the object it names: both are stopped here, at
// compile time. A temporary lives to the end of the declaration that moves from it.
template <typename R>
[[nodiscard]] constexpr R&& try_operand(R&& result) noexcept {
    static_assert(!std::is_lvalue_reference_v<R>,
                  "TRY and MUST take a Result to empty: call the function in the macro, or pass "
                  "std::move(result) when the Result is a named variable");
    static_assert(!std::is_const_v<std::remove_reference_t<R>>,
                  "TRY and MUST move the value out: a const Result would be copied instead");
    static_assert(is_expected<std::remove_cvref_t<R>>, "TRY and MUST take a Result");
    return std::forward<R>(result);
}

[[noreturn]] inline void must_failed(std::string_view error, const char* expression, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: MUST(%s) failed: %.*s\n", file, line, expression, static_cast<int>(error.size()),
                 error.data());
    std::fflush(stderr);
    std::abort();
}

} // namespace tq::detail

// The value of a Result, or an early return of its error, unchanged, from the enclosing
// function (which returns a Result of any type): `auto url = TRY(args.string("url"));`.
// Written where "stop here with this error" is what the code means; an error that is
// reworded, logged or answered through a Reply keeps its explicit check. A GNU statement
// expression, which GCC (also the MinGW cross compiler) and Clang accept; coroutines,
// which need `co_return`, keep their explicit checks.
#define TRY(expression)                                                            \
    ({                                                                             \
        auto tq_try_result_ = ::tq::detail::try_operand(expression);               \
        if (!tq_try_result_) return ::tq::fail(std::move(tq_try_result_).error()); \
        *std::move(tq_try_result_);                                                \
    })

// The value of a Result that cannot fail where it is written (a fixed pattern, a value
// checked just before). Should it fail after all, that is a fault in the program: it
// stops with the error, the expression and where it is written, rather than going on
// with a value it does not have.
#define MUST(expression)                                                                                   \
    ({                                                                                                     \
        auto tq_must_result_ = ::tq::detail::try_operand(expression);                                      \
        if (!tq_must_result_) ::tq::detail::must_failed(tq_must_result_.error(), #expression, __FILE__, __LINE__); \
        *std::move(tq_must_result_);                                                                       \
    })
