#pragma once
// Shared pieces of kit-llm's tests: model paths and an environment guard.

#include <testkit/testkit.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kit_llm_test {

// The test binaries run side by side, and llama.cpp's worker threads spin
// while they wait: two threads per context keep them from starving each
// other. A value set from outside wins.
inline const bool kFewThreads = [] { return ::setenv("KIT_LLM_THREADS", "2", 0) == 0; }();

inline std::filesystem::path tiny_model() { return testkit::test_models_dir() / "tiny-qwen2.gguf"; }

// Models whose next token is known: favour-title, favour-hello,
// favour-im-end, poison-nan, poison-inf, poison-neginf.
inline std::filesystem::path steered_model(const std::string& name) {
    return std::filesystem::path(KIT_LLM_TEST_MODELS) / (name + ".gguf");
}

// Sets or unsets one environment variable for the life of the object.
class EnvGuard {
public:
    EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvGuard() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace kit_llm_test
