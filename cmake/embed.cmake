# orvanta_embed(<target> <function> <base dir> <files...>)
#
# Embeds files (paths relative to <base dir>, which become their names) into
# <target> at build time, as the function
#   std::span<const platform::web::EmbeddedFile> embedded::<function>();
# declared by the code that uses it. A changed file is embedded again at the
# next build.
set(ORVANTA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

function(orvanta_embed target function base)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${function}.cpp)
  set(inputs)
  foreach(f ${ARGN})
    list(APPEND inputs ${base}/${f})
  endforeach()
  string(REPLACE ";" "|" names "${ARGN}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DFUNCTION=${function} -DBASE=${base}
            "-DNAMES=${names}" -P ${ORVANTA_EMBED_SCRIPT}
    DEPENDS ${inputs} ${ORVANTA_EMBED_SCRIPT}
    COMMENT "Embedding ${function}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
