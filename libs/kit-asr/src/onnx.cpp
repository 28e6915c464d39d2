/*
 * Wraps ONNX Runtime so that its exceptions come back as error strings in std::expected. Opening
 * the first session creates the one runtime environment of the process, which fixes the size of
 * the thread pool, so a thread budget must be set before that. Callers build input tensors over
 * their own buffers with tensor_view, pass them to Session::run and read the results with
 * read_tensor. Neither tensor function copies the data, so the buffers and the output values must
 * outlive what was made from them.
 */
#include "kit-asr/onnx.hpp"

#include <fmt/format.h>

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

namespace kit::asr::onnx {

namespace {

// Declared without a body, so an element type without a specialisation below fails to build
// instead of being mislabelled.
template <class T>
constexpr ONNXTensorElementDataType element_type();
template <>
constexpr ONNXTensorElementDataType element_type<float>() {
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
}
template <>
constexpr ONNXTensorElementDataType element_type<int32_t>() {
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
}
template <>
constexpr ONNXTensorElementDataType element_type<int64_t>() {
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
}

template <class T>
const char* element_name() {
    if constexpr (std::is_same_v<T, float>) return "float32";
    if constexpr (std::is_same_v<T, int32_t>) return "int32";
    return "int64";
}

// The shared pool's size as set, and whether the environment (which fixes
// it) exists; both guarded by the lock.
struct Budget {
    std::mutex lock;
    unsigned threads = 0;  // 0: not set
    bool fixed = false;
};

Budget& budget() {
    static Budget b;
    return b;
}

// Counts the CPUs the affinity mask allows, which can be fewer than the machine has: pinned to 4
// of 16, the result is 4. The call fails when the kernel's mask does not fit a cpu_set_t; the
// fallback may itself report 0, hence the floor of 1.
unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

// Reads the budget without locking, so the caller must hold the lock.
unsigned budget_of(const Budget& b) { return b.threads != 0 ? b.threads : usable_cpus(); }

// The process's runtime environment, created on first use (thread-safe) and
// kept to the end of the process, with the one intra-op pool that sessions
// without threads of their own share. The pool does not spin while idle:
// between two runs the calling thread does our own work, and spinning
// workers would take its CPU. The runtime's own usage telemetry is switched
// off before the environment exists.
Ort::Env& environment() {
    static Ort::Env env = [] {
        // Has to come before the environment is constructed further down, which is when the
        // variable is read.
        keep_runtime_offline();
        Budget& b = budget();
        // Held until the environment exists, so set_thread_budget cannot report success for a size
        // that comes too late.
        const std::lock_guard guard(b.lock);
        Ort::ThreadingOptions threading;
        threading.SetGlobalIntraOpNumThreads(static_cast<int>(budget_of(b)));
        threading.SetGlobalInterOpNumThreads(1);
        threading.SetGlobalSpinControl(0);
        Ort::Env made(threading, ORT_LOGGING_LEVEL_ERROR, "vobi");
        made.DisableTelemetryEvents();
        // Reached only if the construction succeeded. If it throws, the budget can still be
        // changed and the next call tries to create the environment again.
        b.fixed = true;
        return made;
    }();
    return env;
}

std::string runtime_error_text(const Ort::Exception& error) { return error.what(); }

// Creates a session; the runtime's exceptions, and any other (memory
// exhausted while reading the names), become their message.
template <class Create>
std::expected<Session, std::string> guarded(Create&& create) {
    try {
        return create();
    } catch (const Ort::Exception& e) {
        return std::unexpected(runtime_error_text(e));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

void keep_runtime_offline() {
    // Read by the runtime when its environment is created. Without it the
    // runtime starts a thread that sends usage events over HTTPS, and that
    // thread still runs while the process's exit frees what it reads.
    const char* set = std::getenv("ORT_DISABLE_TELEMETRY");
    // Any other value is overwritten, while a "1" already in place leaves the process environment
    // untouched.
    if (set == nullptr || std::string_view(set) != "1") ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
}

// Returns false, changing nothing, once the environment exists. A request for 0 becomes 1, because
// a stored 0 means "not set" and would select the CPU count.
bool set_thread_budget(unsigned threads) {
    Budget& b = budget();
    const std::lock_guard guard(b.lock);
    if (b.fixed) return false;
    b.threads = std::max(1U, threads);
    return true;
}

unsigned thread_budget() {
    Budget& b = budget();
    const std::lock_guard guard(b.lock);
    return budget_of(b);
}

// Settings left unset keep the runtime's defaults, except the thread count, which chooses between
// a pool of the session's own and the shared one.
std::expected<Ort::SessionOptions, std::string> session_options(const SessionSettings& settings) {
    try {
        Ort::SessionOptions options;
        if (settings.optimization_level) {
            options.SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(*settings.optimization_level));
        }
        for (const auto& [key, value] : settings.config_entries) options.AddConfigEntry(key.c_str(), value.c_str());
        if (settings.intra_op_threads) {
            options.SetIntraOpNumThreads(static_cast<int>(*settings.intra_op_threads));
        } else {
            // Works only with an environment that was created with global thread pools, as
            // environment() does.
            options.DisablePerSessionThreads();
        }
        return options;
    } catch (const Ort::Exception& e) {
        return std::unexpected(runtime_error_text(e));
    }
}

// Reads names and metadata once, up front. The runtime's strings are freed at the end of each
// statement that fetches them, so the members must hold copies.
Session::Session(Ort::Session session) : session_(std::move(session)) {
    Ort::AllocatorWithDefaultOptions allocator;
    for (size_t i = 0; i < session_.GetInputCount(); ++i)
        inputs_.emplace_back(session_.GetInputNameAllocated(i, allocator).get());
    for (size_t i = 0; i < session_.GetOutputCount(); ++i)
        outputs_.emplace_back(session_.GetOutputNameAllocated(i, allocator).get());
    Ort::ModelMetadata meta = session_.GetModelMetadata();
    for (const auto& key : meta.GetCustomMetadataMapKeysAllocated(allocator)) {
        auto value = meta.LookupCustomMetadataMapAllocated(key.get(), allocator);
        // A key whose value comes back null is kept with an empty string, so metadata_value still
        // finds it.
        metadata_.emplace(key.get(), value ? value.get() : "");
    }
}

std::expected<Session, std::string> Session::from_file(const std::filesystem::path& path,
                                                       const SessionSettings& settings) {
    auto options = session_options(settings);
    if (!options) return std::unexpected(std::move(options.error()));
    return from_file(path, *options);
}

std::expected<Session, std::string> Session::from_file(const std::filesystem::path& path,
                                                       const Ort::SessionOptions& options) {
    // The environment is created inside the guard, so a failure there also becomes an error
    // string.
    return guarded([&] { return Session(Ort::Session(environment(), path.c_str(), options)); });
}

std::expected<Session, std::string> Session::from_memory(std::span<const std::byte> model,
                                                         const SessionSettings& settings) {
    auto options = session_options(settings);
    if (!options) return std::unexpected(std::move(options.error()));
    return guarded([&] { return Session(Ort::Session(environment(), model.data(), model.size(), *options)); });
}

// A missing key gives nullopt, which keeps it apart from a key with an empty value.
std::optional<std::string> Session::metadata_value(const std::string& key) const {
    const auto it = metadata_.find(key);
    if (it == metadata_.end()) return std::nullopt;
    return it->second;
}

// Results come back in the order of `output_names`. The names must be null-terminated and stay
// valid for the call.
std::expected<std::vector<Ort::Value>, std::string> Session::run(std::span<const char* const> input_names,
                                                                 std::span<const Ort::Value> inputs,
                                                                 std::span<const char* const> output_names) {
    // The runtime receives one count for both arrays, so a shorter one would be read past its end.
    if (input_names.size() != inputs.size()) {
        return std::unexpected(fmt::format("{} input names for {} inputs", input_names.size(), inputs.size()));
    }
    try {
        return session_.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(),
                            output_names.data(), output_names.size());
    } catch (const Ort::Exception& e) {
        return std::unexpected(runtime_error_text(e));
    }
}

// Makes a tensor over the caller's buffer without copying; the buffer must outlive the returned
// value. The shape {2, 3} needs exactly 6 values, an empty shape is a scalar and needs 1, and a
// zero dimension needs an empty buffer.
template <class T>
std::expected<Ort::Value, std::string> tensor_view(std::span<const T> data, std::span<const int64_t> shape) {
    size_t count = 1;
    for (const int64_t d : shape) {
        // Rejected before the cast, which would turn -1 into a huge unsigned factor.
        if (d < 0) return std::unexpected(fmt::format("negative tensor dimension {}", d));
        count *= static_cast<size_t>(d);
    }
    if (count != data.size()) {
        return std::unexpected(fmt::format("tensor shape holds {} values, buffer {}", count, data.size()));
    }
    try {
        static const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
        // The runtime takes a mutable pointer but only reads model inputs.
        return Ort::Value::CreateTensor<T>(memory, const_cast<T*>(data.data()), data.size(), shape.data(),
                                           shape.size());
    } catch (const Ort::Exception& e) {
        return std::unexpected(runtime_error_text(e));
    }
}

// The returned span points into `value` and is valid only while that value lives. The shape is a
// copy.
template <class T>
std::expected<TensorData<T>, std::string> read_tensor(const Ort::Value& value) {
    try {
        if (!value || !value.IsTensor()) return std::unexpected(std::string("output is not a tensor"));
        const auto info = value.GetTensorTypeAndShapeInfo();
        // GetTensorData only casts the pointer, so without this check the bytes of another type
        // would be read as T.
        if (info.GetElementType() != element_type<T>()) {
            return std::unexpected(fmt::format("output element type {}, expected {}",
                                               static_cast<int>(info.GetElementType()), element_name<T>()));
        }
        TensorData<T> out;
        out.shape = info.GetShape();
        const size_t count = info.GetElementCount();
        // An empty tensor yields a null, zero-length span without asking for its data pointer.
        const T* data = count == 0 ? nullptr : value.GetTensorData<T>();
        out.data = std::span<const T>(data, count);
        return out;
    } catch (const Ort::Exception& e) {
        return std::unexpected(runtime_error_text(e));
    }
}

// The template bodies are in this source file, so other sources can link only the types listed
// here. A new element type needs its lines here, a specialisation of element_type and a name in
// element_name.
template std::expected<Ort::Value, std::string> tensor_view<float>(std::span<const float>, std::span<const int64_t>);
template std::expected<Ort::Value, std::string> tensor_view<int32_t>(std::span<const int32_t>,
                                                                     std::span<const int64_t>);
template std::expected<Ort::Value, std::string> tensor_view<int64_t>(std::span<const int64_t>,
                                                                     std::span<const int64_t>);
template std::expected<TensorData<float>, std::string> read_tensor<float>(const Ort::Value&);
template std::expected<TensorData<int32_t>, std::string> read_tensor<int32_t>(const Ort::Value&);
template std::expected<TensorData<int64_t>, std::string> read_tensor<int64_t>(const Ort::Value&);

}  // namespace kit::asr::onnx
