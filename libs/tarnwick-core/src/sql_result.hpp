#pragma once
// A registry statement's outcome as the store's own result.

#include "tarnwick-core/registry.hpp"

#include <type_traits>

namespace tarnwick::detail {

template <class T>
StoreResult<T> sql(kit::sql::Result<T> result) {
    if (!result) return std::unexpected(sqlite_error(result.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace tarnwick::detail
