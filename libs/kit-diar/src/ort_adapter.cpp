#include "ort_adapter.hpp"

#include <onnxruntime_cxx_api.h>

#include <exception>

namespace kit::diar::ort {
namespace {

// One runtime environment per process, created on first use.
Ort::Env& environment() {
    static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "kit-diar");
    return env;
}

Ort::SessionOptions session_options(const Options& options) {
    Ort::SessionOptions built;
    if (options.graph_optimization_level)
        built.SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(*options.graph_optimization_level));
    if (options.intra_op_threads) built.SetIntraOpNumThreads(static_cast<int>(*options.intra_op_threads));
    return built;
}

template <typename Open>
std::expected<std::unique_ptr<Ort::Session>, std::string> guarded(Open&& open) {
    try {
        return open();
    } catch (const Ort::Exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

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
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

std::expected<Session, std::string> Session::open_file(const std::filesystem::path& path, const Options& options) {
    auto session = guarded([&] {
        return std::make_unique<Ort::Session>(environment(), path.c_str(), session_options(options));
    });
    if (!session) return std::unexpected(std::move(session.error()));
    return Session(std::move(*session));
}

std::expected<Session, std::string> Session::open_memory(std::string_view bytes, const Options& options) {
    auto session = guarded([&] {
        return std::make_unique<Ort::Session>(environment(), bytes.data(), bytes.size(), session_options(options));
    });
    if (!session) return std::unexpected(std::move(session.error()));
    return Session(std::move(*session));
}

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

std::expected<std::vector<FloatTensor>, std::string> Session::run(std::span<const InputView> inputs,
                                                                  std::span<const std::string> outputs) {
    try {
        const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        std::vector<Ort::Value> values;
        std::vector<std::string> input_names;
        values.reserve(inputs.size());
        for (const auto& input : inputs) {
            // The runtime reads inputs only; its API takes them as mutable.
            void* data = const_cast<void*>(input.data);
            auto* shape = const_cast<std::int64_t*>(input.shape.data());
            switch (input.type) {
                case ElementType::float32:
                    values.push_back(Ort::Value::CreateTensor<float>(memory, static_cast<float*>(data), input.count,
                                                                     shape, input.shape.size()));
                    break;
                case ElementType::int32:
                    values.push_back(Ort::Value::CreateTensor<std::int32_t>(
                        memory, static_cast<std::int32_t*>(data), input.count, shape, input.shape.size()));
                    break;
                case ElementType::int64:
                    values.push_back(Ort::Value::CreateTensor<std::int64_t>(
                        memory, static_cast<std::int64_t*>(data), input.count, shape, input.shape.size()));
                    break;
            }
            input_names.emplace_back(input.name);
        }
        std::vector<const char*> in_names, out_names;
        for (const auto& name : input_names) in_names.push_back(name.c_str());
        for (const auto& name : outputs) out_names.push_back(name.c_str());

        auto results = session_->Run(Ort::RunOptions{nullptr}, in_names.data(), values.data(), values.size(),
                                     out_names.data(), out_names.size());
        std::vector<FloatTensor> copied;
        copied.reserve(results.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            const Ort::Value& value = results[i];
            if (!value.IsTensor()) return std::unexpected("output " + outputs[i] + " is not a tensor");
            const auto info = value.GetTensorTypeAndShapeInfo();
            if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
                return std::unexpected("output " + outputs[i] + " is not a tensor of 32-bit floats");
            FloatTensor tensor;
            tensor.shape = info.GetShape();
            const std::size_t count = info.GetElementCount();
            const float* data = value.GetTensorData<float>();
            tensor.data.assign(data, data + count);
            copied.push_back(std::move(tensor));
        }
        return copied;
    } catch (const Ort::Exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace kit::diar::ort
