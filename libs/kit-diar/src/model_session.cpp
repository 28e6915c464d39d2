/*
 * Loads an ONNX model and runs it one call at a time behind a mutex, reporting failures as
 * DiarizationError values. The opening helper checks that the file exists and then builds the
 * session; the running helper asks for a single output by name. An exception thrown during a run
 * marks the session broken, and later runs are then refused.
 */
#include "kit-diar/model_session.hpp"

#include "kit-asr/onnx.hpp"

#include <exception>
#include <mutex>

namespace kit::diar {

namespace onnx = kit::asr::onnx;

// Lives on the heap because a mutex cannot be moved, while ModelSession can. A moved-from
// ModelSession holds a null pointer and may only be assigned to or destroyed.
struct ModelSession::Impl {
    explicit Impl(onnx::Session s) : session(std::move(s)) {}
    std::mutex lock;
    bool broken = false;  // guarded by lock
    onnx::Session session;
};

namespace {

onnx::SessionSettings runtime_settings(const SessionSettings& settings) {
    // Designated initialisers must follow the declaration order of the target struct, which
    // differs from the order in this namespace's SessionSettings.
    return {.optimization_level = settings.graph_optimization_level,
            .intra_op_threads = settings.intra_op_threads,
            .config_entries = {}};
}

}  // namespace

ModelSession::ModelSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
ModelSession::ModelSession(ModelSession&&) noexcept = default;
ModelSession& ModelSession::operator=(ModelSession&&) noexcept = default;
ModelSession::~ModelSession() = default;

std::expected<ModelSession, DiarizationError> ModelSession::from_file(const std::filesystem::path& path,
                                                                      const SessionSettings& settings) {
    auto session = onnx::Session::from_file(path, runtime_settings(settings));
    if (!session) return std::unexpected(DiarizationError::runtime(std::move(session.error())));
    return ModelSession(std::make_unique<Impl>(std::move(*session)));
}

std::expected<ModelSession, DiarizationError> ModelSession::from_memory(std::string_view bytes,
                                                                        const SessionSettings& settings) {
    // Only reinterprets the characters as bytes; this step makes no copy.
    auto session =
        onnx::Session::from_memory(std::as_bytes(std::span(bytes.data(), bytes.size())), runtime_settings(settings));
    if (!session) return std::unexpected(DiarizationError::runtime(std::move(session.error())));
    return ModelSession(std::make_unique<Impl>(std::move(*session)));
}

std::vector<std::string> ModelSession::input_names() const { return impl_->session.input_names(); }
std::vector<std::string> ModelSession::output_names() const { return impl_->session.output_names(); }

// Waits for a run in progress to finish before setting the flag, and no method here clears it.
// Calling it from inside run would lock the same non-recursive mutex twice, so run sets the field
// directly.
void ModelSession::mark_broken() {
    const std::lock_guard guard(impl_->lock);
    impl_->broken = true;
}

bool ModelSession::broken() const {
    const std::lock_guard guard(impl_->lock);
    return impl_->broken;
}

std::expected<std::vector<TensorOutput>, DiarizationError> ModelSession::run(std::span<const TensorInput> inputs,
                                                                             std::span<const std::string> outputs) {
    // Held for the whole call, including the catch block, so the flag is written under the lock
    // and runs never overlap.
    const std::lock_guard guard(impl_->lock);
    if (impl_->broken) return std::unexpected(DiarizationError::session_poisoned());
    try {
        std::vector<Ort::Value> values;
        std::vector<const char*> input_names;
        values.reserve(inputs.size());
        for (const auto& input : inputs) {
            // Picks the tensor element type from whichever alternative the variant holds.
            auto value = std::visit([&](const auto& data) { return onnx::tensor_view(data, input.shape); }, input.data);
            if (!value) return std::unexpected(DiarizationError::runtime("input " + input.name + ": " + value.error()));
            values.push_back(std::move(*value));
            // Stores a pointer into the caller's string, so inputs must stay alive and unchanged
            // until the run is over.
            input_names.push_back(input.name.c_str());
        }
        std::vector<const char*> output_names;
        for (const auto& name : outputs) output_names.push_back(name.c_str());

        auto results = impl_->session.run(input_names, values, output_names);
        // An error returned as a value leaves the session usable; only an exception sets the
        // broken flag.
        if (!results) return std::unexpected(DiarizationError::runtime(std::move(results.error())));
        std::vector<TensorOutput> copied;
        copied.reserve(results->size());
        for (std::size_t i = 0; i < results->size(); ++i) {
            // Outputs are read as float32. If one cannot be read, the whole call fails and the
            // outputs already copied are dropped.
            auto read = onnx::read_tensor<float>((*results)[i]);
            if (!read) return std::unexpected(DiarizationError::runtime("output " + outputs[i] + ": " + read.error()));
            // Copies the numbers out because the tensors in results are destroyed when the
            // function returns.
            copied.push_back({std::move(read->shape), std::vector<float>(read->data.begin(), read->data.end())});
        }
        return copied;
    } catch (const std::exception& e) {
        // Anything but a runtime error (memory exhausted while copying, ...)
        // leaves the session in an unknown state: no further runs.
        impl_->broken = true;
        return std::unexpected(DiarizationError::runtime(e.what()));
    }
}

SessionSettings new_session_builder(std::optional<unsigned> intra_op_threads) {
    // An empty thread count is passed on as empty rather than replaced by a number here.
    return {.intra_op_threads = intra_op_threads, .graph_optimization_level = kLayoutOptimization};
}

bool regular_file_exists(const std::filesystem::path& path) {
    std::error_code error;
    // The error_code overload does not throw on a file system error but returns false, so a path
    // that cannot be examined counts as absent. Symbolic links are followed.
    return std::filesystem::is_regular_file(path, error);
}

std::expected<ModelSession, DiarizationError> open_model_session(const std::filesystem::path& folder,
                                                                 std::string_view file_name,
                                                                 std::optional<unsigned> intra_op_threads) {
    const SessionSettings settings = new_session_builder(intra_op_threads);
    const std::filesystem::path path = folder / file_name;
    // Checked before loading so that an absent model is told apart from one that fails to load,
    // which comes back as a runtime error.
    if (!regular_file_exists(path)) return std::unexpected(DiarizationError::missing_model(path.string()));
    return ModelSession::from_file(path, settings);
}

std::expected<TensorOutput, DiarizationError> run_model_session(ModelSession& session,
                                                                std::span<const TensorInput> inputs,
                                                                std::string_view output_name) {
    // Makes an owned string because run needs null-terminated names, which a string_view does not
    // promise.
    const std::vector<std::string> names{std::string(output_name)};
    auto outputs = session.run(inputs, names);
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    // Must come before front(), which is undefined on an empty vector.
    if (outputs->size() != 1) return std::unexpected(DiarizationError::runtime("no output " + names.front()));
    // Without the move, the tensor would be copied, since front() returns a reference into
    // outputs.
    return std::move(outputs->front());
}

}  // namespace kit::diar
