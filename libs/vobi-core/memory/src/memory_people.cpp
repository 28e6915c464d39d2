/*
 * Keeps the remembered people, with their voice prints and links, as one JSON array in
 * people.json, and holds the helpers for links and identifiers. Reading goes from text through
 * StoredPerson, which follows the file's keys, to Person; writing goes straight from Person to
 * text, so a new key has to be added on both sides. A load sorts the file into missing, damaged or
 * read, and save_people repeats that check before it replaces anything. Link kinds and handles are
 * derived from the URL, and the random source here also serves the salts of forgotten names.
 */
#include "vobi-core/records/log.hpp"
#include <kit-text/text.hpp>
#include "vobi-core/memory/memory_people.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <system_error>

#include <sys/random.h>
#include <unistd.h>

#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/json_table.hpp"
#include "vobi-core/records/json_write.hpp"
#include "vobi-core/records/time_text.hpp"

#include "damaged_copy.hpp"

namespace vobi {

namespace {

// Thousands of people with their voices stay within a few megabytes; a file
// far larger is damaged, not read.
constexpr std::size_t max_people_file_bytes = std::size_t{32} * 1024 * 1024;

using json::Node;
using json::Path;

// A voice print, its numbers held as 32-bit floats.
json::Read<VoicePrint> read_print(const Node& node) {
    return json::read_list<float>(node, [](const Node& item) -> json::Read<float> {
        auto v = json::read_f64(item);
        if (!v) return std::unexpected(std::move(v.error()));
        return static_cast<float>(*v);
    });
}

using json::field;
using json::may_end;
using json::optional;
using json::required;

// Read only: `people_json_text` writes the file from `Person`.
// clang-format off
constexpr auto stored_table = json::table<StoredPerson>("struct Stored", {
    field<&StoredPerson::id, json::AsText>("id", required),
    field<&StoredPerson::name, json::AsText>("name", required),
    field<&StoredPerson::prints, json::AsListOf<json::Via<&read_print>>>("prints", required),
    field<&StoredPerson::last_heard, AsEpochDate>("lastHeard", required),
    field<&StoredPerson::agents_out, json::AsBool>("agentsOut", optional | may_end),
    field<&StoredPerson::link, json::AsText>("link", optional | may_end),
    field<&StoredPerson::links, json::Via<&read_links>>("links", optional | may_end),
});
// clang-format on

// A print value as the support folder's JSON numbers write it. A sample that
// is not a number cannot be written as JSON; it would make the whole file
// unreadable, so it is stored as silence.
std::string float32_text(float x) { return json::float32_text(std::isfinite(x) ? x : 0.0F); }

// Dates go into the file as quoted time text, not as the seconds held in memory.
void append_date(std::string& out, double seconds) {
    json::append_json_string(out, format_time_text(time_from_seconds(seconds)));
}

// An unset `call` or `seen` leaves its key out instead of writing null.
void append_link(std::string& out, const Link& link) {
    out += "{\"kind\":";
    json::append_json_string(out, word_of(link.kind));
    out += ",\"url\":";
    json::append_json_string(out, link.url);
    out += ",\"handle\":";
    json::append_json_string(out, link.handle);
    if (link.call) {
        out += ",\"call\":";
        json::append_json_string(out, *link.call);
    }
    if (link.seen) {
        out += ",\"seen\":";
        append_date(out, *link.seen);
    }
    out += '}';
}

using kit::text::ascii_iequal;

// Text after the first occurrence of `marker` in `s`, or none.
std::optional<std::string> after(std::string_view s, std::string_view marker) {
    const std::size_t at = s.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(s.substr(at + marker.size()));
}

}  // namespace

std::filesystem::path people_path(const std::filesystem::path& support) { return support / "people.json"; }

std::expected<void, Error> erase_people_memory(const std::filesystem::path& support) {
    // An empty path names no support folder; going on would write a people.json relative to the
    // working directory.
    if (support.empty()) return {};
    std::error_code ec;
    // An empty list rather than no file: the sync recorder takes a missing
    // people.json for nothing to record, and its write-back would bring
    // every person back; an empty list it records as everybody gone.
    if (auto written = write_file_atomically(people_path(support), people_json_text({})); !written)
        return std::unexpected(std::move(written.error()));
    // Gathered first and removed afterwards, because it is unspecified whether a running directory
    // iterator notices files deleted under it.
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(support, ec)) {
        const std::string name = entry.path().filename().string();
        // Copies of a damaged people.json can hold people's data too. This pattern has to follow
        // the names that keep_damaged_copy gives for "people".
        if (name.starts_with("people.damaged-") && name.ends_with(".json")) kept.push_back(entry.path());
    }
    for (const auto& path : kept) std::filesystem::remove(path, ec);
    return {};
}

json::Read<StoredPerson> read_stored_person(const Node& node, Path path) {
    return json::read_table(node, path, stored_table);
}

Person person_from_stored(StoredPerson stored) {
    Person p;
    p.id = std::move(stored.id);
    p.name = std::move(stored.name);
    p.prints = std::move(stored.prints);
    p.last_heard = stored.last_heard;
    p.agents_out = stored.agents_out;
    // The list wins whenever its key is present, even when empty; the single link counts only
    // without it. That link has no time of its own, so the person's last_heard becomes its
    // sighting. people_json_text writes just the list form, so the next save converts the entry.
    if (stored.links) {
        p.links = std::move(*stored.links);
    } else if (stored.link) {
        p.links.push_back(make_link(*stored.link, std::nullopt, stored.last_heard));
    }
    return p;
}

// Each Person is built from a complete StoredPerson; an item that does not fit gives its error
// instead of a half-filled person.
json::Read<std::vector<Person>> parse_people_json(std::string_view text) {
    return json::read_document<std::vector<Person>>(text, [](const Node& node, Path path) {
        return json::read_list<Person>(node, [&](const Node& item) -> json::Read<Person> {
            auto stored = read_stored_person(item, path);
            if (!stored) return std::unexpected(std::move(stored.error()));
            return person_from_stored(std::move(*stored));
        });
    });
}

// An empty vector gives "[]", which is what erase_people_memory writes to say that nobody is left.
std::string people_json_text(const std::vector<Person>& people) {
    std::string out = "[";
    bool first = true;
    for (const Person& p : people) {
        if (!first) out += ',';
        first = false;
        out += "{\"id\":";
        json::append_json_string(out, p.id);
        out += ",\"name\":";
        json::append_json_string(out, p.name);
        out += ",\"prints\":[";
        for (std::size_t k = 0; k < p.prints.size(); ++k) {
            if (k > 0) out += ',';
            out += '[';
            for (std::size_t s = 0; s < p.prints[k].size(); ++s) {
                if (s > 0) out += ',';
                out += float32_text(p.prints[k][s]);
            }
            out += ']';
        }
        out += "],\"lastHeard\":";
        append_date(out, p.last_heard);
        // Three states have to survive a save: an unset value writes no key, while false is
        // written out and so stays different from unset.
        if (p.agents_out) out += *p.agents_out ? ",\"agentsOut\":true" : ",\"agentsOut\":false";
        if (!p.links.empty()) {
            out += ",\"links\":[";
            for (std::size_t k = 0; k < p.links.size(); ++k) {
                if (k > 0) out += ',';
                append_link(out, p.links[k]);
            }
            out += ']';
        }
        out += '}';
    }
    out += ']';
    return out;
}

// Fills `people` only after the whole text has been parsed, so damage does not yield part of a
// list. The state and the problem tell an empty file list from one that could not be read.
PeopleLoad load_people_checked(const std::filesystem::path& support) {
    PeopleLoad load;
    const std::filesystem::path path = people_path(support);
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) {
        // An error other than absence counts as damage, so save_people does not take a file it
        // could not examine for one that is not there.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            load.state = PeopleFileState::damaged;
            load.problem = ec.message();
        }
        return load;
    }
    auto text = read_whole_file(path, max_people_file_bytes);
    if (!text) {
        load.state = PeopleFileState::damaged;
        load.problem = "unreadable";
        return load;
    }
    auto people = parse_people_json(*text);
    if (!people) {
        load.state = PeopleFileState::damaged;
        load.problem = people.error().message;
        return load;
    }
    load.state = PeopleFileState::read;
    load.people = std::move(*people);
    return load;
}

// Missing and damaged files both give an empty list here. A list built on that does not silently
// replace a damaged file, since save_people looks at the file anew.
std::vector<Person> load_people(const std::filesystem::path& support) {
    return std::move(load_people_checked(support).people);
}

std::expected<void, Error> save_people(const std::filesystem::path& support, const std::vector<Person>& people,
                                       PeopleSave mode) {
    if (auto made = ensure_private_dir(support); !made) return std::unexpected(made.error());
    const std::filesystem::path path = people_path(support);
    // Parsed again just to learn whether the file about to be replaced is readable. Its people are
    // not merged into `people`: someone absent from the new list is gone after the save.
    const PeopleLoad current = load_people_checked(support);
    if (current.state == PeopleFileState::damaged) {
        // No size cap is passed, unlike in the load, so a file refused as too large can still be
        // copied.
        const auto bytes = read_whole_file(path);
        std::optional<std::filesystem::path> copy;
        if (bytes) copy = memory_detail::keep_damaged_copy(support, "people", *bytes);
        append_log_line(support, "people memory",
                        {{"damaged", current.problem},
                         {"copy", copy ? copy->filename().string() : std::string("none")},
                         {"saved", mode == PeopleSave::replace_damaged && copy ? "yes" : "no"}});
        // Damaged bytes are overwritten in one case: replace_damaged was asked for and a copy now
        // exists. With keep_damaged the copy and the log line are still made, but the caller gets
        // the error.
        if (mode == PeopleSave::keep_damaged || !copy)
            return std::unexpected(
                invalid_input("people.json could not be read (" + current.problem + "); not replaced"));
    }
    return write_file_atomically(path, people_json_text(people));
}

// --- Links -----------------------------------------------------------------

std::string strip_url_scheme(std::string_view url) {
    std::string_view rest = url;
    if (const std::size_t at = url.find("://"); at != std::string_view::npos) rest = url.substr(at + 3);
    const std::size_t cut = rest.find_first_of("?#");
    return std::string(rest.substr(0, cut));
}

// The comparisons are exact: a scheme or host in upper case, plain http or a subdomain of a known
// host gives web.
LinkKind link_kind_of_url(std::string_view url) {
    if (url.starts_with("mailto:")) return LinkKind::email;
    if (!url.starts_with("https://")) return LinkKind::web;
    std::string_view host = url.substr(8);
    // The path goes first, since it may hold an '@' of its own. From "u:w@h:443/p" this leaves
    // "u:w@h:443", then "h:443", then "h". Looking for the port before the '@' would stop at the
    // colon after "u", and a known host name placed before the '@' does not decide the kind.
    host = host.substr(0, host.find_first_of("/?#"));
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    host = host.substr(0, host.find(':'));
    if (host == telegram_host) return LinkKind::telegram;
    if (host == whatsapp_host) return LinkKind::whatsapp;
    return LinkKind::web;
}

std::string link_handle(std::string_view url) {
    switch (link_kind_of_url(url)) {
        case LinkKind::email:
            // The marker is sure to be found, since link_kind_of_url chose email by that very
            // prefix. What follows is kept whole, a query included.
            return *after(url, "mailto:");
        case LinkKind::telegram: {
            // Query and fragment are stripped first, so they do not end up in the handle. When
            // nothing follows the host, the handle is a bare "@".
            auto rest = after(strip_url_scheme(url), std::string(telegram_host) + "/");
            return "@" + rest.value_or("");
        }
        case LinkKind::whatsapp: {
            auto rest = after(strip_url_scheme(url), std::string(whatsapp_host) + "/");
            return "+" + rest.value_or("");
        }
        case LinkKind::web:
            break;
    }
    // Slashes at the end are dropped below, so "h/p//" and "h/p" give the same handle.
    std::string s = strip_url_scheme(url);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Kind and handle both come from the URL; making links here keeps the three in step.
Link make_link(std::string_view url, std::optional<std::string> call, double seen) {
    return Link{link_kind_of_url(url), std::string(url), link_handle(url), std::move(call), seen};
}

// Updates the first link with the same URL, ignoring ASCII case, or appends a new one, so repeated
// sightings do not pile up in the list.
void merge_link(std::vector<Link>& links, std::string_view url, std::optional<std::string> call, double seen) {
    for (Link& link : links) {
        if (!ascii_iequal(link.url, url)) continue;
        // An older sighting (or one without a usable time) never replaces a
        // newer one.
        if (link.seen && (std::isnan(seen) || seen < *link.seen)) return;
        // An equal time counts as newer: with 100 stored, 90 is dropped while 100 or 110 is taken.
        // The call is replaced even by none, so that time and call belong to the same sighting.
        // Kind, handle and the first spelling of the URL stay.
        link.seen = seen;
        link.call = std::move(call);
        return;
    }
    links.push_back(make_link(url, std::move(call), seen));
}

// --- Identifiers -------------------------------------------------------------

bool system_random_bytes(std::span<unsigned char> out) {
    // getrandom may fill just part of the span, so the loop asks for the rest from `got` onward.
    // An empty span succeeds without a call.
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // A signal that interrupts the call is no failure, so it is repeated. Another error, or a
        // return of 0, leads on to the device file.
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (got == out.size()) return true;
    std::ifstream dev("/dev/urandom", std::ios::binary);
    if (!dev) return false;
    // Starts again at the front of the span, over what getrandom gave. After a false result the
    // span may be partly filled and must not be used as random.
    dev.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return dev.gcount() == static_cast<std::streamsize>(out.size());
}

// Gives a version 4 UUID in upper case. There is no failure to report: without random bytes the
// clock and the process id fill the 16 bytes instead.
std::string new_uuid() {
    std::array<unsigned char, 16> b{};
    if (!system_random_bytes(b)) {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        // Nanoseconds since 1970 fit 64 bits until 2262: the high half is 0.
        const std::uint64_t low = nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
        const auto high = static_cast<std::uint64_t>(::getpid());
        // Low byte first, the clock goes into bytes 0 to 7 and the process id into bytes 8 to 15,
        // which overwrites whatever a failed random fill left behind.
        for (int k = 0; k < 8; ++k) {
            b[static_cast<std::size_t>(k)] = static_cast<unsigned char>(low >> (8 * k));
            b[static_cast<std::size_t>(8 + k)] = static_cast<unsigned char>(high >> (8 * k));
        }
    }
    // The upper half of byte 6 becomes the version and the top two bits of byte 8 the variant:
    // 0xAB turns into 0x4B, and 0xFF into 0xBF. This comes after both ways of filling, so the
    // clock-made form is marked as well.
    b[6] = static_cast<unsigned char>(0x40 | (b[6] & 0x0F));
    b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3F));
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t k = 0; k < b.size(); ++k) {
        // Dashes before bytes 4, 6, 8 and 10 make groups of 8, 4, 4, 4 and 12 digits: 32 digits
        // and 4 dashes, the 36 characters reserved.
        if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
        out += digits[b[k] >> 4];
        out += digits[b[k] & 0x0F];
    }
    return out;
}

}  // namespace vobi
