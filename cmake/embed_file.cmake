# Script mode: writes OUTPUT, a C++ source that defines NAMESPACE::VARIABLE as the text of INPUT.
file(READ ${INPUT} content)
string(FIND "${content}" ")PALVORN_EMBED\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter")
endif()
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT}; edit that file instead.\n"
  "namespace ${NAMESPACE} {\n"
  "extern const char ${VARIABLE}[];\n"
  "const char ${VARIABLE}[] = R\"PALVORN_EMBED(${content})PALVORN_EMBED\";\n"
  "}\n")
