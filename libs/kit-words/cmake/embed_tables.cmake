# Writes a C++ source that carries the translation tables as constant bytes.
# Run at build time: cmake -DOUTPUT=<file.cpp> -DTABLES=<dir> -P embed_tables.cmake
# Each table is <dir>/<kind>/<language>.json, kind "base" or "supplement".
if(NOT OUTPUT OR NOT TABLES)
  message(FATAL_ERROR "embed_tables: OUTPUT and TABLES are required")
endif()

file(GLOB files RELATIVE "${TABLES}" "${TABLES}/base/*.json" "${TABLES}/supplement/*.json")
list(SORT files)

set(arrays "")
set(entries "")
set(index 0)
foreach(rel IN LISTS files)
  get_filename_component(kind_dir "${rel}" DIRECTORY)
  get_filename_component(language "${rel}" NAME_WLE)
  file(READ "${TABLES}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "constexpr char table_${index}[] = {${bytes}'\\0'};\n")
  string(APPEND entries "    {TableKind::${kind_dir}, \"${language}\", {table_${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from libs/kit-words/tables at build time; do not edit.\n")
string(APPEND content "#include \"embedded_tables.hpp\"\n\n")
string(APPEND content "namespace kit::words::detail {\nnamespace {\n\n${arrays}\n")
string(APPEND content "constexpr EmbeddedTable tables[] = {\n${entries}    {TableKind::base, \"\", {}},\n};\n\n")
string(APPEND content "}  // namespace\n\n")
string(APPEND content "std::span<const EmbeddedTable> embedded_tables() {\n")
string(APPEND content "    return std::span<const EmbeddedTable>(tables, ${index});\n}\n\n")
string(APPEND content "}  // namespace kit::words::detail\n")

# Only touch the output when it changed, so an unchanged table set does not
# recompile anything.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
