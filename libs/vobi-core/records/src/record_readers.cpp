/*
 * Turns JSON into Raw and Version records and a Version back into JSON, driven by two constexpr
 * tables that pair a member with its key and the way to read it. The version table serves both
 * directions, so a key or type changed there changes reading and writing together. Text enters
 * through json::read_document and an already parsed value through json::read_value; both are given
 * a node reader that applies the table.
 */
#include "vobi-core/records/record_readers.hpp"

#include "vobi-core/records/json_table.hpp"

namespace vobi {
namespace {

using json::AsListOf;
using json::AsText;
using json::field;
using json::Node;
using json::optional;
using json::Path;
using json::required;
using json::Via;

// clang-format off
constexpr auto raw_table = json::table<Raw>("struct Raw", {
    field<&Raw::title, AsText>("title", required),
    field<&Raw::summary, AsListOf<AsText>>("summary", required),
    field<&Raw::decisions, AsListOf<AsText>>("decisions", required),
    field<&Raw::actions, AsListOf<Via<&read_written>>>("actions", required),
    field<&Raw::names, AsListOf<Via<&read_raw_name_guess>>>("names", required),
});
// clang-format on

// Every key is written: `take` and `model` as null when none, a `made_at`
// that is not finite as null.
// clang-format off
constexpr auto version_table = json::table<Version>("struct Version", {
    field<&Version::id, AsText>("id", required),
    field<&Version::take, json::OrNull<AsText>>("take", optional),
    field<&Version::model, json::OrNull<AsText>>("model", optional),
    field<&Version::rank, json::AsU32>("rank", required),
    field<&Version::by, AsText>("by", required),
    field<&Version::made_at, json::AsFiniteF64>("made_at", required),
    field<&Version::body, Via<&read_body, &body_to_value>>("body", required),
});
// clang-format on

json::Read<Raw> read_raw_node(const Node& node, Path path) { return json::read_table(node, path, raw_table); }

}  // namespace

json::Read<Raw> parse_raw_notes(std::string_view text) { return json::read_document<Raw>(text, read_raw_node); }

json::Read<Version> read_version_node(const Node& node, Path path) {
    return json::read_table(node, path, version_table);
}

json::Read<Version> read_version(nlohmann::json value) {
    // The argument moves into a const local, so the tree lives until the read has returned and
    // cannot be changed on the way.
    const nlohmann::json consumed = std::move(value);
    return json::read_value<Version>(consumed, read_version_node);
}

nlohmann::json version_to_value(const Version& v) { return json::write_table(v, version_table); }

}  // namespace vobi
