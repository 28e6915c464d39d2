#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/memory/memory_names.hpp"

#include <array>

#include <sodium.h>

#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/json_write.hpp"
#include "vobi-core/memory/memory_people.hpp"
#include "vobi-core/records/text_helpers.hpp"

namespace vobi {

namespace {

using json::Node;
using json::Path;

constexpr std::array<json::FieldRule, 2> forgotten_fields{{{"salt", true}, {"names", true}}};
constexpr json::RecordShape forgotten_shape{"struct Forgotten", "", forgotten_fields};

std::string fresh_salt() {
    std::array<unsigned char, 16> bytes{};
    if (system_random_bytes(bytes)) return encode_hex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    return new_uuid().substr(0, 16);
}

}  // namespace

std::string salted_name_hash(std::string_view salt, std::string_view name) {
    const std::string folded = fold_name(name);
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(folded.data()), folded.size());
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return encode_hex(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

std::filesystem::path memory_dir(const std::filesystem::path& support) { return support / "memory"; }
std::filesystem::path forgotten_path(const std::filesystem::path& support) {
    return memory_dir(support) / "forgotten.json";
}

json::Read<Forgotten> read_forgotten(std::string_view text) {
    return json::read_document<Forgotten>(text, [](const Node& node, Path path) -> json::Read<Forgotten> {
        Forgotten f;
        auto st = json::read_record(node, path, forgotten_shape, [&](std::size_t field, const Node& v) -> json::Status {
            if (field == 0) {
                auto salt = json::read_text(v);
                if (!salt) return std::unexpected(std::move(salt.error()));
                f.salt = std::move(*salt);
                return {};
            }
            auto names = json::read_list<std::string>(v, json::read_text);
            if (!names) return std::unexpected(std::move(names.error()));
            f.names = std::move(*names);
            return {};
        });
        if (!st) return std::unexpected(std::move(st.error()));
        return f;
    });
}

std::string forgotten_json_text(const Forgotten& forgotten) {
    std::string out = "{\"salt\":";
    json::append_json_string(out, forgotten.salt);
    out += ",\"names\":[";
    for (std::size_t k = 0; k < forgotten.names.size(); ++k) {
        if (k > 0) out += ',';
        json::append_json_string(out, forgotten.names[k]);
    }
    out += "]}";
    return out;
}

Forgotten load_forgotten(const std::filesystem::path& support) {
    if (auto text = read_whole_file(forgotten_path(support))) {
        if (auto f = read_forgotten(*text)) return std::move(*f);
    }
    return Forgotten{fresh_salt(), {}};
}

void save_forgotten(const std::filesystem::path& support, const Forgotten& forgotten) {
    (void)ensure_private_dir(memory_dir(support));
    (void)write_file_atomically(forgotten_path(support), forgotten_json_text(forgotten));
}

void forget_name(Forgotten& forgotten, std::string_view name) {
    if (is_name_forgotten(forgotten, name)) return;
    forgotten.names.push_back(salted_name_hash(forgotten.salt, name));
}

bool is_name_forgotten(const Forgotten& forgotten, std::string_view name) {
    if (forgotten.names.empty()) return false;
    const std::string own = salted_name_hash(forgotten.salt, name);
    for (const std::string& entry : forgotten.names) {
        const std::size_t colon = entry.find(':');
        if (colon == std::string::npos) {
            if (entry == own) return true;
        } else if (salted_name_hash(std::string_view(entry).substr(0, colon), name) ==
                   std::string_view(entry).substr(colon + 1)) {
            return true;
        }
    }
    return false;
}

ForgottenNameFilter forgotten_name_filter(Forgotten forgotten) {
    return [f = std::move(forgotten)](std::string_view name) { return is_name_forgotten(f, name); };
}

void erase_memory_folder(const std::filesystem::path& support) {
    std::error_code ec;
    std::filesystem::remove_all(memory_dir(support), ec);
}

}  // namespace vobi
