/*
 * Pins the exact text that diarization_error_text returns for errors built by the DiarizationError
 * factories, so a changed prefix, path position or word order shows up as a failed string
 * comparison.
 */
#include "kit-diar/records.hpp"

#include <gtest/gtest.h>

using kit::diar::diarization_error_text;
using kit::diar::DiarizationError;

TEST(DiarizationError, TextForms) {
    EXPECT_EQ(diarization_error_text(DiarizationError::missing_model("/m/Segmentation.onnx")),
              "model file missing: /m/Segmentation.onnx");
    EXPECT_EQ(diarization_error_text(DiarizationError::parameter("psi is not base64")),
              "PLDA parameters: psi is not base64");
    EXPECT_EQ(diarization_error_text(DiarizationError::runtime("bad shape")), "ONNX Runtime: bad shape");
    // The system's wording for an error code varies between platforms, so the expected text takes
    // it from the same code.
    EXPECT_EQ(diarization_error_text(
                  DiarizationError::file("/m/x.bin", std::make_error_code(std::errc::no_such_file_or_directory))),
              "/m/x.bin: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
    EXPECT_EQ(diarization_error_text(DiarizationError::not_cuttable("/m/Embedding.onnx")),
              "/m/Embedding.onnx: not the graph kit-diar cuts in two");
    EXPECT_EQ(diarization_error_text(DiarizationError::session_poisoned()), "a model session panicked");
}
