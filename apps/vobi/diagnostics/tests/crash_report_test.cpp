// Crash reports end to end: test programs that really crash (a bad write,
// an uncaught exception) leave a report, and the next start posts it as an
// envelope to a loopback server. Also the switch, the DSN and the transport.

#include "vobi-diagnostics/crash_capture.hpp"
#include "vobi-diagnostics/crash_reporter.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <kit-process/process.hpp>
#include <testkit/http_server.hpp>
#include <testkit/testkit.hpp>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace vobi;
using nlohmann::json;

// The crashing functions: named, not inlined, so the report's frames can be
// found inside them.
extern "C" {
// Not null: the sanitizers' null check would stop the program before the
// fault; the first page is never mapped, so the write still faults.
int* volatile vobi_test_nowhere = reinterpret_cast<int*>(sizeof(int));
[[gnu::noinline]] void vobi_test_crash_by_bad_write() { *vobi_test_nowhere = 42; }
[[gnu::noinline]] void vobi_test_crash_by_throw() { throw std::runtime_error("a message that must never be sent"); }
[[gnu::noinline]] void vobi_test_crash_without_handler() noexcept { vobi_test_crash_by_throw(); }
}

namespace {

DiagnosticsContext context_in(const fs::path& support, std::string id = "app.vobi.Vobi") {
    return DiagnosticsContext{
        .support_dir = support,
        .application_id = std::move(id),
        .os = "linux",
        .app_version = "0.2.5",
        .os_version = "6.8.0",
    };
}

void share(const fs::path& support, std::optional<bool> on) {
    testkit::write_file(support / "settings.json",
                        on ? (*on ? R"({"shareDiagnostics":true})" : R"({"shareDiagnostics":false})") : "{}");
}

// The crashing child's own handlers must see its signals: in the sanitizer
// tree AddressSanitizer would otherwise take SIGSEGV and exit instead.
std::string crash_child_asan_options() {
    const char* given = std::getenv("ASAN_OPTIONS");
    std::string options = given ? given : "";
    if (!options.empty()) options += ':';
    return options + "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0";
}

testkit::HttpServer envelope_server() {
    return testkit::HttpServer([](const testkit::HttpRequest&) {
        return testkit::HttpResponse{.status = 200, .body = R"({"id":"x"})", .headers = {}};
    });
}

CrashEndpoint endpoint_of(const testkit::HttpServer& server, std::string keys = "pub1c") {
    const std::string base = server.base_url();
    return CrashEndpoint{.dsn = "http://" + keys + "@" + base.substr(std::string("http://").size()) + "/42",
                         .mode = UploadMode::test};
}

struct Envelope {
    json header;
    json item;
    json event;
};

Envelope parse_envelope(const std::string& body) {
    std::istringstream in(body);
    std::string header, item, payload;
    std::getline(in, header);
    std::getline(in, item);
    std::getline(in, payload);
    Envelope e{json::parse(header), json::parse(item), json::parse(payload)};
    EXPECT_EQ(e.item["type"], "event");
    EXPECT_EQ(e.item["length"], payload.size());
    EXPECT_EQ(e.header["event_id"], e.event["event_id"]);
    EXPECT_EQ(body.back(), '\n');
    return e;
}

// What tools outside this code say about the test program: its build id
// (readelf) and where a function lies in it (nm).
std::string build_id_by_readelf(const fs::path& program) {
    const auto r = testkit::run({"readelf", "-n", program.string()});
    const std::string marker = "Build ID: ";
    const std::size_t at = r.out.find(marker);
    EXPECT_NE(at, std::string::npos) << r.out;
    return r.out.substr(at + marker.size(), r.out.find('\n', at) - at - marker.size());
}

std::pair<std::uint64_t, std::uint64_t> symbol_span(const fs::path& program, std::string_view name) {
    const auto r = testkit::run({"nm", "-S", "--defined-only", program.string()});
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string address, size, kind, symbol;
        if (!(in >> address >> size >> kind >> symbol)) continue;  // a symbol without a size
        if (symbol == name) {
            const std::uint64_t start = std::stoull(address, nullptr, 16);
            return {start, start + std::stoull(size, nullptr, 16)};
        }
    }
    ADD_FAILURE() << name << " not in the symbol table";
    return {0, 0};
}

fs::path this_program() { return fs::read_symlink("/proc/self/exe"); }

}  // namespace

// The crashing side, run as a child of CrashReport.CrashedProgramsAreReportedAtTheNextStart.
TEST(CrashReport, ChildCrashes) {
    const char* support = std::getenv("VOBI_TEST_CRASH_SUPPORT");
    const char* dsn = std::getenv("VOBI_TEST_CRASH_DSN");
    const char* how = std::getenv("VOBI_TEST_CRASH_HOW");
    if (support == nullptr || dsn == nullptr || how == nullptr) GTEST_SKIP() << "helper of the crash report tests";
    const auto reporter =
        init_crash_reporting(context_in(support), CrashEndpoint{.dsn = dsn, .mode = UploadMode::test});
    ASSERT_TRUE(reporter->on());
    ASSERT_TRUE(crash_capture_armed());
    if (std::string_view(how) == "bad-write") vobi_test_crash_by_bad_write();
    vobi_test_crash_without_handler();
}

TEST(CrashReport, CrashedProgramsAreReportedAtTheNextStart) {
    struct Case {
        const char* how;
        int signal;
        const char* function;
        json exception_head;  // type, value and mechanism as sent
    };
    const std::vector<Case> cases = {
        {"bad-write",
         SIGSEGV,
         "vobi_test_crash_by_bad_write",
         {{"type", "SIGSEGV"},
          {"value", "SIGSEGV"},
          {"mechanism",
           {{"type", "signal"},
            {"handled", false},
            {"meta", {{"signal", {{"number", 11}, {"code", 1}, {"name", "SIGSEGV"}}}}}}}}},
        {"throw",
         SIGABRT,
         "vobi_test_crash_by_throw",
         {{"type", "UncaughtException"},
          {"value", "UncaughtException"},
          {"mechanism", {{"type", "terminate"}, {"handled", false}}}}},
    };
    const fs::path program = this_program();
    const std::string build_id = build_id_by_readelf(program);
    ASSERT_EQ(build_id.size(), 40u) << build_id;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        testkit::TempDir dir;
        share(dir.path(), true);
        auto server = envelope_server();
        const CrashEndpoint endpoint = endpoint_of(server);

        const auto run = testkit::run({program.string(), "--gtest_filter=CrashReport.ChildCrashes"},
                                      {.stdin_text = std::nullopt,
                                       .env = {{"ASAN_OPTIONS", crash_child_asan_options()},
                                               {"VOBI_TEST_CRASH_SUPPORT", dir.path().string()},
                                               {"VOBI_TEST_CRASH_DSN", endpoint.dsn},
                                               {"VOBI_TEST_CRASH_HOW", c.how}},
                                       .cwd = std::nullopt});
        ASSERT_EQ(run.signal, c.signal) << run.out << run.err;
        ASSERT_EQ(pending_crash_reports(dir.path()).size(), 1u);
        EXPECT_TRUE(server.requests().empty());  // nothing goes from the crashing program

        const auto next_start = init_crash_reporting(context_in(dir.path()), endpoint);
        ASSERT_TRUE(next_start->flush(std::chrono::seconds(10)));
        EXPECT_TRUE(pending_crash_reports(dir.path()).empty());
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, "/api/42/envelope/");
        EXPECT_EQ(requests[0].header("Content-Type"), "application/x-sentry-envelope");
        EXPECT_TRUE(
            requests[0].header("X-Sentry-Auth").value_or("").starts_with("Sentry sentry_key=pub1c, sentry_version=7"));
        EXPECT_EQ(requests[0].body.find("must never be sent"), std::string::npos);
        EXPECT_EQ(requests[0].body.find(dir.path().string()), std::string::npos);

        const Envelope envelope = parse_envelope(requests[0].body);
        const json& event = envelope.event;
        EXPECT_EQ(event["level"], "fatal");
        EXPECT_EQ(event["release"], "app.vobi.linux@0.2.5");
        EXPECT_EQ(event["environment"], "release");
        EXPECT_EQ(event["tags"], (json{{"channel", "release"}}));
        EXPECT_EQ(event["contexts"], (json{{"app", {{"app_version", "0.2.5"}}},
                                           {"device", {{"arch", "x86_64"}, {"family", "Linux"}}},
                                           {"os", {{"name", "Linux"}, {"version", "6.8"}}}}));
        ASSERT_EQ(event["exception"]["values"].size(), 1u);
        json exception = event["exception"]["values"][0];
        const json frames = exception["stacktrace"]["frames"];
        exception.erase("stacktrace");
        EXPECT_EQ(exception, c.exception_head);

        // The program's own image, by its file name and build id.
        json own;
        for (const json& image : event["debug_meta"]["images"]) {
            if (image.value("code_file", "") == program.filename().string()) own = image;
        }
        ASSERT_TRUE(own.is_object()) << event["debug_meta"].dump();
        EXPECT_EQ(own["code_id"], build_id);
        EXPECT_EQ(own["type"], "elf");
        EXPECT_EQ(own["debug_id"].get<std::string>().size(), 36u);

        // A frame of the crashing thread lies inside the crashing function.
        const auto [from, to] = symbol_span(program, c.function);
        const std::uint64_t base = std::stoull(own["image_addr"].get<std::string>(), nullptr, 16);
        bool inside = false;
        for (const json& frame : frames) {
            EXPECT_FALSE(frame.contains("function"));
            if (frame.value("image_addr", "") != own["image_addr"]) continue;
            EXPECT_EQ(frame["in_app"], true);
            const std::uint64_t at = std::stoull(frame["instruction_addr"].get<std::string>(), nullptr, 16) - base;
            inside = inside || (at >= from && at <= to);  // a return address may sit just past the end
        }
        EXPECT_TRUE(inside) << frames.dump();
#ifndef __SANITIZE_ADDRESS__
        // The crashing frame comes last (under AddressSanitizer its
        // interceptor of the throw sits above it).
        EXPECT_EQ(frames.back()["image_addr"], own["image_addr"]) << frames.dump();
#endif
    }
}

// Reports left under a consent that was since withdrawn never go.
TEST(CrashReport, ReportsWaitingWhenConsentEndsAreDropped) {
    testkit::TempDir dir;
    share(dir.path(), true);
    auto server = envelope_server();
    const auto run = testkit::run({this_program().string(), "--gtest_filter=CrashReport.ChildCrashes"},
                                  {.stdin_text = std::nullopt,
                                   .env = {{"ASAN_OPTIONS", crash_child_asan_options()},
                                           {"VOBI_TEST_CRASH_SUPPORT", dir.path().string()},
                                           {"VOBI_TEST_CRASH_DSN", endpoint_of(server).dsn},
                                           {"VOBI_TEST_CRASH_HOW", "bad-write"}},
                                   .cwd = std::nullopt});
    ASSERT_EQ(run.signal, SIGSEGV);
    ASSERT_EQ(pending_crash_reports(dir.path()).size(), 1u);
    share(dir.path(), false);
    const auto next_start = init_crash_reporting(context_in(dir.path()), endpoint_of(server));
    EXPECT_FALSE(next_start->on());
    EXPECT_TRUE(pending_crash_reports(dir.path()).empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST(CrashReport, WhatIsNoReport) {
    for (const char* text : {"", "vobi-crash 2\nkind signal\nsignal 11\n", "vobi-crash 1\nkind other\nsignal 11\n",
                             "vobi-crash 1\nkind signal\n"}) {
        EXPECT_FALSE(crash_report_event(text)) << text;
    }
    const auto bare = crash_report_event("vobi-crash 1\nkind signal\nsignal 7\nmaps\nnot a mapping\n");
    ASSERT_TRUE(bare);
    EXPECT_EQ((*bare)["exception"]["values"][0]["type"], "SIGBUS");
}

// The switch, turned by the endpoint, the identifier and shareDiagnostics.
TEST(CrashSwitch, FollowsEndpointIdentifierAndConsent) {
    auto server = envelope_server();
    struct Case {
        const char* name;
        bool endpoint;
        std::string id;
        std::optional<bool> share;
        bool on;
    };
    const std::vector<Case> cases = {
        {"no endpoint", false, "app.vobi.Vobi", true, false},
        {"test identifier", true, "app.vobi.Vobi.test", true, false},
        {"release, not set", true, "app.vobi.Vobi", std::nullopt, false},
        {"release, on", true, "app.vobi.Vobi", true, true},
        {"release, off", true, "app.vobi.Vobi", false, false},
    };
    for (const Case& c : cases) {
        testkit::TempDir dir;
        share(dir.path(), c.share);
        const auto reporter = init_crash_reporting(context_in(dir.path(), c.id),
                                                   c.endpoint ? std::optional(endpoint_of(server)) : std::nullopt);
        EXPECT_EQ(reporter->on(), c.on) << c.name;
        apply_crash_reporting_setting(*reporter);
        EXPECT_EQ(reporter->on(), c.on) << c.name;
    }

    // Turned off by the setting at the next pass, and on again with a fresh client.
    testkit::TempDir dir;
    share(dir.path(), true);
    const auto reporter = init_crash_reporting(context_in(dir.path()), endpoint_of(server));
    ASSERT_TRUE(reporter->on());
    EXPECT_TRUE(crash_capture_armed());
    share(dir.path(), false);
    apply_crash_reporting_setting(*reporter);
    EXPECT_FALSE(reporter->on());
    EXPECT_FALSE(crash_capture_armed());
    // An event raised before that pass is dropped by the hook all the same.
    EXPECT_FALSE(edit_crash_event(json{{"level", "fatal"}}, reporter->context()));
    share(dir.path(), true);
    apply_crash_reporting_setting(*reporter);
    EXPECT_TRUE(reporter->on());
    close_crash_client(*reporter);
    EXPECT_FALSE(reporter->on());
    disarm_crash_capture();
}

TEST(CrashSwitch, DsnTexts) {
    struct Case {
        const char* text;
        UploadMode mode;
        std::optional<std::string> url;
        std::optional<std::string> secret;
    };
    const std::vector<Case> cases = {
        {"https://k3y@o1.ingest.example.org/42", UploadMode::release, "https://o1.ingest.example.org/api/42/envelope/",
         std::nullopt},
        {"https://k3y:s3cr3t@example.org:8443/sub/path/7", UploadMode::release,
         "https://example.org:8443/sub/path/api/7/envelope/", "s3cr3t"},
        {"http://k3y@127.0.0.1:9/42", UploadMode::release, std::nullopt, std::nullopt},  // plain HTTP only in tests
        {"http://k3y@127.0.0.1:9/42", UploadMode::test, "http://127.0.0.1:9/api/42/envelope/", std::nullopt},
        {"ftp://k3y@example.org/42", UploadMode::test, std::nullopt, std::nullopt},
        {"https://example.org/42", UploadMode::release, std::nullopt, std::nullopt},
        {"https://k3y@example.org/", UploadMode::release, std::nullopt, std::nullopt},
        {"https://k3y@example.org", UploadMode::release, std::nullopt, std::nullopt},
        {"https://k 3y@example.org/42", UploadMode::release, std::nullopt, std::nullopt},
        {"https://k3y,x@example.org/42", UploadMode::release, std::nullopt, std::nullopt},
        {"not a dsn", UploadMode::release, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto dsn = parse_dsn(c.text, c.mode);
        EXPECT_EQ(dsn ? std::optional(crash_envelope_url(*dsn)) : std::nullopt, c.url) << c.text;
        if (dsn) {
            EXPECT_EQ(dsn->secret_key, c.secret) << c.text;
        }
    }

    const auto with_secret = parse_dsn("https://k3y:s3cr3t@example.org/42", UploadMode::release);
    EXPECT_EQ(crash_auth_line(*with_secret, 1714555800.25, "0.2.5"),
              "X-Sentry-Auth: Sentry sentry_key=k3y, sentry_version=7, sentry_timestamp=1714555800.25, "
              "sentry_client=sentry.vobi/0.2.5, sentry_secret=s3cr3t");
    const auto without = parse_dsn("https://k3y@example.org/42", UploadMode::release);
    EXPECT_TRUE(crash_auth_line(*without, 1.5, "0.2.5").ends_with("sentry_client=sentry.vobi/0.2.5"));
}

// The secret key travels in the header file, never in curl's arguments; a
// flush that runs out of time says so at its limit.
TEST(CrashTransport, SendsAndFlushes) {
    testkit::HttpServer slow([](const testkit::HttpRequest&) {
        return testkit::HttpResponse{.status = 200, .body = {}, .headers = {}, .delay = std::chrono::seconds(30)};
    });
    auto quick = envelope_server();
    const auto quick_dsn = parse_dsn(endpoint_of(quick, "k3y:s3cr3t").dsn, UploadMode::test);
    CurlCrashTransport transport(*quick_dsn, UploadMode::test, 1.5, "0.2.5");
    transport.crash_transport_send("first");
    transport.crash_transport_send("second");
    EXPECT_TRUE(transport.crash_transport_flush(std::chrono::seconds(10)));
    EXPECT_EQ(transport.uploads_in_flight(), 0u);
    const auto requests = quick.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The two uploads run side by side, so either may arrive first.
    std::vector<std::string> bodies{requests[0].body, requests[1].body};
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second"}));
    for (const auto& request : requests)
        EXPECT_NE(request.header("X-Sentry-Auth").value_or("").find("sentry_secret=s3cr3t"), std::string::npos);
    EXPECT_EQ(transport.headers()[1], "Content-Type: application/x-sentry-envelope");

    const auto slow_dsn = parse_dsn(endpoint_of(slow).dsn, UploadMode::test);
    const auto stalled = new_curl_crash_transport(*slow_dsn, UploadMode::test, "0.2.5");
    stalled->crash_transport_send("{}");
    EXPECT_EQ(stalled->uploads_in_flight(), 1u);
    EXPECT_FALSE(stalled->crash_transport_flush(std::chrono::milliseconds(200)));
    EXPECT_EQ(stalled->uploads_in_flight(), 0u);  // the waiting thread has them now
}

TEST(CrashTransport, EnvelopeLayout) {
    const json event = {{"event_id", std::string(32, 'e')}, {"level", "fatal"}};
    EXPECT_EQ(crash_envelope(event), R"({"event_id":")" + std::string(32, 'e') + "\"}\n" + R"({"length":)" +
                                         std::to_string(event.dump().size()) + R"(,"type":"event"})" + "\n" +
                                         event.dump() + "\n");
}

TEST(CrashImage, DebugIdFromBuildId) {
    EXPECT_EQ(elf_debug_id("00112233445566778899aabbccddeeff01234567"), "33221100-5544-7766-8899-aabbccddeeff");
    EXPECT_EQ(elf_debug_id("0011"), std::nullopt);
    EXPECT_EQ(elf_build_id("/proc/self/cmdline"), std::nullopt);
    EXPECT_EQ(elf_build_id(this_program()), build_id_by_readelf(this_program()));
}
