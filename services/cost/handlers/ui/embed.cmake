# Writes a C++ source that holds files as byte arrays, for the dashboard's assets.
#
#   cmake -DOUT=assets_data.cpp -DNAMES=a.html|b.js -DFILES=/p/a.html|/q/b.js -P embed.cmake
#
# NAMES and FILES are "|"-separated lists of equal length: the name an asset is served
# under and the file to embed. The name's extension gives the content type.
string(REPLACE "|" ";" names "${NAMES}")
string(REPLACE "|" ";" files "${FILES}")
list(LENGTH names count)
list(LENGTH files count_files)
if(NOT count EQUAL count_files)
  message(FATAL_ERROR "embed.cmake: NAMES and FILES differ in length")
endif()

set(arrays "")
set(table "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET names ${i} name)
  list(GET files ${i} file)
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  else()
    message(FATAL_ERROR "embed.cmake: no content type for ${name}")
  endif()
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  if(size EQUAL 0)
    message(FATAL_ERROR "embed.cmake: ${file} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "// ${file}\nconstexpr unsigned char kFile${i}[${size}] = {${bytes}};\n")
  string(APPEND table "    {\"${name}\", \"${type}\", {reinterpret_cast<const char*>(kFile${i}), ${size}}},\n")
endforeach()

set(source "// Generated when the service is built, from the files named below; not edited by hand.
#include \"services/cost/handlers/ui/assets.h\"

namespace ui {
namespace {

${arrays}
const Asset kAssets[] = {
${table}};

}  // namespace

std::span<const Asset> Assets() { return kAssets; }

}  // namespace ui
")

# Rewritten only when it changed, so that an unchanged asset does not recompile anything.
set(tmp "${OUT}.tmp")
file(WRITE "${tmp}" "${source}")
file(COPY_FILE "${tmp}" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${tmp}")
