/*
 * Tests the hub helpers that need no network: finding a token, recognising hub addresses, wording
 * errors and checking the Content-Range header of a resumed download. The token tests build a
 * temporary store and home folder, fix the environment variables with support::Env, and compare
 * the source and token as one string. The remaining tests pass plain strings in and compare the
 * answers.
 */
#include "support.hpp"

#include <tarnwick-core/hub.hpp>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// The member order matters: root is built from dir, so dir must be declared first.
struct TokenHome {
    testkit::TempDir dir;
    fs::path root = dir / "store";
    TokenHome() { fs::create_directories(root); }
};

// Joining source and token lets one comparison show both which place won and how its text was
// trimmed.
std::string token_of(const std::optional<fs::path>& root) {
    auto t = find_hub_token(root);
    return t ? t->source + ":" + t->token : "none";
}

}  // namespace

TEST(Hub, TokenSourcesInOrder) {
    TokenHome h;
    fs::create_directories(h.dir / "home/.cache/huggingface");
    testkit::write_file(h.dir / "home/.cache/huggingface/token", "cli-token\n");
    // Each variable is pinned or unset so that a token belonging to the machine running the tests
    // cannot change the result. The inner Env objects below sit in their own blocks because their
    // settings must not reach the later checks.
    support::Env base{{"HF_TOKEN", std::nullopt},
                      {"HUGGING_FACE_HUB_TOKEN", std::nullopt},
                      {"TARNWICK_AUTH_HOME", std::nullopt},
                      {"HF_HOME", std::nullopt},
                      {"HOME", (h.dir / "home").string()},
                      {"USERPROFILE", std::nullopt},
                      {"TARNWICK_HOME", (h.dir / "nowhere").string()}};
    EXPECT_EQ(token_of(h.root), "hf_cli:cli-token");

    // With both files present, the store's own file wins over the command-line login. The blanks
    // around the value are trimmed and other keys are ignored.
    testkit::write_file(h.root / "auth.json", R"({"hf_token": "  stored ", "other": 1})");
    EXPECT_EQ(token_of(h.root), "tarnwick:stored");
    {
        support::Env rel{{"TARNWICK_AUTH_HOME", "relative/dir"}};
        EXPECT_EQ(token_of(h.root), "hf_cli:cli-token");  // a relative folder skips the file altogether
    }
    {
        // No root is passed here, so the variable alone has to lead to auth.json.
        support::Env abs{{"TARNWICK_AUTH_HOME", h.root.string()}};
        EXPECT_EQ(token_of(std::nullopt), "tarnwick:stored");
    }
    {
        // A blank variable counts as unset, so the second one is used, and it still comes before
        // the stored file.
        support::Env env{{"HF_TOKEN", "   "}, {"HUGGING_FACE_HUB_TOKEN", " second "}};
        EXPECT_EQ(token_of(h.root), "env:second");
    }
    {
        support::Env env{{"HF_TOKEN", "first"}, {"HUGGING_FACE_HUB_TOKEN", "second"}};
        EXPECT_EQ(token_of(h.root), "env:first");
    }
    {
        support::Env env{{"HF_TOKEN", "\xff\xfe"}};
        EXPECT_EQ(token_of(h.root), "tarnwick:stored");  // not valid Unicode: as if unset
    }
}

TEST(Hub, BadCredentialFilesYieldNothing) {
    TokenHome h;
    support::Env base{{"HF_TOKEN", std::nullopt},
                      {"HUGGING_FACE_HUB_TOKEN", std::nullopt},
                      {"TARNWICK_AUTH_HOME", std::nullopt},
                      {"HF_HOME", "   "},
                      {"HOME", std::nullopt},
                      {"USERPROFILE", std::nullopt}};
    // With no home folder set there is no later source to fall back on, so "none" shows that the
    // file itself was rejected. Valid JSON followed by other text is rejected as a whole, even
    // though its token could be read.
    for (const char* text : {R"({"hf_token": null})", R"({"hf_token": "  "})", R"({"hf_token": "x"} trailing)",
                             "not json", R"(["hf_token"])"}) {
        testkit::write_file(h.root / "auth.json", text);
        EXPECT_EQ(token_of(h.root), "none") << text;
    }
    testkit::write_file(h.dir / "real.json", R"({"hf_token": "linked"})");
    // The old file has to go first, since create_symlink fails on an existing path. The target
    // holds a good token, so only the link can be the reason for "none".
    fs::remove(h.root / "auth.json");
    fs::create_symlink(h.dir / "real.json", h.root / "auth.json");
    EXPECT_EQ(token_of(h.root), "none");  // a link is not followed

    // HF_HOME of blanks falls back to HOME; USERPROFILE after it.
    fs::create_directories(h.dir / "profile/.cache/huggingface");
    testkit::write_file(h.dir / "profile/.cache/huggingface/token", "p");
    support::Env profile{{"USERPROFILE", (h.dir / "profile").string()}};
    EXPECT_EQ(token_of(h.root), "hf_cli:p");
}

TEST(Hub, OnlyHubAddressesAreHub) {
    const HubSettings hub;
    EXPECT_TRUE(is_hub_url("https://huggingface.co/org/m/resolve/x/f.gguf", hub));
    EXPECT_TRUE(is_hub_url("HTTPS://HF.CO/org/m", hub));
    EXPECT_FALSE(is_hub_url("http://huggingface.co/org/m", hub));
    EXPECT_FALSE(is_hub_url("https://huggingface.co.evil.example/x", hub));
    EXPECT_FALSE(is_hub_url("https://huggingface.co@evil.example/x", hub));
    EXPECT_FALSE(is_hub_url("https://huggingface.co", hub));
    EXPECT_FALSE(is_hub_url("https://cdn.example/huggingface.co/", hub));
}

TEST(Hub, ErrorTexts) {
    // The query is cut from the reported address, so a token in it does not reach the error text.
    // The last check does the same for user information and the fragment.
    auto e401 = hub_http_error("https://huggingface.co/org/m/f?token=secret", 401);
    const auto& r = e401.as<store_error::Request>();
    EXPECT_EQ(r.url, "https://huggingface.co/org/m/f");
    EXPECT_EQ(r.message,
              "Hugging Face authentication required (HTTP 401). Sign in with `tarnwick login --token -` "
              "or set HF_TOKEN, then retry (https://huggingface.co).");
    EXPECT_EQ(hub_http_error("https://huggingface.co/x", 500).as<store_error::Request>().message, "HTTP 500");
    EXPECT_NE(hub_http_error("https://hf.co/x", 404)
                  .as<store_error::Request>()
                  .message.find("(HTTP 404) at https://huggingface.co."),
              std::string::npos);
    EXPECT_EQ(request_failed_error("https://u:p@h/x#f").as<store_error::Request>().url, "https://h/x");
}

// The arguments after the header are the start offset, the known total and the expected length,
// where 0 means not known; the answer is the total. Bytes 100-199 are 100 bytes because both ends
// count, so an expected length of 99 fails. The last byte must lie below the total, which rules
// out 100-1000/1000. A total too large for 64 bits is refused.
TEST(Hub, ContentRange) {
    EXPECT_EQ(check_content_range("bytes 100-199/1000", 100, 0, 100), 1000u);
    EXPECT_EQ(check_content_range("bytes 100-199/1000", 100, 1000, 0), 1000u);
    EXPECT_EQ(check_content_range("bytes 100-199/1000", 0, 0, 100), std::nullopt);
    EXPECT_EQ(check_content_range("bytes 100-199/*", 100, 0, 100), std::nullopt);
    EXPECT_EQ(check_content_range("bytes 100-199/1000", 100, 0, 99), std::nullopt);
    EXPECT_EQ(check_content_range("bytes 100-199/1000", 100, 999, 0), std::nullopt);
    EXPECT_EQ(check_content_range("bytes 100-1000/1000", 100, 0, 0), std::nullopt);
    EXPECT_EQ(check_content_range("bytes 200-199/1000", 200, 0, 0), std::nullopt);
    EXPECT_EQ(check_content_range("Bytes 100-199/1000", 100, 0, 0), std::nullopt);
    EXPECT_EQ(check_content_range("bytes +100-+199/+1000", 100, 0, 0), 1000u);
    EXPECT_EQ(check_content_range("bytes 100-199/99999999999999999999", 100, 0, 0), std::nullopt);
}
