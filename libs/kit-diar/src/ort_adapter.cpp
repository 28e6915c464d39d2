/*
 * Wraps ONNX Runtime sessions so that callers deal in std::expected and plain vectors instead of
 * the runtime's exceptions and handles. Both ways of opening a session build the runtime options
 * and construct the session inside one guard that turns exceptions into text. A run then converts
 * the input views to runtime values, calls the session and copies the float outputs into memory
 * the caller owns.
 */
#include "ort_adapter.hpp"

#include "kit-asr/onnx.hpp"

#include <onnxruntime_cxx_api.h>

#include <exception>

namespace kit::diar::ort {
namespace {

// The process's one runtime environment, shared with speech recognition.
using kit::asr::onnx::environment;
using kit::asr::onnx::runtime_error_text;

// An option left empty is not set at all, which keeps the runtime's own default; zero is therefore
// different from absent and is passed on.
Ort::SessionOptions session_options(const Options& options) {
    Ort::SessionOptions built;
    if (options.graph_optimization_level)
        built.SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(*options.graph_optimization_level));
    if (options.intra_op_threads) built.SetIntraOpNumThreads(static_cast<int>(*options.intra_op_threads));
    return built;
}

// Runs the callable and turns what it throws into an error string. Ort::Exception derives from
// std::exception, so its handler has to come first or the runtime's errors would take the general
// path.
template <typename Open>
std::expected<std::unique_ptr<Ort::Session>, std::string> guarded(Open&& open) {
    try {
        return open();
    } catch (const Ort::Exception& e) {
        return std::unexpected(runtime_error_text(e));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Lists input or output names in the session's index order. The runtime allocates each name and
// the smart pointer frees it at the end of the pass, so the text is copied into a string first.
std::vector<std::string> names(const Ort::Session& session, bool inputs) {
    std::vector<std::string> out;
    Ort::AllocatorWithDefaultOptions allocator;
    const std::size_t count = inputs ? session.GetInputCount() : session.GetOutputCount();
    for (std::size_t i = 0; i < count; ++i) {
        auto name = inputs ? session.GetInputNameAllocated(i, allocator) : session.GetOutputNameAllocated(i, allocator);
        out.emplace_back(name.get());
    }
    return out;
}

}  // namespace

Session::Session(std::unique_ptr<Ort::Session> session) : session_(std::move(session)) {}
// The moves and the destructor are defaulted here because the header only declares Ort::Session,
// and unique_ptr needs the complete type to delete it. A moved-from Session holds a null pointer
// and must not be run or asked for names.
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

std::expected<Session, std::string> Session::open_file(const std::filesystem::path& path, const Options& options) {
    // The environment and the options are obtained inside the lambda too, so a failure in either
    // is caught like one in opening the model.
    auto session = guarded([&] {
        return std::make_unique<Ort::Session>(environment(), path.c_str(), session_options(options));
    });
    if (!session) return std::unexpected(std::move(session.error()));
    return Session(std::move(*session));
}

// Works like open_file, but takes the model from a byte range; its length is passed along, so the
// bytes may contain zeros.
std::expected<Session, std::string> Session::open_memory(std::string_view bytes, const Options& options) {
    auto session = guarded([&] {
        return std::make_unique<Ort::Session>(environment(), bytes.data(), bytes.size(), session_options(options));
    });
    if (!session) return std::unexpected(std::move(session.error()));
    return Session(std::move(*session));
}

// A runtime failure gives an empty list, so a caller cannot tell it from a model without names.
std::vector<std::string> Session::input_names() const {
    try {
        return names(*session_, true);
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<std::string> Session::output_names() const {
    try {
        return names(*session_, false);
    } catch (const std::exception&) {
        return {};
    }
}

// Results come back in the order of the requested output names. The first input that cannot be
// wrapped or output that cannot be read as float ends the call, with the tensor's name in the
// message.
std::expected<std::vector<FloatTensor>, std::string> Session::run(std::span<const InputView> inputs,
                                                                  std::span<const std::string> outputs) {
    try {
        std::vector<Ort::Value> values;
        std::vector<std::string> input_names;
        values.reserve(inputs.size());
        for (const auto& input : inputs) {
            // Starts as an error so that a type matching none of the cases is reported and never
            // reaches the run.
            std::expected<Ort::Value, std::string> value = std::unexpected(std::string());
            switch (input.type) {
                case ElementType::float32:
                    value = kit::asr::onnx::tensor_view<float>(
                        std::span<const float>(static_cast<const float*>(input.data), input.count), input.shape);
                    break;
                case ElementType::int32:
                    value = kit::asr::onnx::tensor_view<std::int32_t>(
                        std::span<const std::int32_t>(static_cast<const std::int32_t*>(input.data), input.count),
                        input.shape);
                    break;
                case ElementType::int64:
                    value = kit::asr::onnx::tensor_view<std::int64_t>(
                        std::span<const std::int64_t>(static_cast<const std::int64_t*>(input.data), input.count),
                        input.shape);
                    break;
            }
            if (!value) return std::unexpected("input " + std::string(input.name) + ": " + value.error());
            values.push_back(std::move(*value));
            // The view's name need not end in a zero byte, which the runtime's C strings require,
            // so an owned copy is made.
            input_names.emplace_back(input.name);
        }
        // The pointers are taken only after input_names has stopped growing. Taken inside the loop
        // above, they could dangle when the vector reallocates and moves its short strings.
        std::vector<const char*> in_names, out_names;
        for (const auto& name : input_names) in_names.push_back(name.c_str());
        for (const auto& name : outputs) out_names.push_back(name.c_str());

        auto results = session_->Run(Ort::RunOptions{nullptr}, in_names.data(), values.data(), values.size(),
                                     out_names.data(), out_names.size());
        std::vector<FloatTensor> copied;
        copied.reserve(results.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            auto read = kit::asr::onnx::read_tensor<float>(results[i]);
            if (!read) return std::unexpected("output " + outputs[i] + ": " + read.error());
            FloatTensor tensor;
            tensor.shape = std::move(read->shape);
            // The data is copied because the runtime values that hold it are destroyed when this
            // function returns.
            tensor.data.assign(read->data.begin(), read->data.end());
            copied.push_back(std::move(tensor));
        }
        return copied;
    } catch (const Ort::Exception& e) {
        return std::unexpected(runtime_error_text(e));
    }
}

}  // namespace kit::diar::ort
