#pragma once
// What the store's tests share: devices, stores in scratch folders, rows
// and changes built in one line, and plain SQL against the file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <kit-sql/sqlite.hpp>
#include <testkit/testkit.hpp>

#include "vobi-core/sync/sync_apply.hpp"
#include "vobi-core/sync/sync_store.hpp"

namespace vobi::sync::testing {

// 32 bytes of `n`.
inline DeviceId device(std::uint8_t n) {
    DeviceId d{};
    d.fill(n);
    return d;
}

// The value of a store result; an error fails the test (and gives T{}).
template <class T>
T ok(StoreResult<T> result) {
    if (!result) {
        ADD_FAILURE() << result.error().message();
        return T{};
    }
    return std::move(*result);
}

inline SyncStore open_store(const std::filesystem::path& path, const DeviceId& id) {
    auto store = sync_store_open_at(path, id);
    if (!store) {
        ADD_FAILURE() << store.error().message();
        std::abort();
    }
    return std::move(*store);
}

// A store in a support folder of its own.
struct ScratchStore {
    testkit::TempDir dir;
    std::filesystem::path path = sync_store_path(dir.path());
    SyncStore store;
    explicit ScratchStore(DeviceId id = device(1)) : store(open_store(path, id)) {}
    SyncStore reopen(DeviceId id) const { return open_store(path, id); }
};

inline Row cell(std::string kind, std::string object, std::string field, nlohmann::json value, Stamp stamp,
                std::uint64_t seq, RowType ty = RowType::register_, std::string key = "") {
    return Row{.id = {std::move(kind), std::move(object), std::move(field), std::move(key)},
               .ty = ty,
               .value = std::move(value),
               .stamp = stamp,
               .seq = seq};
}

inline LocalChange change(std::string kind, std::string object, std::string field, nlohmann::json value,
                          RowType ty = RowType::register_, std::string key = "") {
    return LocalChange{.id = {std::move(kind), std::move(object), std::move(field), std::move(key)},
                       .value = std::move(value),
                       .ty = ty};
}

// One text (or NULL as "NULL") per line of a query, columns joined by "|".
inline std::vector<std::string> sql_lines(kit::sql::Database& db, std::string_view sql) {
    auto st = db.prepare(sql);
    if (!st) {
        ADD_FAILURE() << st.error().message;
        return {};
    }
    std::vector<std::string> out;
    while (true) {
        auto line = st->step();
        if (!line || !*line) break;
        std::string text;
        for (int c = 0; c < st->column_count(); ++c) {
            if (c > 0) text += '|';
            text += st->is_null(c) ? "NULL" : st->column_text(c);
        }
        out.push_back(std::move(text));
    }
    return out;
}

inline std::string meta(SyncStore& store, std::string_view key) {
    auto v = sync_meta_get(store, key);
    if (!v || !*v) return "<none>";
    return **v;
}

}  // namespace vobi::sync::testing
