#pragma once

#include <memory>

namespace tq {

// Gives back what a C library handed over with that library's own function.
template <auto free_function>
struct FreeWith {
    template <typename T>
    void operator()(T* pointer) const noexcept {
        free_function(pointer);
    }
};

// A C library's object and the function that frees it, in one type:
// `Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());`.
template <typename T, auto free_function>
using Owned = std::unique_ptr<T, FreeWith<free_function>>;

} // namespace tq
