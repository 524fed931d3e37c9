# Turns text files of the source tree into C++ strings at build time, so that they can be
# read and linted in their own language (the injected JavaScript expression).
set(PALVORN_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

# palvorn_embed_text(<input relative to the source dir> <C++ namespace> <variable name>)
function(palvorn_embed_text input namespace variable)
  set(output ${PALVORN_GENERATED_DIR}/embedded_${variable}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_SOURCE_DIR}/${input} -DOUTPUT=${output}
            -DNAMESPACE=${namespace} -DVARIABLE=${variable} -P ${PALVORN_EMBED_SCRIPT}
    DEPENDS ${CMAKE_SOURCE_DIR}/${input} ${PALVORN_EMBED_SCRIPT}
    COMMENT "Embedding ${input}")
  set(PALVORN_GENERATED_SOURCES ${PALVORN_GENERATED_SOURCES} ${output} PARENT_SCOPE)
endfunction()
