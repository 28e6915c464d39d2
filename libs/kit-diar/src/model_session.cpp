#include "kit-diar/model_session.hpp"

#include "ort_adapter.hpp"

#include <exception>
#include <mutex>

namespace kit::diar {

struct ModelSession::Impl {
    explicit Impl(ort::Session s) : session(std::move(s)) {}
    std::mutex lock;
    bool broken = false;  // guarded by lock
    ort::Session session;
};

namespace {

ort::Options adapter_options(const SessionSettings& settings) {
    return {.intra_op_threads = settings.intra_op_threads,
            .graph_optimization_level = settings.graph_optimization_level};
}

template <typename T>
ort::InputView view_of(const TensorInput& input, std::span<const T> data, ort::ElementType type) {
    return {.name = input.name, .type = type, .data = data.data(), .count = data.size(), .shape = input.shape};
}

}  // namespace

ModelSession::ModelSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ModelSession::ModelSession(ModelSession&&) noexcept = default;
ModelSession& ModelSession::operator=(ModelSession&&) noexcept = default;
ModelSession::~ModelSession() = default;

std::expected<ModelSession, DiarizationError> ModelSession::from_file(const std::filesystem::path& path,
                                                                      const SessionSettings& settings) {
    auto session = ort::Session::open_file(path, adapter_options(settings));
    if (!session) return std::unexpected(DiarizationError::runtime(std::move(session.error())));
    return ModelSession(std::make_unique<Impl>(std::move(*session)));
}

std::expected<ModelSession, DiarizationError> ModelSession::from_memory(std::string_view bytes,
                                                                        const SessionSettings& settings) {
    auto session = ort::Session::open_memory(bytes, adapter_options(settings));
    if (!session) return std::unexpected(DiarizationError::runtime(std::move(session.error())));
    return ModelSession(std::make_unique<Impl>(std::move(*session)));
}

std::vector<std::string> ModelSession::input_names() const { return impl_->session.input_names(); }
std::vector<std::string> ModelSession::output_names() const { return impl_->session.output_names(); }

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
    const std::lock_guard guard(impl_->lock);
    if (impl_->broken) return std::unexpected(DiarizationError::session_poisoned());
    try {
        std::vector<ort::InputView> views;
        views.reserve(inputs.size());
        for (const auto& input : inputs) {
            std::visit(
                [&](const auto& data) {
                    using T = typename std::decay_t<decltype(data)>::element_type;
                    if constexpr (std::is_same_v<T, const float>) {
                        views.push_back(view_of(input, data, ort::ElementType::float32));
                    } else if constexpr (std::is_same_v<T, const std::int32_t>) {
                        views.push_back(view_of(input, data, ort::ElementType::int32));
                    } else {
                        views.push_back(view_of(input, data, ort::ElementType::int64));
                    }
                },
                input.data);
        }
        auto results = impl_->session.run(views, outputs);
        if (!results) return std::unexpected(DiarizationError::runtime(std::move(results.error())));
        std::vector<TensorOutput> out;
        out.reserve(results->size());
        for (auto& tensor : *results) out.push_back({std::move(tensor.shape), std::move(tensor.data)});
        return out;
    } catch (const std::exception& e) {
        // Anything but a runtime error (memory exhausted while copying, ...)
        // leaves the session in an unknown state: no further runs.
        impl_->broken = true;
        return std::unexpected(DiarizationError::runtime(e.what()));
    }
}

SessionSettings new_session_builder(std::optional<unsigned> intra_op_threads) {
    return {.intra_op_threads = intra_op_threads, .graph_optimization_level = kLayoutOptimization};
}

bool regular_file_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

std::expected<ModelSession, DiarizationError> open_model_session(const std::filesystem::path& folder,
                                                                 std::string_view file_name,
                                                                 std::optional<unsigned> intra_op_threads) {
    const SessionSettings settings = new_session_builder(intra_op_threads);
    const std::filesystem::path path = folder / file_name;
    if (!regular_file_exists(path)) return std::unexpected(DiarizationError::missing_model(path.string()));
    return ModelSession::from_file(path, settings);
}

std::expected<TensorOutput, DiarizationError> run_model_session(ModelSession& session,
                                                                std::span<const TensorInput> inputs,
                                                                std::string_view output_name) {
    const std::vector<std::string> names{std::string(output_name)};
    auto outputs = session.run(inputs, names);
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    if (outputs->size() != 1) return std::unexpected(DiarizationError::runtime("no output " + names.front()));
    return std::move(outputs->front());
}

}  // namespace kit::diar
