#pragma once
// The one layer over ONNX Runtime's C++ API, shared by speech recognition and
// diarization.
//
//   keep_runtime_offline      the runtime's own usage telemetry off
//   set_thread_budget         the size of the process's one shared thread pool
//   thread_budget             that size (as set, or the CPUs the process may use)
//   SessionSettings           optimisation level, threads, config entries
//   session_options           the runtime's options for some settings
//   Session::from_file/memory a session, with its input/output names and metadata
//   Session::run              named inputs -> named outputs
//   tensor_view               a tensor over the caller's buffer (no copy)
//   read_tensor               an output's data and shape, type- and size-checked
//
// Every session of the process shares one runtime environment, and every
// session opened without a thread count of its own runs on that
// environment's one pool of threads: sessions that take turns (the
// diarizers alternate per window) never hold two sets of threads between
// them, and the pool's threads sleep instead of spinning while our code or
// another runtime works. Nothing here
// throws: the runtime's exceptions are caught at this edge and returned as
// their message text.

#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kit::asr::onnx {

// Switches off the runtime's usage telemetry, which would upload from the
// user's machine. The first session does this itself; a program with several
// threads calls it early in main, while the environment is safe to change.
void keep_runtime_offline();

// Sizes the shared pool: `threads` in all, the calling thread counted as
// one (0 is taken as 1). It must come before the first session; once the
// environment exists the call changes nothing and returns false.
bool set_thread_budget(unsigned threads);

// The shared pool's size: the budget set, else the number of CPUs the
// process may run on (the runtime's own default counts the machine's cores
// whatever the process's affinity).
unsigned thread_budget();

struct SessionSettings {
    // Runtime graph optimisation level (0, 1, 2, 3 or 99); absent keeps the
    // runtime's default.
    std::optional<int> optimization_level;
    // Intra-op thread count of a pool of the session's own; absent runs the
    // session on the process's shared pool (set_thread_budget).
    std::optional<unsigned> intra_op_threads;
    // Session configuration entries, e.g. {"session.x64quantprecision", "1"}.
    std::vector<std::pair<std::string, std::string>> config_entries;
};

// The runtime's session options for the settings; a refusal is the runtime's
// message.
std::expected<Ort::SessionOptions, std::string> session_options(const SessionSettings& settings);

class Session {
public:
    // Opens a model file or a model from its bytes. Every failure, of the
    // settings or of the model, is the runtime's message; a missing file is
    // left to the runtime to report. The overload with built options serves
    // callers that check the file between the options and the session.
    static std::expected<Session, std::string> from_file(const std::filesystem::path& path,
                                                         const SessionSettings& settings = {});
    static std::expected<Session, std::string> from_file(const std::filesystem::path& path,
                                                         const Ort::SessionOptions& options);
    static std::expected<Session, std::string> from_memory(std::span<const std::byte> model,
                                                           const SessionSettings& settings = {});

    const std::vector<std::string>& input_names() const { return inputs_; }
    const std::vector<std::string>& output_names() const { return outputs_; }
    // Custom metadata of the model (key -> value).
    const std::map<std::string, std::string>& metadata() const { return metadata_; }
    std::optional<std::string> metadata_value(const std::string& key) const;

    // Runs the model. Input values may be views over caller buffers; they
    // are only read. Outputs come back in the order of `output_names`.
    std::expected<std::vector<Ort::Value>, std::string> run(std::span<const char* const> input_names,
                                                            std::span<const Ort::Value> inputs,
                                                            std::span<const char* const> output_names);

private:
    explicit Session(Ort::Session session);
    Ort::Session session_;
    std::vector<std::string> inputs_;
    std::vector<std::string> outputs_;
    std::map<std::string, std::string> metadata_;
};

// A CPU tensor over `data` with `shape`; the data are not copied and must
// outlive the value. The element count of the shape must equal data.size().
template <class T>
std::expected<Ort::Value, std::string> tensor_view(std::span<const T> data, std::span<const int64_t> shape);

extern template std::expected<Ort::Value, std::string> tensor_view<float>(std::span<const float>,
                                                                          std::span<const int64_t>);
extern template std::expected<Ort::Value, std::string> tensor_view<int32_t>(std::span<const int32_t>,
                                                                            std::span<const int64_t>);
extern template std::expected<Ort::Value, std::string> tensor_view<int64_t>(std::span<const int64_t>,
                                                                            std::span<const int64_t>);

// An output tensor read back: its data (valid as long as the value) and shape.
template <class T>
struct TensorData {
    std::span<const T> data;
    std::vector<int64_t> shape;
};

// Checks that the value is a dense tensor of element type T and returns its
// data; a wrong type or a missing value is an error text.
template <class T>
std::expected<TensorData<T>, std::string> read_tensor(const Ort::Value& value);

extern template std::expected<TensorData<float>, std::string> read_tensor<float>(const Ort::Value&);
extern template std::expected<TensorData<int32_t>, std::string> read_tensor<int32_t>(const Ort::Value&);
extern template std::expected<TensorData<int64_t>, std::string> read_tensor<int64_t>(const Ort::Value&);

}  // namespace kit::asr::onnx
