#pragma once
// Resumable HTTPS download of a model's files into the store's blobs: a
// per-model staging folder, range requests, mirrors tried in order, size and
// SHA-256 checked before a file becomes a blob.

#include "tarnwick-core/hub.hpp"
#include "tarnwick-core/records.hpp"
#include "tarnwick-core/spec.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

struct DownloadSettings {
    HubSettings hub;
    std::optional<std::filesystem::path> ca_file;  // trust these certificates instead of the system's
    long connect_timeout_s = 20;
    long read_timeout_s = 60;  // longest wait for data within a response
    long max_redirects = 10;
};

struct FetchProgress {
    std::string model_uid;
    std::string rel_path;
    std::size_t file_index = 0, file_count = 0;
    std::uint64_t file_done = 0, file_total = 0;
    std::uint64_t model_done = 0, model_total = 0;
    std::optional<std::uint64_t> rate_bps;
    std::optional<double> seconds_left;
    bool resumed = false;
    bool already_present = false;
};
using FetchObserver = std::function<void(const FetchProgress&)>;

struct TransferEstimator {
    std::optional<double> rate;
    double weight = 0.25;
    std::uint64_t sample_bytes = 0;
};
struct TransferEstimate {
    std::optional<std::uint64_t> rate;
    std::optional<double> seconds_left;
};
TransferEstimate transfer_estimate(TransferEstimator& state, std::uint64_t done, std::uint64_t total, double seconds);

StoreResult<std::vector<ModelFileRecord>> download_model_files(const std::filesystem::path& root, const ModelSpec& spec,
                                                               const std::shared_ptr<std::atomic<bool>>& cancel,
                                                               const FetchObserver& observer,
                                                               const DownloadSettings& settings = {});

}  // namespace tarnwick
