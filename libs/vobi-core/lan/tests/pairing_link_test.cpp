/*
 * Checks the text form of a pairing offer in both directions, and the reduction of a machine name
 * to a host that such a link may carry. The query and web helpers assemble links without checking
 * anything, so a test can spoil one value and leave the rest good. The parser answers with an
 * empty optional for a link it refuses, and the writer accepts whatever the offer holds, so the
 * host has to be reduced before an offer is made.
 */
#include "vobi-core/lan/pairing_link.hpp"

#include <gtest/gtest.h>

#include "lan_test_support.hpp"
#include "vobi-core/lan/lan_constants.hpp"

namespace {

using namespace vobi::lan;

const std::string key64(64, 'a');
const std::string id32(32, 'b');

// The pairs are written in the fixed order v, k, s, h, p; the parser does not depend on that
// order.
std::string query(std::string_view v, std::string_view k, std::string_view s, std::string_view h, std::string_view p) {
    return "v=" + std::string(v) + "&k=" + std::string(k) + "&s=" + std::string(s) + "&h=" + std::string(h) +
           "&p=" + std::string(p);
}
std::string web(const std::string& q) { return std::string(pairing_address) + q; }

TEST(PairingLink, AWrittenLinkReadsBackToTheSameOffer) {
    const SyncIdentity identity = lantest::identity_of(3);
    // The host loses its underscore and, having no dot, gains .local: desk_top becomes
    // desktop.local, which the end of the link shows.
    const auto code = new_pairing_offer(pairing_host("desk_top"), 52421, 1'700'000'000);
    ASSERT_TRUE(code);
    const PairingOffer offer = pairing_offer_from_keys(*code, identity);
    const std::string link = pairing_link(offer);
    EXPECT_TRUE(link.starts_with("https://vobi.app/pair#v=1&k="));
    EXPECT_TRUE(link.ends_with("&h=desktop.local&p=52421"));
    EXPECT_EQ(parse_pairing_link(link), offer);
}

// Prefixes must match exactly, including case and the absence of a slash before the question mark.
// Pairs may come in any order and an unknown one is ignored, but an empty pair is refused:
// substr(4) cuts "v=1&" off the good query, so that case differs only by its doubled ampersand.
TEST(PairingLink, OnlyTheFiveRightPairsInOneOfTheTwoFormsRead) {
    const std::string good = query("1", key64, id32, "host.local", "52421");
    struct Case {
        std::string text;
        bool reads;
    };
    // Numbers are compared by value, so 01 and +1 pass as version 1. The port runs from 0 to 65535
    // and 65536 is refused rather than wrapped. The key needs 64 hex digits of either case and s
    // needs 32. A host has 1 to 253 characters, and percent escapes are not decoded, so a%20b
    // fails on its percent sign.
    const Case cases[] = {
        {web(good), true},
        {"vobi://pair?" + good, true},
        {"VOBI://pair?" + good, false},
        {"vobi://pair/?" + good, false},
        {std::string(pairing_address), false},
        {"vobi://pai", false},
        {web("p=1&h=a&s=" + id32 + "&k=" + key64 + "&v=1&x=y"), true},
        {web(good + "&"), false},
        {web("v=1&&" + good.substr(4)), false},
        {web(query("2", key64, id32, "h", "1")), false},
        {web(query("", key64, id32, "h", "1")), false},
        {web(query("-1", key64, id32, "h", "1")), false},
        {web(query("01", key64, id32, "h", "1")), true},
        {web(query("+1", key64, id32, "h", "1")), true},
        {web(query("1", std::string(62, 'a'), id32, "h", "1")), false},
        {web(query("1", std::string(66, 'a'), id32, "h", "1")), false},
        {web(query("1", std::string(63, 'a'), id32, "h", "1")), false},
        {web(query("1", std::string(64, 'A'), id32, "h", "1")), true},
        {web(query("1", key64, std::string(30, 'b'), "h", "1")), false},
        {web(query("1", key64, std::string(34, 'b'), "h", "1")), false},
        {web(query("1", key64, id32, "a_b", "1")), false},
        {web(query("1", key64, id32, "a%20b", "1")), false},
        {web(query("1", key64, id32, "", "1")), false},
        {web(query("1", key64, id32, std::string(254, 'h'), "1")), false},
        {web(query("1", key64, id32, std::string(253, 'h'), "1")), true},
        {web(query("1", key64, id32, "fe80::1", "1")), true},
        {web(query("1", key64, id32, "h", "65535")), true},
        {web(query("1", key64, id32, "h", "0")), true},
        {web(query("1", key64, id32, "h", "65536")), false},
        {web(query("1", key64, id32, "h", "-1")), false},
        {web(query("1", key64, id32, "h", "+")), false},
        {web(query("1", key64, id32, "h", "")), false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_pairing_link(c.text).has_value(), c.reads) << c.text;
}

TEST(PairingLink, ALaterPairReplacesAnEarlierOneAndTheHostIsCopied) {
    // The link already has p=1, and the appended p=2 wins. Its text is a temporary that is gone
    // after this statement, so the host read below must be the offer's own copy.
    const auto offer = parse_pairing_link(web(query("1", key64, id32, "a.b", "1") + "&p=2"));
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->port, 2);
    EXPECT_EQ(offer->host, "a.b");
    // The writer does not filter: a host outside the rule makes a link that
    // does not read.
    PairingOffer odd = *offer;
    odd.host = "a b";
    EXPECT_FALSE(parse_pairing_link(pairing_link(odd)));
}

TEST(PairingLink, HostNamesAreReducedToTheHostRule) {
    // Characters outside the rule are dropped first, then a name without a dot gets .local, and a
    // name with nothing left becomes vobi.local. The colon goes too, turning "a b:c" into
    // abc.local, although the parser accepts one in a host such as an IPv6 address.
    const std::pair<std::string_view, std::string_view> cases[] = {{"desktop", "desktop.local"},
                                                                   {"my.box", "my.box"},
                                                                   {"é_ü", "vobi.local"},
                                                                   {"", "vobi.local"},
                                                                   {"a b:c", "abc.local"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(pairing_host(in), out) << in;
}

}  // namespace
