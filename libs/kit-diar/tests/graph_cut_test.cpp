// The cut of the embedding graph: the protocol-buffer reader on hostile
// bytes, and the two halves run in ONNX Runtime against the whole model.
#include "kit-diar/graph_cut.hpp"
#include "kit-diar/model_session.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <random>
#include <string>
#include <vector>

using namespace kit::diar;
using namespace std::string_literals;

namespace {

std::string model_bytes(const std::string& file) { return testkit::read_file(testkit::test_models_dir() / file); }

// `fbank` must hold frames * 8 values and `weights` one per frame, matching the shapes declared
// here. A failed run is recorded without ending the test and yields an empty vector, which then
// also fails the caller's comparison with real output.
std::vector<float> run_embedding(ModelSession& session, std::span<const float> fbank, std::span<const float> weights,
                                 std::int64_t frames) {
    const std::vector<TensorInput> inputs{{"fbank_features", {1, frames, 8}, fbank}, {"weights", {1, frames}, weights}};
    auto out = run_model_session(session, inputs, "embedding");
    EXPECT_TRUE(out.has_value()) << (out ? "" : diarization_error_text(out.error()));
    return out ? out->data : std::vector<float>{};
}

// The names of a ValueInfoProto list and whether each carries a shape.
struct Declared {
    std::string name;
    bool has_shape = false;
};

// Walks ModelProto, GraphProto and ValueInfoProto by field number: 11 lists the graph's inputs, 12
// its outputs. Each parse result is dereferenced directly, so the bytes must be a well-formed
// model, such as a half that has already been parsed or loaded.
std::vector<Declared> declared(std::string_view model, std::uint64_t number) {
    const auto fields = parse_fields(model);
    std::vector<Declared> out;
    for (const auto& f : *fields) {
        // Field 7 of a ModelProto is the graph.
        if (f.number != 7) continue;
        const auto graph = parse_fields(f.payload);
        for (const auto& g : *graph) {
            if (g.number != number) continue;
            const auto info = parse_fields(g.payload);
            // Field 1 is the name; at(0) throws when it is absent, which fails the test rather
            // than inventing a name.
            Declared d{repeated_text_field(*info, 1).at(0)};
            for (const auto& part : *info) {
                if (part.number != 2) continue;
                const auto type = parse_fields(part.payload);
                // The type's first field is taken as its tensor type. Inside that, field 1 is the
                // element type and field 2 the shape, so the mere presence of a field 2 counts as
                // a declared shape, whatever dimensions it holds.
                const auto tensor = parse_fields(type->at(0).payload);
                for (const auto& t : *tensor) d.has_shape = d.has_shape || t.number == 2;
            }
            out.push_back(d);
        }
    }
    return out;
}

}  // namespace

// A key is field number * 8 + wire type, so 08, 09, 0A and 0D are all field 1, as varint, 8 bytes,
// length-prefixed and 4 bytes.
TEST(ProtoReader, TableOfMalformedAndWellFormedMessages) {
    struct Case {
        std::string name;
        std::string bytes;
        // Zero fields and no value are different outcomes: an empty message is valid, a malformed
        // one is not.
        std::optional<std::size_t> fields;  // none: the parse fails
    };
    // The `s` suffix keeps embedded zero bytes, which a plain C string would end at. "abc" stands
    // in a literal of its own because a, b and c are hex digits and would otherwise be read into
    // the preceding \x escape. The limit under test is 10 bytes per varint: 83, eight times 80 and
    // 00 is a padded 3 and accepted, one more byte is refused. The huge length encodes 2^64 - 1,
    // which would wrap around if it were added to the read position before the bounds check.
    const std::vector<Case> cases{
        {"empty", "", 0u},
        {"varint field", "\x08\x96\x01"s, 1u},
        {"fixed64", "\x09" + std::string(8, '\x01'), 1u},
        {"fixed64 truncated", "\x09" + std::string(7, '\x01'), std::nullopt},
        {"fixed32", "\x0D\x01\x02\x03\x04"s, 1u},
        {"fixed32 truncated", "\x0D\x01\x02\x03"s, std::nullopt},
        {"bytes",
         "\x0A\x03"
         "abc"s,
         1u},
        {"bytes past end",
         "\x0A\x04"
         "abc"s,
         std::nullopt},
        {"length of 10 bytes",
         "\x0A\x83\x80\x80\x80\x80\x80\x80\x80\x80\x00"
         "abc"s,
         1u},
        {"length of 11 bytes",
         "\x0A\x83\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00"
         "abc"s,
         std::nullopt},
        {"huge length",
         "\x0A\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"
         "abc"s,
         std::nullopt},
        {"key of 10 bytes", "\x88\x80\x80\x80\x80\x80\x80\x80\x80\x00\x01"s, 1u},
        {"key of 11 bytes", "\x88\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00\x01"s, std::nullopt},
        {"key runs past end", "\x88"s, std::nullopt},
        {"varint value of 11 bytes", "\x08\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00"s, std::nullopt},
        {"varint value unterminated", "\x08\x80"s, std::nullopt},
        {"start group", "\x0B"s, std::nullopt},
        {"end group", "\x0C"s, std::nullopt},
        {"wire type 6", "\x0E\x00"s, std::nullopt},
        {"wire type 7", "\x0F\x00"s, std::nullopt},
        {"good then bad",
         "\x08\x01\x0A\x05"
         "ab"s,
         std::nullopt},
        {"two fields", "\x08\x01\x12\x01x"s, 2u},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_fields(c.bytes);
        // One bad field voids the whole message: "good then bad" must give no value, not the one
        // field read before the error.
        if (!c.fields) {
            EXPECT_FALSE(parsed.has_value()) << c.name;
        } else {
            ASSERT_TRUE(parsed.has_value()) << c.name;
            EXPECT_EQ(parsed->size(), *c.fields) << c.name;
        }
    }
}

TEST(ProtoReader, FieldsAreRangesOfTheInput) {
    // Three fields: 08 is field 1 as varint, 12 is field 2 with length 3, and 1D is field 3 with
    // four fixed bytes.
    const std::string bytes =
        "\x08\x96\x01\x12\x03"
        "abc\x1D\x01\x02\x03\x04"s;
    const auto fields = parse_fields(bytes);
    ASSERT_TRUE(fields);
    ASSERT_EQ(fields->size(), 3u);
    EXPECT_EQ((*fields)[0].number, 1u);
    EXPECT_EQ((*fields)[0].wire_type, 0u);
    // A varint's payload is its raw encoding, not the decoded 150.
    EXPECT_EQ((*fields)[0].payload, "\x96\x01"s);
    EXPECT_EQ((*fields)[1].number, 2u);
    EXPECT_EQ((*fields)[1].whole,
              "\x12\x03"
              "abc"s);
    EXPECT_EQ((*fields)[1].payload, "abc");
    // The payload starts at offset 5: three bytes for the first field, then key and length of the
    // second. Since fields point into the input, the input has to outlive them.
    EXPECT_EQ((*fields)[1].payload.data(), bytes.data() + 5);  // not a copy
    EXPECT_EQ((*fields)[2].number, 3u);
    EXPECT_EQ((*fields)[2].wire_type, 5u);
}

TEST(ProtoReader, TextsReplaceInvalidUtf8AndSkipOtherWireTypes) {
    // Five occurrences of field 1: "ok", a varint 5, a valid two-byte character with "!", a stray
    // FF before "a", and a three-byte sequence cut after two bytes. The varint has the wrong wire
    // type for text and is dropped, leaving four.
    const std::string bytes =
        "\x0A\x02ok\x08\x05\x0A\x03\xC3\xA9!\x0A\x02\xFF"
        "a\x0A\x02\xE2\x82"s;
    const auto fields = parse_fields(bytes);
    ASSERT_TRUE(fields);
    const auto texts = repeated_text_field(*fields, 1);
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "ok");
    EXPECT_EQ(texts[1], "\xC3\xA9!");
    // EF BF BD is U+FFFD, the replacement character. The stray byte alone is replaced; the valid
    // "a" after it survives.
    EXPECT_EQ(texts[2],
              "\xEF\xBF\xBD"
              "a");
    // The two bytes of the unfinished sequence become one replacement character, not two.
    EXPECT_EQ(texts[3], "\xEF\xBF\xBD");
}

TEST(ProtoWriter, BytesFieldsAndFloatValueInfo) {
    std::string out;
    write_bytes_field(out, 7, std::string(300, 'x'));
    // 7 * 8 + 2 = 58 = 3A. The length 300 takes two varint bytes: its low seven bits, 44, with the
    // continuation bit give AC, and 300 / 128 leaves 02. Three header bytes and 300 of content
    // make the 303 below.
    EXPECT_EQ(out.substr(0, 3), "\x3A\xAC\x02"s);
    EXPECT_EQ(out.size(), 303u);
    // Nested lengths: name "t", then a 4-byte type holding a 2-byte tensor type whose element type
    // is 1, float. No shape is written, which is why the cut tensor shows up without one in the
    // halves below.
    EXPECT_EQ(float_value_info("t"), "\x0A\x01t\x12\x04\x0A\x02\x08\x01"s);
}

// Nodes are found by walking back from the wanted names to their producers. Here c needs b, b
// needs a, and a needs x; x and w have no producer, so the walk ends there.
TEST(ProtoReader, MarkNeededNodesPassesOverTheStopName) {
    const std::vector<GraphNode> nodes{
        {{"x"}, {"a"}, {}, false},         // 0
        {{"a"}, {"b"}, {}, false},         // 1
        {{"b", "w"}, {"c"}, {}, false},    // 2
        {{"q"}, {"b2", "c2"}, {}, false},  // 3
    };
    const std::vector<std::string> wanted{"c"};
    EXPECT_EQ(mark_needed_nodes(nodes, wanted, ""), (std::vector<bool>{true, true, true, false}));
    // With b as the stop name its producer is not followed, so nodes 0 and 1 drop out and only the
    // node consuming b remains.
    EXPECT_EQ(mark_needed_nodes(nodes, wanted, "b"), (std::vector<bool>{false, false, true, false}));
    const std::vector<std::string> second{"b2", "c2"};
    // Passing over b2 does not exclude the node that makes it: node 3 is still reached through its
    // other output, c2.
    EXPECT_EQ(mark_needed_nodes(nodes, second, "b2"), (std::vector<bool>{false, false, false, true}));
}

// Runs the uncut model and the two halves on the same input and demands identical floats, so the
// cut may not change any computation.
TEST(GraphCut, HalvesRunTogetherEqualTheWholeModel) {
    const std::string bytes = model_bytes("diar-embedding.onnx");
    const auto cut = split_embedding_model(bytes);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->cut_tensor, "trunk_features");

    auto whole = ModelSession::from_memory(bytes, {});
    auto trunk = ModelSession::from_memory(cut->trunk, {});
    auto head = ModelSession::from_memory(cut->head, {});
    ASSERT_TRUE(whole && trunk && head);
    // The trunk must not ask for weights; only the head does. That split is what allows one trunk
    // result to serve several masks.
    EXPECT_EQ(trunk->input_names(), std::vector<std::string>{"fbank_features"});
    EXPECT_EQ(trunk->output_names(), std::vector<std::string>{"trunk_features"});
    EXPECT_EQ(head->input_names(), (std::vector<std::string>{"trunk_features", "weights"}));
    EXPECT_EQ(head->output_names(), std::vector<std::string>{"embedding"});

    constexpr std::int64_t frames = 13;
    std::mt19937 gen(1);
    std::normal_distribution<float> dist;
    std::vector<float> fbank(frames * 8);
    for (auto& v : fbank) v = dist(gen);
    const std::vector<TensorInput> trunk_in{{"fbank_features", {1, frames, 8}, std::span<const float>(fbank)}};
    // The trunk runs once, outside the loop, and its output is reused for all three masks.
    auto middle = run_model_session(*trunk, trunk_in, "trunk_features");
    ASSERT_TRUE(middle);
    EXPECT_EQ(middle->shape, (std::vector<std::int64_t>{1, frames, 6}));

    for (int mask = 0; mask < 3; ++mask) {
        std::vector<float> weights(frames);
        // Every third frame gets weight 1, shifted by the mask: frames 0, 3, 6, 9 and 12 for mask
        // 0, then 2, 5, 8 and 11, then 1, 4, 7 and 10. The masks share no frame, so a head that
        // ignored its weights would not match.
        for (std::int64_t i = 0; i < frames; ++i) weights[i] = float((i + mask) % 3 == 0);
        const auto expected = run_embedding(*whole, fbank, weights, frames);
        // The inputs are spans over `middle` and `weights`, so both must stay alive and unchanged
        // until the head has run.
        const std::vector<TensorInput> head_in{{"trunk_features", middle->shape, std::span<const float>(middle->data)},
                                               {"weights", {1, frames}, std::span<const float>(weights)}};
        auto got = run_model_session(*head, head_in, "embedding");
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, expected) << mask;
    }
}

TEST(GraphCut, WrittenHalvesKeepModelFieldsAndDeclarations) {
    const std::string bytes = model_bytes("diar-embedding.onnx");
    const auto cut = split_embedding_model(bytes);
    ASSERT_TRUE(cut);
    // Non-graph model fields (IR version, opset, producer, metadata) come through unchanged and in order.
    const auto original = parse_fields(bytes);
    for (const auto* half : {&cut->trunk, &cut->head}) {
        const auto fields = parse_fields(*half);
        ASSERT_TRUE(fields);
        // Same field count and same numbers by position: the new graph takes the place of the old
        // one instead of being appended.
        ASSERT_EQ(fields->size(), original->size());
        for (std::size_t i = 0; i < fields->size(); ++i) {
            EXPECT_EQ((*fields)[i].number, (*original)[i].number);
            if ((*fields)[i].number != 7) {
                EXPECT_EQ((*fields)[i].whole, (*original)[i].whole);
            }
        }
        // Inside the graph: kept fields first, then nodes, inputs, outputs.
        const auto graph = std::find_if(fields->begin(), fields->end(), [](auto& f) { return f.number == 7; });
        std::vector<std::uint64_t> order;
        const auto graph_fields = parse_fields(graph->payload);
        // Consecutive equal numbers collapse into one entry, so many nodes count once. A number
        // that came back later would be listed again, which makes the comparison below also prove
        // that each kind forms a single block.
        for (const auto& f : *graph_fields)
            if (order.empty() || order.back() != f.number) order.push_back(f.number);
        // In a GraphProto 2 is the name, 1 the nodes, 11 the inputs and 12 the outputs. Nothing
        // else may remain in either half, such as initializers or value infos.
        EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 1, 11, 12}));
    }
    const auto trunk_in = declared(cut->trunk, 11);
    ASSERT_EQ(trunk_in.size(), 1u);
    EXPECT_EQ(trunk_in[0].name, "fbank_features");
    EXPECT_TRUE(trunk_in[0].has_shape);
    const auto trunk_out = declared(cut->trunk, 12);
    ASSERT_EQ(trunk_out.size(), 1u);
    EXPECT_EQ(trunk_out[0].name, "trunk_features");
    // The cut tensor is declared by name and element type only, on both sides of the cut, while
    // the model's own inputs keep the shape they were declared with.
    EXPECT_FALSE(trunk_out[0].has_shape);
    const auto head_in = declared(cut->head, 11);
    ASSERT_EQ(head_in.size(), 2u);
    // The cut tensor comes before the weights in the head's inputs.
    EXPECT_EQ(head_in[0].name, "trunk_features");
    EXPECT_FALSE(head_in[0].has_shape);
    EXPECT_EQ(head_in[1].name, "weights");
    EXPECT_TRUE(head_in[1].has_shape);
    EXPECT_EQ(declared(cut->head, 12).at(0).name, "embedding");
}

// Refusal is an empty result, not an exception, so a caller can fall back to the uncut model.
TEST(GraphCut, RefusesGraphsThatAreNotTheExpectedShape) {
    for (const char* variant :
         {"two_boundaries", "second_input", "initializer", "trunk_weights", "no_weights", "external"}) {
        const std::string bytes = model_bytes("diar-embedding-"s + variant + ".onnx");
        EXPECT_FALSE(split_embedding_model(bytes).has_value()) << variant;
    }
    EXPECT_FALSE(split_embedding_model("").has_value());
    EXPECT_FALSE(split_embedding_model("not a model at all").has_value());
    // These bytes parse as field 1 with value 8, so the refusal comes from the absent graph and
    // not from the reader.
    EXPECT_FALSE(split_embedding_model("\x08\x08"s).has_value());  // a model without a graph
}

TEST(GraphCut, NeverCrashesOnTruncatedOrCorruptedModels) {
    const std::string bytes = model_bytes("diar-embedding.onnx");
    // Every prefix is either refused or cut; none may read past its end.
    for (std::size_t n = 0; n < bytes.size(); n += 1 + n / 64) {
        // A separate string, so the data really ends at n and the rest of the model does not
        // follow it in the same buffer.
        const std::string prefix = bytes.substr(0, n);
        (void)split_embedding_model(prefix);
    }
    // The fixed seed makes a failing round reproducible.
    std::mt19937 gen(42);
    for (int round = 0; round < 400; ++round) {
        std::string mutated = bytes;
        for (int flips = 0; flips < 3; ++flips) {
            const std::size_t at = gen() % mutated.size();
            mutated[at] = static_cast<char>(gen());
        }
        const auto cut = split_embedding_model(mutated);
        // Overwriting up to three bytes may hit weights or names and leave a model that can still
        // be cut, so success is allowed; it must then name the tensor it cut at.
        if (cut) {
            EXPECT_FALSE(cut->cut_tensor.empty());
        }
    }
}

// The int8 trunk (ConvInteger behind dynamic quantisation) rewritten onto
// float convolutions gives the very values the integer kernel gives, over
// inputs whose quantisation scales differ by orders of magnitude.
TEST(IntegerConvolutions, RewrittenTrunkGivesTheIntegerKernelsValues) {
    const std::string bytes = model_bytes("diar-embedding-trunk-int8.onnx");
    // Confirms that the model contains the operator to begin with; otherwise its absence after the
    // rewrite would prove nothing.
    ASSERT_NE(bytes.find("ConvInteger"), std::string::npos);
    const auto rewritten = integer_convolutions_as_float(bytes);
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_EQ(rewritten->find("ConvInteger"), std::string::npos);

    // The diarizer's settings, and the runtime's own graph optimisations.
    for (const int level : {kLayoutOptimization, 99}) {
        // Both sessions get the same settings, so a difference in output can only come from the
        // rewrite. Testing two levels matters because the optimiser may fuse or reorder the
        // rewritten nodes differently from the integer ones.
        const SessionSettings settings{.intra_op_threads = 2, .graph_optimization_level = level};
        auto original = ModelSession::from_memory(bytes, settings);
        auto fast = ModelSession::from_memory(*rewritten, settings);
        ASSERT_TRUE(original && fast) << (original ? diarization_error_text(fast.error())
                                                   : diarization_error_text(original.error()));
        for (const float spread : {0.01f, 1.0f, 40.0f}) {
            std::mt19937 gen(static_cast<unsigned>(spread * 100));
            // Dynamic quantisation derives its scale from the range of each input, so the spreads
            // 0.01, 1 and 40 lead to very different scales. The mean of 0.5 keeps the range off
            // centre, which brings the zero point into play.
            std::normal_distribution<float> dist(0.5f, spread);
            std::vector<float> fbank(80 * 998);
            for (auto& v : fbank) v = dist(gen);
            const std::vector<TensorInput> in{{"fbank_features", {1, 80, 998}, std::span<const float>(fbank)}};
            auto want = run_model_session(*original, in, "pooling_input");
            auto got = run_model_session(*fast, in, "pooling_input");
            ASSERT_TRUE(want && got);
            EXPECT_EQ(got->shape, want->shape);
            // Exact equality, with no tolerance: the float convolutions have to reproduce the
            // integer sums without any rounding.
            EXPECT_EQ(got->data, want->data) << "spread " << spread << ", level " << level;
        }
    }
}

// An empty result means there is nothing to use in place of the input, whether the model has no
// integer convolutions or cannot be read.
TEST(IntegerConvolutions, LeavesModelsWithoutThemOrUnreadableAlone) {
    for (const char* file : {"diar-embedding.onnx", "diar-embedding-external.onnx", "affine.onnx"})
        EXPECT_FALSE(integer_convolutions_as_float(model_bytes(file)).has_value()) << file;
    EXPECT_FALSE(integer_convolutions_as_float("").has_value());
    EXPECT_FALSE(integer_convolutions_as_float("not a model at all").has_value());
    const std::string bytes = model_bytes("diar-embedding-trunk-int8.onnx");
    // The results are discarded because a prefix has no fixed expected outcome; the loop only
    // requires that each call returns. The step is 1 + n / 16, so the first 16 prefixes are all
    // tried and later ones ever more sparsely.
    for (std::size_t n = 0; n < bytes.size(); n += 1 + n / 16) (void)integer_convolutions_as_float(bytes.substr(0, n));
}
