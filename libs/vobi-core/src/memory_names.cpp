/*
 * Keeps a list of names to forget as salted hashes, so the stored file holds no readable name. A
 * name is folded to a plain form, hashed together with the salt and compared with the stored
 * entries. The list is loaded from forgotten.json in the memory folder, changed in place by
 * forget_name and written back by save_forgotten. The hashes are tied to the salt, so both have to
 * be kept and saved together.
 */
#include "vobi-core/memory_names.hpp"

#include <array>

#include <sodium.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "memory_internal.hpp"
#include "vobi-core/atomic_file.hpp"
#include "vobi-core/json_write.hpp"
#include "vobi-core/memory_people.hpp"

namespace vobi {

namespace {

using json::Node;
using json::Path;

bool combining_mark(UChar32 c) { return c >= 0x0300 && c <= 0x036F; }

// Appends the full canonical decomposition of `c`, marks U+0300-U+036F
// dropped.
void decompose_into(UChar32 c, std::vector<UChar32>& out) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString mapping;
    if (U_SUCCESS(status) && nfd->getDecomposition(c, mapping)) {
        // The mapping is UTF-16, so the index moves by one or two units to step over whole
        // characters.
        for (int32_t k = 0; k < mapping.length();) {
            const UChar32 d = mapping.char32At(k);
            k += U16_LENGTH(d);
            if (!combining_mark(d)) out.push_back(d);
        }
        return;
    }
    // Reached when the character has no decomposition, or when the normalizer could not be had;
    // the character then stands for itself.
    if (!combining_mark(c)) out.push_back(c);
}

// The full lower-case mapping of one character, without context.
std::vector<UChar32> lower_of(UChar32 c) {
    std::array<UChar, 2> in{};
    int32_t in_len = 0;
    UBool error = false;
    U16_APPEND(in.data(), in_len, 2, c, error);
    (void)error;
    std::array<UChar, 8> buf{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(buf.data(), static_cast<int32_t>(buf.size()), in.data(), in_len, "", &status);
    std::vector<UChar32> out;
    // The buffer was too small or the mapping failed, so n can't be used as a length to read; the
    // simple one-to-one mapping takes its place.
    if (U_FAILURE(status) || n > static_cast<int32_t>(buf.size())) {
        out.push_back(u_tolower(c));
        return out;
    }
    for (int32_t k = 0; k < n;) {
        UChar32 d = 0;
        U16_NEXT(buf.data(), k, n, d);
        out.push_back(d);
    }
    return out;
}

void append_utf8(std::string& out, UChar32 c) {
    std::array<char, 4> b{};
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(b.data()), n, 4, c, error);
    (void)error;
    out.append(b.data(), static_cast<std::size_t>(n));
}

// The order matters: read_forgotten treats index 0 as the salt and the other index as the names.
constexpr std::array<json::FieldSpec, 2> forgotten_fields{{{"salt", true}, {"names", true}}};
constexpr json::RecordShape forgotten_shape{"struct Forgotten", "", forgotten_fields};

std::string fresh_salt() {
    std::array<unsigned char, 16> bytes{};
    if (system_random_bytes(bytes)) return memory_detail::lower_hex(bytes.data(), bytes.size());
    // Used when no random bytes can be had: the first 16 characters of a new UUID, against 32 hex
    // digits from the normal way.
    return new_uuid().substr(0, 16);
}

}  // namespace

// Brings spellings of one name to the same text: "  José   RUIZ " becomes "jose ruiz". Characters
// are decomposed and lose their combining marks, are lower-cased one by one, and white space is
// then collapsed. Stored hashes are made from this result, so a change to the folding would stop
// existing entries from matching.
std::string fold_name(std::string_view name) {
    std::vector<UChar32> decomposed;
    decomposed.reserve(name.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    const auto length = static_cast<int32_t>(name.size());
    for (int32_t k = 0; k < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, k, length, c);
        // Ill-formed UTF-8 turns into the replacement character, so such input still folds to a
        // definite result.
        if (c < 0) c = 0xFFFD;
        decompose_into(c, decomposed);
    }
    std::vector<UChar32> folded;
    folded.reserve(decomposed.size());
    for (UChar32 c : decomposed)
        for (UChar32 l : lower_of(c)) decompose_into(l, folded);
    std::string out;
    out.reserve(name.size());
    bool pending_space = false;
    for (UChar32 c : folded) {
        if (u_isUWhiteSpace(c)) {
            // A space is only noted here and written before the next visible character. Leading
            // white space is dropped because the output is still empty, and trailing white space
            // because nothing follows it.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        append_utf8(out, c);
    }
    return out;
}

// Hashes the salt's characters as they stand, not the bytes its hex digits spell, followed by the
// folded name, and gives 64 hex digits.
std::string salted_name_hash(std::string_view salt, std::string_view name) {
    const std::string folded = fold_name(name);
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(folded.data()), folded.size());
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return memory_detail::lower_hex(digest.data(), digest.size());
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
    // A missing file and one that can't be parsed both give an empty list with a new salt. Until
    // that is saved, each further load makes another salt.
    return Forgotten{fresh_salt(), {}};
}

void save_forgotten(const std::filesystem::path& support, const Forgotten& forgotten) {
    (void)ensure_private_dir(memory_dir(support));
    (void)write_file_atomically(forgotten_path(support), forgotten_json_text(forgotten));
}

void forget_name(Forgotten& forgotten, std::string_view name) {
    // Keeps a name from being added twice, also when it differs only in case, accents or spacing.
    if (is_name_forgotten(forgotten, name)) return;
    forgotten.names.push_back(salted_name_hash(forgotten.salt, name));
}

// An entry is either a bare hash made with the list's own salt, or "salt:hash" carrying its own.
// The second form still matches when its salt differs from the list's, at the cost of one more
// hash for each such entry.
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
    // The filter owns its list, so names forgotten later in the caller's object don't reach it.
    return [f = std::move(forgotten)](std::string_view name) { return is_name_forgotten(f, name); };
}

// forgotten.json lies in this folder, so the salt and the hashes go too, and the next load starts
// an empty list. Errors are dropped.
void erase_memory_folder(const std::filesystem::path& support) {
    std::error_code ec;
    std::filesystem::remove_all(memory_dir(support), ec);
}

}  // namespace vobi
