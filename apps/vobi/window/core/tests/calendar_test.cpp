// Calendar feeds: times in zones, floating and as dates, events with alarms,
// folded lines, attendees and recurrences, under a fixed TZ; the feed read
// from a file and fetched by the real curl from a loopback server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "stand_ins.hpp"
#include "vobi-window/calendar.hpp"

namespace {

using namespace vobi::window;

// 1 May 2024, 09:30:00 UTC.
constexpr std::int64_t may1_0930_utc = 1714555800;

// The tests that use this fixture read times without a zone, which count in the process's own
// zone, so TZ has to be fixed for the expected seconds to hold on every machine. Tests whose times
// all end in Z can do without it and use plain TEST.
class Calendar : public ::testing::Test {
protected:
    testkit::ScopedEnv env;
    void SetUp() override {
        // Floating times and dates are local: New York, summer time in May.
        env.set("TZ", "America/New_York");
        ::tzset();
    }
    void TearDown() override { ::tzset(); }
};

TEST_F(Calendar, TimesInZonesFloatingAndAsDates) {
    struct Case {
        const char* value;
        // The TZID parameter beside the value; empty means the line had none, which is not the
        // same as naming an unknown zone.
        std::optional<std::string_view> tzid;
        // Seconds since 1970 in UTC, or nullopt where the value must be refused.
        std::optional<std::int64_t> expected;
    };
    // Paris is at +2 h in May, so 09:30 there is 07:30 UTC, 7200 seconds before the constant; the
    // Windows name for that zone gives the same. An unknown zone gives nothing rather than falling
    // back to local time. A date alone is 1714521600 (midnight UTC) plus 13 h, which is 09:00 in
    // New York at -4 h. The refused rows cover a day that 2023 lacks, a minute of 60, missing
    // seconds and a dot with no digits after it. The year 1900 shows that a negative result is a
    // valid time.
    const Case cases[] = {
        {"20240501T093000Z", {}, may1_0930_utc},
        {" 20240501T093000Z ", {}, may1_0930_utc},
        {"20240501T093000", "Europe/Paris", may1_0930_utc - 2 * 3600},
        {"20240501T093000Z", "Europe/Paris", may1_0930_utc},  // UTC wins over the zone
        {"20240101T090000", "America/New_York", 1704117600},   // winter: -5 h
        {"20240501T093000", "W. Europe Standard Time", may1_0930_utc - 2 * 3600},
        {"20240501T093000", "Nowhere/Atlantis", std::nullopt},
        {"20240501T093000", {}, may1_0930_utc + 4 * 3600},  // floating: New York wall time
        {"20240501", {}, 1714521600 + 13 * 3600},           // a date: 09:00 New York
        {"2024-05-01T09:30:00Z", {}, may1_0930_utc},
        {"2024-05-01 09:30:00.250Z", {}, may1_0930_utc},
        {"2024-05-01t09:30:00", {}, may1_0930_utc + 4 * 3600},
        {"20240229T000000Z", {}, 1709164800},
        {"20230229T000000Z", {}, std::nullopt},
        {"20240501T246000Z", {}, std::nullopt},
        {"2024-05-01T09:30Z", {}, std::nullopt},
        {"2024-05-01T09:30:00.Z", {}, std::nullopt},
        {"19000101T000000Z", {}, -2208988800},
        {"garbage", {}, std::nullopt},
        {"", {}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_ics_time(c.value, c.tzid), c.expected) << c.value << " " << c.tzid.value_or("-");
}

// The literal is raw, so each backslash is one the parser sees. Both \n and \N become a line break
// and a doubled backslash becomes one, while an unknown escape such as \x and a lone backslash at
// the end stay as they are.
TEST(CalendarText, Unescapes) {
    EXPECT_EQ(unescape_ics_text(R"(Plan\, review\; then\nship\N\\done \x\)"), "Plan, review; then\nship\n\\done \\x\\");
}

// The first event packs in most of the traps. Its SUMMARY is folded, so the line break and the one
// space after it vanish. The second, empty LOCATION must not erase "Room 4". Quoted CN values hold
// a comma and a colon that must not end the parameter, and the attendee with a urn has no mail
// address and is left out. The alarm and the time zone block carry a SUMMARY or DTSTART of their
// own, which must not leak into an event.
constexpr std::string_view feed =
    "BEGIN:VCALENDAR\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Paris\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nEND:STANDARD\r\n"
    "END:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:weekly-1\r\n"
    "SUMMARY:Weekly \r\n sync\\, team\r\n"
    "DTSTART;TZID=Europe/Paris:20240501T113000\r\n"
    "DTEND;TZID=Europe/Paris:20240501T120000\r\n"
    "RRULE:FREQ=WEEKLY\r\n"
    "LOCATION:Room 4\r\n"
    "LOCATION:\r\n"
    "ATTENDEE;CN=\"Sales, EMEA\";ROLE=REQ-PARTICIPANT:mailto:sales@x.org\r\n"
    "ATTENDEE;CN=\"Doe: PM\":MAILTO: doe@x.org \r\n"
    "ATTENDEE:mailto:ana@x.org\r\n"
    "ATTENDEE;ROLE=OPT-PARTICIPANT:urn:uuid:1234\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nSUMMARY:Reminder\r\nTRIGGER:-PT15M\r\nDTSTART:20000101T000000Z\r\n"
    "END:VALARM\r\n"
    "END:VEVENT\r\n"
    // The instance of 8 May moved by an hour: an event of its own, same UID.
    "BEGIN:VEVENT\r\nUID:weekly-1\r\nRECURRENCE-ID;TZID=Europe/Paris:20240508T113000\r\nSUMMARY:Weekly sync\r\n"
    "DTSTART;TZID=Europe/Paris:20240508T123000\r\nEND:VEVENT\r\n"
    // No UID, an end before its start, floating time, escaped title.
    "BEGIN:VEVENT\r\nSUMMARY:Lunch <b>&</b>\r\nDTSTART:20240501T080000\r\nDTEND:20240501T070000\r\nEND:VEVENT\r\n"
    // Same start as the weekly sync: kept after it.
    "BEGIN:VEVENT\r\nUID:same\r\nSUMMARY:Also then\r\nDTSTART:20240501T093000Z\r\nEND:VEVENT\r\n"
    // Dropped: no title, no start, never ended.
    "BEGIN:VEVENT\r\nUID:x1\r\nDTSTART:20240501T093000Z\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:x2\r\nSUMMARY:No start\r\nDTSTART:tomorrow\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n"
    "BEGIN:VEVENT\r\nUID:x3\r\nSUMMARY:Open\r\nDTSTART:20240501T093000Z\r\n";

TEST_F(Calendar, EventsOfAFeed) {
    const std::vector<CalendarEvent> events = parse_ics_events(feed);
    // Ordered by start, not as in the feed: the moved instance comes second there and last here,
    // and "same" follows the weekly sync because ties keep the feed's order. The RRULE is not
    // expanded, so the weekly event appears once. A missing end, or one before the start, becomes
    // start plus 1800 seconds. Without a UID the id is built from the start and the title. The
    // moved instance is at 12:30 in Paris, 10:30 UTC: seven days and one hour after the first.
    const std::vector<CalendarEvent> expected = {
        {"weekly-1", "Weekly sync, team", "Room 4",
         {{"Sales, EMEA", "sales@x.org"}, {"Doe: PM", "doe@x.org"}, {"ana", "ana@x.org"}},
         may1_0930_utc, may1_0930_utc + 1800},
        {"same", "Also then", std::nullopt, {}, may1_0930_utc, may1_0930_utc + 1800},
        // 08:00 in New York is 12:00 UTC.
        {"1714564800-Lunch <b>&</b>", "Lunch <b>&</b>", std::nullopt, {}, 1714564800, 1714564800 + 1800},
        {"weekly-1", "Weekly sync", std::nullopt, {}, may1_0930_utc + 7 * 86400 + 3600,
         may1_0930_utc + 7 * 86400 + 3600 + 1800},
    };
    EXPECT_EQ(events, expected);
}

TEST(CalendarText, TextsThatAreNoCalendarGiveNoEvents) {
    // The last two texts start in the middle of things: an END with no BEGIN, and a continuation
    // line with no line before it to continue.
    for (const std::string_view text : {std::string_view(""), std::string_view("<html><body>Not found</body></html>"),
                                        std::string_view("BEGIN:VCALENDAR\nEND:VCALENDAR"),
                                        std::string_view("END:VEVENT\nBEGIN:VALARM\nSUMMARY:x\n"),
                                        std::string_view(" \n\tcontinued\n\n")})
        EXPECT_EQ(parse_ics_events(text), std::vector<CalendarEvent>{}) << text;
    // Bare "\n" line breaks and lower-case keywords read the same.
    const auto events = parse_ics_events("begin:vevent\nsummary:x\ndtstart:20240501T093000Z\nend:vevent");
    // Stops the test here if the list is empty, since the next line indexes it.
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].start, may1_0930_utc);
}

TEST(CalendarSource, AFileIsReadUpToItsCap) {
    testkit::TempDir dir;
    // The byte 0xFF can't occur in UTF-8; it is replaced by U+FFFD instead of making the whole
    // file unreadable.
    testkit::write_file(dir / "cal.ics", "BEGIN:VEVENT\n\xff\n");
    EXPECT_EQ(read_calendar_source((dir / "cal.ics").string()), "BEGIN:VEVENT\n\uFFFD\n");
    EXPECT_EQ(read_calendar_source((dir / "missing.ics").string()), std::nullopt);
    // One byte over the cap refuses the file as a whole; a feed cut short is never handed on.
    testkit::write_file(dir / "big.ics", std::string(calendar_max_bytes + 1, 'x'));
    EXPECT_EQ(read_calendar_source((dir / "big.ics").string()), std::nullopt);
    // Only the two schemes in lower case are fetched.
    EXPECT_EQ(read_calendar_source("HTTPS://example.org/cal.ics"), std::nullopt);
}

// Answers one HTTP request on loopback with `body`, keeping the request.
class OneShotServer {
public:
    explicit OneShotServer(std::string body) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in addr is zero, so the system picks a free one and getsockname reads back
        // which. Listening starts before the thread does, so a client that connects early waits in
        // the queue instead of being refused.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("no loopback socket");
        port_ = ntohs(addr.sin_port);
        thread_ = std::jthread([this, body = std::move(body)] {
            const int c = ::accept(fd_, nullptr, nullptr);
            // Reached when the destructor shuts the socket down before any client came.
            if (c < 0) return;
            char buffer[4096];
            // A request may arrive in several reads; the blank line marks the end of its headers.
            while (request_.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(c, buffer, sizeof buffer);
                if (n <= 0) break;
                request_.append(buffer, static_cast<std::size_t>(n));
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\nConnection: close\r\n\r\n" + body;
            (void)::write(c, reply.data(), reply.size());
            ::close(c);
        });
    }
    ~OneShotServer() {
        ::shutdown(fd_, SHUT_RDWR);
        // Assigning an empty jthread joins the old one. The shutdown before it wakes a thread
        // still waiting in accept, without which the join would hang; the descriptor is closed
        // last, so the thread never uses a closed one.
        thread_ = {};
        ::close(fd_);
    }
    int port() const { return port_; }
    // Once the fetch is over.
    const std::string& request() {
        // The join makes it sound to read what the thread wrote. The check allows repeated calls,
        // as joining twice would throw. With no client having connected, this would wait for ever.
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::string request_;
    std::jthread thread_;
};

TEST(CalendarSource, CurlFetchesTheAddressGivenOnItsInput) {
    OneShotServer server("BEGIN:VEVENT\r\nSUMMARY:Fetched\r\nDTSTART:20240501T093000Z\r\nEND:VEVENT\r\n");
    // The quote and the backslash need escaping in the quoted line curl reads; unescaped, they
    // would change the address.
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/cal.ics?token=se\"cr\\et";
    const auto text = read_calendar_source(url);
    ASSERT_TRUE(text);
    EXPECT_EQ(parse_ics_events(*text).at(0).title, "Fetched");
    // Curl may send the two characters percent-encoded or as they are, so both forms pass.
    EXPECT_TRUE(server.request().starts_with("GET /cal.ics?token=se%22cr%5Cet HTTP/1.1\r\n") ||
                server.request().starts_with("GET /cal.ics?token=se\"cr\\et HTTP/1.1\r\n"))
        << server.request();
}

TEST(CalendarSource, TheAddressNeverReachesCurlsArguments) {
    stand_in::Tools tools;
    tools.answer("curl", "BEGIN:VEVENT\n");
    const std::string curl = (tools.bin() / "curl").string();
    EXPECT_EQ(read_calendar_source("https://cal.example/feed?token=abc", curl), "BEGIN:VEVENT\n");
    const auto runs = tools.runs("curl");
    ASSERT_EQ(runs.size(), 1U);
    // Arguments can be seen in the system's process list, and a feed's address may carry a secret
    // token.
    EXPECT_EQ(runs[0].find("token"), std::string::npos) << runs[0];
    // The "=" allows these protocols and no others, and the second option holds redirects to the
    // same two.
    EXPECT_NE(runs[0].find("[--proto] [=http,https] [--proto-redir] [=http,https]"), std::string::npos) << runs[0];
    EXPECT_EQ(testkit::read_file(tools.bin() / "curl.stdin"), "url = \"https://cal.example/feed?token=abc\"\n");

    // A failed fetch, and an address that would break out of its quotes, give nothing.
    tools.answer("curl", "<html>", 22);
    EXPECT_EQ(read_calendar_source("https://cal.example/feed", curl), std::nullopt);
    // A quote can be escaped, but the line break would start a second option in curl's input.
    EXPECT_EQ(read_calendar_source("https://cal.example/\"\nupload-file = /etc/passwd", curl), std::nullopt);
    // Three addresses were asked for and two runs recorded: the one with the line break never
    // started curl.
    EXPECT_EQ(tools.runs("curl").size(), 2U);
}

}  // namespace
