#pragma once
// Speech recognition with a token-and-duration transducer on ONNX Runtime.
//
//   model.hpp       vocabulary, options, sessions, the idle unloader
//   chunks.hpp      chunk plan, preprocessor and encoder, chunk merge
//   tdt.hpp         decoder-joint step and greedy decoding
//   words.hpp       tokens -> timed words
//   hinted.hpp      word lists and lexicons
//   beam.hpp        lexicon-constrained beam search
//   language.hpp    English/French identification
//   transcribe.hpp  asr_transcribe, the entry
//   onnx.hpp        the ONNX Runtime layer shared with diarization
//   records.hpp     the words and transcription others read

#include "kit-asr/beam.hpp"
#include "kit-asr/chunks.hpp"
#include "kit-asr/hinted.hpp"
#include "kit-asr/language.hpp"
#include "kit-asr/model.hpp"
#include "kit-asr/onnx.hpp"
#include "kit-asr/records.hpp"
#include "kit-asr/tdt.hpp"
#include "kit-asr/transcribe.hpp"
#include "kit-asr/words.hpp"
