# Writes OUTPUT, a C++ source holding every file of FILES (comma-separated
# paths below ROOT) gzip-compressed, with its URL path and media type.
find_program(GZIP_PROGRAM gzip REQUIRED)

function(media_type file out)
  get_filename_component(ext "${file}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  set(types
    ".html=text/html" ".css=text/css" ".js=text/javascript" ".json=application/json"
    ".svg=image/svg+xml" ".png=image/png" ".ico=image/x-icon" ".woff2=font/woff2" ".txt=text/plain")
  set(type "application/octet-stream")
  foreach(pair ${types})
    string(REPLACE "=" ";" kv "${pair}")
    list(GET kv 0 known)
    if(ext STREQUAL known)
      list(GET kv 1 type)
    endif()
  endforeach()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

string(REPLACE "," ";" files "${FILES}")
list(SORT files)
set(arrays "")
set(table "")
set(index 0)
foreach(rel ${files})
  set(packed "${OUTPUT}.${index}.gz")
  execute_process(COMMAND "${GZIP_PROGRAM}" -9 -n -c "${ROOT}/${rel}" OUTPUT_FILE "${packed}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${ROOT}/${rel}")
  endif()
  file(READ "${packed}" hex HEX)
  file(REMOVE "${packed}")
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  media_type("${rel}" type)
  string(APPEND arrays "constexpr unsigned char kFile${index}[] = {${bytes}};\n")
  string(APPEND table "    {\"/${rel}\", \"${type}\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}" "// Generated from frontend/page by embed_assets.cmake; do not edit.
#include \"frontend/embedded.hpp\"

namespace norvane::frontend {
namespace {
${arrays}
constexpr EmbeddedFile kFiles[] = {
${table}};
}  // namespace

std::span<const EmbeddedFile> embedded_files() { return kFiles; }

}  // namespace norvane::frontend
")
