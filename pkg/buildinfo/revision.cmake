# Writes OUT with the source revision of SOURCE_DIR (or REVISION when set), touching it only
# when its text changes, so that an unchanged revision rebuilds nothing.
if(NOT REVISION)
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
    OUTPUT_VARIABLE REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT REVISION)
    set(REVISION "unknown")
  else()
    execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
      OUTPUT_VARIABLE changes ERROR_QUIET RESULT_VARIABLE rc)
    if(rc EQUAL 0 AND changes)
      string(APPEND REVISION "-dirty")
    endif()
  endif()
endif()
set(text "// Generated at build time.\ninline constexpr char kRevision[] = \"${REVISION}\";\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
