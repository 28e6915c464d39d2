// Rows from peers: the reader never crashes, and every row it accepts comes
// back unchanged from its JSON form and from the store's columns. The input
// also stands for a stored value column, which decodes or names its fault.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_readers.hpp"
#include "vobi-core/sync/sync_row_table.hpp"
#include "vobi-core/sync/sync_store.hpp"

namespace {

// A store in a folder of its own, removed when the fuzzer exits.
struct Scratch {
    std::filesystem::path dir;
    vobi::sync::SyncStore store;
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

vobi::sync::SyncStore& scratch_store() {
    static Scratch scratch = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "vobi-fuzz-rows-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) std::abort();
        auto opened = vobi::sync::sync_store_open_at(std::filesystem::path(dir) / "store.sqlite", {});
        if (!opened) std::abort();
        return Scratch{dir, std::move(*opened)};
    }();
    return scratch.store;
}

void check_row(const vobi::sync::Row& row) {
    std::string written;
    vobi::sync::write_sync_row(written, row);
    auto back = vobi::parse_sync_rows("[" + written + "]");
    if (!back || back->size() != 1 || back->front() != row) std::abort();

    auto& store = scratch_store();
    if (row.seq > static_cast<std::uint64_t>(INT64_MAX)) return;  // refused before it reaches the table
    if (!vobi::sync::sync_put_row(store.db, vobi::sync::RowTable::rows, row)) std::abort();
    auto stored = vobi::sync::sync_get_row(store.db, row.id);
    if (!stored || !*stored || **stored != row) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto rows = vobi::parse_sync_rows(text)) {
        for (const vobi::sync::Row& r : *rows) check_row(r);
        (void)scratch_store().db.exec("DELETE FROM rows");
    }
    const auto columns = [](std::string value) {
        return vobi::sync::RawRow{.kind = "meeting",
                                  .object = "1-a",
                                  .field = "title",
                                  .value = std::move(value),
                                  .device = std::string(32, '\1')};
    };
    if (auto stored = vobi::sync::row_from_columns(columns(std::string(text)))) {
        auto again = vobi::sync::row_from_columns(columns(vobi::sync::compact_json_text(stored->value)));
        if (!again || *again != *stored) std::abort();
    }
    return 0;
}
