#pragma once
// The files that come with the program, in its own folder.
//
//   program_folder         the running program's folder
//   notice_files           the notices the acknowledgements dialog shows
//   acknowledgements_view  that dialog from the notices found

#include <filesystem>
#include <string_view>

#include <kit-words/words.hpp>
#include <nlohmann/json.hpp>

namespace vobi::window {

// The folder of the running program (/proc/self/exe), else ".".
std::filesystem::path program_folder();

// The notice files the acknowledgements dialog shows, in order.
inline constexpr std::string_view notice_files[] = {"Acknowledgements.txt",
                                                    "onnxruntime-LICENSE.txt",
                                                    "onnxruntime-ThirdPartyNotices.txt",
                                                    "llama.cpp-LICENSE.txt",
                                                    "NOTICES.txt",
                                                    "OFL.txt"};

// {"title", "text", "done"} from the notice files found in `folder`.
nlohmann::ordered_json acknowledgements_view(const std::filesystem::path& folder, const kit::words::Words& words);

}  // namespace vobi::window
