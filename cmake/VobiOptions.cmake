# One set of compile options for every target of ours. The numeric code fixes
# float32 and float64 arithmetic exactly, so no contraction into FMA and no
# fast-math anywhere.
add_library(vobi_options INTERFACE)
add_library(vobi::options ALIAS vobi_options)
target_compile_options(vobi_options INTERFACE
  -Wall -Wextra -Wpedantic
  -ffp-contract=off -fno-fast-math
  $<$<BOOL:${VOBI_WERROR}>:-Werror>)
target_compile_features(vobi_options INTERFACE cxx_std_23)

if(VOBI_SANITIZE)
  # Applied to everything we compile (third-party sources included) so that
  # instrumented and plain code never disagree about allocation.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # GCC's flow analysis misfires under sanitizer instrumentation (std::function,
  # std::regex internals); the plain build keeps this warning as an error.
  target_compile_options(vobi_options INTERFACE -Wno-maybe-uninitialized)
endif()
