#pragma once
// The one place where kit-diar talks to ONNX Runtime: sessions from a file or
// from bytes in memory, their input and output names, and runs over CPU
// tensors with float outputs copied out. Errors are the runtime's message.
// Built on kit-asr's shared layer: one runtime environment per process, the
// same tensor views and output checks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Ort {
struct Session;
}

namespace kit::diar::ort {

struct Options {
    std::optional<unsigned> intra_op_threads;
    std::optional<int> graph_optimization_level;  // C API value; runtime default when absent
};

enum class ElementType { float32, int32, int64 };

struct InputView {
    std::string_view name;
    ElementType type = ElementType::float32;
    const void* data = nullptr;
    std::size_t count = 0;  // elements
    std::span<const std::int64_t> shape;
};

struct FloatTensor {
    std::vector<std::int64_t> shape;
    std::vector<float> data;
};

class Session {
public:
    static std::expected<Session, std::string> open_file(const std::filesystem::path& path, const Options& options);
    static std::expected<Session, std::string> open_memory(std::string_view bytes, const Options& options);

    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    std::vector<std::string> input_names() const;
    std::vector<std::string> output_names() const;

    // Runs and copies out the named outputs, which must be float tensors.
    std::expected<std::vector<FloatTensor>, std::string> run(std::span<const InputView> inputs,
                                                             std::span<const std::string> outputs);

private:
    explicit Session(std::unique_ptr<Ort::Session> session);
    std::unique_ptr<Ort::Session> session_;
};

}  // namespace kit::diar::ort
