#pragma once
// An ONNX Runtime session behind its own lock, with a broken flag: a run that
// ends abnormally while holding the lock leaves the session unusable, and
// every later run reports "a model session panicked".

#include "kit-diar/records.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kit::diar {

// A named input over caller-owned data (read only).
struct TensorInput {
    std::string name;
    std::vector<std::int64_t> shape;
    std::variant<std::span<const float>, std::span<const std::int32_t>, std::span<const std::int64_t>> data;
};

// A float output copied out of the runtime.
struct TensorOutput {
    std::vector<std::int64_t> shape;
    std::vector<float> data;
};

struct SessionSettings {
    std::optional<unsigned> intra_op_threads;
    std::optional<int> graph_optimization_level;  // runtime default when absent
};

// ORT_ENABLE_LAYOUT: the level every session of the clustering front end uses.
inline constexpr int kLayoutOptimization = 3;

class ModelSession {
public:
    static std::expected<ModelSession, DiarizationError> from_file(const std::filesystem::path& path,
                                                                   const SessionSettings& settings);
    static std::expected<ModelSession, DiarizationError> from_memory(std::string_view bytes,
                                                                     const SessionSettings& settings);

    ModelSession(ModelSession&&) noexcept;
    ModelSession& operator=(ModelSession&&) noexcept;
    ~ModelSession();

    std::vector<std::string> input_names() const;
    std::vector<std::string> output_names() const;

    // One run under the lock; outputs in the order asked for.
    std::expected<std::vector<TensorOutput>, DiarizationError> run(std::span<const TensorInput> inputs,
                                                                   std::span<const std::string> outputs);

    // Marks the session unusable for the rest of its life.
    void mark_broken();
    bool broken() const;

private:
    struct Impl;
    explicit ModelSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Session options for the clustering front end: layout optimisation and,
// when given, the intra-op thread count.
SessionSettings new_session_builder(std::optional<unsigned> intra_op_threads);

// folder / file_name as a session; a path that is not a regular file is the
// missing-model-file error.
std::expected<ModelSession, DiarizationError> open_model_session(const std::filesystem::path& folder,
                                                                 std::string_view file_name,
                                                                 std::optional<unsigned> intra_op_threads);

// One run that reads one output.
std::expected<TensorOutput, DiarizationError> run_model_session(ModelSession& session,
                                                                std::span<const TensorInput> inputs,
                                                                std::string_view output_name);

// True when the path names a regular file (following links); false when it
// does not exist, cannot be examined or is anything else.
bool regular_file_exists(const std::filesystem::path& path);

}  // namespace kit::diar
