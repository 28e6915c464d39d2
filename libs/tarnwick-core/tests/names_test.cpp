#include <tarnwick-core/names.hpp>

#include <gtest/gtest.h>

using namespace tarnwick;

TEST(Names, FormatsFromWordsAndFileNames) {
    EXPECT_EQ(parse_model_format("GGUF"), ModelFormat::Gguf);
    EXPECT_EQ(parse_model_format("MLModelC"), ModelFormat::Coreml);
    EXPECT_EQ(parse_model_format(""), ModelFormat::Other);
    EXPECT_EQ(format_from_file_name("Qwen3-14B-Q4_K_M.GGUF"), ModelFormat::Gguf);
    EXPECT_EQ(format_from_file_name("Model.mlmodelc/weights/weight.bin"), ModelFormat::Coreml);
    EXPECT_EQ(format_from_file_name("a.mlpackage"), ModelFormat::Coreml);
    EXPECT_EQ(format_from_file_name("x.safetensors"), ModelFormat::Safetensors);
    EXPECT_EQ(format_from_file_name("weights.mlx"), ModelFormat::Other);
    EXPECT_EQ(parse_model_modality("Speech"), ModelModality::Asr);
    EXPECT_EQ(parse_model_modality("embeddings"), ModelModality::Embed);
    EXPECT_EQ(parse_model_modality(""), ModelModality::Other);
}

TEST(Names, QuantizationLabelsInListOrder) {
    EXPECT_EQ(parse_quantization("Qwen3-14B-Q4_K_M.gguf"), "q4_k_m");
    EXPECT_EQ(parse_quantization("x-q4_k_m-q4_k_s"), "q4_k_s");
    EXPECT_EQ(parse_quantization("encoder-model.int8.onnx"), "int8");
    EXPECT_EQ(parse_quantization("plain"), std::nullopt);
    EXPECT_EQ(default_backends(ModelFormat::Onnx), (std::vector<std::string>{"cpu", "cuda", "directml", "coreml"}));
    EXPECT_EQ(default_backends(ModelFormat::Other), (std::vector<std::string>{"cuda", "rocm", "metal", "cpu"}));
}

TEST(Names, SourceNormalisationDropsCredentialsQueryAndFragment) {
    EXPECT_EQ(normalize_source_uri("  https://user:secret@host.example/a/b?token=x#frag "), "https://host.example/a/b");
    EXPECT_EQ(normalize_source_uri("HTTPS://a@b@host?x"), "HTTPS://host");
    EXPECT_EQ(normalize_source_uri(" file:///tmp/a?b#c "), "file:///tmp/a?b#c");
    EXPECT_EQ(normalize_source_uri("Bundle://x?y"), "Bundle://x?y");
    EXPECT_EQ(normalize_source_uri("  plain text@x?y  "), "plain text@x?y");
}

TEST(Names, SafeRelativePaths) {
    struct Case {
        const char* path;
        bool safe;
    };
    for (const Case c :
         {Case{"a/b.gguf", true}, Case{"a//b", false}, Case{"/a", false}, Case{"a/", false}, Case{"a:b", false},
          Case{"a\\b", false}, Case{"a./b", false}, Case{"a /b", false}, Case{"./a", false}, Case{"a/../b", false},
          Case{"", false}, Case{" ", false}, Case{"..a", true}}) {
        EXPECT_EQ(is_safe_relative_path(c.path), c.safe) << c.path;
    }
    EXPECT_EQ(is_safe_relative_path(std::string_view("a\0b", 3)), false);
}

TEST(Names, ViewIdentity) {
    EXPECT_TRUE(check_view_identity("org/model", "abc123"));
    auto bad_rev = check_view_identity("model", "a/b");
    ASSERT_FALSE(bad_rev);
    EXPECT_EQ(bad_rev.error().as<store_error::Invalid>().message, "invalid pinned_rev 'a/b'");
    auto bad_slug = check_view_identity("x..y", "r");
    ASSERT_FALSE(bad_slug);
    EXPECT_EQ(bad_slug.error().as<store_error::Invalid>().message, "invalid slug 'x..y'");
    EXPECT_FALSE(check_view_identity("m", ".."));
}

TEST(Names, ShardNames) {
    auto s = parse_shard_name("model-00001-of-00003");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->prefix, "model");
    EXPECT_EQ(s->index, 1u);
    EXPECT_EQ(s->total, 3u);
    EXPECT_FALSE(parse_shard_name("model-00001-of-0000003"));
    EXPECT_FALSE(parse_shard_name("-00001-of-00003"));
    EXPECT_FALSE(parse_shard_name("model-00001-of-"));
    EXPECT_FALSE(parse_shard_number("+1"));
    EXPECT_EQ(parse_shard_number("000000"), 0u);
}
