#pragma once
// Content-addressed blobs under blobs/sha256/, per-model views made of hard
// links to them (swapped in whole, never half-built), and file hashing.

#include "tarnwick-core/records.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct FileDigest {
    std::string sha256;  // 64 lowercase hex characters
    std::uint64_t bytes = 0;
};

std::filesystem::path blob_path(const std::filesystem::path& root, std::string_view digest);
StoreResult<FileDigest> hash_file_sha256(const std::filesystem::path& path);
std::string sha256_hex(std::string_view bytes);

// What becomes of the source file when it is put into its blob.
enum class BlobSource {
    keep,  // hard-linked, else copied: the source stays as it is (a user's file)
    move,  // renamed, else copied and removed: the source goes away (a staging file)
};
StoreResult<std::filesystem::path> put_blob(const std::filesystem::path& root, const std::filesystem::path& source,
                                            std::string_view digest, std::uint64_t bytes, BlobSource source_fate);
std::filesystem::path view_dir(const std::filesystem::path& root, std::string_view slug, std::string_view revision);
StoreResult<std::filesystem::path> build_view(const std::filesystem::path& root, std::string_view slug,
                                              std::string_view revision, const std::vector<ModelFileRecord>& files);
void make_tree_writable(const std::filesystem::path& folder);

}  // namespace tarnwick
