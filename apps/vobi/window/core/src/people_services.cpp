// The People tab's edits across people memory, the call files and the
// meeting index, and the link checks.

#include "vobi-window/people_services.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kit-text/text.hpp>
#include <nlohmann/json.hpp>
#include <vobi-core/memory/forget_rule.hpp>
#include <vobi-core/memory/memory_names.hpp>
#include <vobi-core/memory/memory_people.hpp>
#include <vobi-core/memory/person_history.hpp>
#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/records/change_hooks.hpp>
#include <vobi-core/records/json_record.hpp>
#include <vobi-core/records/json_write.hpp>
#include <vobi-core/records/meeting.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/text_helpers.hpp>

#include "vobi-window/meeting_lookups.hpp"

namespace vobi::window {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using kit::text::ascii_lower;

// Covers the C0 controls, the delete character and the C1 controls up to 0x9F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_string_equal(const json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// A JSON string whose folded form is `folded`.
bool folds_to(const json& value, std::string_view folded) {
    return value.is_string() && fold_name(value.get_ref<const std::string&>()) == folded;
}

bool has_string(const json& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string();
}

// Null stands both for a missing key and for a value that is no object, so callers need one test
// before they check the type. The pointer leads into the given value and dangles once that member
// is erased.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

json* member(json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Result write_value(const fs::path& file, const json& value) {
    return write_file_atomically(file, vobi::json::sorted_pretty_text(value));
}

// Changes the value of the meeting's meeting.json through the guarded edit:
// `change` gives false to leave the file as it is, and is not asked when
// `mentions` (when given) says that the file's text cannot concern it. A
// meeting.json that does not parse is left alone. True when the file was
// replaced.
std::expected<bool, Error> edit_meeting_value(const fs::path& support, std::string_view id,
                                              const std::function<bool(std::string_view text)>& mentions,
                                              const std::function<bool(json& value)>& change) {
    auto edited = edit_meeting_file(support, id, [&](const std::string& text) -> std::optional<std::string> {
        // Asked on the raw text, so a file of no concern is never parsed. A needless yes costs one
        // parse, since `change` still decides, but a wrong no leaves the meeting unedited.
        if (mentions && !mentions(text)) return std::nullopt;
        auto parsed = vobi::json::parse_json_value(text);
        if (!parsed) return std::nullopt;
        json value = std::move(*parsed);
        if (!change(value)) return std::nullopt;
        return vobi::json::sorted_pretty_text(value);
    });
    if (!edited) return std::unexpected(std::move(edited.error()));
    // A missing meeting.json is an outcome of its own rather than an error, so it gives false
    // here.
    return *edited == MeetingFileEdit::replaced;
}

MemoryIndexError io_error(std::string message) {
    return MemoryIndexError{MemoryIndexError::Kind::io, std::move(message), 0, 0};
}

std::string damaged_people_text(const PeopleLoad& load) {
    return "vobi-window: people.json does not read (" + load.problem + "); nothing was changed";
}

// Writes the meeting again into the index once its file was rewritten, when
// it is finished; the left-out state stays the one stored for the meeting.
IndexResult<void> reindex_meeting(MemoryIndex& index, const fs::path& support, std::string_view id,
                                  const std::vector<Person>& people, const ForgottenNameFilter& filter, double now) {
    auto meeting = load_meeting(support, id);
    // A meeting that does not load or is not finished is passed over as a success: its file is
    // already rewritten, and the index gets nothing for it.
    if (!meeting || (meeting->status != MeetingStatus::ready && meeting->status != MeetingStatus::failed)) return {};
    // The passages are rewritten too: they hold the names that changed.
    return index_write_meeting(index, *meeting, people, filter, file_mtime_seconds(meeting_json_path(support, id)), now,
                               true);
}

// --- Links -----------------------------------------------------------------

struct LinkSearch {
    std::string search;   // ASCII lowered, "mailto:" left out
    std::string escaped;  // the same with "/" written "\/"
};

// Prepares the needles for mentions_link_text. JSON may write "/" as "\/", so a raw text search
// needs both spellings: "a/B" gives "a/b" and "a\/b". Leaving out "mailto:" lets one needle find
// the full link and also the bare address, as the emails of a meeting hold it.
LinkSearch link_search(std::string_view link) {
    LinkSearch s;
    s.search = ascii_lower(link.starts_with("mailto:") ? link.substr(7) : link);
    for (char c : s.search) {
        if (c == '/') s.escaped += '\\';
        s.escaped += c;
    }
    return s;
}

// The strongest evidence present decides alone: the person id, then the name, then the suggestion.
// A voice that carries somebody else's id is not tied to this person even when its name folds to
// the same text.
bool voice_tied_to(const json& voice, std::string_view person_id, std::string_view folded) {
    if (const json* person = member(voice, "person"); person != nullptr && person->is_string())
        return person->get_ref<const std::string&>() == person_id;
    if (const json* name = member(voice, "name"); name != nullptr && name->is_string())
        return fold_name(name->get_ref<const std::string&>()) == folded;
    const json* suggestion = member(voice, "suggestion");
    return suggestion != nullptr && folds_to(*suggestion, folded);
}

// --- Forgetting --------------------------------------------------------------

// Who forgetting one person forgets: the person's id, and unless somebody
// left bears the same name, the name too; the person's stored links.
struct ForgetScope {
    // Compared exactly, while names are compared in their folded form.
    std::string person_id;
    std::string folded;   // the forgotten name, folded
    bool shared = false;  // somebody left bears the same name: names are kept
    std::vector<std::string> links;
};

// The predicates keep a reference to `scope`, not a copy, so the scope must outlive the returned
// value and stay where it is.
Forgetting forgetting_of(const ForgetScope& scope) {
    const auto matches = [&scope](std::string_view text) { return !scope.shared && fold_name(text) == scope.folded; };
    return Forgetting{
        .person = [&scope](std::string_view id) { return id == scope.person_id; },
        .name = matches,
        // A voice without a name of its own loses a suggestion of the name
        // even while somebody else bears it: the voice was never theirs.
        .suggestion = [&scope](std::string_view suggestion,
                               bool named) { return fold_name(suggestion) == scope.folded && (!scope.shared || !named); },
        .reason =
            [&scope](std::string_view why) {
                // The name is looked for anywhere inside the reason. An empty name would be found
                // in every text, hence the test for it.
                return !scope.shared && !scope.folded.empty() && fold_name(why).find(scope.folded) != std::string::npos;
            },
        .link =
            [&scope](std::string_view link) {
                return std::find(scope.links.begin(), scope.links.end(), link) != scope.links.end();
            },
    };
}

// Files the addresses kept under other forms of the old name under the new
// one. An address already filed under a name that folds like the new one,
// when that is not a form of the old name, is another person's (the new
// name is taken): it stays, and the renamed person's addresses go without
// taking its place. True when an entry moved or went.
bool move_addresses_to_new_name(json& emails, const std::string& folded_old, const std::string& new_name) {
    // The keys are gathered before the first change, so the search for other forms never walks an
    // object that is being altered.
    std::vector<std::string> keys;
    OtherFormsOfName forms(emails, folded_old, new_name);
    while (auto key = forms.next()) keys.push_back(std::move(*key));
    const std::string folded_new = fold_name(new_name);
    bool taken = false;
    // When old and new name fold alike, a key that folds like the new one is a form of the old
    // name, so nobody else can have taken it.
    if (folded_new != folded_old) {
        for (auto it = emails.begin(); it != emails.end() && !taken; ++it) taken = fold_name(it.key()) == folded_new;
    }
    for (const std::string& key : keys) {
        // Moved out before the erase, which destroys the entry. Several old forms end in one entry
        // under the new name, where the last key's address stays.
        json address = std::move(emails[key]);
        emails.erase(key);
        if (!taken) emails[new_name] = std::move(address);
    }
    return !keys.empty();
}

// True when the folder is a real one (not a link) of a valid id.
bool real_meeting_folder(const fs::path& support, std::string_view id) {
    struct stat st {};
    // The id is checked first, so a text that is no id never becomes a path. lstat looks at the
    // entry itself, where stat would follow a link to a folder elsewhere.
    return valid_meeting_id(id) && ::lstat(meeting_dir(support, id).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// --- Reprocess backups -------------------------------------------------------

std::expected<std::optional<std::string>, std::string> read_byte_string(const json& value) {
    // Null means that there are no bytes, while an empty array gives a string that is present but
    // empty. [72,105] gives "Hi".
    if (value.is_null()) return std::nullopt;
    if (!value.is_array()) return std::unexpected("a byte string must be an array of integers");
    std::string bytes;
    bytes.reserve(value.size());
    for (const json& b : value) {
        if (!b.is_number_integer()) return std::unexpected("a byte must be an integer");
        // An unsigned number too large for the signed type wraps to a negative one, so the range
        // test below refuses it as well.
        const auto n = b.get<std::int64_t>();
        if (n < 0 || n > 255) return std::unexpected("a byte must lie between 0 and 255");
        bytes.push_back(static_cast<char>(static_cast<unsigned char>(n)));
    }
    return bytes;
}

Error backup_error(std::string what) { return invalid_input("vobi-window: struct Backup: " + std::move(what)); }

// The inverse of read_byte_string: null for no value, otherwise an array with one number for each
// byte.
void append_byte_string(std::string& out, const std::optional<std::string>& bytes) {
    if (!bytes) {
        out += "null";
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < bytes->size(); ++i) {
        if (i > 0) out += ',';
        // Where char is signed, the byte 200 would come out as -56 without the cast, and reading
        // it back would fail.
        out += std::to_string(static_cast<unsigned char>((*bytes)[i]));
    }
    out += ']';
}

// Written through a temporary file of this writer's own in the same folder,
// 0600, flushed, renamed under the meeting's lock, as every writer of its
// meeting.json renames: two restores of one meeting at once never write into
// one temporary file.
Result write_reprocess_file(const fs::path& path, std::string_view bytes) {
    return write_file_atomically(path, bytes, {.locking = FolderLocking::for_the_rename});
}

// A missing file counts as removed; the sync hook hears of the removal as of
// a write.
Result remove_file_with_notice(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(os_error(errno, "cannot remove " + path.string()));
    }
    notify_change_hook(path);
    return {};
}

// The one text of every refusal: the page shows it as it stands.
Error unavailable() { return Error{std::make_error_code(std::errc::invalid_argument), "Recording unavailable"}; }

// Puts the backed-up state of a meeting in place and then removes the files of the reprocess.
// before-reprocess.json goes last, so a failure on the way leaves the backup on disk and the
// restore can be tried again.
Result restore_reprocess_backup(const fs::path& support, std::string_view id, const ReprocessBackup& backup) {
    auto meeting = load_meeting(support, id);
    // The id inside meeting.json must match the folder's, and a meeting still being recorded is
    // refused, since its file is yet to change.
    if (!meeting || meeting->id != id || meeting->status == MeetingStatus::recording)
        return std::unexpected(unavailable());
    const fs::path dir = meeting_dir(support, id);
    // Without a saved meeting nothing is written back; the two side files are still removed.
    if (backup.meeting) {
        // Parsed as a check before the first change on disk: the bytes must read as a meeting and
        // carry this id. What is written below is the bytes, not this value.
        auto saved = read_meeting(*backup.meeting);
        if (!saved) return std::unexpected(invalid_input("vobi-window: " + saved.error().message));
        if (saved->id != id) return std::unexpected(unavailable());
        // No saved voices means that voices.json has to go; otherwise a later one would remain
        // beside the older meeting.json.
        if (auto v = backup.voices ? write_reprocess_file(dir / "voices.json", *backup.voices)
                                   : remove_file_with_notice(dir / "voices.json");
            !v)
            return v;
        // The backed-up bytes as they stand, through the guarded edit as
        // every write of a meeting.json.
        auto m = edit_meeting_file(support, id, [&](const std::string&) { return std::optional(*backup.meeting); });
        if (!m) return std::unexpected(std::move(m.error()));
        if (*m == MeetingFileEdit::missing) return std::unexpected(unavailable());
    }
    if (auto r = remove_file_with_notice(dir / "reprocess-voices.json"); !r) return r;
    // Unlike remove_file_with_notice, this treats a missing file as an error and does not call the
    // change hook.
    if (::unlink((dir / "before-reprocess.json").c_str()) != 0)
        return std::unexpected(os_error(errno, "cannot remove " + (dir / "before-reprocess.json").string()));
    return {};
}

}  // namespace

// --- Link checks ---------------------------------------------------------------

bool is_email_address(std::string_view text) {
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos || at == 0) return false;
    if (text.substr(at + 1).find('.') == std::string_view::npos) return false;
    bool clean = true;
    kit::text::for_each_code_point(text, [&](char32_t c, std::size_t, std::size_t) {
        // In a mailto link "?" starts the header fields, "&" joins them and "#" starts a fragment,
        // so an address may not contain them.
        if (kit::text::is_white_space(c) || is_control(c) || c == '#' || c == '&' || c == '/' || c == '<' ||
            c == '>' || c == '?')
            clean = false;
    });
    return clean;
}

bool is_https_link(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (!text.starts_with(scheme)) return false;
    bool clean = true;
    kit::text::for_each_code_point(text, [&](char32_t c, std::size_t, std::size_t) {
        // Browsers read a backslash in such a link as a slash, so the host they open could differ
        // from the one found below.
        if (c == '\\' || kit::text::is_white_space(c) || is_control(c)) clean = false;
    });
    if (!clean) return false;
    const std::string_view rest = text.substr(scheme.size());
    // The host part ends at the first "/", "?" or "#", or at the end of the text when there is
    // none.
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    // What stands before the last "@" is user information, not the host. With T for a known host,
    // "T@other:443/x" gives "other" and is refused.
    if (const std::size_t user = host.rfind('@'); user != std::string_view::npos) host = host.substr(user + 1);
    host = host.substr(0, host.find(':'));
    // The whole host must match, so a longer name that merely contains a known host fails.
    return host == telegram_host || host == whatsapp_host;
}

bool mentions_link_text(std::string_view search, std::string_view escaped, std::string_view file_text) {
    // The file text is lowered here, but the two needles are not: the caller must pass them
    // lowered, as link_search does.
    const std::string lowered = ascii_lower(file_text);
    if (lowered.find(search) != std::string::npos) return true;
    return escaped.size() <= lowered.size() && lowered.find(escaped) != std::string::npos;
}

// --- Removing a link -------------------------------------------------------------

std::expected<bool, Error> remove_person_link(const fs::path& support, std::string_view person_id,
                                              std::string_view link) {
    // Takes the link from the person first, then from each meeting's voices and emails, then from
    // its context.json. An error ends the walk, and what was written before it stays written.
    PeopleLoad load = load_people_checked(support);
    auto person = std::find_if(load.people.begin(), load.people.end(),
                               [&](const Person& p) { return p.id == person_id; });
    if (person == load.people.end()) return false;
    bool changed = false;
    const auto before = person->links.size();
    std::erase_if(person->links, [&](const Link& l) { return kit::text::ascii_iequal(l.url, link); });
    // The meetings are walked even when the person no longer holds the link, so a call repeated
    // after a failure part way still clears the rest.
    if (person->links.size() != before) {
        if (auto saved = save_people(support, load.people); !saved) return std::unexpected(saved.error());
        changed = true;
    }
    const std::string folded = fold_name(person->name);
    const LinkSearch search = link_search(link);
    const bool mailto = link.starts_with("mailto:");
    // The emails of a meeting hold bare addresses, so they are compared with the link without its
    // "mailto:".
    const std::string_view address = mailto ? link.substr(7) : std::string_view();

    const auto mentions = [&](std::string_view text) { return mentions_link_text(search.search, search.escaped, text); };

    for (const std::string& id : meeting_folder_ids(support)) {
        auto written = edit_meeting_value(support, id, mentions, [&](json& value) {
            // Kept to tell at the end whether anything changed, instead of tracking it in each
            // branch below.
            const json untouched = value;
            if (json* voices = member(value, "voices"); voices != nullptr && voices->is_array()) {
                for (json& voice : *voices) {
                    // The same link on a voice of somebody else stays.
                    if (!voice.is_object() || !voice_tied_to(voice, person_id, folded)) continue;
                    if (auto it = voice.find("link");
                        it != voice.end() && it->is_string() && kit::text::ascii_iequal(it->get_ref<const std::string&>(), link))
                        voice.erase(it);
                }
            }
            if (json* emails = member(value, "emails"); mailto && emails != nullptr && emails->is_object()) {
                // Name and address must both match: another person with this address keeps it, and
                // so does this person with a different address. erase gives the next entry, so the
                // loop advances just when nothing is dropped.
                for (auto it = emails->begin(); it != emails->end();) {
                    const bool drop = fold_name(it.key()) == folded && it->is_string() &&
                                      kit::text::ascii_iequal(it->get_ref<const std::string&>(), address);
                    it = drop ? emails->erase(it) : std::next(it);
                }
                // An object left without entries goes as a whole. `emails` dangles from here on,
                // so this comes last.
                if (emails->empty()) value.erase("emails");
            }
            return value != untouched;
        });
        if (!written) return std::unexpected(written.error());
        changed = changed || *written;

        const fs::path path = meeting_dir(support, id) / "context.json";
        auto text = read_whole_file(path);
        // A context that cannot be read, does not mention the link or does not parse is skipped,
        // and the walk goes on to the next meeting.
        if (!text || !mentions(*text)) continue;
        auto parsed = vobi::json::parse_json_value(*text);
        if (!parsed) continue;
        json value = std::move(*parsed);
        const json untouched = value;
        if (json* links = member(value, "links"); links != nullptr && links->is_object()) {
            const auto count = links->size();
            for (auto it = links->begin(); it != links->end();) {
                // Matched by the link alone, without a look at the key, unlike the emails above.
                const bool drop = it->is_string() && kit::text::ascii_iequal(it->get_ref<const std::string&>(), link);
                it = drop ? links->erase(it) : std::next(it);
            }
            // The count keeps an object that was empty from the start as it is.
            if (links->size() != count && links->empty()) value.erase("links");
        }
        // The text search can hit the link elsewhere in the file, so a hit alone is no reason to
        // write.
        if (value == untouched) continue;
        if (auto w = write_value(path, value); !w) return std::unexpected(w.error());
        changed = true;
    }
    return changed;
}

// --- Renaming ----------------------------------------------------------------------

IndexResult<bool> rename_person_everywhere(const fs::path& support, std::string_view person_id, std::string_view name,
                                           double now, MemoryIndex* index) {
    const std::string new_name(trim_unicode_space(name));
    PeopleLoad load = load_people_checked(support);
    auto person = std::find_if(load.people.begin(), load.people.end(),
                               [&](const Person& p) { return p.id == person_id; });
    // The comparison is exact, so a change of letter case alone is still a rename. False here
    // means that nothing was written.
    if (person == load.people.end() || new_name.empty() || new_name == person->name) return false;
    // A copy, because the person's own name is overwritten below while the old one is still needed
    // for the meetings.
    const std::string old_name = person->name;
    const std::string folded_old = fold_name(old_name);
    // Counted before the new name is set, so the person is one of the holders. With two holders a
    // bare name in a meeting could mean either of them, so only voices that carry the id are
    // renamed.
    const auto holders = std::count_if(load.people.begin(), load.people.end(),
                                       [&](const Person& p) { return fold_name(p.name) == folded_old; });
    const bool sole_holder = holders == 1;
    person->name = new_name;
    // Saved before any meeting is touched: if this fails, the meetings still agree with
    // people.json.
    if (auto saved = save_people(support, load.people); !saved) return std::unexpected(io_error(saved.error().message));

    const std::string lowered_old = ascii_lower(old_name);
    // The new name is a name the user wants kept from now on.
    if (auto forgotten = load_forgotten_trusted(support); forgotten && unforget_name(*forgotten, new_name))
        (void)save_forgotten(support, *forgotten);
    // Loaded again after the save above, so that the filter goes by the list as it is now stored.
    const ForgottenNameFilter filter = forgotten_name_filter(load_forgotten(support));

    const auto mentions = [&](std::string_view text) {
        // The id is searched for as it is written, the name without regard to ASCII case and only
        // when it belongs to one person. A hit just lets the file be parsed; the edit below
        // compares exactly.
        return text.find(person_id) != std::string_view::npos ||
               (sole_holder && !old_name.empty() && ascii_lower(text).find(lowered_old) != std::string::npos);
    };
    for (const std::string& id : meeting_folder_ids(support)) {
        auto written = edit_meeting_value(support, id, mentions, [&](json& value) {
            bool changed = false;
            if (json* voices = member(value, "voices"); voices != nullptr && voices->is_array()) {
                for (json& voice : *voices) {
                    // has_string comes first because operator[] on a missing key would insert a
                    // null into the voice.
                    if (!voice.is_object() || !has_string(voice, "person") || voice["person"] != person_id) continue;
                    // Without this test a voice already under the new name would count as a change
                    // and cause a rewrite.
                    if (is_string_equal(voice.value("name", json()), new_name)) continue;
                    voice["name"] = new_name;
                    changed = true;
                }
            }
            // Invitees and emails carry a name without an id, so they can be renamed only when one
            // person bears that name.
            if (sole_holder && value.is_object()) {
                if (json* invitees = member(value, "invitees"); invitees != nullptr && invitees->is_array()) {
                    for (json& invitee : *invitees) {
                        if (folds_to(invitee, folded_old) && !is_string_equal(invitee, new_name)) {
                            invitee = new_name;
                            changed = true;
                        }
                    }
                }
                // The move stands before `|| changed`, since with `changed` already true the short
                // circuit would skip it.
                if (json* emails = member(value, "emails"); emails != nullptr && emails->is_object())
                    changed = move_addresses_to_new_name(*emails, folded_old, new_name) || changed;
            }
            return changed;
        });
        if (!written) return std::unexpected(io_error(written.error().message));
        // An unchanged meeting needs no new index entry.
        if (!*written) continue;
        if (index != nullptr) {
            if (auto r = reindex_meeting(*index, support, id, load.people, filter, now); !r)
                return std::unexpected(r.error());
        }
    }
    // True as soon as people.json was saved, even when no meeting bore the name.
    return true;
}

// --- Forgetting ----------------------------------------------------------------------

IndexResult<void> forget_person_everywhere(const fs::path& support, std::string_view person_id, MemoryIndex* index,
                                           double now) {
    // Works from what is checked towards what is lost: both lists must read, pending reprocesses
    // are cancelled, the person is removed from people.json, and then the meetings and the index
    // follow.
    PeopleLoad load = load_people_checked(support);
    // Neither file is read as empty: a damaged people.json would be saved
    // over, and a damaged forgotten.json cannot take the name.
    if (load.state == PeopleFileState::damaged) return std::unexpected(io_error(damaged_people_text(load)));
    const ForgottenLoad forgotten = load_forgotten_checked(support);
    if (forgotten.state == ForgottenFileState::damaged)
        return std::unexpected(
            io_error("vobi-window: forgotten.json does not read (" + forgotten.problem + "); nothing was changed"));
    auto found = std::find_if(load.people.begin(), load.people.end(),
                              [&](const Person& p) { return p.id == person_id; });
    // An unknown id is a success, with nothing written.
    if (found == load.people.end()) return {};

    // Cancelling puts old meeting bytes back, and these may still hold the person. It therefore
    // runs before the loop that forgets, which then also cleans what was restored, and the
    // snapshot is left without its bytes. A failure here leaves people.json as it was.
    for (const Meeting& meeting : list_meetings(support)) {
        if (!real_meeting_folder(support, meeting.id) || !has_before_reprocess_snapshot(support, meeting.id)) continue;
        if (auto c = cancel_pending_reprocess(support, meeting.id); !c) return std::unexpected(io_error(c.error().message));
    }

    // A copy, because the erase on the next line ends the life of the entry that `found` points
    // to.
    const Person person = *found;
    load.people.erase(found);
    if (auto saved = save_people(support, load.people); !saved) return std::unexpected(io_error(saved.error().message));

    ForgetScope scope{person.id, fold_name(person.name), false, {}};
    // Asked after the erase, so the person does not count as a bearer of their own name.
    scope.shared = std::any_of(load.people.begin(), load.people.end(),
                               [&](const Person& p) { return fold_name(p.name) == scope.folded; });
    for (const Link& l : person.links) scope.links.push_back(l.url);
    const Forgetting forgetting = forgetting_of(scope);
    const ForgottenNameFilter filter = forgotten_name_filter(forgotten.forgotten);

    // Listed anew, because the cancelling above may have replaced meeting files.
    for (const Meeting& listed : list_meetings(support)) {
        if (!real_meeting_folder(support, listed.id)) continue;
        const fs::path dir = meeting_dir(support, listed.id);
        // No text test is given, so every meeting is parsed: names are compared folded, and a
        // search of the raw text could miss a differently written form.
        auto written = edit_meeting_value(support, listed.id, nullptr, [&](json& value) {
            const json untouched = value;
            std::vector<std::string> dropped;
            // `dropped` goes from the meeting to the context, so these two calls must keep their
            // order.
            forget_in_meeting_value(value, forgetting, dropped);
            if (auto context_text = read_whole_file(dir / "context.json")) {
                if (auto context = vobi::json::parse_json_value(*context_text)) {
                    json scrubbed = *context;
                    forget_in_context_value(scrubbed, forgetting, dropped);
                    // The context is a copy of what the call app showed: a
                    // failed rewrite does not stop the forgetting.
                    if (scrubbed != *context) (void)write_value(dir / "context.json", scrubbed);
                }
            }
            // The context has been written by now if it changed. A change there alone gives false,
            // and the meeting is neither rewritten nor indexed again.
            return value != untouched;
        });
        if (!written) return std::unexpected(io_error(written.error().message));
        if (!*written) continue;
        if (index != nullptr) {
            if (auto r = reindex_meeting(*index, support, listed.id, load.people, filter, now); !r)
                return std::unexpected(r.error());
        }
    }

    // When somebody left bears the same name, it stays off the forgotten list, which would
    // otherwise work against that person too.
    if (!scope.shared) {
        // Read again rather than taken from the load at the start, so that names added meanwhile
        // are not overwritten. A file that is damaged by now is left alone.
        ForgottenLoad now_forgotten = load_forgotten_checked(support);
        if (now_forgotten.state != ForgottenFileState::damaged && !is_name_forgotten(now_forgotten.forgotten, person.name)) {
            forget_name(now_forgotten.forgotten, person.name);
            (void)save_forgotten(support, now_forgotten.forgotten);
        }
    }
    // A given index had its changed meetings rewritten in the loop. Without one, the index files
    // on disk would still hold the person, so they are deleted.
    if (index != nullptr) return checkpoint_memory_index(*index);
    memory_index_delete_files(support);
    return {};
}

// --- Reprocess backups ------------------------------------------------------------------

std::expected<ReprocessBackup, Error> parse_backup_json(std::string_view text) {
    // Repeated keys are found on the text path; the value path would keep
    // only the last one.
    auto node = vobi::json::parse_node(text);
    if (!node) return std::unexpected(backup_error(node.error().message));
    auto value = vobi::json::parse_json_value(text);
    if (!value) return std::unexpected(backup_error(value.error().message));
    ReprocessBackup backup;
    auto take = [&](const json& v, std::optional<std::string>& out) -> std::expected<void, Error> {
        auto bytes = read_byte_string(v);
        if (!bytes) return std::unexpected(backup_error(bytes.error()));
        out = std::move(*bytes);
        return {};
    };
    auto take_flag = [&](const json& v) -> std::expected<void, Error> {
        if (!v.is_boolean()) return std::unexpected(backup_error("\"cancelled\" must be a boolean"));
        backup.cancelled = v.get<bool>();
        return {};
    };
    if (value->is_object()) {
        // Repeats are refused for these four keys at the top level. Other keys are ignored, here
        // and in the loop below.
        for (std::string_view key : {"meeting", "voices", "cancelled", "original"}) {
            const auto times = std::count_if(node->members.begin(), node->members.end(),
                                             [&](const vobi::json::Member& m) { return m.key == key; });
            if (times > 1) return std::unexpected(backup_error("\"" + std::string(key) + "\" comes twice"));
        }
        // A key that does not appear leaves its field as it was built.
        for (const auto& [key, v] : value->items()) {
            std::expected<void, Error> r;
            if (key == "meeting") r = take(v, backup.meeting);
            else if (key == "voices") r = take(v, backup.voices);
            else if (key == "cancelled") r = take_flag(v);
            else if (key == "original") r = take(v, backup.original);
            if (!r) return std::unexpected(r.error());
        }
        return backup;
    }
    // The array form goes by position: meeting, voices, cancelled, original, of which the last two
    // may be left out. [null,null,true] is a cancelled backup without bytes.
    if (value->is_array()) {
        const json& a = *value;
        if (a.size() < 2 || a.size() > 4) return std::unexpected(backup_error("an array of 2 to 4 elements expected"));
        if (auto r = take(a[0], backup.meeting); !r) return std::unexpected(r.error());
        if (auto r = take(a[1], backup.voices); !r) return std::unexpected(r.error());
        if (a.size() > 2)
            if (auto r = take_flag(a[2]); !r) return std::unexpected(r.error());
        if (a.size() > 3)
            if (auto r = take(a[3], backup.original); !r) return std::unexpected(r.error());
        return backup;
    }
    return std::unexpected(backup_error("an object or an array expected"));
}

// Writes the object form that parse_backup_json reads, each key once and in a fixed order. A
// cancelled backup without bytes becomes
// {"meeting":null,"voices":null,"cancelled":true,"original":null}.
std::string backup_json_text(const ReprocessBackup& backup) {
    std::string out = "{\"meeting\":";
    append_byte_string(out, backup.meeting);
    out += ",\"voices\":";
    append_byte_string(out, backup.voices);
    out += backup.cancelled ? ",\"cancelled\":true" : ",\"cancelled\":false";
    out += ",\"original\":";
    append_byte_string(out, backup.original);
    out += '}';
    return out;
}

// Undoes a reprocess from its snapshot and leaves before-reprocess.json behind as a mark that it
// was cancelled.
Result cancel_pending_reprocess(const fs::path& support, std::string_view meeting_id) {
    if (!valid_meeting_id(meeting_id)) return std::unexpected(unavailable());
    const fs::path path = meeting_dir(support, meeting_id) / "before-reprocess.json";
    auto text = read_whole_file(path);
    // The read can fail with errno at 0, and an error built from 0 would look like a success, so
    // EIO stands in.
    if (!text) return std::unexpected(os_error(errno == 0 ? EIO : errno, "cannot read " + path.string()));
    auto backup = parse_backup_json(*text);
    if (!backup) return std::unexpected(backup.error());
    // Once cancelled, the file holds no meeting, so a second call restores nothing and just writes
    // the mark again.
    if (backup->meeting) {
        if (auto restored = restore_reprocess_backup(support, meeting_id, *backup); !restored) return restored;
        // The bytes are dropped so that the file keeps no old copy of the meeting and a later
        // cancel cannot put it back over newer edits.
        backup->meeting.reset();
        backup->voices.reset();
        backup->original.reset();
    }
    backup->cancelled = true;
    // The restore deleted this file, so here it is created anew; without a restore it is replaced.
    return write_reprocess_file(path, backup_json_text(*backup));
}

}  // namespace vobi::window
