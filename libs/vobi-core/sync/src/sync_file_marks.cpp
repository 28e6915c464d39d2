/*
 * Decides whether a file changed since it was last synced, reading its content only when its time
 * or size differs from what was noted. The note is a mark, a text of modification time, size and
 * content hash joined by colons, kept in the meta table under a key made from the file's path
 * relative to the support folder. An empty mark text means that there is no mark. Marks can be
 * fetched one by one from the store, or loaded in one query and looked up in memory.
 */
#include "vobi-core/sync/sync_file_marks.hpp"

#include <charconv>

#include <sys/stat.h>

#include "sync_store_detail.hpp"
#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/sync/sync_fields.hpp"

namespace vobi::sync {

namespace fs = std::filesystem;

namespace {

FileStamp stamp_of(const struct stat& st) {
    // The same arithmetic as file_mtime_seconds, so that both give one float.
    const double s = static_cast<double>(st.st_mtim.tv_sec);
    const double n = static_cast<double>(st.st_mtim.tv_nsec);
    // Taking the constant off and adding it back is not a no-op for doubles: each step rounds,
    // which settles the last bits. Shortening this to s + n / 1e9 could give a different float,
    // and then stored stamp texts would stop matching.
    return FileStamp{.mtime = (n / 1e9 + (s - 978307200.0)) + 978307200.0,
                     .size = static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

// stat follows links, so a link to a regular file gets the stamp of its target. Folders and other
// non-regular files have no stamp.
std::optional<FileStamp> file_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return stamp_of(st);
}

// lstat looks at the link itself, so a link whose target is gone still counts as present, only
// without a stamp. When the second look succeeds, st describes the target from there on.
FileState file_state(const char* path) {
    struct stat st {};
    if (::lstat(path, &st) != 0) return {};
    // A link is looked at once more, for what it names.
    if (S_ISLNK(st.st_mode) && ::stat(path, &st) != 0) return {.present = true, .stamp = std::nullopt};
    if (!S_ISREG(st.st_mode)) return {.present = true, .stamp = std::nullopt};
    return {.present = true, .stamp = stamp_of(st)};
}

// A time of 1700000000.5 and a size of 12 give "1700000000.5:12".
std::string file_stamp_text(const FileStamp& stamp) {
    char buf[64];
    // Fixed notation, shortest digits that read back: never an exponent, no
    // point for a whole number.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, stamp.mtime, std::chars_format::fixed);
    // A time whose digits do not fit the buffer is written as "0".
    std::string out = ec == std::errc{} ? std::string(buf, end) : std::string("0");
    out += ':';
    out += std::to_string(stamp.size);
    return out;
}

FileMark FileMark::of(const FileStamp& stamp, std::string_view bytes) {
    return FileMark(file_stamp_text(stamp) + ":" + blob_hash_hex(bytes));
}

// The colon after the prefix is required so that a stamp ending in size 12 does not match a mark
// of size 123. An empty mark matches no stamp.
bool FileMark::has_stamp(const FileStamp& stamp) const {
    const std::string prefix = file_stamp_text(stamp);
    return text_.size() > prefix.size() && text_.starts_with(prefix) && text_[prefix.size()] == ':';
}

// The hash is whatever follows the last colon. The view points into the mark's own text, so the
// mark must outlive it.
std::string_view FileMark::digest() const {
    const std::size_t colon = text_.rfind(':');
    return colon == std::string::npos ? std::string_view(text_) : std::string_view(text_).substr(colon + 1);
}

std::string sync_relative_path(const fs::path& support, const fs::path& path) {
    // The common case, taken for every file of every pass: a plain path below
    // the support folder.
    const std::string& whole = path.native();
    const std::string& root = support.native();
    // Checking for the slash right after the root keeps "/a/support2/x" from passing as a file
    // below "/a/support". With that root, "/a/support/m/x.json" gives "m/x.json" without being
    // split into parts.
    if (!root.empty() && root.back() != '/' && whole.size() > root.size() + 1 && whole.starts_with(root) &&
        whole[root.size()] == '/' && whole.find("//", root.size()) == std::string::npos &&
        whole.find("/./", root.size()) == std::string::npos && whole.back() != '/')
        return lossy_utf8(std::string_view(whole).substr(root.size() + 1));
    fs::path rest = path;
    auto p = path.begin();
    auto s = support.begin();
    while (s != support.end() && p != path.end() && *s == *p) {
        ++s;
        ++p;
    }
    // If all parts of support were matched, what is left of path is the relative part. Otherwise
    // rest still holds the full path, which then serves as the name.
    if (s == support.end()) {
        rest.clear();
        for (; p != path.end(); ++p) rest /= *p;
    }
    std::string out;
    for (const fs::path& part : rest) {
        if (part.empty()) continue;
        // An absolute path has "/" as its first part, so no second slash is put after it: "/tmp/x"
        // stays "/tmp/x".
        if (!out.empty() && out != "/") out += '/';
        out += lossy_utf8(part.native());
    }
    return out;
}

std::string sync_mark_key(const fs::path& support, const fs::path& path) {
    return std::string(meta_key::mark_prefix) + sync_relative_path(support, path);
}

MetaWrite file_mark_write(const fs::path& support, const fs::path& path, const FileStamp& stamp,
                          std::string_view bytes) {
    return MetaWrite{sync_mark_key(support, path), FileMark::of(stamp, bytes).text()};
}

// Clearing writes an empty value instead of removing the key; sync_file_mark reads an absent key
// and an empty value alike.
MetaWrite file_mark_clear(const fs::path& support, const fs::path& path) {
    return MetaWrite{sync_mark_key(support, path), ""};
}

StoreResult<FileMark> sync_file_mark(SyncStore& store, const fs::path& support, const fs::path& path) {
    auto v = sync_meta_get(store, sync_mark_key(support, path));
    if (!v) return std::unexpected(v.error());
    return FileMark(v->value_or(""));
}

StoreResult<bool> sync_has_file_mark(SyncStore& store, const fs::path& support, const fs::path& path) {
    auto v = sync_file_mark(store, support, path);
    if (!v) return std::unexpected(v.error());
    return !v->empty();
}

StoreResult<void> sync_store_file_mark(SyncStore& store, const fs::path& support, const fs::path& path,
                                       const FileStamp& stamp, std::string_view bytes) {
    const MetaWrite m = file_mark_write(support, path, stamp, bytes);
    return sync_meta_set(store, m.key, m.value);
}

StoreResult<void> sync_clear_file_mark(SyncStore& store, const fs::path& support, const fs::path& path) {
    return sync_meta_set(store, sync_mark_key(support, path), "");
}

StoreResult<FileMarks> sync_load_file_marks(SyncStore& store) {
    // Every key from "mark:" up to the next prefix (';' follows ':').
    auto st = detail::query(store.db, "SELECT key, value FROM meta WHERE key >= 'mark:' AND key < 'mark;'");
    if (!st) return std::unexpected(st.error());
    FileMarks out;
    auto read = kit::sql::for_each_row(
        *st, [&](const kit::sql::Statement& row) { out.emplace(row.column_text(0), FileMark(row.column_text(1))); });
    if (!read) return std::unexpected(sqlite_error(read.error()));
    return out;
}

// The map is keyed by the full meta key, prefix included. It is a snapshot, so marks stored after
// the load do not show up in it.
FileMark mark_of(const FileMarks& marks, const fs::path& support, const fs::path& path) {
    const auto it = marks.find(sync_mark_key(support, path));
    return it == marks.end() ? FileMark() : it->second;
}

StoreResult<std::optional<ChangedFile>> sync_file_unchanged(SyncStore& store, const fs::path& support,
                                                            const fs::path& path) {
    // Checked first so that a missing file costs no store lookup.
    if (!file_stamp(path)) return std::nullopt;
    auto mark = sync_file_mark(store, support, path);
    if (!mark) return std::unexpected(mark.error());
    return sync_file_unchanged(store, support, path, *mark);
}

// Despite the name, a returned value means the file did change, and it carries the new stamp and
// bytes. An empty result covers an unchanged file as well as one that is missing, not regular or
// unreadable.
StoreResult<std::optional<ChangedFile>> sync_file_unchanged(SyncStore& store, const fs::path& support,
                                                            const fs::path& path, const FileMark& mark) {
    // The stamp is taken before the bytes are read. If a write lands in between, the older stamp
    // goes with the newer bytes, and the next pass sees a mismatch and reads again.
    const std::optional<FileStamp> stamp = file_stamp(path);
    if (!stamp) return std::nullopt;
    if (mark.has_stamp(*stamp)) return std::nullopt;

    std::optional<std::string> bytes = read_whole_file(path);
    if (!bytes) return std::nullopt;
    // The stored mark is left alone here, so the file keeps being reported as changed until a
    // caller stores a new mark.
    if (mark.digest() != blob_hash_hex(*bytes)) return ChangedFile{*stamp, std::move(*bytes)};
    // Rewritten with the same bytes: only the time moved.
    if (auto r = sync_store_file_mark(store, support, path, *stamp, *bytes); !r) return std::unexpected(r.error());
    return std::nullopt;
}

// Compares the stamp alone and reads no content, so a file rewritten with the same bytes does not
// match. A path without a stamp matches only if the mark is empty and nothing at all is there, not
// even a dangling link.
bool file_matches_mark(const fs::path& path, const FileMark& mark) {
    const std::optional<FileStamp> stamp = file_stamp(path);
    if (!stamp) {
        std::error_code ec;
        return mark.empty() && !fs::exists(fs::symlink_status(path, ec));
    }
    return mark.has_stamp(*stamp);
}

}  // namespace vobi::sync
