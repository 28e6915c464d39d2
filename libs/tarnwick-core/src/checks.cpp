/*
 * Validates model manifests and stored model records before other code relies on them, and builds
 * the list of addresses a file can be fetched from. The checks stop at the first problem and
 * return it as an error value. Manifest and view checks share the shard test, which looks at names
 * alone; only the view check touches the disk. The address helpers put a file's own address, or
 * one built from the model's base, ahead of the mirrors.
 */
#include "tarnwick-core/checks.hpp"
#include <kit-text/text.hpp>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

namespace tarnwick {

namespace {

std::string unicode_lower(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// The total comes from the first shard met in a group; every later shard must name the same total.
struct ShardGroup {
    std::uint32_t total = 0;
    std::set<std::uint32_t> seen;
};

// Files split into numbered parts must come as complete, consistent sets.
StoreResult<void> check_shard_groups(const std::vector<std::string>& paths) {
    std::map<std::pair<std::string, std::string>, ShardGroup> groups;
    for (const auto& path : paths) {
        const auto dot = path.rfind('.');
        if (dot == std::string::npos) continue;
        const std::string ext = path.substr(dot + 1);
        const std::string lower_ext = kit::text::ascii_lower(ext);
        if (lower_ext != "safetensors" && lower_ext != "gguf") continue;
        const auto shard = parse_shard_name(std::string_view(path).substr(0, dot));
        if (!shard) continue;
        // The extension keeps its original case in the key, so parts ending in gguf and GGUF form
        // separate groups, and each must be complete by itself.
        auto [it, fresh] = groups.try_emplace({shard->prefix, ext});
        if (fresh) it->second.total = shard->total;
        ShardGroup& group = it->second;
        // Shard numbers start at 1. Refusing zero, numbers above the total and repeats is what
        // lets the count below prove completeness.
        if (shard->index == 0 || shard->index > group.total || shard->total != group.total ||
            group.seen.contains(shard->index)) {
            return std::unexpected(invalid(fmt::format("inconsistent shard '{}'", path)));
        }
        group.seen.insert(shard->index);
    }
    for (const auto& [key, group] : groups) {
        // The numbers seen are distinct and lie between 1 and the total, so equal counts mean no
        // gap. Parts 1 and 3 of 3 give 2 against 3 and are reported as incomplete.
        if (group.seen.size() != group.total) {
            return std::unexpected(
                invalid(fmt::format("incomplete {}*.{} ({} of {} parts), resolve the full model again", key.first,
                                    key.second, group.seen.size(), group.total)));
        }
    }
    return {};
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Both letter cases pass, so digests must be
// compared without regard to case.
bool is_hex_digest(std::string_view digest) {
    if (digest.size() != 64) return false;
    for (char c : digest) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::string strip_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

// The result points into the argument's text, which must outlive it.
std::string_view strip_leading_slashes(std::string_view text) {
    while (text.starts_with('/')) text.remove_prefix(1);
    return text;
}

}  // namespace

StoreResult<void> check_manifest(const ModelSpec& spec) {
    if (auto ok = check_view_identity(spec.slug, spec.revision); !ok) return ok;
    if (spec.files.empty()) return std::unexpected(invalid("manifest must list at least one file"));
    std::uint64_t total = 0;
    std::unordered_set<std::string> seen;
    std::vector<std::string> paths;
    for (const auto& file : spec.files) {
        constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // Sizes are later kept as signed 64-bit numbers. Comparing with limit minus the file's
        // size avoids an addition that could wrap around, and testing the size first keeps that
        // subtraction from going below zero.
        if (file.bytes > limit || total > limit - file.bytes) {
            return std::unexpected(invalid("file sizes exceed store capacity"));
        }
        total += file.bytes;
        // Paths that differ only in letter case count as duplicates: A.gguf and a.gguf cannot both
        // be listed.
        if (!seen.insert(unicode_lower(file.rel_path)).second) {
            return std::unexpected(invalid(fmt::format("duplicate file path '{}'", file.rel_path)));
        }
        const std::string_view path = file.rel_path;
        if (trim(path).empty() || path.starts_with('/') || path.find('\\') != std::string_view::npos ||
            !is_safe_relative_path(path)) {
            return std::unexpected(invalid(fmt::format("unsafe relative path '{}'", file.rel_path)));
        }
        if (file.sha256 && !is_hex_digest(*file.sha256)) {
            return std::unexpected(invalid(fmt::format("invalid sha256 '{}' for {}", *file.sha256, file.rel_path)));
        }
        paths.push_back(file.rel_path);
    }
    return check_shard_groups(paths);
}

StoreResult<void> check_model_view(const ModelRecord& record) {
    const std::string view = record.view.string();
    if (record.files.empty()) return std::unexpected(store_error::Missing{view});
    struct stat st {};
    // stat follows symbolic links, so the view itself may be a link to a directory, unlike the
    // files inside it, which are tested with lstat.
    if (::stat(record.view.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::unexpected(store_error::Missing{view});
    }
    std::vector<std::string> paths;
    for (const auto& file : record.files) paths.push_back(file.rel_path);
    if (auto ok = check_shard_groups(paths); !ok) return ok;
    for (const auto& file : record.files) {
        // Rows come from a shared file that others may have written: a path
        // that leaves the view never counts as part of the model.
        if (!is_safe_relative_path(file.rel_path)) {
            return std::unexpected(invalid(fmt::format("unsafe relative path '{}'", file.rel_path)));
        }
        const auto path = record.view / file.rel_path;
        // A symbolic link is reported as missing even when its target exists, because lstat
        // describes the link itself.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return std::unexpected(store_error::Missing{path.string()});
        }
        if (static_cast<std::int64_t>(st.st_size) != file.bytes) {
            return std::unexpected(store_error::SizeMismatch{path.string(), static_cast<std::uint64_t>(st.st_size),
                                                             static_cast<std::uint64_t>(file.bytes)});
        }
    }
    return {};
}

// Compares a registered model with a new manifest for the same revision. True means the same file
// set, false means the manifest adds files; a registered file that is absent from the manifest or
// differs from it is an error.
StoreResult<bool> check_same_revision(const ModelRecord& registered, const ModelSpec& spec) {
    if (registered.slug != spec.slug || registered.pinned_rev != spec.revision) {
        return std::unexpected(invalid(fmt::format("view identity changed for '{}'", registered.uid)));
    }
    // The map points into spec.files, which stays unchanged during the call.
    std::unordered_map<std::string, const ModelFileSpec*> by_path;
    for (const auto& file : spec.files) by_path.emplace(file.rel_path, &file);
    for (const auto& file : registered.files) {
        const auto it = by_path.find(file.rel_path);
        if (it == by_path.end()) {
            return std::unexpected(
                invalid(fmt::format("revision '{}' already includes '{}', use a new revision for another file set",
                                    registered.uid, file.rel_path)));
        }
        const ModelFileSpec& wanted = *it->second;
        const std::string path = (registered.view / file.rel_path).string();
        // A manifest size of 0 means unknown and is not compared; a missing digest is likewise
        // skipped.
        if (wanted.bytes != 0 && static_cast<std::int64_t>(wanted.bytes) != file.bytes) {
            return std::unexpected(
                store_error::SizeMismatch{path, static_cast<std::uint64_t>(file.bytes), wanted.bytes});
        }
        if (wanted.sha256 && !kit::text::ascii_iequal(*wanted.sha256, file.sha256)) {
            return std::unexpected(store_error::HashMismatch{path, file.sha256, *wanted.sha256});
        }
    }
    // Each registered file was found in the map, so with distinct registered paths equal counts
    // mean equal sets.
    return by_path.size() == registered.files.size();
}

std::optional<std::string> file_primary_url(const ModelSpec& spec, const ModelFileSpec& file) {
    // An address of only blanks counts as none and falls through to the model's base address.
    if (file.url) {
        const std::string_view own = trim(*file.url);
        if (!own.empty()) return std::string(own);
    }
    if (!spec.url) return std::nullopt;
    // Slashes are stripped on both sides so that exactly one joins them: base// and /a.gguf become
    // base/a.gguf.
    return strip_trailing_slashes(*spec.url) + "/" + std::string(strip_leading_slashes(file.rel_path));
}

std::vector<std::string> file_download_urls(const ModelSpec& spec, const ModelFileSpec& file) {
    std::vector<std::string> urls;
    if (auto primary = file_primary_url(spec, file)) urls.push_back(std::move(*primary));
    for (const auto& mirror : spec.mirrors) {
        const std::string base = strip_trailing_slashes(trim(mirror));
        if (base.empty()) continue;
        std::string url = base + "/" + std::string(strip_leading_slashes(file.rel_path));
        // Keeps the first of equal addresses, so a mirror that repeats the primary is not tried
        // twice.
        if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
    }
    return urls;
}

}  // namespace tarnwick
