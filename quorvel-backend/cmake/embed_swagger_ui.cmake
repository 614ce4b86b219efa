# Turns the Swagger UI files that the documentation page needs into one generated C++ source:
# the bytes come in through the assembler's .incbin (no giant array for the compiler to parse),
# and a table gives each file's path, content type, size and ETag.
# Run as: cmake -DSRC_DIR=<swagger-ui-dist> -DOUT_DIR=<dir> -DDOC_URL=<url> -P embed_swagger_ui.cmake
cmake_minimum_required(VERSION 3.25)

set(files
  index.html index.css swagger-ui.css swagger-ui-bundle.js swagger-ui-standalone-preset.js
  favicon-16x16.png favicon-32x32.png oauth2-redirect.html oauth2-redirect.js)

# The page's own configuration replaces the package's demo initializer.
set(initializer "${OUT_DIR}/swagger-initializer.js")
file(WRITE "${initializer}.tmp" "window.onload = function() {
  window.ui = SwaggerUIBundle({
    url: \"${DOC_URL}\",
    dom_id: '#swagger-ui',
    deepLinking: true,
    presets: [
      SwaggerUIBundle.presets.apis,
      SwaggerUIStandalonePreset
    ],
    plugins: [
      SwaggerUIBundle.plugins.DownloadUrl
    ],
    layout: \"StandaloneLayout\"
  });
};
")
file(COPY_FILE "${initializer}.tmp" "${initializer}" ONLY_IF_DIFFERENT)
file(REMOVE "${initializer}.tmp")

set(paths)
foreach(f ${files})
  if(NOT EXISTS "${SRC_DIR}/${f}")
    message(FATAL_ERROR "Swagger UI file missing: ${SRC_DIR}/${f} (run scripts/setup)")
  endif()
  list(APPEND paths "${SRC_DIR}/${f}")
endforeach()
list(APPEND files swagger-initializer.js)
list(APPEND paths "${initializer}")

function(content_type name out)
  if(name MATCHES "\\.html$")
    set(t "text/html; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(t "text/css; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(t "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.png$")
    set(t "image/png")
  else()
    set(t "application/octet-stream")
  endif()
  set(${out} "${t}" PARENT_SCOPE)
endfunction()

set(asm "")
set(decls "")
set(table "")
set(i 0)
foreach(f ${files})
  list(GET paths ${i} p)
  file(SIZE "${p}" size)
  file(SHA256 "${p}" digest)
  string(SUBSTRING "${digest}" 0 32 digest)
  content_type("${f}" type)
  string(APPEND asm "    \".balign 16\\n\"\n    \"quorvel_swagger_ui_${i}:\\n\"\n    \".incbin \\\"${p}\\\"\\n\"\n    \".byte 0\\n\"\n")
  string(APPEND decls "extern \"C\" const char quorvel_swagger_ui_${i}[];\n")
  string(APPEND table "    {\"${f}\", \"${type}\", \"\\\"${digest}\\\"\", std::string_view{quorvel_swagger_ui_${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(out "${OUT_DIR}/swagger_ui_assets.cpp")
file(WRITE "${out}.tmp" "// Generated at build time from the swagger-ui-dist package; do not edit.
#include \"swagger_ui.hpp\"

#include <array>

__asm__(
    \".pushsection .rodata.quorvel_swagger_ui,\\\"a\\\",@progbits\\n\"
${asm}    \".popsection\\n\");

${decls}
namespace swagger_ui {
namespace {
constexpr std::array<Asset, ${i}> table{{
${table}}};
}  // namespace

std::span<const Asset> assets() { return table; }
}  // namespace swagger_ui
")
file(COPY_FILE "${out}.tmp" "${out}" ONLY_IF_DIFFERENT)
file(REMOVE "${out}.tmp")
