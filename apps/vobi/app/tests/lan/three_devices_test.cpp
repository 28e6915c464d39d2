// Three paired devices, each session one device connecting on 127.0.0.1 to
// a listener the engine's host code runs for another, in this process: the
// listener is dropped after each session, which joins its session thread,
// so both sides' reports are in when the session is judged.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lan_folders.hpp"
#include "testkit/testkit.hpp"
#include "vobi-app/lan/sync_host.hpp"
#include "vobi-core/lan/identity.hpp"
#include "vobi-core/lan/lan_constants.hpp"
#include "vobi-core/lan/paired_devices.hpp"
#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/meeting.hpp"
#include "vobi-core/records/meeting_store.hpp"
#include "vobi-core/sync/store_replica.hpp"
#include "vobi-core/sync/sync_store.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using lan_folders::meetings_on;
using lan_folders::scratchpad_on;
using lan_folders::write_meeting;

const std::string probe = VOBI_SYNC_PROBE_PATH;

json probe_line(const std::vector<std::string>& args) {
    std::vector<std::string> argv{probe};
    argv.insert(argv.end(), args.begin(), args.end());
    const testkit::RunResult result = testkit::run(argv);
    EXPECT_EQ(result.exit_code, 0) << args[0] << ": " << result.out << result.err;
    return json::parse(result.out.substr(0, result.out.find('\n')));
}

struct Device {
    explicit Device(char n) : name(n) {}
    char name;
    testkit::TempDir dir;
    std::string id;
    const fs::path& path() const { return dir.path(); }
};

vobi::sync::SyncStore store_of(const Device& d) {
    return std::move(
        *vobi::sync::sync_store_open_at(vobi::sync::sync_store_path(d.path()), *vobi::decode_hex_32(d.id)));
}

// A, B and C in one library, founded on A.
struct PairedThree {
    std::array<Device, 3> all{Device('A'), Device('B'), Device('C')};
    Device& a = all[0];
    Device& b = all[1];
    Device& c = all[2];
    PairedThree() {
        std::array<std::string, 3> noise;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const json keys = probe_line({"identity", all[i].path().string()});
            all[i].id = keys.at("device");
            noise[i] = keys.at("noise");
        }
        probe_line({"found", a.path().string()});
        for (std::size_t i = 1; i < all.size(); ++i) {
            probe_line({"enrol", a.path().string(), all[i].id, noise[i], std::string(1, all[i].name), "linux"});
        }
        for (std::size_t i = 1; i < all.size(); ++i) probe_line({"seed", a.path().string(), all[i].path().string()});
    }
};

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// One session as a connecting device runs it; whether it reported synced.
bool connect_to(const Device& from, const Device& to, std::uint16_t port, const vobi::Clock& clock) {
    auto identity = vobi::lan::read_sync_identity(from.path());
    EXPECT_TRUE(identity);
    auto recorder = vobi::sync::sync_store_open(from.path(), identity->device_id, vobi::app::sync_recorder_settings());
    EXPECT_TRUE(recorder);
    vobi::sync::StoreReplica replica(std::move(*recorder));
    EXPECT_TRUE(vobi::sync::sync_refresh_local_rows(replica.recorder(), clock.clock_wall_now()));
    auto paired = vobi::lan::sync_load_paired_devices(replica.recorder().store, *identity);
    EXPECT_TRUE(paired);
    auto start =
        vobi::lan::sync_session_initiator(std::move(*paired), std::move(*identity), *vobi::decode_hex_32(to.id));
    EXPECT_TRUE(start);
    std::vector<std::uint8_t> first{vobi::lan::connection_marker};
    first.insert(first.end(), start->first.bytes.begin(), start->first.bytes.end());
    bool synced = false;
    const int fd = connect_loopback(port);
    vobi::app::run_sync_connection(
        fd, start->session, replica, replica.recorder(), clock, first, vobi::app::PeerLimits{},
        vobi::app::ConnectionHooks{.on_authenticated = {}, .on_event = [&](const vobi::lan::SessionEvent& e) {
                                       synced = synced || std::holds_alternative<vobi::lan::Synced>(e);
                                   }});
    ::close(fd);
    return synced;
}

struct Reports {
    bool connecting = false;
    bool listening = false;
};

// `from` connects to `to`'s listener. The listener's report is the
// "last_sync:" it writes on a synced session.
Reports session(const Device& from, const Device& to) {
    const auto clock = std::make_shared<vobi::SystemClock>();
    const std::string last_sync = std::string(vobi::sync::meta_key::last_sync_prefix) + from.id;
    {
        auto store = store_of(to);
        EXPECT_TRUE(vobi::sync::sync_meta_set(store, last_sync, ""));
    }
    Reports out;
    {
        auto listener = vobi::app::bind_sync_listener(to.path(), "127.0.0.1:0", clock);
        EXPECT_TRUE(listener) << (listener ? "" : listener.error());
        if (!listener) return out;
        out.connecting = connect_to(from, to, listener->port(), *clock);
    }
    auto store = store_of(to);
    out.listening = !vobi::sync::sync_meta_get(store, last_sync)->value_or("").empty();
    return out;
}

// A copy of a whole support folder, taken and put back while no session
// holds it.
void copy_folder(const fs::path& from, const fs::path& to) {
    for (const auto& entry : fs::directory_iterator(to)) fs::remove_all(entry.path());
    fs::copy(from, to, fs::copy_options::recursive);
}

struct PutBack {
    std::string_view name;
    bool c_meets_b_first;  // else C meets A first
    bool c_restored_too;
    bool more_written_than_lost;
    // C, having met A, meets B before A does: B takes from C a view of A's
    // log that A really had, past the one B held of the log A lost. Until
    // A meets B nobody can tell the two apart, so the sessions before A has
    // met B twice are not judged.
    bool c_passes_a_on = false;
};

void PrintTo(const PutBack& p, std::ostream* os) { *os << p.name; }

class ThreeDevices : public ::testing::TestWithParam<PutBack> {};

// A's support folder (and in one case C's too) is put back from a copy
// taken before changes that reached B. Before anyone mends it, C meets the
// restored device (or B); afterwards A and B meet while C hears only from B,
// then each pair meets eight times, either side connecting. Every device
// ends with the edits the put-back lost and the meetings made after it, no
// session reports synced while its two devices show different calls, and
// the last round reports synced on every side.
TEST_P(ThreeDevices, WhatARestoredDeviceLostReachesEveryPeer) {
    const PutBack& c = GetParam();
    PairedThree d;
    Device& a = d.a;
    Device& b = d.b;
    Device& cc = d.c;
    std::vector<std::string> log;  // the sessions so far, for the failure messages
    bool lied = false;
    bool judged = true;
    int a_and_b = 0;  // sessions of A and B after the put-back
    const auto meet = [&](const Device& from, const Device& to) {
        const Reports r = session(from, to);
        log.push_back(fmt::format("{}{}", from.name, to.name));
        if (!judged && (from.name == 'A' || to.name == 'A') && (from.name == 'B' || to.name == 'B')) {
            judged = ++a_and_b == 2;
            if (!judged) return r;
        }
        // The first such session is enough to show.
        if (judged && !lied && meetings_on(from.path()) != meetings_on(to.path())) {
            EXPECT_FALSE(r.connecting) << fmt::format("{} after {}", from.name, fmt::join(log, " "));
            EXPECT_FALSE(r.listening) << fmt::format("{} after {}", to.name, fmt::join(log, " "));
            lied = r.connecting || r.listening;
        }
        return r;
    };
    write_meeting(a.path(), "m-a", "first on A");
    write_meeting(b.path(), "m-b", "first on B");
    write_meeting(cc.path(), "m-c", "first on C");
    for (const auto& [from, to] : {std::pair{&b, &a}, {&cc, &a}, {&cc, &b}}) ASSERT_TRUE(meet(*from, *to).connecting);
    ASSERT_EQ(meetings_on(a.path()).size(), 3U);

    const testkit::TempDir a_copy;
    const testkit::TempDir c_copy;
    copy_folder(a.path(), a_copy.path());
    if (c.c_restored_too) copy_folder(cc.path(), c_copy.path());
    // Reaches B, and is lost on A.
    write_meeting(a.path(), "m-a", "edited on A before the put-back");
    if (!c.more_written_than_lost) {
        write_meeting(a.path(), "m-a-lost-1", "made on A before the put-back");
        write_meeting(a.path(), "m-a-lost-2", "made on A before the put-back");
    }
    meet(a, b);
    if (c.c_restored_too) {
        write_meeting(cc.path(), "m-c", "edited on C before its put-back");
        meet(cc, b);
    }
    copy_folder(a_copy.path(), a.path());
    if (c.c_restored_too) copy_folder(c_copy.path(), cc.path());

    write_meeting(a.path(), "m-a-new", "made on A after the put-back");
    if (c.more_written_than_lost) {
        write_meeting(a.path(), "m-a-new-2", "made on A after the put-back");
        write_meeting(a.path(), "m-b", "edited on A after the put-back");
    }
    if (c.c_restored_too) write_meeting(cc.path(), "m-c-new", "made on C after its put-back");
    judged = !c.c_passes_a_on;
    meet(cc, c.c_meets_b_first ? b : a);
    if (c.c_passes_a_on) meet(cc, b);

    for (const auto& [from, to] : {std::pair{&a, &b}, {&cc, &b}, {&b, &a}, {&b, &cc}, {&a, &b}, {&cc, &b}}) {
        meet(*from, *to);
    }
    std::vector<Reports> last_round;
    for (int round = 0; round < 8; ++round) {
        const bool turn = round % 2 == 0;
        last_round = {meet(turn ? a : b, turn ? b : a), meet(turn ? b : cc, turn ? cc : b),
                      meet(turn ? cc : a, turn ? a : cc)};
    }
    for (const Reports& r : last_round)
        EXPECT_TRUE(r.connecting && r.listening) << fmt::format("{}", fmt::join(log, " "));
    for (const Device* device : {&a, &b, &cc}) {
        SCOPED_TRACE(std::string(1, device->name));
        EXPECT_EQ(scratchpad_on(device->path(), "m-a"), "edited on A before the put-back");
        EXPECT_EQ(scratchpad_on(device->path(), "m-a-new"), "made on A after the put-back");
        if (c.c_restored_too) {
            EXPECT_EQ(scratchpad_on(device->path(), "m-c"), "edited on C before its put-back");
            EXPECT_EQ(scratchpad_on(device->path(), "m-c-new"), "made on C after its put-back");
        }
        EXPECT_EQ(meetings_on(device->path()), meetings_on(b.path()));
    }
}

INSTANTIATE_TEST_SUITE_P(PutBacks, ThreeDevices,
                         ::testing::Values(PutBack{"CMeetsAFirst", false, false, false},
                                           PutBack{"CMeetsBFirst", true, false, false},
                                           PutBack{"AAndCBothPutBack", true, true, false},
                                           PutBack{"AWritesMoreThanItLost", false, false, true},
                                           PutBack{"AWritesMoreThanItLostAndCMeetsBFirst", true, false, true},
                                           PutBack{"CPassesTheRestoredLogOn", false, false, false, true},
                                           PutBack{"AWritesMoreThanItLostAndCPassesItOn", false, false, true, true}),
                         [](const ::testing::TestParamInfo<PutBack>& info) { return std::string(info.param.name); });

}  // namespace
