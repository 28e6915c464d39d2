# Every dependency, found in one place. Third-party builds live in the
# dependency folder that scripts/install-deps.sh fills; the rest are Debian's.
if(DEFINED ENV{VOBI_DEPS_DIR} AND NOT "$ENV{VOBI_DEPS_DIR}" STREQUAL "")
  set(VOBI_DEPS_DIR "$ENV{VOBI_DEPS_DIR}" CACHE PATH "Dependency folder")
else()
  set(VOBI_DEPS_DIR "$ENV{HOME}/.cache/vobi-deps" CACHE PATH "Dependency folder")
endif()

set(VOBI_ORT_DIR "${VOBI_DEPS_DIR}/onnxruntime-1.30.0")
set(VOBI_LLAMA_DIR "${VOBI_DEPS_DIR}/llama.cpp-3.21.1")
set(VOBI_SQLITE_DIR "${VOBI_DEPS_DIR}/sqlite-3.53.2")
foreach(dir IN ITEMS ${VOBI_ORT_DIR} ${VOBI_LLAMA_DIR} ${VOBI_SQLITE_DIR})
  if(NOT EXISTS "${dir}/.complete")
    message(FATAL_ERROR "${dir} is missing: run scripts/install-deps.sh (or make deps)")
  endif()
endforeach()

# Debian's own python3, which has python3-onnx and python3-numpy.
set(VOBI_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with onnx and numpy")

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(Eigen3 REQUIRED NO_MODULE)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

# ONNX Runtime: the shared library of the npm release, headers of Debian's
# -dev package. The runtime serves the API version the headers ask for.
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${VOBI_ORT_DIR}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${VOBI_ORT_DIR}/include")
add_library(onnxruntime::onnxruntime ALIAS onnxruntime)

# llama.cpp and ggml, static, CPU back end only.
set(VOBI_LLAMA_SOURCE_DIR "${VOBI_LLAMA_DIR}/src")
set(VOBI_LLAMA_BUILD_DIR "${VOBI_LLAMA_DIR}/build")
set(VOBI_LLAMA_BENCH "${VOBI_LLAMA_BUILD_DIR}/bin/llama-bench")
foreach(lib IN ITEMS ggml-base ggml-cpu ggml)
  add_library(${lib} STATIC IMPORTED GLOBAL)
  set_target_properties(${lib} PROPERTIES
    IMPORTED_LOCATION "${VOBI_LLAMA_BUILD_DIR}/ggml/src/lib${lib}.a"
    INTERFACE_INCLUDE_DIRECTORIES "${VOBI_LLAMA_SOURCE_DIR}/ggml/include")
endforeach()
set_property(TARGET ggml-base PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads m)
set_property(TARGET ggml-cpu PROPERTY INTERFACE_LINK_LIBRARIES ggml-base)
set_property(TARGET ggml PROPERTY INTERFACE_LINK_LIBRARIES ggml-cpu ggml-base ${CMAKE_DL_LIBS})
add_library(llama STATIC IMPORTED GLOBAL)
set_target_properties(llama PROPERTIES
  IMPORTED_LOCATION "${VOBI_LLAMA_BUILD_DIR}/src/libllama.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VOBI_LLAMA_SOURCE_DIR}/include"
  INTERFACE_LINK_LIBRARIES ggml)
add_library(llama::llama ALIAS llama)

# SQLite from the amalgamation, with FTS5. Built as third-party code: our
# warnings do not apply to it.
add_library(sqlite3_amalgamation STATIC "${VOBI_SQLITE_DIR}/sqlite3.c")
target_include_directories(sqlite3_amalgamation SYSTEM PUBLIC "${VOBI_SQLITE_DIR}")
target_compile_definitions(sqlite3_amalgamation PRIVATE
  SQLITE_ENABLE_FTS5
  SQLITE_THREADSAFE=1
  SQLITE_DQS=0
  SQLITE_OMIT_LOAD_EXTENSION)
target_compile_options(sqlite3_amalgamation PRIVATE -w)
target_link_libraries(sqlite3_amalgamation PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
add_library(vobi::sqlite3 ALIAS sqlite3_amalgamation)
